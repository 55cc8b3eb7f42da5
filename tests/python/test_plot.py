"""Pictures of results: kelvora.plot_result and the tool's --plot, which runs it."""

import copy
import os

import pytest

import kelvora
from surfaces import rough_patch, write_ply
from tool import run_tool as run

matplotlib_image = pytest.importorskip("matplotlib.image")
numpy = pytest.importorskip("numpy")

SIZE = (500, 1200)  # rows, columns of every picture

PATCH_MM = 16.0
HOLE = (8.0, 8.0, 1.5)  # at the centre: it stays there whichever way levelling turns the patch
OPTIONS = dict(grid_step=0.2, lag_count=16, lag_width=1.5, lambda_s=0.8,
               lambda_c=8.0)


@pytest.fixture(scope="module")
def holed_scan(tmp_path_factory):
    path = tmp_path_factory.mktemp("plot") / "holed.ply"
    write_ply(path, rough_patch(PATCH_MM, 0.1, seed=5, hole=HOLE))
    return path


@pytest.fixture(scope="module")
def holed_result(holed_scan):
    return kelvora.analyze_file(holed_scan, **OPTIONS)


def read_png(path):
    image = matplotlib_image.imread(str(path))
    return image[..., :3]


def pixel(figure, axes, x_mm, y_mm):
    """Row and column of the saved picture at data point (x, y) of `axes`."""
    x, y = axes.transData.transform((x_mm, y_mm))
    return int(round(figure.bbox.height - y)), int(round(x))


def window(image, row, column, half=4):
    return image[row - half:row + half + 1, column - half:column + half + 1]


def test_cells_left_out_are_blank_inside_the_outlined_footprint(holed_result, tmp_path):
    report = holed_result.report
    assert report.filled_excluded and report.filled_cell_count > 50
    figure = kelvora.plot_result(holed_result, tmp_path / "footprint.png")
    map_axes = figure.axes[0]
    labels = [text.get_text() for text in map_axes.get_legend().get_texts()]
    measured = report.grid_columns * report.grid_rows - report.filled_cell_count
    assert any(label.startswith(f"evaluated footprint: {measured} measured cells")
               for label in labels), labels
    assert not any("hole filling" in label for label in labels)
    flags = numpy.asarray(report.filled_cells).reshape(report.grid_rows, report.grid_columns)
    rows, columns = numpy.nonzero(flags)
    centre = ((columns.mean() + 0.5) * report.grid_step, (rows.mean() + 0.5) * report.grid_step)
    image = read_png(tmp_path / "footprint.png")
    assert numpy.all(window(image, *pixel(figure, map_axes, *centre), half=2) == 1.0)


def test_filled_cells_are_marked_where_the_hole_was_and_nowhere_else(holed_result, tmp_path):
    # Drawn as the statistics that take filled heights draw them.
    holed_result = copy.deepcopy(holed_result)
    holed_result.report.filled_excluded = False
    report = holed_result.report
    assert report.filled_cell_count > 50  # the hole was filled
    figure = kelvora.plot_result(holed_result, tmp_path / "marked.png")
    # The same picture without the mark: the filled cells become measured
    # cells of height 0, which keeps the colour scale of the measured ones.
    unmarked_result = copy.deepcopy(holed_result)
    unmarked_result.point_values = [0.0 if flag else value for flag, value in
                                    zip(report.filled_cells, holed_result.point_values)]
    unmarked_result.report.filled_cells = [0] * len(report.filled_cells)
    kelvora.plot_result(unmarked_result, tmp_path / "unmarked.png")
    marked, unmarked = read_png(tmp_path / "marked.png"), read_png(tmp_path / "unmarked.png")
    assert marked.shape[:2] == unmarked.shape[:2] == SIZE

    # The filled cells gather at the grid's centre, where the hole was.
    flags = numpy.asarray(report.filled_cells).reshape(report.grid_rows, report.grid_columns)
    rows, columns = numpy.nonzero(flags)
    step = report.grid_step
    centre = ((columns.mean() + 0.5) * step, (rows.mean() + 0.5) * step)
    assert centre == pytest.approx((report.grid_extent_x / 2, report.grid_extent_y / 2),
                                   abs=1.0)

    map_axes = figure.axes[0]
    at_hole = pixel(figure, map_axes, *centre)
    darker = window(unmarked, *at_hole).mean() - window(marked, *at_hole).mean()
    assert darker > 0.15  # veiled
    # Away from the hole the two pictures agree.
    corner = pixel(figure, map_axes, 1.5 * step + 0.5, 1.5 * step + 0.5)
    assert numpy.array_equal(window(marked, *corner), window(unmarked, *corner))


def test_lag_classes_without_pairs_are_marked(holed_result, tmp_path):
    empty = [k for k, pairs in enumerate(holed_result.report.lag_pair_counts) if pairs == 0]
    assert empty  # 16 classes of 1.5 mm reach beyond the grid's diagonal (22.6 mm)
    figure = kelvora.plot_result(holed_result, tmp_path / "lags.png")
    variogram_axes = next(a for a in figure.axes if a.get_title() == "Variogram")
    lines = {line.get_label(): line for line in variogram_axes.lines}
    crosses = lines["no pairs (counts as 0 in Svr)"]
    assert list(crosses.get_xdata()) == pytest.approx([(k + 0.5) * 1.5 for k in empty])
    assert figure.axes[0].get_xlabel() == "x (mm)"
    assert "holed.ply" in figure._suptitle.get_text() and "Svr" in figure._suptitle.get_text()
    # The material ratio curve with its core, peaks and valleys marked.
    curve_axes = next(a for a in figure.axes if a.get_title() == "Material ratio")
    labels = [text.get_text() for text in curve_axes.get_legend().get_texts()]
    assert [label.split()[0] for label in labels] == ["material", "Sk", "Spk", "Svk"]


MESH_OPTIONS = dict(method="mesh", grid_step=0.2, lag_count=6, lag_width=0.5)


@pytest.fixture(scope="module")
def mesh_result(holed_scan, tmp_path_factory):
    # The mesh method leaves a distance file in the working folder.
    folder = tmp_path_factory.mktemp("mesh")
    with pytest.MonkeyPatch.context() as patch:
        patch.chdir(folder)
        return kelvora.analyze_file(holed_scan, **MESH_OPTIONS)


def test_mesh_method_draws_its_distance_map(mesh_result, tmp_path):
    figure = kelvora.plot_result(mesh_result, tmp_path / "mesh.png")
    assert read_png(tmp_path / "mesh.png").shape[:2] == SIZE
    map_axes, variogram_axes, colour_bar = figure.axes
    assert map_axes.get_title() == f"Distance map, {len(mesh_result.point_values)} kept points"
    (points,) = map_axes.collections
    assert len(points.get_offsets()) == len(mesh_result.point_values)
    # Diverging colours symmetric about 0.
    low, high = points.get_clim()
    assert low == -high and high > 0
    assert "distance" in colour_bar.get_ylabel()
    # The method's lag classes all have pairs: values drawn, no crosses.
    labels = [line.get_label() for line in variogram_axes.lines]
    assert "variogram per lag class" in labels
    assert not any(label.startswith("no pairs") for label in labels)
    (drawn,) = [line for line in variogram_axes.lines
                if line.get_label() == "variogram per lag class"]
    assert list(drawn.get_ydata()) == pytest.approx(mesh_result.variogram)


@pytest.mark.parametrize("method", ["grid", "mesh"])
def test_tool_draws_the_same_picture_as_python(holed_scan, holed_result, mesh_result, tmp_path,
                                               method):
    png = tmp_path / "tool.png"
    if method == "grid":
        result, expected_result = run("analyze", holed_scan, "--plot", png, "--lag-count", "16",
                                      "--lag-width", "1.5", "--grid-step", "0.2",
                                      "--lambda-s", "0.8", "--lambda-c", "8"), holed_result
    else:
        result, expected_result = run("analyze", holed_scan, "--plot", png, "--method", "mesh",
                                      "--lag-count", "6", "--lag-width", "0.5",
                                      cwd=tmp_path), mesh_result
    assert result.returncode == 0, result.stderr
    assert f"picture written to {png}" in result.stderr
    kelvora.plot_result(expected_result, tmp_path / "python.png")
    drawn, expected = read_png(png), read_png(tmp_path / "python.png")
    assert drawn.shape[:2] == SIZE
    # The tool hands over ten significant digits; colours may differ in a
    # rare last bit, never in the picture.
    assert numpy.abs(drawn - expected).mean() < 1e-3


def test_tool_draws_one_picture_per_analysed_scan_of_a_batch(holed_scan, tmp_path):
    broken = tmp_path / "broken.ply"
    broken.write_bytes(b"not a point cloud" * 10)
    folder = tmp_path / "pictures"
    result = run("analyze", holed_scan, broken, holed_scan, "--plot", folder)
    assert result.returncode == 1  # the broken scan
    assert sorted(p.name for p in folder.iterdir()) == ["holed.ply-2.png", "holed.ply.png"]
    assert read_png(folder / "holed.ply.png").shape[:2] == SIZE


def fake_matplotlib(folder):
    package = folder / "matplotlib"
    package.mkdir()
    (package / "__init__.py").write_text("raise ImportError('no matplotlib here')\n")
    return folder


@pytest.mark.parametrize(
    "setting, message",
    [
        ({"KELVORA_PYTHON": "/no/such/python3"}, "cannot run Python '/no/such/python3'"),
        ({"PYTHONPATH": "{fake}"}, "need matplotlib"),
        ({"KELVORA_PYTHONPATH": "{tmp}"}, "holds no kelvora/plot.py"),
        ({}, "cannot write picture '{tmp}/missing/never.png': the folder '{tmp}/missing' does "
             "not exist"),
    ],
)
def test_tool_says_what_is_missing_before_analysing(holed_scan, tmp_path, setting, message):
    fake = fake_matplotlib(tmp_path)
    env = dict(os.environ)
    env.update({k: v.format(fake=fake, tmp=tmp_path) for k, v in setting.items()})
    target = tmp_path / ("missing/never.png" if not setting else "never.png")
    message = message.format(tmp=tmp_path)
    result = run("analyze", holed_scan, "--plot", target, env=env)
    assert result.returncode == 1
    assert result.stdout == ""  # stopped before the analysis
    assert result.stderr.startswith("kelvora: error: ") and message in result.stderr
    assert not target.exists()
