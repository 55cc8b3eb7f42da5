"""Roughness analysis of a point array through the native library."""

import ctypes
import math
import os
import warnings
from dataclasses import dataclass, field
from typing import Dict, List, Optional, Tuple

from . import _advice, _native
from .lengths import MILLIMETRES_PER_METRE, lag_width_refusal, lengths_in_mm
from .settings_check import SettingsWarning, out_of_range_count, settings_refusal

STATUS_OK = 0

PROFILES = {"legacy": 0, "measured": 1}
MESHERS = {"advancing-front": 0, "height-field": 1}
FRAMES = {"principal": 0, "footprint": 1}
FILLS = {"lines": 0, "harmonic": 1}
FILLED = {"include": 0, "exclude": 1}  # filled cells in the statistics or not
FORMS = {"advancing-front": 0, "without-holes": 1}  # the mesh method's form


class KelvoraError(RuntimeError):
    """An analysis failed; the message is the library's error text."""


@dataclass
class AnalysisResult:
    """Sa, Sq, Svr in micrometres; per-lag variogram in micrometres; point values in millimetres."""

    sa: float
    sq: float
    svr: float
    input_point_count: int
    cloud_point_count: int
    variogram: List[float] = field(default_factory=list)
    variogram_flags: List[int] = field(default_factory=list)
    point_values: List[float] = field(default_factory=list)
    report: Optional["EvaluationReport"] = None
    profile: Optional["ProfileDetails"] = None
    # Areal parameters by name with their unit (sp_um, sdr_percent, std_deg,
    # vmp_um3_per_um2, ...), None where undefined; see PARAMETERS.
    areal_parameters: Dict[str, object] = field(default_factory=dict)
    lag_width: float = 0.0  # width of a lag class as requested, metres
    # The lengths the analysis ran with (mm, under the tool's option names),
    # and those of them chosen from the scan because the call gave none.
    settings_mm: Dict[str, float] = field(default_factory=dict)
    chosen_from_scan: Tuple[str, ...] = ()
    scan: Optional[str] = None  # the scan file the points came from (analyze_file)
    # Mesh method: one row per kept point, in the order of point_values: x and
    # y (mm) in the points' plane of least squares and the signed distance to
    # the form (µm). An (N, 3) numpy array, or a list of (x, y, distance)
    # tuples without numpy; None for the grid method.
    distance_map: Optional[object] = None

    @property
    def evaluated_area(self):
        """Area of the evaluated grid, mm² (0 where no grid was evaluated)."""
        return self.report.evaluated_area if self.report else 0.0

    @property
    def filled_share(self):
        """Share of the evaluated cells whose height hole filling supplied, 0 … 1."""
        return self.report.filled_share if self.report else 0.0


@dataclass
class EvaluationReport:
    """What an analysis evaluated. Lengths mm, areas mm², times seconds.

    ``filled_cells`` has one flag per point value (1: height supplied by hole
    filling), row by row over a grid of ``grid_columns`` x ``grid_rows`` cells,
    so ``point_values`` can be drawn as a height map. Grid fields are zero for
    the mesh-variogram method.
    """

    grid_columns: int
    grid_rows: int
    grid_step: float
    grid_extent_x: float
    grid_extent_y: float
    evaluated_area: float
    lattice_columns: int
    lattice_rows: int
    sampled_cell_count: int
    footprint_area: float
    evaluated_share: float
    cropped_columns: int
    cropped_rows: int
    filled_cell_count: int
    filled_share: float
    thinned_point_count: int
    filled_cells: List[int] = field(default_factory=list)
    lag_pair_counts: List[float] = field(default_factory=list)
    seconds: Dict[str, float] = field(default_factory=dict)
    # The flagged cells are cells without a measurement, left out of every
    # value (the measured-cells statistics), not heights hole filling supplied.
    filled_excluded: bool = False


@dataclass
class ProfileDetails:
    """The choices that ran, by name, and what they did.

    ``point_spacing`` and ``edge_bound`` are mm, ``in_plane_turn`` degrees from
    the scan's x axis to the grid's, ``statistics_cell_count`` the cells Sa and
    Sq were taken over.

    The mesh method fills the form's figures (zero for the grid method): the
    mesh points it was built from, its facets, the holes left in it and those
    closed, the kept points whose closest form point lies on a hole's rim,
    ``height_field_form`` when it is the triangulation in the points' plane,
    and ``suggested_mesh_voxel`` (mm) when it is too coarse for the scan (None
    otherwise).
    """

    profile: str
    mesher: str
    frame: str
    fill: str
    filled: str
    remove_spikes: bool
    lattice: Optional[tuple]
    measured_point_count: int
    spike_count: int
    triangle_count: int
    dropped_triangle_count: int
    point_spacing: float
    edge_bound: float
    in_plane_turn: float
    normal_flipped: bool
    lattice_meshed: bool
    statistics_cell_count: int
    seconds_spikes: float
    form: str = "without-holes"
    mesh_point_count: int = 0
    form_facet_count: int = 0
    form_hole_count: int = 0
    closed_hole_count: int = 0
    kept_near_hole_count: int = 0
    height_field_form: bool = False
    suggested_mesh_voxel: Optional[float] = None


def _name_of(table, value):
    return next(name for name, code in table.items() if code == value)


def _profile_from_record(record):
    options = record.options
    return ProfileDetails(
        profile=_name_of(PROFILES, options.profile),
        mesher=_name_of(MESHERS, options.mesher),
        frame=_name_of(FRAMES, options.frame),
        fill=_name_of(FILLS, options.fill),
        filled=_name_of(FILLED, options.statistics),
        remove_spikes=bool(options.removeSpikes),
        lattice=(options.latticeColumns, options.latticeRows) if options.latticeColumns else None,
        measured_point_count=record.measuredPointCount,
        spike_count=record.spikeCount,
        triangle_count=record.triangleCount,
        dropped_triangle_count=record.droppedTriangleCount,
        point_spacing=record.pointSpacing,
        edge_bound=record.edgeBound,
        in_plane_turn=record.inPlaneTurn,
        normal_flipped=bool(record.normalFlipped),
        lattice_meshed=bool(record.latticeMeshed),
        statistics_cell_count=record.statisticsCellCount,
        seconds_spikes=record.secondsSpikes,
        form=_name_of(FORMS, options.form),
        mesh_point_count=record.meshPointCount,
        form_facet_count=record.formFacetCount,
        form_hole_count=record.formHoleCount,
        closed_hole_count=record.closedHoleCount,
        kept_near_hole_count=record.keptNearHoleCount,
        height_field_form=bool(record.formHeightField),
        suggested_mesh_voxel=record.suggestedMeshVoxelSize or None,
    )


def _distance_map(record, result):
    """x, y (mm) and signed distance (µm) of each kept point; None without a map."""
    count = record.distanceMapCount
    if not count or count != result.pointValueCount:
        return None
    try:
        import numpy
    except ImportError:
        return [(record.distanceMap[2 * k], record.distanceMap[2 * k + 1],
                 result.pointValues[k] * 1000.0) for k in range(count)]
    rows = numpy.empty((count, 3))
    rows[:, :2] = numpy.ctypeslib.as_array(record.distanceMap, shape=(count, 2))
    rows[:, 2] = numpy.ctypeslib.as_array(result.pointValues, shape=(count,)) * 1000.0
    return rows


def _choice(table, value, name):
    if value not in table:
        raise ValueError(f"{name} must be one of {', '.join(map(repr, table))}; got {value!r}")
    return table[value]


def _options(method, profile, mesher, frame, fill, filled, form, remove_outliers, lattice, count):
    """The C options record: the profile's choices, then each one given."""
    options = _native.AnalysisOptions()
    if _native.library().kv_default_options(_choice(PROFILES, profile, "profile"),
                                            ctypes.byref(options)) != STATUS_OK:
        raise KelvoraError(last_error())
    for value, table, member, name in ((mesher, MESHERS, "mesher", "mesher"),
                                       (frame, FRAMES, "frame", "frame"),
                                       (fill, FILLS, "fill", "fill"),
                                       (filled, FILLED, "statistics", "filled"),
                                       (form, FORMS, "form", "form")):
        if value is not None:
            setattr(options, member, _choice(table, value, name))
    options.removeSpikes = 1 if remove_outliers and method == "grid" else 0
    if lattice is not None:
        columns, rows = (int(v) for v in lattice)
        if columns <= 0 or rows <= 0 or columns * rows != count:
            raise ValueError(f"lattice {columns} x {rows} does not match the {count} points given")
        options.latticeColumns, options.latticeRows = columns, rows
    return options


# Name (with its unit) and record member of each areal parameter.
PARAMETERS = (
    ("sa_um", "sa"), ("sq_um", "sq"), ("sp_um", "sp"), ("sv_um", "sv"), ("sz_um", "sz"),
    ("ssk", "ssk"), ("sku", "sku"), ("sdq", "sdq"), ("sdr_percent", "sdr"), ("sal_mm", "sal"),
    ("str", "str"), ("std_deg", "stdDegrees"), ("sk_um", "sk"), ("spk_um", "spk"),
    ("svk_um", "svk"), ("smr1_percent", "smr1"), ("smr2_percent", "smr2"),
    ("vmp_um3_per_um2", "vmp"), ("vmc_um3_per_um2", "vmc"), ("vvc_um3_per_um2", "vvc"),
    ("vvv_um3_per_um2", "vvv"),
)


def _defined(value):
    return None if math.isnan(value) else value


def _parameters_from_record(record):
    values = {name: _defined(getattr(record, member)) for name, member in PARAMETERS}
    values["str_is_upper_bound"] = bool(record.strIsUpperBound)
    values["cells"] = record.cellCount
    values["material_ratio_curve_um"] = [_defined(v) for v in record.materialRatioCurve]
    return values


_STAGE_FIELDS = (
    ("centring", "secondsCentring"),
    ("thinning", "secondsThinning"),
    ("levelling", "secondsLevelling"),
    ("meshing", "secondsMeshing"),
    ("sampling", "secondsSampling"),
    ("cropping", "secondsCropping"),
    ("hole_filling", "secondsHoleFilling"),
    ("filtering", "secondsFiltering"),
    ("roughness", "secondsRoughness"),
    ("mesh_variogram", "secondsMeshVariogram"),
    ("total", "secondsTotal"),
)


def _report_from_record(record, profile=None):
    return EvaluationReport(
        grid_columns=record.gridColumns,
        grid_rows=record.gridRows,
        grid_step=record.gridStep,
        grid_extent_x=record.gridExtentX,
        grid_extent_y=record.gridExtentY,
        evaluated_area=record.evaluatedArea,
        lattice_columns=record.latticeColumns,
        lattice_rows=record.latticeRows,
        sampled_cell_count=record.sampledCellCount,
        footprint_area=record.footprintArea,
        evaluated_share=record.evaluatedShare,
        cropped_columns=record.croppedColumns,
        cropped_rows=record.croppedRows,
        filled_cell_count=record.filledCellCount,
        filled_share=record.filledShare,
        thinned_point_count=record.thinnedPointCount,
        filled_cells=_copy(record.filledCells, record.cellFlagCount),
        lag_pair_counts=_copy(record.lagPairCounts, record.lagCount),
        seconds={name: getattr(record, member) for name, member in _STAGE_FIELDS},
        filled_excluded=profile is not None and profile.filled == "exclude",
    )


def _point_buffer(points):
    """A contiguous double buffer of x, y, z triples (kept alive by the caller),
    a pointer to it and the number of points."""
    try:
        import numpy
    except ImportError:
        numpy = None
    if numpy is not None and isinstance(points, numpy.ndarray):
        array = numpy.ascontiguousarray(points, dtype=numpy.float64)
        if array.size and (array.ndim != 2 or array.shape[1] != 3):
            raise ValueError("points must have shape (N, 3)")
        count = array.shape[0] if array.size else 0
        return array, array.ctypes.data_as(ctypes.POINTER(ctypes.c_double)), count
    flat = []
    for point in points:
        if len(point) != 3:
            raise ValueError("every point must have three coordinates (x, y, z)")
        flat.extend(float(value) for value in point)
    buffer = (ctypes.c_double * len(flat))(*flat)
    return buffer, ctypes.cast(buffer, ctypes.POINTER(ctypes.c_double)), len(flat) // 3


def _out_of_range_points(buffer, count):
    """settings_check.out_of_range_count of the points in a _point_buffer."""
    if not count:
        return 0
    if hasattr(buffer, "shape"):  # a numpy array
        import numpy
        return int((numpy.isinf(buffer) | (numpy.abs(buffer) > 1e30)).any(axis=1).sum())
    return out_of_range_count(zip(buffer[0::3], buffer[1::3], buffer[2::3]))


def _copy(pointer, count):
    return [pointer[k] for k in range(count)] if count else []


def _request(method, lengths, lag_count, remove_outliers):
    """The C request record for one analysis, from lengths in mm (lengths_in_mm);
    the record holds metres."""
    metres = {name: value / MILLIMETRES_PER_METRE for name, value in lengths.items()}
    return _native.AnalysisRequest(
        gridSpacing=metres["grid_step"],
        meshVoxelSize=metres["mesh_voxel"],
        remeshSize=metres["remesh"],
        lagCount=lag_count,
        lagWidth=metres["lag_width"],
        longCutOff=metres["lambda_c"],
        shortCutOff=metres["lambda_s"],
        removeOutliers=1 if remove_outliers else 0,
        useGridMethod=1 if method == "grid" else 0,
    )


def analyze_points(
    points,
    *,
    method="grid",
    grid_step=None,
    lag_count=10,
    lag_width=None,
    lambda_s=None,
    lambda_c=None,
    mesh_voxel=None,
    remesh=None,
    remove_outliers=False,
    profile="measured",
    mesher=None,
    frame=None,
    fill=None,
    filled=None,
    form=None,
    lattice=None,
    diagnostics_dir=None,
    **metre_keywords,
):
    """Analyses points given in millimetres (N x 3); every length is millimetres too.

    The lengths take the tool's option names. The grid method's ``grid_step``,
    ``lag_width``, ``lambda_s`` and ``lambda_c`` (the short and long
    cut-offs) not given are chosen from the points as the tool chooses them
    (a lattice's pitch or twice the point spacing on the 1-2-5 series, a
    λc fitting three times along the shorter side, λs paired with it and at
    least three grid steps): ``result.settings_mm`` holds the lengths used and
    ``result.chosen_from_scan`` the names chosen. The mesh method defaults to
    ``grid_step`` 0.2, ``lag_width`` 0.5, ``mesh_voxel`` 1 and ``remesh`` 2. The metre keywords of earlier releases (grid_spacing,
    short_cut_off, long_cut_off, mesh_voxel_size, remesh_size) still work with
    a DeprecationWarning (see kelvora.lengths).

    ``method="grid"`` evaluates a band-passed height grid; ``method="mesh"``
    measures each point's distance to a form mesh built over points thinned
    on ``mesh_voxel`` voxels and remeshed to ``remesh`` edges (the form's
    chord error on a part of radius R is up to remesh**2 / 8R).
    ``remove_outliers`` removes statistical outliers before the mesh method,
    and spikes (points far off the median of their neighbours) before the
    grid method meshes.

    ``profile`` picks the grid method's choices: "measured" (the default)
    meshes the points in their plane ("height-field"), turns the grid to the
    footprint ("footprint"), fills holes harmonically ("harmonic") and leaves
    filled cells out of the statistics (filled="exclude"); "legacy" is the
    library's own kv_analyze_points ("advancing-front", "principal", "lines",
    filled="include"). ``mesher``, ``frame``, ``fill`` and ``filled`` override
    one choice each. ``lattice=(columns, rows)`` says the points are a lattice
    row by row, points with NaN coordinates unmeasured (read_scan_lattice).

    The profile also picks the mesh method's form, which ``form`` overrides:
    "without-holes" (measured) triangulates the mesh points in their plane
    where they are a height field, else closes the holes of the
    advancing-front form; "advancing-front" (legacy) keeps those holes, and a
    point beside one takes its distance to the hole's rim. The mesh method's
    ``result.distance_map`` holds each kept point's x, y (mm) and signed
    distance (µm), and ``result.profile`` the form's figures.

    The result carries an EvaluationReport (``result.report``): the evaluated
    grid, the cells hole filling supplied, cropping, and the time of each
    stage. The library's progress lines go to the "kelvora" logger at debug
    level; nothing is printed.

    Settings that do not fit the scan (a grid step much finer than its point
    spacing, a long cut-off or lag classes beyond its extent, cut-offs given
    to the mesh method) give a SettingsWarning with the figures and a suggested value. So does a
    mesh-method form too coarse for the scan (with a suggested mesh voxel and
    remesh size) or one whose holes kept points take their distance to.

    The mesh method ignores ``lambda_s`` and ``lambda_c``.

    Nothing is written to disk unless ``diagnostics_dir`` names a folder
    (created when missing): it then receives the intermediate files, such as
    the mesh method's "globalMeshingVariogramDistance0.pcd" (each point
    projected onto the form, its distance in metres as z).

    Raises ValueError for settings no analysis can run with (lag_count below
    1, a grid step outside 1e-06 mm to 1e+06 mm, a lag width under 0.01 mm
    and a hundredth of the grid step, as one in metres would be, points with
    infinite coordinates or coordinates beyond 1e+30 mm), with the tool's
    words, and KelvoraError with the library's text when the analysis fails.
    """
    if method not in ("grid", "mesh"):
        raise ValueError("method must be 'grid' or 'mesh'")
    lengths, named = lengths_in_mm(
        "analyze_points", dict(grid_step=grid_step, lag_width=lag_width, lambda_s=lambda_s,
                               lambda_c=lambda_c, mesh_voxel=mesh_voxel, remesh=remesh),
        metre_keywords)
    keep_alive, pointer, count = _point_buffer(points)
    refusal = settings_refusal(lag_count=lag_count, grid_step=lengths["grid_step"],
                               out_of_range=_out_of_range_points(keep_alive, count),
                               point_count=count)
    if refusal is None and "lag_width" in named:
        refusal = lag_width_refusal(lengths["lag_width"], lengths["grid_step"])
    if refusal is not None:
        raise ValueError(refusal)
    # The grid method's lengths not given are chosen from the scan.
    chosen_from_scan = ()
    missing = [name for name in _advice.CHOSEN_LENGTHS if name not in named]
    if method == "grid" and missing and count > 0:
        chosen = _advice.chosen_settings(pointer, count, lattice, lag_count,
                                         {name: lengths[name] for name in named})
        if chosen is not None:
            for name in missing:
                lengths[name] = chosen[name]
            chosen_from_scan = tuple(missing)
    request = _request(method, lengths, lag_count, remove_outliers)
    options = _options(method, profile, mesher, frame, fill, filled, form, remove_outliers,
                       lattice, count)
    if diagnostics_dir is not None and os.fspath(diagnostics_dir) != "":
        # The record keeps the bytes alive until the call returns.
        options.diagnosticsDir = os.fsencode(diagnostics_dir)
    cut_offs_given = bool(named & {"lambda_s", "lambda_c"})
    for text in _advice.settings_advice(pointer, count, request, cut_offs_given):
        warnings.warn(text, SettingsWarning, stacklevel=2)
    result = _native.AnalysisResult()
    report = _native.EvaluationReport()
    profile_record = _native.ProfileReport()
    parameters = _native.SurfaceParameters()
    lib = _native.library()
    status = lib.kv_analyze_points_options(
        pointer, count, ctypes.byref(request), ctypes.byref(options), ctypes.byref(result),
        ctypes.byref(report), ctypes.byref(profile_record), ctypes.byref(parameters)
    )
    del keep_alive
    if status != STATUS_OK:
        raise KelvoraError(last_error())
    try:
        details = _profile_from_record(profile_record)
        distance_map = _distance_map(profile_record, result) if method == "mesh" else None
        for text in _advice.form_advice(request, result, profile_record):
            warnings.warn(text, SettingsWarning, stacklevel=2)
        return AnalysisResult(
            sa=result.sa,
            sq=result.sq,
            svr=result.svr,
            input_point_count=result.inputPointCount,
            cloud_point_count=result.cloudPointCount,
            variogram=_copy(result.variogram, result.variogramCount),
            variogram_flags=_copy(result.variogramFlags, result.variogramCount),
            point_values=_copy(result.pointValues, result.pointValueCount),
            report=_report_from_record(report, details),
            profile=details,
            areal_parameters=_parameters_from_record(parameters),
            lag_width=lengths["lag_width"] / MILLIMETRES_PER_METRE,
            settings_mm=dict(lengths),
            chosen_from_scan=chosen_from_scan,
            distance_map=distance_map,
        )
    finally:
        lib.kv_free_result(ctypes.byref(result))
        lib.kv_free_report(ctypes.byref(report))
        lib.kv_free_profile_report(ctypes.byref(profile_record))


def last_error():
    """The calling thread's last error text."""
    return _native.library().kv_last_error().decode("utf-8", errors="replace")
