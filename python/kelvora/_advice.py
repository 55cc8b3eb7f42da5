"""The library's advice on settings, forms and units: the texts both hosts print."""

import ctypes

from . import _native


class Advice(ctypes.Structure):
    """32-byte advice record; its text belongs to the list until kv_free_advice."""

    _fields_ = [
        ("kind", ctypes.c_int32),
        ("_reserved0", ctypes.c_uint8 * 4),
        ("value", ctypes.c_double),
        ("suggested", ctypes.c_double),
        ("text", ctypes.c_char_p),
    ]


class AdviceList(ctypes.Structure):
    _fields_ = [("count", ctypes.c_uint64), ("items", ctypes.POINTER(Advice))]


_POINTS = [ctypes.POINTER(ctypes.c_double), ctypes.c_uint64]
_ARGUMENTS = {
    "kv_check_settings": _POINTS + [ctypes.POINTER(_native.AnalysisRequest), ctypes.c_int32],
    "kv_check_form": [ctypes.POINTER(_native.AnalysisRequest),
                      ctypes.POINTER(_native.AnalysisResult),
                      ctypes.POINTER(_native.ProfileReport)],
    "kv_check_units": _POINTS + [ctypes.c_char_p],
}
_declared = False


def _library():
    global _declared
    lib = _native.library()
    if not _declared:
        for name, argtypes in _ARGUMENTS.items():
            function = getattr(lib, name)
            function.argtypes = argtypes + [ctypes.POINTER(AdviceList)]
            function.restype = ctypes.c_int32
        lib.kv_free_advice.argtypes = [ctypes.POINTER(AdviceList)]
        lib.kv_free_advice.restype = None
        _declared = True
    return lib


def _texts(name, *arguments):
    lib = _library()
    advice = AdviceList()
    if getattr(lib, name)(*arguments, ctypes.byref(advice)) != 0:
        raise ValueError(lib.kv_last_error().decode("utf-8", "replace"))
    try:
        return [advice.items[k].text.decode("utf-8") for k in range(advice.count)]
    finally:
        lib.kv_free_advice(ctypes.byref(advice))


def settings_advice(pointer, count, request, cut_offs_given):
    """Texts on the settings of a request (AnalysisRequest) that do not fit the points."""
    return _texts("kv_check_settings", pointer, count, ctypes.byref(request),
                  1 if cut_offs_given else 0)


def form_advice(request, result, profile):
    """Texts on a mesh-method run's form (records of the finished analysis)."""
    return _texts("kv_check_form", ctypes.byref(request), ctypes.byref(result),
                  ctypes.byref(profile))


def units_advice(pointer, count, units):
    """The text on a footprint implausible in `units` ("m", "mm", "um", "in"), or None."""
    texts = _texts("kv_check_units", pointer, count, units.encode("ascii"))
    return texts[0] if texts else None


class ChosenSettings(ctypes.Structure):
    """56-byte record of kv_choose_settings, lengths in mm."""

    _fields_ = [
        ("grid_step", ctypes.c_double),
        ("lambda_s", ctypes.c_double),
        ("lambda_c", ctypes.c_double),
        ("lag_width", ctypes.c_double),
        ("point_spacing", ctypes.c_double),
        ("shorter_side", ctypes.c_double),
        ("lattice_pitch", ctypes.c_int32),
        ("_reserved", ctypes.c_uint8 * 4),
    ]


# What kv_choose_settings chooses: the grid method's lengths.
CHOSEN_LENGTHS = ("grid_step", "lambda_s", "lambda_c", "lag_width")


def chosen_settings(pointer, count, lattice, lag_count, given):
    """The grid-method lengths (mm) the library chooses from the points to fit
    those `given` (a dict of CHOSEN_LENGTHS, None: not given), or None when
    the points span no area to choose from."""
    lib = _native.library()
    lib.kv_choose_settings.argtypes = _POINTS + [ctypes.c_uint64, ctypes.c_uint64, ctypes.c_int32,
                                                 ctypes.POINTER(ChosenSettings)]
    lib.kv_choose_settings.restype = ctypes.c_int32
    columns, rows = lattice if lattice is not None else (0, 0)
    chosen = ChosenSettings(**{name: given.get(name) or 0.0 for name in CHOSEN_LENGTHS})
    if lib.kv_choose_settings(pointer, count, columns, rows, lag_count, ctypes.byref(chosen)) != 0:
        return None
    return {name: getattr(chosen, name) for name in CHOSEN_LENGTHS}
