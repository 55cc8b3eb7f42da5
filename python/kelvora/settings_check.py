"""Warnings about settings that do not fit the scan, computed from the points.

The tool gives the same warnings (tools/cli/settings_check.cpp), with the
same figures and suggestions.
"""

import math

# A grid step this many times finer than the scan's point spacing only
# interpolates between the points, at the square of the cost.
FINE_STEP_FACTOR = 4.0
# Gaussian cut-offs of the usual series, mm: a suggested cut-off is one of them.
CUT_OFF_SERIES_MM = (0.08, 0.25, 0.8, 2.5, 8.0, 25.0, 80.0, 250.0)
# Grid steps the library accepts, mm: outside them a grid has no cell or more
# cells than any number can count.
GRID_STEP_RANGE_MM = (1e-6, 1e6)
# Coordinates larger than this (mm) lose everything of a roughness in the
# library's single-precision grid, and their squares overflow.
COORDINATE_LIMIT_MM = 1e30
MAXIMUM_LAG_COUNT = 10000


class SettingsWarning(UserWarning):
    """A setting does not fit the scan; the message gives the figures and a suggestion."""


def footprint(xs, ys):
    """(extent along x, extent along y, about the point spacing), mm, of points
    given by their coordinates; the spacing assumes the points fill their box."""
    count = len(xs)
    if count == 0:
        return 0.0, 0.0, 0.0
    width, height = max(xs) - min(xs), max(ys) - min(ys)
    spacing = math.sqrt(width * height / count) if width > 0 and height > 0 else 0.0
    return width, height, spacing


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


# What the mesh method says of cut-offs given to it: the grid method's filters.
MESH_IGNORES_CUT_OFFS = (
    "the mesh method ignores the short- and long-wavelength cut-offs (λs and λc): its form "
    "takes the place of the filters; they apply to the grid method only")


def settings_warnings(width, height, spacing, *, grid, grid_step, lag_count, lag_width,
                      long_cut_off, cut_offs_given=False):
    """The warnings for a scan of width x height mm with the given point spacing;
    the settings are in mm. `cut_offs_given`: a cut-off was given explicitly,
    which the mesh method ignores."""
    warnings = []
    shorter = min(width, height)
    if not grid and cut_offs_given:
        warnings.append(MESH_IGNORES_CUT_OFFS)
    if grid and spacing > 0 and grid_step * FINE_STEP_FACTOR < spacing:
        cells = (width / grid_step + 1) * (height / grid_step + 1)
        warnings.append(
            f"the grid step of {_mm(grid_step)} is {spacing / grid_step:.0f} times finer than "
            f"the scan's point spacing of about {_mm(spacing)}: its {cells:.3g} cells mostly "
            f"interpolate between the points and cost time and memory; a grid step of about "
            f"{_mm(spacing)} suits the scan")
    if grid and shorter > 0 and long_cut_off > shorter:
        fitting = [c for c in CUT_OFF_SERIES_MM if c <= shorter]
        suggestion = (f"a cut-off of {_mm(fitting[-1])} suits the scan" if fitting
                      else "the scan is too small for any usual cut-off")
        warnings.append(
            f"the long-wavelength cut-off of {_mm(long_cut_off)} is larger than the scan's "
            f"extent of {_mm(width)} x {_mm(height)}: the filter cannot separate waviness from "
            f"roughness; {suggestion}")
    reach = lag_count * lag_width
    if lag_count > 0 and shorter > 0 and reach > shorter:
        warnings.append(
            f"the {lag_count} lag classes of {_mm(lag_width)} reach {_mm(reach)}, beyond the "
            f"scan's extent of {_mm(width)} x {_mm(height)}: the longest classes have few or "
            f"no point pairs and lower Svr; a lag width of at most {_mm(shorter / lag_count)} "
            f"suits the scan")
    return warnings


def _count(number, thing):
    return f"{number} {thing}" if number == 1 else f"{number} {thing}s"


def form_warnings(*, mesh_points, facets, mesh_voxel, remesh, suggested_voxel, kept,
                  kept_near_hole, holes, form_choice, grid_step=0.0):
    """The warnings about the mesh method's form, from what the analysis reports:
    a form too coarse for the scan (the library suggests a mesh voxel, mm) and
    kept points whose distance was taken to the rim of a hole left in the form.
    Lengths in mm (the grid step thins the points the mesh points come from, so
    it has to be at most half the suggested voxel); `form_choice` names the setting of the form without holes as
    the caller spells it."""
    warnings = []
    if suggested_voxel > 0:
        warnings.append(
            f"the mesh method's form has only {_count(mesh_points, 'mesh point')} and "
            f"{_count(facets, 'facet')} with a mesh voxel of {_mm(mesh_voxel)} and a remesh "
            f"size of {_mm(remesh)}: too few to follow the scan's form; a mesh voxel and "
            f"remesh size of about {_mm(suggested_voxel)} suit the scan"
            + (f", with a grid step of at most {_mm(suggested_voxel / 2)}"
               if grid_step > suggested_voxel / 2 else ""))
    if kept_near_hole > 0:
        warnings.append(
            f"{kept_near_hole} of the {kept} kept points take their distance to the rim of a "
            f"hole inside the form ({_count(holes, 'hole')} left open by the advancing-front "
            f"form), not to the surface beneath it; the measured profile's form without holes "
            f"({form_choice}) closes them")
    return warnings
