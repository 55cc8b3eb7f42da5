"""ctypes declarations of the library's C interface."""

import ctypes
import logging
import os
from pathlib import Path

LIBRARY_NAME = "libKelvoraNative.so"


class AnalysisRequest(ctypes.Structure):
    """80-byte request record; lengths in metres."""

    _fields_ = [
        ("gridSpacing", ctypes.c_double),
        ("meshVoxelSize", ctypes.c_double),
        ("remeshSize", ctypes.c_double),
        ("lagCount", ctypes.c_int32),
        ("_reserved0", ctypes.c_uint8 * 4),
        ("lagWidth", ctypes.c_double),
        ("longCutOff", ctypes.c_double),
        ("shortCutOff", ctypes.c_double),
        ("removeOutliers", ctypes.c_int32),
        ("_reserved1", ctypes.c_uint8 * 12),
        ("useGridMethod", ctypes.c_int32),
        ("_reserved2", ctypes.c_uint8 * 4),
    ]


class AnalysisResult(ctypes.Structure):
    """80-byte result record; its arrays belong to the library until kv_free_result."""

    _fields_ = [
        ("sa", ctypes.c_double),
        ("sq", ctypes.c_double),
        ("svr", ctypes.c_double),
        ("inputPointCount", ctypes.c_uint64),
        ("cloudPointCount", ctypes.c_uint64),
        ("variogramCount", ctypes.c_uint64),
        ("variogram", ctypes.POINTER(ctypes.c_double)),
        ("variogramFlags", ctypes.POINTER(ctypes.c_int64)),
        ("pointValueCount", ctypes.c_uint64),
        ("pointValues", ctypes.POINTER(ctypes.c_double)),
    ]


class EvaluationReport(ctypes.Structure):
    """248-byte report record; its arrays belong to the library until kv_free_report."""

    _fields_ = [
        ("gridColumns", ctypes.c_uint64),
        ("gridRows", ctypes.c_uint64),
        ("gridStep", ctypes.c_double),
        ("gridExtentX", ctypes.c_double),
        ("gridExtentY", ctypes.c_double),
        ("evaluatedArea", ctypes.c_double),
        ("latticeColumns", ctypes.c_uint64),
        ("latticeRows", ctypes.c_uint64),
        ("sampledCellCount", ctypes.c_uint64),
        ("footprintArea", ctypes.c_double),
        ("evaluatedShare", ctypes.c_double),
        ("croppedColumns", ctypes.c_uint64),
        ("croppedRows", ctypes.c_uint64),
        ("filledCellCount", ctypes.c_uint64),
        ("filledShare", ctypes.c_double),
        ("cellFlagCount", ctypes.c_uint64),
        ("filledCells", ctypes.POINTER(ctypes.c_uint8)),
        ("lagCount", ctypes.c_uint64),
        ("lagPairCounts", ctypes.POINTER(ctypes.c_double)),
        ("thinnedPointCount", ctypes.c_uint64),
        ("secondsCentring", ctypes.c_double),
        ("secondsThinning", ctypes.c_double),
        ("secondsLevelling", ctypes.c_double),
        ("secondsMeshing", ctypes.c_double),
        ("secondsSampling", ctypes.c_double),
        ("secondsCropping", ctypes.c_double),
        ("secondsHoleFilling", ctypes.c_double),
        ("secondsFiltering", ctypes.c_double),
        ("secondsRoughness", ctypes.c_double),
        ("secondsMeshVariogram", ctypes.c_double),
        ("secondsTotal", ctypes.c_double),
    ]


class AnalysisOptions(ctypes.Structure):
    """64-byte options record of the grid method's choices, the mesh method's form and the
    folder of the intermediate files."""

    _fields_ = [
        ("profile", ctypes.c_int32),
        ("mesher", ctypes.c_int32),
        ("frame", ctypes.c_int32),
        ("fill", ctypes.c_int32),
        ("statistics", ctypes.c_int32),
        ("removeSpikes", ctypes.c_int32),
        ("latticeColumns", ctypes.c_uint64),
        ("latticeRows", ctypes.c_uint64),
        ("form", ctypes.c_int32),
        ("_reserved", ctypes.c_uint8 * 12),
        # Folder of the intermediate files (bytes); None writes nothing.
        ("diagnosticsDir", ctypes.c_char_p),
    ]


class ProfileReport(ctypes.Structure):
    """216-byte record of what a profiled analysis did; its distance map belongs to
    the library until kv_free_profile_report."""

    _fields_ = [
        ("options", AnalysisOptions),
        ("measuredPointCount", ctypes.c_uint64),
        ("spikeCount", ctypes.c_uint64),
        ("triangleCount", ctypes.c_uint64),
        ("droppedTriangleCount", ctypes.c_uint64),
        ("pointSpacing", ctypes.c_double),
        ("edgeBound", ctypes.c_double),
        ("inPlaneTurn", ctypes.c_double),
        ("normalFlipped", ctypes.c_int32),
        ("latticeMeshed", ctypes.c_int32),
        ("statisticsCellCount", ctypes.c_uint64),
        ("secondsSpikes", ctypes.c_double),
        ("meshPointCount", ctypes.c_uint64),
        ("formFacetCount", ctypes.c_uint64),
        ("formHoleCount", ctypes.c_uint64),
        ("closedHoleCount", ctypes.c_uint64),
        ("keptNearHoleCount", ctypes.c_uint64),
        ("suggestedMeshVoxelSize", ctypes.c_double),
        ("formHeightField", ctypes.c_int32),
        ("_reserved1", ctypes.c_uint8 * 4),
        ("distanceMapCount", ctypes.c_uint64),
        ("distanceMap", ctypes.POINTER(ctypes.c_double)),
    ]


class SurfaceParameters(ctypes.Structure):
    """992-byte record of the areal parameters; NaN where undefined."""

    _fields_ = [
        ("sa", ctypes.c_double),
        ("sq", ctypes.c_double),
        ("sp", ctypes.c_double),
        ("sv", ctypes.c_double),
        ("sz", ctypes.c_double),
        ("ssk", ctypes.c_double),
        ("sku", ctypes.c_double),
        ("sdq", ctypes.c_double),
        ("sdr", ctypes.c_double),
        ("sal", ctypes.c_double),
        ("str", ctypes.c_double),
        ("strIsUpperBound", ctypes.c_int32),
        ("_reserved0", ctypes.c_uint8 * 4),
        ("stdDegrees", ctypes.c_double),
        ("sk", ctypes.c_double),
        ("spk", ctypes.c_double),
        ("svk", ctypes.c_double),
        ("smr1", ctypes.c_double),
        ("smr2", ctypes.c_double),
        ("vmp", ctypes.c_double),
        ("vmc", ctypes.c_double),
        ("vvc", ctypes.c_double),
        ("vvv", ctypes.c_double),
        ("cellCount", ctypes.c_uint64),
        ("materialRatioCurve", ctypes.c_double * 101),
    ]


class SectionSummary(ctypes.Structure):
    """40-byte record of one surface section; roughness values in micrometres."""

    _fields_ = [
        ("pointCount", ctypes.c_uint64),
        ("evaluatedCount", ctypes.c_uint64),
        ("sa", ctypes.c_double),
        ("sq", ctypes.c_double),
        ("svr", ctypes.c_double),
    ]


class SectionResult(ctypes.Structure):
    """80-byte section result; its arrays belong to the library until kv_free_sections."""

    _fields_ = [
        ("sa", ctypes.c_double),
        ("sq", ctypes.c_double),
        ("svr", ctypes.c_double),
        ("inputPointCount", ctypes.c_uint64),
        ("edgePointCount", ctypes.c_uint64),
        ("sectionCount", ctypes.c_uint64),
        ("sections", ctypes.POINTER(SectionSummary)),
        ("variogramCount", ctypes.c_uint64),
        ("variogram", ctypes.POINTER(ctypes.c_double)),
        ("pointSections", ctypes.POINTER(ctypes.c_int32)),
    ]


# void (*)(int stream, const char* line, void* user)
PROGRESS_CALLBACK = ctypes.CFUNCTYPE(None, ctypes.c_int, ctypes.c_char_p, ctypes.c_void_p)

STREAM_NAMES = {1: "stdout", 2: "stderr"}

logger = logging.getLogger("kelvora")


def _log_progress_line(stream, line, _user):
    # Runs on the library's threads: it must never raise into the library.
    try:
        if logger.isEnabledFor(logging.DEBUG):
            logger.debug(
                "%s",
                line.decode("utf-8", errors="replace"),
                extra={"kelvora_stream": STREAM_NAMES.get(stream, str(stream))},
            )
    except Exception:  # noqa: BLE001 - nothing may unwind through C
        pass


# Kept alive for the life of the process: the library holds its address.
_progress_to_logging = PROGRESS_CALLBACK(_log_progress_line)


def _candidate_paths():
    configured = os.environ.get("KELVORA_LIBRARY")
    if configured:
        yield Path(configured)
        return
    package = Path(__file__).resolve().parent
    try:
        from ._installed import LIBRARY_FROM_PACKAGE
    except ImportError:  # the source tree: no install laid the note down
        pass
    else:
        yield package / LIBRARY_FROM_PACKAGE
    yield package.parents[1] / "build" / LIBRARY_NAME
    yield Path(LIBRARY_NAME)  # the loader's own search path


def find_library():
    """Path of the shared library: $KELVORA_LIBRARY, else the one installed with the
    package, else the build tree, else the loader path."""
    for path in _candidate_paths():
        if path.is_file() or not path.parent.parts:
            return path
    raise OSError(
        f"{LIBRARY_NAME} not found; build it (tools/dev.sh build) or set KELVORA_LIBRARY"
    )


_library = None


def library():
    """The loaded library with its C functions declared (loaded once per process).

    Loading it routes the library's progress lines to the "kelvora" logger.
    """
    global _library
    if _library is None:
        lib = ctypes.CDLL(str(find_library()))
        lib.kv_analyze_points.argtypes = [
            ctypes.POINTER(ctypes.c_double),
            ctypes.c_uint64,
            ctypes.POINTER(AnalysisRequest),
            ctypes.POINTER(AnalysisResult),
        ]
        lib.kv_analyze_points.restype = ctypes.c_int32
        lib.kv_last_error.argtypes = []
        lib.kv_last_error.restype = ctypes.c_char_p
        lib.kv_free_result.argtypes = [ctypes.POINTER(AnalysisResult)]
        lib.kv_free_result.restype = None
        lib.kv_analyze_points_report.argtypes = [
            ctypes.POINTER(ctypes.c_double),
            ctypes.c_uint64,
            ctypes.POINTER(AnalysisRequest),
            ctypes.POINTER(AnalysisResult),
            ctypes.POINTER(EvaluationReport),
        ]
        lib.kv_analyze_points_report.restype = ctypes.c_int32
        lib.kv_default_options.argtypes = [ctypes.c_int32, ctypes.POINTER(AnalysisOptions)]
        lib.kv_default_options.restype = ctypes.c_int32
        lib.kv_analyze_points_options.argtypes = [
            ctypes.POINTER(ctypes.c_double),
            ctypes.c_uint64,
            ctypes.POINTER(AnalysisRequest),
            ctypes.POINTER(AnalysisOptions),
            ctypes.POINTER(AnalysisResult),
            ctypes.POINTER(EvaluationReport),
            ctypes.POINTER(ProfileReport),
            ctypes.POINTER(SurfaceParameters),
        ]
        lib.kv_analyze_points_options.restype = ctypes.c_int32
        lib.kv_free_report.argtypes = [ctypes.POINTER(EvaluationReport)]
        lib.kv_free_report.restype = None
        lib.kv_free_profile_report.argtypes = [ctypes.POINTER(ProfileReport)]
        lib.kv_free_profile_report.restype = None
        lib.kv_analyze_sections.argtypes = [
            ctypes.POINTER(ctypes.c_double),
            ctypes.c_uint64,
            ctypes.POINTER(AnalysisRequest),
            ctypes.POINTER(SectionResult),
        ]
        lib.kv_analyze_sections.restype = ctypes.c_int32
        lib.kv_free_sections.argtypes = [ctypes.POINTER(SectionResult)]
        lib.kv_free_sections.restype = None
        lib.kv_set_progress_callback.argtypes = [PROGRESS_CALLBACK, ctypes.c_void_p]
        lib.kv_set_progress_callback.restype = None
        # The library's progress lines go to the "kelvora" logger at debug
        # level instead of standard output.
        lib.kv_set_progress_callback(_progress_to_logging, None)
        _library = lib
    return _library
