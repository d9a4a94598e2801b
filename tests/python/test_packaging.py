"""`pip install .` and `pip wheel .` package the module from the CMake build.

The package build takes the module from the tree the other tests import it
from (NQW_BUILD_DIR), so nothing is compiled a second time."""
import json
import os
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest

import norvel_qel_webrtc

SOURCE_ROOT = Path(__file__).resolve().parents[2]
BUILT_MODULE = Path(norvel_qel_webrtc.__file__).resolve()
BUILD_DIR = BUILT_MODULE.parent.parent


def clean_env(**extra):
    env = dict(os.environ)
    # Only the venv may supply the module.
    env.pop("PYTHONPATH", None)
    env["PYTHONNOUSERSITE"] = "1"
    env["PIP_DISABLE_PIP_VERSION_CHECK"] = "1"
    env.update(extra)
    return env


def run(args, timeout, cwd=SOURCE_ROOT, **extra_env):
    return subprocess.run([str(a) for a in args], cwd=cwd, env=clean_env(**extra_env),
                          capture_output=True, text=True, timeout=timeout)


def pip(venv_python, *args, build_dir=BUILD_DIR, timeout=600):
    return run([venv_python, "-m", "pip", *args, "--no-build-isolation", "--no-index", "."],
               timeout, NQW_BUILD_DIR=build_dir)


@pytest.fixture(scope="module")
def venv(tmp_path_factory):
    if not (BUILD_DIR / "CMakeCache.txt").is_file():
        pytest.skip(f"{BUILT_MODULE} does not come from a CMake build directory")
    root = tmp_path_factory.mktemp("venv")
    r = run([sys.executable, "-m", "venv", "--system-site-packages", root], 180)
    assert r.returncode == 0, r.stderr
    return root


def test_installed_module_imports_from_any_directory(venv, tmp_path):
    python = venv / "bin" / "python"
    r = pip(python, "install")
    assert r.returncode == 0, r.stdout[-3000:] + r.stderr[-3000:]

    r = run([python, "-c",
             "import json, importlib.metadata as md, norvel_qel_webrtc as m;"
             "print(json.dumps([m.__file__, m.__version__, md.version('norvel_qel_webrtc')]))"],
            120, cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    module_file, version, dist_version = json.loads(r.stdout)
    assert Path(module_file).resolve().is_relative_to(venv.resolve())
    assert version == norvel_qel_webrtc.__version__
    assert dist_version == version


def test_wheel_is_named_for_the_version_and_holds_only_the_module(venv, tmp_path):
    r = pip(venv / "bin" / "python", "wheel", "--no-deps", "-w", tmp_path)
    assert r.returncode == 0, r.stdout[-3000:] + r.stderr[-3000:]

    wheels = list(tmp_path.glob("*.whl"))
    assert len(wheels) == 1, wheels
    version = norvel_qel_webrtc.__version__
    assert wheels[0].name.startswith(f"norvel_qel_webrtc-{version}-cp311-")
    with zipfile.ZipFile(wheels[0]) as whl:
        names = whl.namelist()
    payload = [n for n in names if not n.startswith(f"norvel_qel_webrtc-{version}.dist-info/")]
    assert payload == [BUILT_MODULE.name]


def test_build_directory_that_is_not_configured_is_refused(venv, tmp_path):
    r = pip(venv / "bin" / "python", "wheel", "--no-deps", "-w", tmp_path / "out",
            build_dir=tmp_path, timeout=300)
    assert r.returncode != 0
    assert f"NQW_BUILD_DIR={tmp_path} is not a configured CMake build directory" in r.stdout + r.stderr
    assert not list(tmp_path.glob("out/*.whl"))
