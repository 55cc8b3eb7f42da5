"""Settings no analysis can run with, refused before the library is called.

The warnings about settings that do not fit a scan come from the library
(kv_check_settings, kv_check_form), which the tool prints with the same words.
"""

import math

# Grid steps the library accepts, mm: outside them a grid has no cell or more
# cells than any number can count.
GRID_STEP_RANGE_MM = (1e-6, 1e6)
# Coordinates larger than this (mm) lose everything of a roughness in the
# library's single-precision grid, and their squares overflow.
COORDINATE_LIMIT_MM = 1e30
MAXIMUM_LAG_COUNT = 10000


class SettingsWarning(UserWarning):
    """A setting does not fit the scan; the message gives the figures and a suggestion."""


def _mm(value):
    return f"{value:.4g} mm"


def out_of_range_count(coordinates):
    """Points among (x, y, z) triples with a coordinate that is infinite or
    larger than COORDINATE_LIMIT_MM in size; NaN marks an unmeasured point and
    is not counted."""
    return sum(1 for point in coordinates
               if any(math.isinf(c) or abs(c) > COORDINATE_LIMIT_MM for c in point))


def settings_refusal(*, lag_count, grid_step, out_of_range=0, point_count=0):
    """The text refusing settings no analysis can run with (lag count below 1, a
    grid step outside GRID_STEP_RANGE_MM, points out of range), or None. The
    tool refuses them with the same words (exit status 2), the option named as
    its command line spells it."""
    if lag_count < 1:
        return (f"invalid value '{lag_count}' for lag_count: expected a whole number from 1 "
                f"to {MAXIMUM_LAG_COUNT}")
    low, high = GRID_STEP_RANGE_MM
    if not low <= grid_step <= high:
        return (f"the grid step of {_mm(grid_step)} is outside the accepted range: it must be "
                f"a finite length from {_mm(low)} to {_mm(high)}")
    if out_of_range > 0:
        verb = "has" if out_of_range == 1 else "have"
        return (f"{out_of_range} of the {point_count} points {verb} a coordinate that is "
                f"infinite or larger than {COORDINATE_LIMIT_MM:.0e} mm in size: such "
                f"coordinates are out of range; remove those points from the scan")
    return None
