"""A scan cut into surface sections at its edges, each measured by the mesh-variogram method."""

import ctypes
from dataclasses import dataclass, field
from typing import List

from . import _native
from .analysis import STATUS_OK, KelvoraError, _copy, _point_buffer, _request, last_error
from .lengths import lengths_in_mm

NO_SECTION = -1


@dataclass
class Section:
    """One surface section. Sa, Sq, Svr in micrometres."""

    point_count: int  # scan points assigned to the section
    evaluated_count: int  # after thinning, points with a valid distance to the form
    sa: float
    sq: float
    svr: float


@dataclass
class SectionAnalysis:
    """The sections of a scan, largest first, and the values pooled over all of them.

    ``sa`` and ``sq`` pool every evaluated point (each section weighs with its
    points); ``svr`` is the mean of the pooled per-lag ``variogram`` (µm).
    ``point_sections`` gives each input point its section's index, or
    NO_SECTION (-1) for an edge point or a piece too small to be a section.
    """

    sa: float
    sq: float
    svr: float
    input_point_count: int
    edge_point_count: int
    sections: List[Section] = field(default_factory=list)
    variogram: List[float] = field(default_factory=list)
    point_sections: List[int] = field(default_factory=list)


def analyze_sections(
    points,
    *,
    grid_step=None,
    lag_count=10,
    lag_width=None,
    lambda_s=None,
    lambda_c=None,
    mesh_voxel=None,
    remesh=None,
    remove_outliers=False,
    **metre_keywords,
):
    """Cuts points (N x 3, millimetres) into sections at their edges and measures each.

    Edges are points whose surface variation over 4.5 mm stands out (folds,
    sharp bends, stray points); they are removed, and what is left splits into
    pieces more than 1 mm apart. Every piece of at least 5000 points is a
    section, measured like ``analyze_points(..., method="mesh")`` with the
    same settings (lengths in millimetres, the metre keywords of earlier
    releases deprecated). Raises KelvoraError with the library's text when the
    analysis fails, also when the scan holds no section.
    """
    lengths, _named = lengths_in_mm(
        "analyze_sections", dict(grid_step=grid_step, lag_width=lag_width, lambda_s=lambda_s,
                                 lambda_c=lambda_c, mesh_voxel=mesh_voxel, remesh=remesh),
        metre_keywords)
    keep_alive, pointer, count = _point_buffer(points)
    request = _request("mesh", lengths, lag_count, remove_outliers)
    result = _native.SectionResult()
    lib = _native.library()
    status = lib.kv_analyze_sections(pointer, count, ctypes.byref(request), ctypes.byref(result))
    del keep_alive
    if status != STATUS_OK:
        raise KelvoraError(last_error())
    try:
        sections = [
            Section(
                point_count=record.pointCount,
                evaluated_count=record.evaluatedCount,
                sa=record.sa,
                sq=record.sq,
                svr=record.svr,
            )
            for record in (result.sections[k] for k in range(result.sectionCount))
        ]
        return SectionAnalysis(
            sa=result.sa,
            sq=result.sq,
            svr=result.svr,
            input_point_count=result.inputPointCount,
            edge_point_count=result.edgePointCount,
            sections=sections,
            variogram=_copy(result.variogram, result.variogramCount),
            point_sections=_copy(result.pointSections, result.inputPointCount),
        )
    finally:
        lib.kv_free_sections(ctypes.byref(result))
