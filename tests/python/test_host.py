"""The host package against the real shared library."""

import ctypes
import math
import os
import subprocess
import sys
import threading
import warnings
from pathlib import Path

import pytest

import kelvora
from kelvora import _native
from kelvora import _advice
from kelvora.analysis import _point_buffer, _request
from kelvora.lengths import DEFAULTS_MM

from surfaces import lattice
from tool import CLI, run_tool

REQUEST_OFFSETS = {
    "gridSpacing": 0, "meshVoxelSize": 8, "remeshSize": 16, "lagCount": 24, "lagWidth": 32,
    "longCutOff": 40, "shortCutOff": 48, "removeOutliers": 56, "useGridMethod": 72,
}
RESULT_OFFSETS = {
    "sa": 0, "sq": 8, "svr": 16, "inputPointCount": 24, "cloudPointCount": 32,
    "variogramCount": 40, "variogram": 48, "variogramFlags": 56, "pointValueCount": 64,
    "pointValues": 72,
}


OPTIONS_OFFSETS = {
    "profile": 0, "mesher": 4, "frame": 8, "fill": 12, "statistics": 16, "removeSpikes": 20,
    "latticeColumns": 24, "latticeRows": 32, "form": 40, "diagnosticsDir": 56,
}
PROFILE_REPORT_OFFSETS = {
    "options": 0, "measuredPointCount": 64, "spikeCount": 72, "triangleCount": 80,
    "droppedTriangleCount": 88, "pointSpacing": 96, "edgeBound": 104, "inPlaneTurn": 112,
    "normalFlipped": 120, "latticeMeshed": 124, "statisticsCellCount": 128, "secondsSpikes": 136,
    "meshPointCount": 144, "formFacetCount": 152, "formHoleCount": 160, "closedHoleCount": 168,
    "keptNearHoleCount": 176, "suggestedMeshVoxelSize": 184, "formHeightField": 192,
    "distanceMapCount": 200, "distanceMap": 208,
}


@pytest.mark.parametrize(
    "record, size, offsets",
    [(_native.AnalysisRequest, 80, REQUEST_OFFSETS), (_native.AnalysisResult, 80, RESULT_OFFSETS),
     (_native.AnalysisOptions, 64, OPTIONS_OFFSETS),
     (_native.ProfileReport, 216, PROFILE_REPORT_OFFSETS),
     (_native.SurfaceParameters, 992, {"strIsUpperBound": 88, "stdDegrees": 96, "vvv": 168,
                                       "cellCount": 176, "materialRatioCurve": 184})],
)
def test_record_layout_matches_the_library(record, size, offsets):
    assert ctypes.sizeof(record) == size
    for name, offset in offsets.items():
        assert getattr(record, name).offset == offset, name


def test_too_few_points_raise_the_library_text():
    with pytest.raises(kelvora.KelvoraError, match="requires at least 20 points"):
        kelvora.analyze_points([(0.0, 0.0, 0.0)] * 19)
    assert kelvora.last_error() == "Kelvora native core requires at least 20 points"


# A child process, so that its peak resident size is the refusal's alone
# (VmHWM belongs to the child's own address space; ru_maxrss would keep the
# parent's peak across fork and exec).
REFUSAL_PEAK = """
import kelvora
points = [(0.1 * i, 0.1 * j, 0.0) for i in range(30) for j in range(30)]
try:
    kelvora.analyze_points(points, method={method!r}, lag_count=10**9)
except kelvora.KelvoraError as error:
    print(error)
with open("/proc/self/status") as status:
    print(next(line.split()[1] for line in status if line.startswith("VmHWM:")))
"""


@pytest.mark.parametrize("method", ["grid", "mesh"])
def test_huge_lag_count_is_refused_before_anything_is_sized_from_it(method):
    env = dict(os.environ, PYTHONPATH=str(Path(__file__).resolve().parents[2] / "python"))
    child = subprocess.run([sys.executable, "-c", REFUSAL_PEAK.format(method=method)],
                           capture_output=True, encoding="utf-8", env=env, timeout=120)
    assert child.returncode == 0, child.stderr
    error, peak_kib = child.stdout.strip().splitlines()
    assert "lagCount must be at most 10000 lag classes, got 1000000000" in error
    assert int(peak_kib) < 200 * 1024


def test_band_pass_without_a_band_is_refused():
    points = lattice(30, 30, 0.1, lambda x, y: 0.0)
    for short in (10.0, 8.0):
        with pytest.raises(kelvora.KelvoraError, match="must be smaller than the long-wavelength"):
            kelvora.analyze_points(points, lambda_s=short, lambda_c=8.0)


def test_argument_errors_leave_the_record_untouched():
    lib = kelvora.library()
    result = _native.AnalysisResult(sa=4.5, variogramCount=7)
    request = _native.AnalysisRequest()
    status = lib.kv_analyze_points(None, 5, ctypes.byref(request), ctypes.byref(result))
    assert status == 1
    assert kelvora.last_error() == "Invalid native API arguments"
    assert (result.sa, result.variogramCount) == (4.5, 7)


def test_each_thread_reads_its_own_error_text():
    texts = {}

    def fail(name, points):
        try:
            kelvora.analyze_points(points)
        except kelvora.KelvoraError:
            pass
        texts[name] = kelvora.last_error()

    nan_cloud = lattice(5, 5, 0.5, lambda x, y: 0.0)
    nan_cloud[3] = (float("nan"), 0.0, 0.0)
    threads = [
        threading.Thread(target=fail, args=("few", [(0.0, 0.0, 0.0)] * 3)),
        threading.Thread(target=fail, args=("nan", nan_cloud)),
    ]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert texts == {
        "few": "Kelvora native core requires at least 20 points",
        "nan": "Kelvora native core requires finite coordinates: 1 of the 25 points has a "
               "coordinate that is not finite (NaN or infinite); remove those points from the "
               "scan",
    }


def test_free_result_is_safe_on_null_and_twice():
    lib = kelvora.library()
    lib.kv_free_result(None)
    result = _native.AnalysisResult()
    lib.kv_free_result(ctypes.byref(result))
    lib.kv_free_result(ctypes.byref(result))
    assert not result.variogram


def test_settings_are_reachable_through_their_symbols():
    lib = kelvora.library()
    save_clouds = ctypes.c_bool.in_dll(lib, "saveClouds")
    distance_time = ctypes.c_double.in_dll(lib, "parallelDistanceTime")
    assert save_clouds.value is False
    # The counter only grows; mesh analyses earlier in this process may have added to it.
    assert distance_time.value >= 0.0
    save_clouds.value = True
    try:
        assert ctypes.c_bool.in_dll(lib, "saveClouds").value is True
    finally:
        save_clouds.value = False


def test_points_must_have_three_coordinates():
    with pytest.raises(ValueError):
        kelvora.analyze_points([(1.0, 2.0)] * 25)


MESH_IGNORES_CUT_OFFS = (
    "the mesh method ignores the short- and long-wavelength cut-offs (λs and λc): its form "
    "takes the place of the filters; they apply to the grid method only")

# A 12 mm x 12 mm lattice of 121 x 121 points: settings that do not fit it,
# each with the warning's figures and suggestion. Lengths in mm.
FITTING = dict(grid_step=0.2, lag_count=10, lag_width=0.5, lambda_c=8.0)
SETTINGS_THAT_DO_NOT_FIT = [
    ("grid_step_finer_than_the_points", "grid", dict(grid_step=0.02), False,
     "the grid step of 0.02 mm is 5 times finer than the scan's point spacing of about "
     "0.09917 mm: its 3.61e+05 cells mostly interpolate between the points and cost time and "
     "memory; a grid step of about 0.09917 mm suits the scan"),
    ("cut_off_beyond_the_scan", "grid", dict(lambda_c=25.0), False,
     "the long-wavelength cut-off of 25 mm is larger than the scan's extent of 12 mm x 12 mm: "
     "the filter cannot separate waviness from roughness; a cut-off of 8 mm suits the scan"),
    ("lags_beyond_the_scan", "grid", dict(lag_count=30), False,
     "the 30 lag classes of 0.5 mm reach 15 mm, beyond the scan's extent of 12 mm x 12 mm: "
     "the longest classes have few or no point pairs and lower Svr; a lag width of at most "
     "0.4 mm suits the scan"),
    ("fitting_settings", "grid", {}, False, None),
    # The mesh method has no grid and no long cut-off of its own.
    ("mesh_method", "mesh", dict(grid_step=0.02, lambda_c=25.0), False, None),
    ("mesh_method_given_cut_offs", "mesh", {}, True, MESH_IGNORES_CUT_OFFS),
]


@pytest.mark.parametrize("name, method, options, cut_offs_given, text", SETTINGS_THAT_DO_NOT_FIT,
                         ids=[c[0] for c in SETTINGS_THAT_DO_NOT_FIT])
def test_settings_that_do_not_fit_the_scan_are_named_with_figures(name, method, options,
                                                                  cut_offs_given, text):
    settings = dict(DEFAULTS_MM, **dict(FITTING, **options))
    lag_count = settings.pop("lag_count")
    keep_alive, pointer, count = _point_buffer(lattice(121, 121, 0.1, lambda x, y: 0.0))
    found = _advice.settings_advice(pointer, count, _request(method, settings, lag_count, False),
                                    cut_offs_given)
    assert found == ([text] if text else [])


def test_analyze_points_warns_about_settings_that_do_not_fit():
    points = lattice(121, 121, 0.1, lambda x, y: 0.002 * math.sin(x) * math.cos(2 * y))
    with pytest.warns(kelvora.SettingsWarning, match=r"the 30 lag classes of 0.5 mm reach 15 mm"):
        kelvora.analyze_points(points, lag_count=30, lag_width=0.5)
    # Settings chosen from the scan fit it.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        kelvora.analyze_points(points)


def test_metre_keywords_of_earlier_releases_still_work_with_a_deprecation_warning():
    points = lattice(61, 61, 0.1, lambda x, y: 0.002 * math.sin(2 * x) * math.cos(3 * y))
    current = kelvora.analyze_points(points, grid_step=0.1, lag_count=6, lag_width=0.3,
                                     lambda_s=0.25, lambda_c=2.5)
    with pytest.warns(DeprecationWarning, match=r"grid_spacing \(metres\) is deprecated: pass "
                                                r"grid_step=0.1 \(millimetres\)"):
        earlier = kelvora.analyze_points(points, grid_spacing=0.0001, lag_count=6,
                                         lag_width=0.0003, short_cut_off=0.00025,
                                         long_cut_off=0.0025)
    assert (earlier.sa, earlier.sq, earlier.svr) == (current.sa, current.sq, current.svr)
    # A lag width still in metres beside the millimetre keywords is refused,
    # not taken as a width of a few nanometres.
    with pytest.raises(ValueError, match="lag_width is in millimetres"):
        kelvora.analyze_points(points, grid_step=0.1, lag_width=0.0003)
    with pytest.raises(TypeError, match="got both grid_spacing"):
        kelvora.analyze_points(points, grid_step=0.1, grid_spacing=0.0001)
    with pytest.raises(TypeError, match="unexpected keyword argument 'grid_stepp'"):
        kelvora.analyze_points(points, grid_stepp=0.1)


# Settings no analysis can run with are refused by the package (ValueError) and
# by the tool (exit status 2) in the same words, the option as each host spells
# it and the library's largest lag count.
REFUSED = [
    ("no_lag_classes", dict(lag_count=0), ["--lag-count", "0"],
     "invalid value '0' for {lag_count}: expected a whole number from 1 to {most}"),
    ("grid_step_below_the_range", dict(grid_step=1e-7), ["--grid-step", "1e-7"],
     "the grid step of 1e-07 mm is outside the accepted range: it must be a finite length "
     "from 1e-06 mm to 1e+06 mm"),
    ("grid_step_above_the_range", dict(grid_step=2e6), ["--grid-step", "2e6"],
     "the grid step of 2e+06 mm is outside the accepted range: it must be a finite length "
     "from 1e-06 mm to 1e+06 mm"),
]


@pytest.mark.parametrize("name, options, arguments, text", REFUSED, ids=[c[0] for c in REFUSED])
def test_settings_no_analysis_can_run_with_are_refused_alike(tmp_path, name, options, arguments,
                                                             text):
    points = lattice(30, 30, 0.1, lambda x, y: 0.001 * math.sin(3 * x))
    with pytest.raises(ValueError) as refused:
        kelvora.analyze_points(points, **options)
    assert str(refused.value) == text.format(lag_count="lag_count", most=10000)
    scan = tmp_path / "patch.xyz"
    scan.write_text("".join(f"{x} {y} {z}\n" for x, y, z in points))
    tool = run_tool("analyze", scan, *arguments)
    assert tool.returncode == 2
    assert text.format(lag_count="--lag-count", most=10000) in tool.stderr


@pytest.mark.parametrize("coordinate", [float("-inf"), 1e39])
def test_points_out_of_range_are_refused_with_their_count(coordinate):
    points = lattice(30, 30, 0.1, lambda x, y: 0.0)
    points[7] = (points[7][0], coordinate, 0.0)
    points[8] = (coordinate, 0.0, points[8][2])
    with pytest.raises(ValueError, match=r"^2 of the 900 points have a coordinate that is "
                                         r"infinite or larger than 1e\+30 mm in size: such "
                                         r"coordinates are out of range; remove those points "
                                         r"from the scan$"):
        kelvora.analyze_points(points)


def test_mesh_method_warns_that_it_ignores_cut_offs_given_to_it(tmp_path):
    points = lattice(40, 40, 0.25, lambda x, y: 0.01 * math.sin(x) * math.cos(y))
    options = dict(method="mesh", lag_count=4, lag_width=0.5)
    with pytest.warns(kelvora.SettingsWarning) as given:
        kelvora.analyze_points(points, lambda_c=5.0, **options)
    assert MESH_IGNORES_CUT_OFFS in [str(w.message) for w in given]
    with warnings.catch_warnings(record=True) as defaults:
        warnings.simplefilter("always")
        kelvora.analyze_points(points, **options)
    assert MESH_IGNORES_CUT_OFFS not in [str(w.message) for w in defaults]
    scan = tmp_path / "patch.xyz"
    scan.write_text("".join(f"{x} {y} {z}\n" for x, y, z in points))
    arguments = ["analyze", scan, "--method", "mesh", "--lag-count", "4", "--lag-width", "0.5"]
    for given in (["--lambda-c", "5"], ["--lambda-s", "0.8"]):  # the default, given
        warned = run_tool(*arguments, *given).stderr.splitlines()
        assert "kelvora: warning: " + MESH_IGNORES_CUT_OFFS in warned
    assert "kelvora: warning: " + MESH_IGNORES_CUT_OFFS not in run_tool(*arguments).stderr


def _limit_address_space():
    import resource
    resource.setrlimit(resource.RLIMIT_AS, (10**9, 10**9))


def test_an_address_space_limit_gives_not_enough_memory_from_the_tool(tmp_path):
    # The legacy profile's Svr keeps 1000 lag classes per cell of a 400 x 400
    # grid: about 1.9 GB, more than the 1 GB the tool may use.
    points = lattice(150, 150, 0.4, lambda x, y: 0.001 * math.sin(x) * math.cos(y))
    scan = tmp_path / "patch.xyz"
    scan.write_text("".join(f"{x} {y} {z}\n" for x, y, z in points))
    tool = subprocess.run(
        [str(CLI), "analyze", str(scan), "--profile", "legacy", "--grid-step", "0.15",
         "--lag-count", "1000", "--lag-width", "0.01"],
        capture_output=True, encoding="utf-8", timeout=600, preexec_fn=_limit_address_space)
    assert tool.returncode == 1, tool.stderr
    assert "not enough memory for Svr's per-cell accumulators of 1000 lag classes" in tool.stderr
    assert "GB needed, 1 GB available" in tool.stderr
