"""Soak test of the CPU server: thousands of connections of every kind a clumsy
or hostile client makes, then the server must render the same bytes as before,
hold no more descriptors, and not have grown in memory.

    python3 tests/soak_test.py BUILD_DIR [--connections N]
"""

import argparse
import os
import random
import socket
import subprocess
import sys
import tempfile
import threading
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    def __init__(self, build, log):
        self.port = free_port()
        self.process = subprocess.Popen([os.path.join(build, "drr-server-cpu"), "--port", str(self.port)],
                                        stdout=log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 20
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                if time.monotonic() > deadline or self.process.poll() is not None:
                    raise RuntimeError("the server did not start")
                time.sleep(0.05)

    def descriptors(self):
        return len(os.listdir(f"/proc/{self.process.pid}/fd"))

    def resident_kib(self):
        with open(f"/proc/{self.process.pid}/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        raise RuntimeError("no VmRSS")


def exchange(port, pieces, timeout=60.0, half_close=True, pause=0.0):
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        for i, piece in enumerate(pieces):
            if i and pause:
                time.sleep(pause)
            s.sendall(piece)
        if half_close:
            s.shutdown(socket.SHUT_WR)
        chunks = []
        while True:
            chunk = s.recv(1 << 20)
            if not chunk:
                return b"".join(chunks)
            chunks.append(chunk)


def para(rx, ry, rz, w, h, threshold, flag):
    return f"PARA({rx},{ry},{rz},{w},{h},{threshold},{flag})".encode()


class Soak:
    def __init__(self, port, phantom, seed):
        self.port = port
        self.ct = b"CT(" + phantom.encode() + b")"
        self.random = random.Random(seed)
        self.lock = threading.Lock()
        self.counts = {}
        self.failures = []

    def record(self, kind, ok, detail=""):
        with self.lock:
            self.counts[kind] = self.counts.get(kind, 0) + 1
            if not ok:
                self.failures.append(f"{kind}: {detail}")

    def one(self, r):
        kind = r.choice(["para", "para", "para", "ct", "unknown", "split", "close_at_once", "mid_reply",
                         "over_long", "bad_numbers", "trailing"])
        port = self.port
        try:
            if kind == "para":
                w, h, flag = r.randint(1, 96), r.randint(1, 96), r.choice([0, 1])
                reply = exchange(port, [para(r.uniform(-180, 180), r.uniform(-90, 90), r.uniform(0, 360), w, h,
                                             r.choice([0, -500, 300]), flag)])
                self.record(kind, len(reply) == w * h * (4 if flag == 0 else 1), f"{len(reply)} bytes")
            elif kind == "ct":
                reply = exchange(port, [self.ct])
                self.record(kind, reply == b"ct imported successfully", repr(reply[:40]))
            elif kind == "unknown":
                message = r.choice([b"Hello world", b"ct(x)", b"PARA[1,2,3,4,5,6,7]", bytes(r.randrange(256)
                                                                                          for _ in range(40))])
                reply = exchange(port, [message])
                self.record(kind, reply == b"", f"{len(reply)} bytes for {message!r}")
            elif kind == "split":
                message = para(0, 0, r.randint(0, 359), 32, 24, 0, 1)
                cut = sorted(r.sample(range(1, len(message)), 2))
                pieces = [message[:cut[0]], message[cut[0]:cut[1]], message[cut[1]:]]
                reply = exchange(port, pieces, half_close=False, pause=0.01)
                self.record(kind, len(reply) == 32 * 24, f"{len(reply)} bytes")
            elif kind == "close_at_once":
                socket.create_connection(("127.0.0.1", port), timeout=10).close()
                self.record(kind, True)
            elif kind == "mid_reply":
                with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
                    s.sendall(para(10, 20, 30, 512, 512, 0, 0))
                    got = 0
                    while got < 1000:
                        chunk = s.recv(1000 - got)
                        if not chunk:
                            break
                        got += len(chunk)
                    if r.random() < 0.5:  # a reset instead of an orderly close
                        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
                self.record(kind, True)
            elif kind == "over_long":
                if r.random() < 0.5:
                    reply = exchange(port, [b"X" * 2000])
                    self.record(kind, reply == b"", f"{len(reply)} bytes")
                else:
                    # Cut at 1023 bytes: the seventh field is "0" and blanks, a float image.
                    reply = exchange(port, [b"PARA(1,2,3,16,16,0,0" + b" " * 1500 + b")"])
                    self.record(kind, len(reply) == 16 * 16 * 4, f"{len(reply)} bytes")
            elif kind == "bad_numbers":
                message = r.choice([b"PARA(a,b,c,d,e,f,g)", b"PARA(0,0,0,-5,5,0,0)", b"PARA(0,0,0,nan,4,0,0)",
                                    b"PARA(0,0,0,4,inf,0,1)", b"PARA(0,0,0,4,4,0,nan)", b"PARA()",
                                    b"PARA(0,0,0,100000,100000,0,1)"])
                reply = exchange(port, [message])
                self.record(kind, reply == b"", f"{len(reply)} bytes for {message!r}")
            elif kind == "trailing":
                reply = exchange(port, [para(0, 0, 0, 64, 48, 0, 0) + b" " * 1100], half_close=False)
                self.record(kind, len(reply) == 64 * 48 * 4, f"{len(reply)} bytes")
        except OSError as e:
            self.record(kind, False, str(e))

    def worker(self, seed, count):
        r = random.Random(seed)
        for _ in range(count):
            self.one(r)

    def burst(self, seed):
        threads = [threading.Thread(target=self.one, args=(random.Random(seed * 100 + i),)) for i in range(16)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

    def idle(self, hold):
        # Connects and stays silent; the server gives it up after its 10 s allowance.
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=30) as s:
                if hold:
                    s.sendall(b"PARA(0,0,0,8,8")  # partial, never completed
                reply = s.recv(1 << 20)
                self.record("idle", True, f"{len(reply)} bytes")
        except OSError as e:
            self.record("idle", False, str(e))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--connections", type=int, default=5000)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as work:
        phantom = os.path.join(work, "phantom")
        subprocess.run([os.path.join(args.build, "drr-phantom"), phantom, "--size", "64", "64", "32", "--spacing",
                        "2", "2", "3"], check=True, stdout=subprocess.DEVNULL)
        with open(os.path.join(work, "server.log"), "w") as log:
            server = Server(args.build, log)
            try:
                return soak(server, phantom, args.connections)
            finally:
                server.process.kill()
                server.process.wait()


def soak(server, phantom, connections):
    port = server.port
    reference_message = para(10, 20, 30, 96, 80, 0, 0)
    assert exchange(port, [b"CT(" + phantom.encode() + b")"]) == b"ct imported successfully"
    soak = Soak(port, phantom, 1)
    # Warm up every path once, so that the baseline holds its buffers.
    warm = random.Random(0)
    for _ in range(200):
        soak.one(warm)
    reference = exchange(port, [reference_message])
    time.sleep(3)  # drains of the warm-up end
    descriptors_before = server.descriptors()
    resident_before = server.resident_kib()

    start = time.monotonic()
    idle = [threading.Thread(target=soak.idle, args=(i % 2 == 0,)) for i in range(40)]
    for t in idle:
        t.start()
    workers_count = 8
    bursts = 40
    per_worker = (connections - bursts * 16 - len(idle)) // workers_count
    workers = [threading.Thread(target=soak.worker, args=(100 + i, per_worker)) for i in range(workers_count)]
    for t in workers:
        t.start()
    for b in range(bursts):
        soak.burst(b)
    for t in workers + idle:
        t.join()
    seconds = time.monotonic() - start
    total = sum(soak.counts.values()) - 200

    after = exchange(port, [reference_message])
    deadline = time.monotonic() + 20
    while server.descriptors() > descriptors_before and time.monotonic() < deadline:
        time.sleep(0.2)
    descriptors_after = server.descriptors()
    resident_after = server.resident_kib()

    print(f"soak: {total} connections in {seconds:.1f} s, by kind: "
          + ", ".join(f"{k} {v}" for k, v in sorted(soak.counts.items())))
    print(f"soak: descriptors {descriptors_before} before, {descriptors_after} after")
    growth = (resident_after - resident_before) / resident_before
    print(f"soak: resident memory {resident_before} KiB before, {resident_after} KiB after ({growth:+.1%})")
    print(f"soak: reference image {'identical' if after == reference else 'DIFFERENT'} after the soak")
    problems = list(soak.failures[:20])
    if total < connections:
        problems.append(f"only {total} connections")
    if after != reference:
        problems.append("the reference image changed")
    if descriptors_after > descriptors_before:
        problems.append("descriptors leaked")
    if growth > 0.10:
        problems.append("resident memory grew by more than 10%")
    if server.process.poll() is not None:
        problems.append("the server died")
    for p in problems:
        print("soak: FAILED:", p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
