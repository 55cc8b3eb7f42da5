"""ctypes declarations of the library's C interface."""

import ctypes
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


def _candidate_paths():
    configured = os.environ.get("KELVORA_LIBRARY")
    if configured:
        yield Path(configured)
        return
    repo = Path(__file__).resolve().parents[2]
    yield repo / "build" / LIBRARY_NAME
    yield Path(LIBRARY_NAME)  # the loader's own search path


def find_library():
    """Path of the shared library: $KELVORA_LIBRARY, else the build tree, else the loader path."""
    for path in _candidate_paths():
        if path.is_file() or not path.parent.parts:
            return path
    raise OSError(
        f"{LIBRARY_NAME} not found; build it (tools/dev.sh build) or set KELVORA_LIBRARY"
    )


_library = None


def library():
    """The loaded library with its C functions declared (loaded once per process)."""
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
        _library = lib
    return _library
