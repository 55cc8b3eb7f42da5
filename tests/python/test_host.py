"""The host package against the real shared library."""

import ctypes
import threading

import pytest

import kelvora
from kelvora import _native

from surfaces import lattice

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
    "latticeColumns": 24, "latticeRows": 32,
}
PROFILE_REPORT_OFFSETS = {
    "options": 0, "measuredPointCount": 64, "spikeCount": 72, "triangleCount": 80,
    "droppedTriangleCount": 88, "pointSpacing": 96, "edgeBound": 104, "inPlaneTurn": 112,
    "normalFlipped": 120, "latticeMeshed": 124, "statisticsCellCount": 128, "secondsSpikes": 136,
}


@pytest.mark.parametrize(
    "record, size, offsets",
    [(_native.AnalysisRequest, 80, REQUEST_OFFSETS), (_native.AnalysisResult, 80, RESULT_OFFSETS),
     (_native.AnalysisOptions, 64, OPTIONS_OFFSETS),
     (_native.ProfileReport, 144, PROFILE_REPORT_OFFSETS),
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
        "nan": "Kelvora native core requires finite coordinates",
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
