"""Fixtures: CPU servers started from the build, on free ports, and a phantom series."""

import os
import pathlib
import socket
import subprocess
import sys
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "python"))
BUILD = pathlib.Path(os.environ.get("DRR_BUILD_DIR", ROOT / "build"))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class RunningServer:
    def __init__(self, log_folder):
        self.port = free_port()
        self.log = log_folder / f"server-{self.port}.log"
        self.process = subprocess.Popen([str(BUILD / "drr-server-cpu"), "--port", str(self.port)],
                                        stdout=open(self.log, "w"), stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 20
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                if time.monotonic() > deadline or self.process.poll() is not None:
                    raise RuntimeError(f"the server did not start: {self.log.read_text()}")
                time.sleep(0.05)
        # The probe above counts as a connection; wait for its line.
        self.renders()

    def renders(self):
        return self.log.read_text().count("Create DRR image succeed")

    def stop(self):
        self.process.kill()
        self.process.wait()


@pytest.fixture(scope="session")
def phantom(tmp_path_factory):
    folder = tmp_path_factory.mktemp("phantom")
    subprocess.run([str(BUILD / "drr-phantom"), str(folder), "--size", "96", "96", "48", "--spacing", "1.5", "1.5", "3"],
                   check=True, stdout=subprocess.DEVNULL)
    return folder


@pytest.fixture(scope="session")
def servers(tmp_path_factory):
    logs = tmp_path_factory.mktemp("logs")
    running = [RunningServer(logs), RunningServer(logs)]
    yield running
    for s in running:
        s.stop()
