"""A throw-away PKI and the loopback mock router of tests/peers for the
router methods. The module under test trusts the router through
SSL_CERT_FILE, never by turning verification off."""
import base64
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time

PEERS = pathlib.Path(__file__).resolve().parents[1] / "peers"


def _b64url(raw):
    return base64.urlsafe_b64encode(raw).rstrip(b"=").decode()


def _openssl(cwd, *args):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True, timeout=30)


class RouterPki:
    """A CA, a certificate for localhost and one P-256 device key."""

    def __init__(self):
        self._dir = tempfile.TemporaryDirectory(prefix="nqw-py-router-")
        d = self.dir = self._dir.name
        _openssl(d, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                 "-keyout", "ca.key", "-out", "ca.pem", "-days", "1", "-subj", "/CN=nqw-py-test-ca")
        _openssl(d, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                 "-keyout", "srv.key", "-out", "srv.csr", "-subj", "/CN=localhost")
        pathlib.Path(d, "ext.cnf").write_text("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
        _openssl(d, "x509", "-req", "-in", "srv.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                 "-out", "srv.pem", "-days", "1", "-extfile", "ext.cnf")
        _openssl(d, "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", "dev.pem")
        _openssl(d, "pkcs8", "-topk8", "-nocrypt", "-in", "dev.pem", "-outform", "DER", "-out", "dev.der")
        _openssl(d, "pkey", "-in", "dev.pem", "-pubout", "-out", "dev.pub")
        self.client_id = _b64url(b"python-device-identity")
        der = pathlib.Path(d, "dev.der").read_bytes()
        self.qzv_config = json.dumps({"clientId": self.client_id, "hostname": "router.example",
                                      "privateKey": _b64url(der)})
        self.ca = str(pathlib.Path(d, "ca.pem"))
        self.cert = str(pathlib.Path(d, "srv.pem"))
        self.key = str(pathlib.Path(d, "srv.key"))
        self.public_key = str(pathlib.Path(d, "dev.pub"))

    def cleanup(self):
        self._dir.cleanup()


class MockRouter:
    """Starts mock_router.py; `qzv_config` signs as its one device."""

    def __init__(self, turn_secret=""):
        self.pki = RouterPki()
        self.qzv_config = self.pki.qzv_config
        self.ca = self.pki.ca
        self.log = pathlib.Path(self.pki.dir, "requests.jsonl")
        self.proc = subprocess.Popen(
            [sys.executable, str(PEERS / "mock_router.py"), "--cert", self.pki.cert, "--key", self.pki.key,
             "--log", str(self.log), "--max-seconds", "600", "--turn-secret", turn_secret,
             "--client", "%s=%s" % (self.pki.client_id, self.pki.public_key)],
            stdout=subprocess.PIPE, text=True)
        self.port = int(self.proc.stdout.readline())

    def url(self, mode="ok"):
        return "https://localhost:%d/mode/%s" % (self.port, mode)

    def env(self, mode="ok"):
        return {"SSL_CERT_FILE": self.ca, "VQEL_ROUTER_HOST": self.url(mode)}

    def requests(self):
        if not self.log.exists():
            return []
        return [json.loads(line) for line in self.log.read_text().splitlines() if line]

    def signed_since(self, n):
        return [r for r in self.requests()[n:] if r["kind"] == "signed"]

    def close(self):
        self.proc.kill()
        self.proc.wait(timeout=10)
        self.proc.stdout.close()
        self.pki.cleanup()


class ScopedEnv:
    def __init__(self, values):
        self._values = values
        self._saved = {}

    def __enter__(self):
        for k, v in self._values.items():
            self._saved[k] = os.environ.get(k)
            os.environ[k] = v
        return self

    def __exit__(self, *exc):
        for k, v in self._saved.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v


def wait_for(pred, timeout=20.0, step=0.02):
    """Polls `pred` until it holds or `timeout` passes; returns its last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = pred()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(step)
