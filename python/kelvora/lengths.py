"""Lengths of the analysis settings: millimetres, under the tool's option names.

Earlier releases took them in metres under other names (grid_spacing,
short_cut_off, long_cut_off, mesh_voxel_size, remesh_size); those still work,
with a DeprecationWarning, and so does lag_width in metres when it is given
beside them in a call that uses no millimetre keyword.
"""

import warnings

# The tool's defaults, mm.
DEFAULTS_MM = {"grid_step": 0.2, "lag_width": 0.5, "lambda_s": 0.8, "lambda_c": 8.0,
               "mesh_voxel": 1.0, "remesh": 2.0}
# Keyword of earlier releases (metres) -> the keyword that replaced it (mm).
METRE_KEYWORDS = {"grid_spacing": "grid_step", "short_cut_off": "lambda_s",
                  "long_cut_off": "lambda_c", "mesh_voxel_size": "mesh_voxel",
                  "remesh_size": "remesh"}
MILLIMETRES_PER_METRE = 1000.0


def lengths_in_mm(function, given, metre_keywords, stacklevel=3):
    """The settings' lengths in mm, defaults filled in, and the names given.

    `given` maps the millimetre keywords to their values (None: not given),
    `metre_keywords` holds the other keyword arguments of the call, which must
    be keywords of earlier releases."""
    for name in metre_keywords:
        if name not in METRE_KEYWORDS:
            raise TypeError(f"{function}() got an unexpected keyword argument {name!r}")
    lengths = dict(given)
    mm_style = any(value is not None for name, value in given.items() if name != "lag_width")
    for old, value in metre_keywords.items():
        new = METRE_KEYWORDS[old]
        if lengths.get(new) is not None:
            raise TypeError(f"{function}() got both {old} (metres) and {new} (millimetres)")
        lengths[new] = value * MILLIMETRES_PER_METRE
        warnings.warn(f"{old} (metres) is deprecated: pass {new}={lengths[new]:g} (millimetres)",
                      DeprecationWarning, stacklevel=stacklevel)
    if metre_keywords and not mm_style and lengths.get("lag_width") is not None:
        # A call written for the metre keywords gave its lag width in metres too.
        lengths["lag_width"] *= MILLIMETRES_PER_METRE
        warnings.warn(f"lag_width in metres beside {', '.join(metre_keywords)} is deprecated: "
                      f"pass lag_width={lengths['lag_width']:g} (millimetres) with the "
                      f"millimetre keywords", DeprecationWarning, stacklevel=stacklevel)
    named = {name for name, value in lengths.items() if value is not None}
    for name, default in DEFAULTS_MM.items():
        if lengths.get(name) is None:
            lengths[name] = default
    return lengths, named


# A lag width under 10 µm and this many times finer than the grid step is
# no width anyone sets in millimetres, but what a width in metres, as earlier
# releases took it, becomes when read as millimetres.
METRE_LIKE_LAG_WIDTH_RATIO = 100.0
METRE_LIKE_LAG_WIDTH_MM = 0.01


def lag_width_refusal(lag_width, grid_step):
    """The text refusing a lag width that looks like metres, or None."""
    if (0 < lag_width < METRE_LIKE_LAG_WIDTH_MM
            and lag_width * METRE_LIKE_LAG_WIDTH_RATIO < grid_step):
        return (f"a lag width of {lag_width:.4g} mm is less than a hundredth of the grid step "
                f"of {grid_step:.4g} mm: lag_width is in millimetres (earlier releases took "
                f"metres); pass lag_width={lag_width * MILLIMETRES_PER_METRE:g} for "
                f"{lag_width:g} m")
    return None
