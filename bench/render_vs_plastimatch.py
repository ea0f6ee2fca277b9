#!/usr/bin/env python3
"""Time per 512 x 512 DRR: this server's CPU backend against plastimatch's exact
(Siddon) DRR on the CPU, side by side in one run, on the same CT, the same
detector (512 x 512 pixels of 0.3125 mm, source 400 mm from the centre, detector
through it) and the same five directions. Both use every core.

Also the request overhead: a PARA request to the running server, connect to last
byte, against the render alone.

    python3 bench/render_vs_plastimatch.py [--ct FOLDER] [--build build] [--repetitions 5]

Installs nothing: plastimatch comes from Debian (apt-get install plastimatch).
"""

import argparse
import json
import os
import re
import socket
import statistics
import subprocess
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Our pose and the direction of its central ray (bench/drr_crossing_count prints them).
DIRECTIONS = [
    ("rays along x (0,90,0)", (0, 90, 0), (-1.0, 0.0, 0.0)),
    ("rays along y (90,0,0)", (90, 0, 0), (0.0, 1.0, 0.0)),
    ("rays along z (0,0,0)", (0, 0, 0), (0.0, 0.0, 1.0)),
    ("diagonal (45,45,0)", (45, 45, 0), (-0.5, 0.7071, 0.5)),
    ("oblique (30,20,10)", (30, 20, 10), (-0.30, 0.50, 0.81)),
]


def normalised(v):
    n = sum(c * c for c in v) ** 0.5
    return tuple(c / n for c in v)


def up_vector(normal):
    helper = (0.0, 0.0, 1.0) if abs(normal[2]) < 0.9 else (0.0, 1.0, 0.0)
    dot = sum(h * n for h, n in zip(helper, normal))
    return normalised(tuple(h - dot * n for h, n in zip(helper, normal)))


def mha_header(path):
    header = {}
    with open(path, "rb") as f:
        for raw in f:
            line = raw.decode("latin-1").strip()
            key, _, value = line.partition(" = ")
            header[key] = value
            if key == "ElementDataFile":
                break
    return header


def plastimatch_seconds(volume, isocenter, normal, out):
    command = ["plastimatch", "drr", "-A", "cpu", "-i", "exact", "-P", "none", "--sad", "400", "--sid", "400",
               "-r", "512 512", "-z", "160 160", "-o", " ".join(map(str, isocenter)),
               "-n", " ".join(f"{c:.4f}" for c in normal), "--vup", " ".join(f"{c:.4f}" for c in up_vector(normal)),
               "-t", "raw", "-O", out, volume]
    result = subprocess.run(command, check=True, capture_output=True, text=True)
    # Its own figure for the render, without reading the volume.
    return float(re.search(r"Total time: ([0-9.eE+-]+) secs", result.stdout + result.stderr).group(1))


def our_seconds(build, ct, name, repetitions):
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        command = [os.path.join(build, "drr_render_benchmark"), f"--benchmark_filter=DRR512/float/{name.split(' (')[0]}",
                   f"--benchmark_repetitions={repetitions}", "--benchmark_report_aggregates_only=true",
                   f"--benchmark_out={out.name}", "--benchmark_out_format=json"]
        subprocess.run(command, check=True, capture_output=True, env={**os.environ, "DRR_BENCH_CT": ct})
        report = json.load(open(out.name))
    for b in report["benchmarks"]:
        if b.get("aggregate_name") == "median":
            return b["real_time"] / 1000.0, report["context"].get("simd", "?")
    raise RuntimeError("no median in the benchmark's report")


def exchange(port, message):
    start = time.perf_counter()
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(message)
        s.shutdown(socket.SHUT_WR)
        size = 0
        while True:
            chunk = s.recv(1 << 20)
            if not chunk:
                break
            size += len(chunk)
    return time.perf_counter() - start, size


def request_seconds(build, ct, repetitions):
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    server = subprocess.Popen([os.path.join(build, "drr-server-cpu"), "--port", str(port)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", port)).close()
                break
            except OSError:
                time.sleep(0.05)
        assert exchange(port, b"CT(" + ct.encode() + b")")[1] == 24, "the server did not load the series"
        times = []
        for _ in range(repetitions + 1):
            seconds, size = exchange(port, b"PARA(0,0,0,512,512,0,0)")
            assert size == 512 * 512 * 4
            times.append(seconds)
        return statistics.median(times[1:])
    finally:
        server.kill()
        server.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--ct", default=os.path.join(ROOT, "..", "shared", "data", "ct", "pancreas_ct_cb_001"))
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--repetitions", type=int, default=5)
    args = parser.parse_args()
    ct = os.path.realpath(args.ct)

    with tempfile.TemporaryDirectory() as work:
        volume = os.path.join(work, "ct.mha")
        subprocess.run(["plastimatch", "convert", "--input", ct, "--output-img", volume], check=True,
                       capture_output=True)
        h = mha_header(volume)
        offset = [float(v) for v in h["Offset"].split()]
        spacing = [float(v) for v in h["ElementSpacing"].split()]
        size = [int(v) for v in h["DimSize"].split()]
        # The centre of the box of voxels, as our geometry takes it.
        isocenter = [offset[a] + (size[a] - 1) * spacing[a] / 2 for a in range(3)]

        print(f"CT {' x '.join(map(str, size))}, 512 x 512 float DRR, median of {args.repetitions}, "
              f"{os.cpu_count()} cores\n")
        print("| direction | plastimatch (exact, cpu) | this server (CPU) | ratio |")
        print("|---|---|---|---|")
        ratios = []
        simd = "?"
        for name, _, normal in DIRECTIONS:
            theirs = statistics.median(
                plastimatch_seconds(volume, isocenter, normalised(normal), os.path.join(work, "drr"))
                for _ in range(args.repetitions))
            ours, simd = our_seconds(args.build, ct, name, args.repetitions)
            ratios.append(ours / theirs)
            print(f"| {name} | {theirs:.3f} s | {ours:.3f} s | {ours / theirs:.2f}x |")
        print(f"\nworst ratio {max(ratios):.2f}x, best {min(ratios):.2f}x (SIMD target {simd})")

    render, _ = our_seconds(args.build, ct, DIRECTIONS[2][0], args.repetitions)
    request = request_seconds(args.build, ct, args.repetitions)
    print(f"request overhead: PARA connect to last byte {request:.3f} s, the render alone {render:.3f} s, "
          f"ratio {request / render:.2f}x")


if __name__ == "__main__":
    main()
