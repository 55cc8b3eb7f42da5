#!/usr/bin/python3
"""Checks that two builds give the same results, bit for bit.

    tools/compare_libraries.py OLD_CHECKOUT NEW_CHECKOUT [--build build] [--quick]
    tools/compare_libraries.py OLD_CHECKOUT NEW_CHECKOUT --speed [--rounds 5]

Each checkout is a source tree with its build folder (library, tool and the
Python package of the same revision, since the ctypes records follow the
header). Every case of the table runs in a fresh interpreter per checkout,
once on one processor and once on all of them; the fields of each result are
hashed from their bytes, and any field whose hash differs between the four
runs of a case is listed. Exit status 1 when something differs.

The table covers kv_analyze_points, the grid method's legacy and measured
profiles, the mesh method with both forms, sections and the tool's file
recipe, on synthetic surfaces and on the real scans in ../shared/data.

With --speed it times instead: the tool's run on each X3P of ../shared/data
and whole grid- and mesh-method calls, old and new alternating, and prints the
median of the new-to-old ratios of the pairs.
"""

import argparse
import hashlib
import json
import os
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.normpath(os.path.join(HERE, "..", "..", "shared", "data"))
PYTHON = "/usr/bin/python3"
# Not a result: shown when it changes, but no reason to fail.
STRAYS = "files left in the working folder"


def digest_of(values):
    """Hash of a float, a sequence of floats/ints, or nested such."""
    hasher = hashlib.sha256()

    def feed(value):
        if value is None:
            hasher.update(b"N")
        elif isinstance(value, (bool, int)):
            hasher.update(b"i" + str(int(value)).encode())
        elif isinstance(value, float):
            hasher.update(b"f" + struct.pack("<d", value))
        elif isinstance(value, str):
            hasher.update(b"s" + value.encode())
        elif isinstance(value, dict):
            for key in sorted(value):
                hasher.update(b"k" + str(key).encode())
                feed(value[key])
        elif hasattr(value, "tolist"):
            feed(value.tolist())
        elif hasattr(value, "__dict__"):
            feed(vars(value))
        else:
            for item in value:
                feed(item)

    feed(values)
    return hasher.hexdigest()[:16]


# --- the worker: runs in the checkout's own interpreter -----------------------

def synthetic(size_mm, pitch_mm, seed):
    import numpy
    rng = numpy.random.RandomState(seed)
    n = int(round(size_mm / pitch_mm))
    x, y = numpy.meshgrid(numpy.arange(n) * pitch_mm, numpy.arange(n) * pitch_mm)
    # Polynomial waviness and uniform noise only: no libm call decides a bit.
    z = 0.002 * (x - size_mm / 2) ** 2 / size_mm + 0.001 * x * y / size_mm ** 2
    z = z + rng.uniform(-0.004, 0.004, size=x.shape)
    return numpy.column_stack([x.ravel(), y.ravel(), z.ravel()])


def scan(name, lattice=False, units="mm", crop=None):
    import kelvora
    import numpy
    path = os.path.join(DATA, name)
    if lattice:
        points, shape = kelvora.read_scan_lattice(path, units=units)
    else:
        points, shape = kelvora.read_scan(path, units=units), None
    points = numpy.asarray(points)
    if crop is not None:
        if shape is not None:
            columns, rows = shape
            grid = points.reshape(rows, columns, 3)[:crop, :crop]
            return grid.reshape(-1, 3), (grid.shape[1], grid.shape[0])
        points = points[:crop]
    return points, shape


def result_fields(result):
    fields = {"sa": result.sa, "sq": result.sq, "svr": result.svr}
    for name in ("variogram", "variogram_flags", "point_values", "areal_parameters",
                 "distance_map", "sections", "point_sections"):
        if hasattr(result, name):
            fields[name] = getattr(result, name)
    report = getattr(result, "report", None)
    if report is not None:
        # Timings vary; filled_excluded is the package's reading of the
        # profile, not a figure of the library.
        fields["report"] = {k: v for k, v in vars(report).items()
                            if "second" not in k and "time" not in k.lower()
                            and k != "filled_excluded"}
    return {name: digest_of(value) for name, value in fields.items()}


def legacy_entry(points):
    """kv_analyze_points itself, with the package's request record."""
    import ctypes
    from kelvora import _native, analysis
    keep_alive, pointer, count = analysis._point_buffer(points)[:3]
    try:  # lengths in mm by name
        request = analysis._request("grid", dict(grid_step=0.2, lag_width=0.5, lambda_s=0.8,
                                                 lambda_c=8.0, mesh_voxel=1.0, remesh=2.0),
                                    10, False)
    except TypeError:  # lengths in metres by position, as earlier revisions take them
        request = analysis._request("grid", 0.0002, 10, 0.0005, 0.0008, 0.008, 0.001, 0.002,
                                    False)
    result = _native.AnalysisResult()
    lib = _native.library()
    status = lib.kv_analyze_points(pointer, count, ctypes.byref(request), ctypes.byref(result))
    del keep_alive
    if status != 0:
        raise RuntimeError(analysis.last_error())
    try:
        fields = {"sa": result.sa, "sq": result.sq, "svr": result.svr,
                  "variogram": analysis._copy(result.variogram, result.variogramCount),
                  "point_values": analysis._copy(result.pointValues, result.pointValueCount)}
        return {name: digest_of(value) for name, value in fields.items()}
    finally:
        lib.kv_free_result(ctypes.byref(result))


def file_recipe(checkout, build, name, units):
    """The tool's file recipe in a fresh folder: hashes of the files it writes."""
    tool = os.path.join(checkout, build, "tools", "kelvora")
    with tempfile.TemporaryDirectory() as folder:
        source = os.path.join(folder, os.path.basename(name))
        os.symlink(os.path.join(DATA, name), source)
        run = subprocess.run([tool, "analyze", source, "--recipe", "file", "--units", units],
                             cwd=folder, capture_output=True, text=True)
        outputs = {"status": digest_of(run.returncode)}
        for root, _dirs, files in os.walk(folder):
            for file in files:
                path = os.path.join(root, file)
                if os.path.islink(path) or file.endswith((".log", ".png", ".json")):
                    continue
                with open(path, "rb") as handle:
                    outputs[os.path.relpath(path, folder)] = hashlib.sha256(
                        handle.read()).hexdigest()[:16]
        return outputs


CASES = {
    # name: (quick?, runner)
    "synthetic entry kv_analyze_points": (True, lambda c, b: legacy_entry(synthetic(12, 0.1, 1))),
    "synthetic grid measured": (True, lambda c, b: analyze(synthetic(12, 0.1, 1))),
    "synthetic grid legacy": (True, lambda c, b: analyze(synthetic(12, 0.1, 1), profile="legacy")),
    "synthetic mesh measured": (True, lambda c, b: analyze(synthetic(30, 0.1, 2), method="mesh")),
    "synthetic mesh legacy": (False, lambda c, b: analyze(synthetic(30, 0.1, 2), method="mesh",
                                                          profile="legacy")),
    "land x3p grid measured": (True, lambda c, b: analyze_lattice("x3p/sample-land.x3p")),
    "land x3p grid legacy": (False, lambda c, b: analyze_lattice("x3p/sample-land.x3p", 400,
                                                                 profile="legacy")),
    "land x3p mesh": (False, lambda c, b: analyze_lattice("x3p/sample-land.x3p", method="mesh")),
    "rubber x3p grid measured": (False, lambda c, b: analyze_lattice(
        "x3p/KautschukInfiniteFocus.x3p")),
    "ski x3p grid measured": (False, lambda c, b: analyze_lattice("x3p/SkiInfiniteFocus.x3p")),
    "milk pcd mesh": (False, lambda c, b: analyze(scan("pcl/milk.pcd", units="m")[0],
                                                  method="mesh")),
    "fracture stl grid measured": (False, lambda c, b: analyze(
        scan("fracture/example_surface.stl")[0])),
    "synthetic sections": (False, lambda c, b: sections(synthetic(40, 0.1, 3))),
    "land x3p file recipe": (False, lambda c, b: file_recipe(c, b, "x3p/sample-land.x3p", "mm")),
}


# Fixed lengths (mm), so that what a host would choose from the scan when
# none is given does not enter a comparison of libraries.
FIXED_LENGTHS = dict(grid_step=0.2, lag_width=0.5, lambda_s=0.8, lambda_c=8.0)


FIXED_OPTIONS = ["--grid-step", "0.2", "--lag-width", "0.5", "--lambda-s", "0.8",
                 "--lambda-c", "8"]


# The same lengths under the metre keywords of packages that predate the
# millimetre ones.
FIXED_LENGTHS_IN_METRES = dict(grid_spacing=0.0002, lag_width=0.0005, short_cut_off=0.0008,
                               long_cut_off=0.008)


def analyze(points, **options):
    import inspect
    import warnings
    import kelvora
    millimetres = "grid_step" in inspect.signature(kelvora.analyze_points).parameters
    fixed = FIXED_LENGTHS if millimetres else FIXED_LENGTHS_IN_METRES
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return result_fields(kelvora.analyze_points(points, **{**fixed, **options}))


def analyze_lattice(name, crop=None, **options):
    points, shape = scan(name, lattice=True, crop=crop)
    if options.get("method") == "mesh" or options.get("profile") == "legacy":
        import numpy
        points = points[numpy.isfinite(points).all(axis=1)]
        return analyze(points, **options)
    return analyze(points, lattice=shape, **options)


def sections(points):
    import warnings
    import kelvora
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return result_fields(kelvora.analyze_sections(points))


def work(checkout, build, names):
    sys.path.insert(0, os.path.join(checkout, "python"))
    os.environ["KELVORA_LIBRARY"] = os.path.join(checkout, build, "libKelvoraNative.so")
    outcome = {}
    for name in names:
        try:
            outcome[name] = CASES[name][1](checkout, build)
        except Exception as error:  # a failure is a result to compare too
            outcome[name] = {"error": f"{type(error).__name__}: {error}"}
    json.dump(outcome, sys.stdout)


# --- the comparison -----------------------------------------------------------

def run_side(checkout, build, names, one_processor):
    command = [PYTHON, os.path.abspath(__file__), "--work", checkout, "--build", build,
               "--cases", json.dumps(names)]
    if one_processor:
        command = ["taskset", "-c", "0"] + command
    with tempfile.TemporaryDirectory() as folder:
        done = subprocess.run(command, cwd=folder, capture_output=True, text=True)
        strays = sorted(os.listdir(folder))
    if done.returncode != 0:
        raise SystemExit(f"{checkout}: the worker failed:\n{done.stderr[-2000:]}")
    outcome = json.loads(done.stdout)
    for name in names:
        outcome[name][STRAYS] = " ".join(strays) or "none"
    return outcome


SPEED_RUNS = {
    "tool, land x3p": ["analyze", "x3p/sample-land.x3p", *FIXED_OPTIONS],
    "tool, rubber x3p": ["analyze", "x3p/KautschukInfiniteFocus.x3p", *FIXED_OPTIONS],
    "tool, ski x3p": ["analyze", "x3p/SkiInfiniteFocus.x3p", *FIXED_OPTIONS],
    "tool, fracture stl, grid": ["analyze", "fracture/example_surface.stl", *FIXED_OPTIONS],
    "tool, fracture stl, mesh": ["analyze", "fracture/example_surface.stl", "--method", "mesh"],
}


def seconds_of_run(checkout, build, arguments):
    import time
    tool = os.path.join(checkout, build, "tools", "kelvora")
    command = [tool, arguments[0], os.path.join(DATA, arguments[1])] + arguments[2:]
    with tempfile.TemporaryDirectory() as folder:
        start = time.perf_counter()
        done = subprocess.run(command, cwd=folder, capture_output=True)
        elapsed = time.perf_counter() - start
    if done.returncode != 0:
        raise SystemExit(f"{' '.join(command)} failed:\n{done.stderr.decode()[-2000:]}")
    return elapsed


def compare_speed(old, new, build, rounds):
    import statistics
    for name, arguments in SPEED_RUNS.items():
        ratios, olds, news = [], [], []
        for round_index in range(rounds):
            # Alternate which side goes first, so a warming cache favours neither.
            order = (old, new) if round_index % 2 == 0 else (new, old)
            times = {checkout: seconds_of_run(checkout, build, arguments) for checkout in order}
            olds.append(times[old])
            news.append(times[new])
            ratios.append(times[new] / times[old])
        print(f"{name:28s} old {statistics.median(olds):7.3f} s  new {statistics.median(news):7.3f} s"
              f"  new/old {statistics.median(ratios):.3f} (median of {rounds} pairs)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("checkouts", nargs="*")
    parser.add_argument("--build", default="build")
    parser.add_argument("--quick", action="store_true", help="only the fast cases")
    parser.add_argument("--speed", action="store_true", help="time instead of comparing bits")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--work", help=argparse.SUPPRESS)
    parser.add_argument("--cases", help=argparse.SUPPRESS)
    arguments = parser.parse_args()
    if arguments.work:
        work(arguments.work, arguments.build, json.loads(arguments.cases))
        return 0
    if len(arguments.checkouts) != 2:
        parser.error("give two checkouts: OLD NEW")
    if arguments.speed:
        compare_speed(*(os.path.abspath(c) for c in arguments.checkouts), arguments.build,
                      arguments.rounds)
        return 0
    names = [name for name, (quick, _) in CASES.items() if quick or not arguments.quick]
    runs = {}
    for label, checkout in zip(("old", "new"), arguments.checkouts):
        for processors in ("1 cpu", "all cpus"):
            runs[f"{label}, {processors}"] = run_side(os.path.abspath(checkout), arguments.build,
                                                      names, processors == "1 cpu")
    differing = 0
    for name in names:
        fields = sorted(set().union(*(runs[run][name].keys() for run in runs)))
        changed = [field for field in fields
                   if len({runs[run][name].get(field) for run in runs}) > 1]
        bad = [field for field in changed if field != STRAYS]
        print(f"{'DIFFERS' if bad else 'same   '}  {name}" + (f": {', '.join(bad)}" if bad else ""))
        for field in changed:
            for run in runs:
                print(f"           {run}: {field} = {runs[run][name].get(field)}")
        differing += bool(bad)
    print(f"{len(names) - differing} of {len(names)} cases give the same bits in all four runs")
    return 1 if differing else 0


if __name__ == "__main__":
    sys.exit(main())
