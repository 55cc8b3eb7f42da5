"""Reading scan files through the native library, and analysing them."""

import ctypes
import math
import os
import warnings

from . import _advice, _native
from .analysis import KelvoraError, _point_buffer, analyze_points, last_error

# Millimetres per unit of the file's coordinates.
UNITS_TO_MM = {"m": 1000.0, "mm": 1.0, "um": 0.001, "µm": 0.001, "in": 25.4}


class ScanUnitsWarning(UserWarning):
    """The scan's footprint suggests its coordinates are in another unit."""


class ScanFileWarning(UserWarning):
    """The scan file was read, but something in it is wrong (an X3P whose
    main.xml does not match its md5checksum.hex)."""


_declared = False


def _scan_library():
    global _declared
    lib = _native.library()
    if not _declared:
        lib.kv_read_scan.argtypes = [
            ctypes.c_char_p,
            ctypes.c_double,
            ctypes.POINTER(ctypes.POINTER(ctypes.c_double)),
            ctypes.POINTER(ctypes.c_uint64),
            ctypes.POINTER(ctypes.c_uint64),
        ]
        lib.kv_read_scan.restype = ctypes.c_int32
        lib.kv_read_scan_lattice.argtypes = [
            ctypes.c_char_p,
            ctypes.c_double,
            ctypes.POINTER(ctypes.POINTER(ctypes.c_double)),
            ctypes.POINTER(ctypes.c_uint64),
            ctypes.POINTER(ctypes.c_uint64),
            ctypes.POINTER(ctypes.c_uint64),
            ctypes.POINTER(ctypes.c_uint64),
        ]
        lib.kv_read_scan_lattice.restype = ctypes.c_int32
        lib.kv_last_read_warnings.argtypes = []
        lib.kv_last_read_warnings.restype = ctypes.c_char_p
        lib.kv_free_points.argtypes = [ctypes.POINTER(ctypes.c_double)]
        lib.kv_free_points.restype = None
        _declared = True
    return lib


def _scale_to_mm(units):
    try:
        return UNITS_TO_MM[units]
    except (KeyError, TypeError):
        raise ValueError(f"units must be one of m, mm, um, in; got {units!r}") from None


def _is_x3p(path):
    return os.fsdecode(path).lower().endswith(".x3p")


def read_scan(path, units="mm"):
    """Points of a scan file in millimetres.

    Formats follow the extension, in any letter case: .pcd, .ply, .stl (mesh
    vertices), text columns .xyz/.csv/.txt/.asc (3, 4, or 6 and more numbers per
    line, x y z first) and X3P height maps (.x3p). `units` is the unit of the
    file's coordinates: "m", "mm", "um" or "in"; X3P files record metres and
    ignore it. Points without finite coordinates are left out.

    Returns an (N, 3) float64 numpy array, or a list of (x, y, z) tuples when
    numpy is not installed. Raises KelvoraError with the library's text when the
    file cannot be read.
    """
    points, _lattice = _read(path, units, lattice=False)
    return points


def read_scan_lattice(path, units="mm"):
    """read_scan that keeps a lattice: returns (points, lattice).

    For a scan that is a lattice (X3P height maps, organised PCD files) the
    points are every cell row by row, NaN where nothing was measured, and
    `lattice` is (columns, rows); for other scans `lattice` is None and the
    points are those of read_scan.
    """
    return _read(path, units, lattice=True)


def _read(path, units, lattice):
    scale = _scale_to_mm(units)
    if units != "mm" and _is_x3p(path):
        warnings.warn(f"units={units!r} is ignored: X3P files record their coordinates in metres",
                      ScanUnitsWarning, stacklevel=3)
    lib = _scan_library()
    pointer = ctypes.POINTER(ctypes.c_double)()
    count = ctypes.c_uint64()
    skipped = ctypes.c_uint64()
    columns = ctypes.c_uint64()
    rows = ctypes.c_uint64()
    encoded = os.fsencode(path)
    if lattice:
        status = lib.kv_read_scan_lattice(encoded, scale, ctypes.byref(pointer),
                                          ctypes.byref(count), ctypes.byref(skipped),
                                          ctypes.byref(columns), ctypes.byref(rows))
    else:
        status = lib.kv_read_scan(encoded, scale, ctypes.byref(pointer), ctypes.byref(count),
                                  ctypes.byref(skipped))
    if status != 0:
        raise KelvoraError(last_error())
    # Read on this thread right after the call, as the library keeps them.
    for text in lib.kv_last_read_warnings().decode("utf-8", errors="replace").splitlines():
        warnings.warn(text, ScanFileWarning, stacklevel=3)
    shape = (columns.value, rows.value) if columns.value else None
    try:
        n = count.value
        try:
            import numpy
        except ImportError:
            return [(pointer[3 * k], pointer[3 * k + 1], pointer[3 * k + 2]) for k in range(n)], shape
        return numpy.ctypeslib.as_array(pointer, shape=(n, 3)).copy(), shape
    finally:
        lib.kv_free_points(pointer)


def footprint_mm(points):
    """Width and depth (x and y extent) of the points' bounding box, in millimetres."""
    try:
        import numpy
    except ImportError:
        numpy = None
    if numpy is not None and isinstance(points, numpy.ndarray):
        finite = points[numpy.isfinite(points).all(axis=1)]
        if not len(finite):
            return 0.0, 0.0
        extent = finite[:, :2].max(axis=0) - finite[:, :2].min(axis=0)
        return float(extent[0]), float(extent[1])
    finite = [p for p in points if all(math.isfinite(v) for v in p)]
    xs = [p[0] for p in finite]
    ys = [p[1] for p in finite]
    if not xs:
        return 0.0, 0.0
    return max(xs) - min(xs), max(ys) - min(ys)


def units_hint(points, units="mm"):
    """None when the points' footprint is plausible for a surface scan (1 mm to
    10 m across), otherwise the library's text naming the footprint and the
    unit that would make it plausible (the tool prints the same)."""
    _scale_to_mm(units)
    keep_alive, pointer, count = _point_buffer(points)
    hint = _advice.units_advice(pointer, count, "um" if units == "µm" else units)
    del keep_alive
    return hint


def analyze_file(path, units="mm", **options):
    """Reads a scan file (see read_scan) and analyses it with analyze_points(**options).

    Warns with ScanUnitsWarning when the footprint looks like the wrong unit,
    and adds that hint to the KelvoraError of a failed analysis.
    """
    # The height-field mesher triangulates a lattice as it is; the others take
    # the measured points.
    mesher = options.get("mesher") or ("height-field" if options.get("profile", "measured") == "measured" else "advancing-front")
    wants_lattice = options.get("method", "grid") == "grid" and mesher == "height-field"
    points, lattice = _read(path, units, lattice=wants_lattice)
    if lattice is not None:
        options = dict(options, lattice=lattice)
    hint = None if _is_x3p(path) else units_hint(points, units)
    if hint:
        warnings.warn(hint, ScanUnitsWarning, stacklevel=2)
    try:
        result = analyze_points(points, **options)
    except KelvoraError as error:
        if hint:
            raise KelvoraError(f"{error} ({hint})") from error
        raise
    result.scan = os.fsdecode(path)
    return result
