#!/usr/bin/python3
"""Times a batch of generated scans: serially through the kelvora tool, and
as tasks on a two-worker Dask LocalCluster. Prints both times and the peak
memory of each worker process. Not part of CI.

    KELVORA_LIBRARY=build/libKelvoraNative.so PYTHONPATH=python \\
        bench/batch_bench.py [--scans 20] [--size 20] [--spacing 0.1] [--tool build/tools/kelvora]
"""

import argparse
import os
import resource
import struct
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "python"))

import kelvora  # noqa: E402


def generated_scan(path, size_mm, spacing_mm, seed):
    """A tilted patch with a random sum of sinusoids (a few µm) and noise, as binary PLY."""
    import numpy

    rng = numpy.random.default_rng(seed)
    n = int(round(size_mm / spacing_mm)) + 1
    x, y = numpy.meshgrid(numpy.arange(n) * spacing_mm, numpy.arange(n) * spacing_mm)
    x = x + rng.uniform(-0.2, 0.2, x.shape) * spacing_mm
    y = y + rng.uniform(-0.2, 0.2, y.shape) * spacing_mm
    z = 0.02 * x + 0.01 * y + rng.normal(0.0, 0.001, x.shape)
    for _ in range(8):
        kx, ky = rng.uniform(0.5, 6.0, 2)
        z += 0.002 * numpy.sin(kx * x + ky * y + rng.uniform(0, 2 * numpy.pi))
    points = numpy.stack([x.ravel(), y.ravel(), z.ravel()], axis=1).astype("<f4")
    header = ("ply\nformat binary_little_endian 1.0\n"
              f"element vertex {len(points)}\n"
              "property float x\nproperty float y\nproperty float z\nend_header\n")
    path.write_bytes(header.encode() + points.tobytes())
    return len(points)


def load_library():
    return str(kelvora.find_library()) if kelvora.library() else None


def peak_memory_mib():
    # ru_maxrss is in KiB on Linux.
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--scans", type=int, default=20)
    parser.add_argument("--size", type=float, default=20.0, help="side of a scan, mm")
    parser.add_argument("--spacing", type=float, default=0.1, help="point spacing, mm")
    parser.add_argument("--tool", default=os.environ.get("KELVORA_CLI",
                                                         str(REPO / "build" / "tools" / "kelvora")))
    arguments = parser.parse_args()

    from distributed import Client, LocalCluster

    with tempfile.TemporaryDirectory(prefix="kelvora-batch-bench-") as folder:
        folder = Path(folder)
        points = [generated_scan(folder / f"scan{k:02d}.ply", arguments.size, arguments.spacing,
                                 seed=k) for k in range(arguments.scans)]
        paths = sorted(str(p) for p in folder.glob("*.ply"))
        print(f"{arguments.scans} scans of {arguments.size:g} x {arguments.size:g} mm, "
              f"{points[0]} points each")

        start = time.perf_counter()
        tool = subprocess.run([arguments.tool, "analyze", str(folder), "--csv",
                               str(folder / "rows.csv")], capture_output=True, encoding="utf-8")
        serial = time.perf_counter() - start
        if tool.returncode != 0:
            sys.exit(f"the tool failed:\n{tool.stderr[-2000:]}")
        print(f"serial, kelvora tool:         {serial:7.2f} s ({serial / len(paths):.2f} s per scan)")

        with LocalCluster(n_workers=2, processes=True, threads_per_worker=1,
                          dashboard_address=None) as cluster, Client(cluster) as client:
            client.run(load_library)  # load the library before timing
            start = time.perf_counter()
            entries = kelvora.analyze_files(paths, client=client)
            spread = time.perf_counter() - start
            peaks = client.run(peak_memory_mib)
        failed = [e for e in entries if isinstance(e, kelvora.ScanError)]
        if failed:
            sys.exit(f"{len(failed)} scans failed on the cluster: {failed[0].error}")
        print(f"Dask LocalCluster, 2 workers: {spread:7.2f} s ({spread / len(paths):.2f} s per scan)")
        for worker, peak in sorted(peaks.items()):
            print(f"  peak memory of worker {worker}: {peak:.0f} MiB")
        print(f"  (the machine has {os.cpu_count()} cores; the library's loops use all of them "
              "in every worker)")


if __name__ == "__main__":
    main()
