"""Builds the extension module with the project's CMake build and packages it.

NQW_BUILD_DIR names an existing CMake build directory to take the module from;
it is only brought up to date, never configured again, so an already built
tree costs nothing. Without it the project is configured and built in
setuptools' own temporary directory.
"""
import os
import re
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent
MODULE = "norvel_qel_webrtc"
# Kept beside the CMake trees that /build*/ already ignores.
STAGING = ROOT / "build-py"


def module_version():
    text = (ROOT / "src" / "core" / "version.hpp").read_text(encoding="utf-8")
    found = re.search(r'kModuleVersion\s*=\s*"([^"]+)"', text)
    if not found:
        raise RuntimeError("src/core/version.hpp holds no kModuleVersion")
    return found.group(1)


class CMakeExtension(Extension):
    def __init__(self, name):
        super().__init__(name, sources=[])


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build_dir = self._cmake_tree()
        subprocess.run(["cmake", "--build", str(build_dir), "--target", ext.name],
                       check=True)
        built = build_dir / "python" / (ext.name + sysconfig.get_config_var("EXT_SUFFIX"))
        if not built.is_file():
            raise RuntimeError(f"{built} was not built; is {build_dir} configured "
                               f"for {sys.executable}?")
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(built, target)
        # Type stubs go with the module once the build makes any.
        for stub in (build_dir / "python").glob(ext.name + "*.pyi"):
            shutil.copy2(stub, target.parent / stub.name)

    def _cmake_tree(self):
        given = os.environ.get("NQW_BUILD_DIR")
        if given:
            build_dir = Path(given).resolve()
            if not (build_dir / "CMakeCache.txt").is_file():
                raise RuntimeError(f"NQW_BUILD_DIR={given} is not a configured CMake build directory")
            return build_dir
        build_dir = Path(self.build_temp).resolve() / "cmake"
        if not (build_dir / "CMakeCache.txt").is_file():
            subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build_dir), "-G", "Ninja",
                            "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                            f"-DPython3_EXECUTABLE={sys.executable}",
                            "-DNQW_BUILD_BENCH=OFF"],
                           check=True)
        return build_dir


STAGING.mkdir(exist_ok=True)
setup(
    version=module_version(),
    ext_modules=[CMakeExtension(MODULE)],
    cmdclass={"build_ext": CMakeBuild},
    packages=[],
    py_modules=[],
    options={"build": {"build_base": str(STAGING)}, "egg_info": {"egg_base": str(STAGING)}},
)
