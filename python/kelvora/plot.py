"""Pictures of analysis results: the band-passed height map (grid method) or the
distance map (mesh method) beside the variogram.

matplotlib (Agg, no display needed) is imported only when a picture is drawn.
The kelvora tool draws its pictures through this module too:

    python -m kelvora.plot RESULTS.jsonl   # one result per line, see _result_from_record
    python -m kelvora.plot --check         # exit status 3 when matplotlib is missing
"""

import functools
import json
import math
import os
import signal
import stat
import sys
import tempfile

from .analysis import AnalysisResult, EvaluationReport

PICTURE_WIDTH_PX = 1200
PICTURE_HEIGHT_PX = 500
_DPI = 100

# Cells whose height hole filling supplied: a dark veil with hatching, so the
# colour beneath still shows what was filled in.
_FILLED_VEIL = (0.1, 0.1, 0.1, 0.45)
_FILLED_HATCH = "////"
_EMPTY_CLASS_COLOUR = "0.55"

# Fixed places (figure fractions: left, bottom, width, height), so every
# picture of a batch has the same layout whatever its data.
_MAP_RECT = (0.05, 0.11, 0.45, 0.76)
_COLOUR_BAR_RECT = (0.515, 0.16, 0.012, 0.66)
_VARIOGRAM_RECT = (0.64, 0.11, 0.345, 0.76)
# With a material-ratio curve the three panels share the width.
_MAP_WITH_CURVE_RECT = (0.04, 0.11, 0.36, 0.76)
_COLOUR_BAR_WITH_CURVE_RECT = (0.405, 0.16, 0.01, 0.66)
_CURVE_RECT = (0.525, 0.11, 0.18, 0.76)
_VARIOGRAM_WITH_CURVE_RECT = (0.785, 0.11, 0.2, 0.76)

# The distance map's colour scale ends at this quantile of the distances'
# magnitude, so that a few points far off the form (at a hole's rim, say) do
# not wash the rest out; those beyond take the end colours.
_DISTANCE_SCALE_QUANTILE = 0.99

NO_MATPLOTLIB_STATUS = 3
_INSTALL_HINT = "on Debian: apt-get install python3-matplotlib"


def _matplotlib():
    try:
        import matplotlib  # noqa: F401
        from matplotlib.backends.backend_agg import FigureCanvasAgg
        from matplotlib.figure import Figure
    except ImportError as error:
        raise ImportError(
            f"kelvora pictures need matplotlib for {sys.executable} ({_INSTALL_HINT})"
        ) from error
    return Figure, FigureCanvasAgg


def _value_text(value):
    return f"{value:.3f}" if math.isfinite(value) else "n/a"


def _nice_length(extent):
    """A round length (1, 2 or 5 times a power of ten) near a fifth of `extent`."""
    target = extent / 5.0
    if not target > 0:
        return 1.0
    power = 10.0 ** math.floor(math.log10(target))
    for factor in (5.0, 2.0, 1.0):
        if factor * power <= target:
            return factor * power
    return power


def _title(result, title):
    name = title or (os.path.basename(result.scan) if result.scan else "analysis")
    return (f"{name}    Sa {_value_text(result.sa)} µm    Sq {_value_text(result.sq)} µm    "
            f"Svr {_value_text(result.svr)} µm")


def _has_grid(result):
    report = result.report
    return (report is not None and report.grid_columns > 0 and report.grid_rows > 0
            and len(result.point_values) == report.grid_columns * report.grid_rows)


def _draw_height_map(figure, ax, colour_bar_axes, result):
    import numpy
    from matplotlib.lines import Line2D
    from matplotlib.patches import Patch, Rectangle
    from mpl_toolkits.axes_grid1.anchored_artists import AnchoredSizeBar

    report = result.report
    columns, rows, step = report.grid_columns, report.grid_rows, report.grid_step
    heights = numpy.asarray(result.point_values, dtype=float).reshape(rows, columns) * 1000.0
    if len(report.filled_cells) == columns * rows:
        filled = numpy.asarray(report.filled_cells, dtype=bool).reshape(rows, columns)
    else:
        filled = numpy.zeros((rows, columns), dtype=bool)

    # The colour scale follows the measured heights: a filled hole can run far
    # beyond them and would wash the measured surface out. Filled heights
    # beyond the scale take its end colours (the colour bar's arrows).
    measured = heights[~filled & numpy.isfinite(heights)]
    reference = measured if measured.size else heights[numpy.isfinite(heights)]
    limit = float(numpy.max(numpy.abs(reference))) if reference.size else 0.0
    if not limit > 0:
        limit = 1.0
    shown = filled & (not report.filled_excluded)
    beyond = bool(numpy.any(numpy.abs(heights[shown]) > limit)) if shown.any() else False

    width, depth = columns * step, rows * step
    extent = (0.0, width, 0.0, depth)
    image = ax.imshow(heights, origin="lower", extent=extent, cmap="RdBu_r", vmin=-limit,
                      vmax=limit, interpolation="nearest")
    figure.colorbar(image, cax=colour_bar_axes, label="band-passed height (µm)",
                    extend="both" if beyond else "neither")

    handles = []
    if filled.any() and report.filled_excluded:
        # Cells without a measurement take part in nothing: left blank, with
        # the outline of the measured footprint, which is the evaluated area.
        heights[filled] = numpy.nan
        image.set_data(heights)
        centres_x = (numpy.arange(columns) + 0.5) * step
        centres_y = (numpy.arange(rows) + 0.5) * step
        ax.contour(centres_x, centres_y, (~filled).astype(float), levels=[0.5],
                   colors="black", linewidths=1.0)
        measured_cells = int((~filled).sum())
        handles.append(Line2D([], [], color="black", linewidth=1.0,
                              label=f"evaluated footprint: {measured_cells} measured cells, "
                                    f"{measured_cells * step * step:.4g} mm²"))
    elif filled.any():
        veil = numpy.zeros((rows, columns, 4))
        veil[filled] = _FILLED_VEIL
        ax.imshow(veil, origin="lower", extent=extent, interpolation="nearest")
        centres_x = (numpy.arange(columns) + 0.5) * step
        centres_y = (numpy.arange(rows) + 0.5) * step
        ax.contourf(centres_x, centres_y, filled.astype(float), levels=[0.5, 1.5],
                    colors="none", hatches=[_FILLED_HATCH])
        handles.append(Patch(facecolor=_FILLED_VEIL, hatch=_FILLED_HATCH, edgecolor="black",
                             label=f"filled by hole filling: {int(filled.sum())} cells "
                                   f"({filled.mean():.1%})"))

    ax.add_patch(Rectangle((0.0, 0.0), width, depth, fill=False, edgecolor="black",
                           linewidth=1.2, linestyle="--"))
    grid_label = "grid" if report.filled_excluded else "evaluated area"
    handles.append(Patch(fill=False, edgecolor="black", linestyle="--",
                         label=f"{grid_label} {width:.4g} × {depth:.4g} mm"))

    # Room below the map for the scale bar and the legend.
    margin_x, margin_y = 0.03 * width, 0.18 * depth
    ax.set_xlim(-margin_x, width + margin_x)
    ax.set_ylim(-margin_y, depth + 0.03 * depth)
    ax.set_aspect("equal")
    ax.set_anchor("E")  # next to the colour bar
    ax.set_xlabel("x (mm)")
    ax.set_ylabel("y (mm)")
    bar = _nice_length(width)
    ax.add_artist(AnchoredSizeBar(ax.transData, bar, f"{bar:g} mm", "lower right",
                                  pad=0.3, borderpad=0.3, sep=3, frameon=False,
                                  size_vertical=0.012 * depth))
    ax.legend(handles=handles, loc="lower left", fontsize="small", frameon=False,
              borderaxespad=0.2)
    ax.set_title(f"Height map, {columns} × {rows} cells of {step:g} mm", fontsize="medium")


def _has_distance_map(result):
    rows = getattr(result, "distance_map", None)
    return rows is not None and len(rows) > 0


def _draw_distance_map(figure, ax, colour_bar_axes, result, rect):
    import numpy
    from mpl_toolkits.axes_grid1.anchored_artists import AnchoredSizeBar

    rows = numpy.asarray(result.distance_map, dtype=float).reshape(-1, 3)
    rows = rows[numpy.isfinite(rows).all(axis=1)]
    x, y, distance = rows[:, 0], rows[:, 1], rows[:, 2]
    magnitude = numpy.abs(distance)
    limit = float(numpy.quantile(magnitude, _DISTANCE_SCALE_QUANTILE)) if len(rows) else 0.0
    if not limit > 0:
        limit = float(magnitude.max()) if len(rows) and magnitude.max() > 0 else 1.0
    beyond = bool(numpy.any(magnitude > limit))

    x_low, x_high = (float(x.min()), float(x.max())) if len(rows) else (0.0, 1.0)
    y_low, y_high = (float(y.min()), float(y.max())) if len(rows) else (0.0, 1.0)
    width, depth = max(x_high - x_low, 1e-9), max(y_high - y_low, 1e-9)
    # Room below the map for the scale bar, as beside the height map.
    margin_x, margin_y, margin_top = 0.03 * width, 0.12 * depth, 0.03 * depth
    ax.set_xlim(x_low - margin_x, x_high + margin_x)
    ax.set_ylim(y_low - margin_y, y_high + margin_top)
    ax.set_aspect("equal")
    ax.set_anchor("E")  # next to the colour bar

    # One square marker per point, about as wide as the points lie apart, so
    # the map reads as a surface; its size in points follows the map's scale.
    spacing = math.sqrt(width * depth / max(len(rows), 1))
    figure_width, figure_height = figure.get_size_inches()
    inches_per_mm = min(rect[2] * figure_width / (width + 2 * margin_x),
                        rect[3] * figure_height / (depth + margin_y + margin_top))
    marker = max(1.25 * spacing * inches_per_mm * 72.0, 0.5)
    order = numpy.argsort(magnitude, kind="stable")  # the largest distances on top
    points = ax.scatter(x[order], y[order], c=distance[order], s=marker ** 2, marker="s",
                        linewidths=0, cmap="RdBu_r", vmin=-limit, vmax=limit, rasterized=True)
    figure.colorbar(points, cax=colour_bar_axes, label="signed distance to the form (µm)",
                    extend="both" if beyond else "neither")

    ax.set_xlabel("x (mm), in the points' plane")
    ax.set_ylabel("y (mm)")
    bar = _nice_length(width)
    ax.add_artist(AnchoredSizeBar(ax.transData, bar, f"{bar:g} mm", "lower right",
                                  pad=0.3, borderpad=0.3, sep=3, frameon=False,
                                  size_vertical=0.012 * depth))
    ax.set_title(f"Distance map, {len(rows)} kept points", fontsize="medium")


def _draw_variogram(ax, result):
    values = list(result.variogram)
    pairs = result.report.lag_pair_counts if result.report else []
    empty = [len(pairs) == len(values) and pairs[k] <= 0 for k in range(len(values))]
    width_mm = result.lag_width * 1000.0
    if width_mm > 0:
        positions = [(k + 0.5) * width_mm for k in range(len(values))]
        ax.set_xlabel("lag distance (mm), class centres")
    else:
        positions = list(range(len(values)))
        ax.set_xlabel("lag class")
    full = [(x, v) for x, v, e in zip(positions, values, empty) if not e]
    if full:
        ax.plot(*zip(*full), marker="o", color="tab:blue", label="variogram per lag class")
    hollow = [x for x, e in zip(positions, empty) if e]
    if hollow:
        ax.plot(hollow, [0.0] * len(hollow), linestyle="none", marker="x", markersize=9,
                color=_EMPTY_CLASS_COLOUR, label="no pairs (counts as 0 in Svr)",
                clip_on=False, zorder=3)
    if math.isfinite(result.svr):
        ax.axhline(result.svr, color="tab:red", linestyle=":", label=f"Svr {result.svr:.3f} µm")
    ax.set_ylabel("variogram (µm)")
    ax.set_ylim(bottom=0.0)
    ax.grid(True, alpha=0.3)
    if values:
        ax.legend(fontsize="small", loc="best")
    ax.set_title("Variogram", fontsize="medium")


def _material_ratio_curve(result):
    parameters = getattr(result, "areal_parameters", None) or {}
    curve = parameters.get("material_ratio_curve_um") or []
    if not curve or any(v is None or not math.isfinite(v) for v in curve):
        return None
    return parameters


def _draw_material_ratio(ax, parameters):
    curve = parameters["material_ratio_curve_um"]
    ratios = [100.0 * k / (len(curve) - 1) for k in range(len(curve))]
    ax.plot(ratios, curve, color="black", label="material ratio curve")

    def height_at(ratio):
        # The curve falls with the ratio; interpolate between its samples.
        position = ratio / 100.0 * (len(curve) - 1)
        k = min(int(position), len(curve) - 2)
        return curve[k] + (curve[k + 1] - curve[k]) * (position - k)

    sk, spk, svk = (parameters.get(key) for key in ("sk_um", "spk_um", "svk_um"))
    smr1, smr2 = parameters.get("smr1_percent"), parameters.get("smr2_percent")
    if None not in (sk, spk, svk, smr1, smr2):
        top, bottom = height_at(smr1), height_at(smr2)
        ax.axhspan(bottom, top, color="tab:green", alpha=0.15, label=f"Sk {sk:.3g} µm")
        ax.plot([0.0, 0.0], [top, top + spk], color="tab:red", linewidth=4,
                solid_capstyle="butt", label=f"Spk {spk:.3g} µm", clip_on=False)
        ax.plot([100.0, 100.0], [bottom - svk, bottom], color="tab:blue", linewidth=4,
                solid_capstyle="butt", label=f"Svk {svk:.3g} µm", clip_on=False)
        for ratio in (smr1, smr2):
            ax.axvline(ratio, color="tab:green", linestyle=":", linewidth=1)
    ax.set_xlim(0.0, 100.0)
    ax.set_xlabel("material ratio (%)")
    ax.set_ylabel("height (µm)")
    ax.grid(True, alpha=0.3)
    ax.legend(fontsize="small", loc="upper right")
    ax.set_title("Material ratio", fontsize="medium")


def plot_result(result, path, *, title=None):
    """Draws an AnalysisResult into the PNG file `path`; returns the matplotlib Figure.

    Left, the band-passed heights of the evaluated grid in µm (point values
    row by row over grid_columns × grid_rows cells), in diverging colours
    centred at 0 and scaled to the measured cells. Where the statistics leave
    unmeasured cells out (the measured profile) they are blank and the
    measured footprint, the evaluated area, is outlined; where they take
    heights hole filling supplied, those cells are veiled and hatched and the
    evaluated grid is outlined. A scale bar and axes in mm give the size. Right, the variogram per lag
    class over lag distance, classes without point pairs marked with a cross.
    The title names the scan (`title`, else the result's file name) and gives
    Sa, Sq and Svr. Between them, when the result carries the areal parameters,
    the material ratio curve with its core (Sk), peaks (Spk) and valleys (Svk)
    marked. The mesh-variogram method evaluates no grid: in place of the
    height map it draws the distance map, each kept point at its x and y (mm)
    in the points' plane coloured by its signed distance to the form (µm) on
    a scale symmetric about 0 that ends at the 99th percentile of the
    distances' magnitude. A mesh result without a distance map has the
    variogram only and says so.

    The picture is PICTURE_WIDTH_PX × PICTURE_HEIGHT_PX pixels. Raises
    ImportError when matplotlib is missing.
    """
    Figure, FigureCanvasAgg = _matplotlib()
    figure = Figure(figsize=(PICTURE_WIDTH_PX / _DPI, PICTURE_HEIGHT_PX / _DPI), dpi=_DPI)
    FigureCanvasAgg(figure)
    curve = _material_ratio_curve(result) if _has_grid(result) else None
    map_axes = figure.add_axes(_MAP_WITH_CURVE_RECT if curve else _MAP_RECT)
    variogram_axes = figure.add_axes(_VARIOGRAM_WITH_CURVE_RECT if curve else _VARIOGRAM_RECT)
    if _has_grid(result):
        colour_bar = figure.add_axes(_COLOUR_BAR_WITH_CURVE_RECT if curve else _COLOUR_BAR_RECT)
        _draw_height_map(figure, map_axes, colour_bar, result)
        if curve:
            _draw_material_ratio(figure.add_axes(_CURVE_RECT), curve)
    elif _has_distance_map(result):
        colour_bar = figure.add_axes(_COLOUR_BAR_RECT)
        _draw_distance_map(figure, map_axes, colour_bar, result, _MAP_RECT)
    else:
        map_axes.set_axis_off()
        map_axes.text(0.5, 0.5,
                      "No height map: the mesh-variogram method measures each point's\n"
                      "distance to a form mesh, not heights on a grid.\n"
                      "Only its variogram is drawn.",
                      ha="center", va="center", transform=map_axes.transAxes, wrap=True)
    _draw_variogram(variogram_axes, result)
    figure.suptitle(_title(result, title), y=0.97)
    _save_whole(figure, os.fspath(path))
    return figure


def _save_whole(figure, path):
    """Saves the picture through _write_replacing, so that a failed write (a
    full disk) leaves neither a partial picture nor an empty file where the
    picture was to go."""
    extension = os.path.splitext(path)[1]
    _write_replacing(path, lambda partial: figure.savefig(partial, dpi=_DPI,
                                                          format=extension[1:] or "png"))


@functools.lru_cache(maxsize=None)
def _new_file_mode():
    """0o666 less the umask, as open() gives a new file. The umask is read from
    /proc (setting it to read it would race with other threads) and kept."""
    try:
        with open("/proc/self/status", encoding="ascii") as status:
            for line in status:
                if line.startswith("Umask:"):
                    return 0o666 & ~int(line.split()[1], 8)
    except (OSError, ValueError, IndexError):
        pass
    mask = os.umask(0o022)
    os.umask(mask)
    return 0o666 & ~mask


def _is_stream_target(path):
    """A device or FIFO the user names, or a system link to a stream
    (/dev/stdout leads into /proc); any other symlink is replaced."""
    try:
        entry = os.lstat(path)
    except OSError:
        return False
    if not stat.S_ISLNK(entry.st_mode):
        return not (stat.S_ISREG(entry.st_mode) or stat.S_ISDIR(entry.st_mode))
    return os.path.abspath(path).startswith(("/dev/", "/proc/"))


def _write_replacing(path, write):
    """The one way this package writes a file for the user: `write(temporary)`
    fills a fresh file created exclusively beside `path` (an unpredictable
    name), which is then renamed onto `path`. The target path is never opened,
    so a symlink there is replaced, not followed; the new file gets the mode
    the umask gives; anything that goes wrong, an exception or a signal turned
    into one, removes the temporary. A stream at `path` (_is_stream_target)
    is written in place: a rename would replace it."""
    path = os.fspath(path)
    if _is_stream_target(path):
        write(path)
        return
    folder, name = os.path.split(os.path.abspath(path))
    handle = partial = None
    # A signal turned into an exception inside mkstemp, after it created the
    # file but before it returned the name, would leave the file behind:
    # ending signals wait until the name is known.
    held = {signal.SIGTERM, signal.SIGINT}
    previous = signal.pthread_sigmask(signal.SIG_BLOCK, held)
    try:
        try:
            handle, partial = tempfile.mkstemp(prefix=f".{name}.", suffix=".partial",
                                               dir=folder)
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, previous)
        os.fchmod(handle, _new_file_mode())
        os.close(handle)
        handle = None
        write(partial)
        os.replace(partial, path)
    except BaseException:
        if handle is not None:
            os.close(handle)
        if partial is not None:
            os.unlink(partial)
        raise


def _number(value):
    return math.nan if value is None else float(value)


def _distance_rows(record):
    """The mesh method's distance map of a tool record as (x mm, y mm, distance µm) rows."""
    distances = record.get("distance_map")
    if not distances:
        return None
    return [(_number(x), _number(y), _number(d)) for x, y, d in
            zip(distances["x_mm"], distances["y_mm"], distances["distance_um"])]


def _result_from_record(record):
    """An AnalysisResult from one line the kelvora tool writes: roughness in µm,
    lengths in mm, heights of the grid in mm (null where not finite), and for the
    mesh method the kept points' x, y (mm) and distances (µm)."""
    grid = record.get("grid") or {}
    columns, rows = int(grid.get("columns", 0)), int(grid.get("rows", 0))
    step = _number(grid.get("step_mm", 0.0))
    pairs = [_number(p) for p in record.get("lag_pairs", [])]
    report = EvaluationReport(
        grid_columns=columns, grid_rows=rows, grid_step=step,
        grid_extent_x=columns * step, grid_extent_y=rows * step,
        evaluated_area=columns * rows * step * step, lattice_columns=0, lattice_rows=0,
        sampled_cell_count=0, footprint_area=0.0, evaluated_share=0.0, cropped_columns=0,
        cropped_rows=0, filled_cell_count=sum(grid.get("filled", [])), filled_share=0.0,
        thinned_point_count=0, filled_cells=list(grid.get("filled", [])), lag_pair_counts=pairs,
        filled_excluded=bool(grid.get("filled_excluded", False)))
    values = [_number(v) for v in record.get("variogram_um", [])]
    return AnalysisResult(
        sa=_number(record.get("sa_um")), sq=_number(record.get("sq_um")),
        svr=_number(record.get("svr_um")), input_point_count=0,
        cloud_point_count=columns * rows, variogram=values, variogram_flags=[1] * len(values),
        point_values=[_number(h) for h in grid.get("heights_mm", [])], report=report,
        lag_width=_number(record.get("lag_width_mm", 0.0)) / 1000.0, scan=record.get("scan"),
        areal_parameters=record.get("areal_parameters") or {},
        distance_map=_distance_rows(record))


def _exit_on_signal(number, _frame):
    raise SystemExit(128 + number)


def main(argv=None):
    arguments = sys.argv[1:] if argv is None else argv
    if len(arguments) != 1:
        print("usage: python -m kelvora.plot RESULTS.jsonl | --check", file=sys.stderr)
        return 2
    try:
        _matplotlib()
    except ImportError as error:
        print(f"kelvora.plot: {error}", file=sys.stderr)
        return NO_MATPLOTLIB_STATUS
    if arguments[0] == "--check":
        return 0
    # Ended by SIGTERM (the tool passes its own on), a picture being written
    # still removes its temporary file on the way out.
    signal.signal(signal.SIGTERM, _exit_on_signal)
    with open(arguments[0], encoding="utf-8") as lines:
        for line in lines:
            if not line.strip():
                continue
            record = json.loads(line)
            output = record["output"]
            try:
                plot_result(_result_from_record(record), output)
            except OSError as error:
                print(f"kelvora.plot: cannot write {output}: {error.strerror or error}",
                      file=sys.stderr)
                return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
