"""The mesh-variogram method through the Python host."""

import math
import os
import pathlib
import warnings

import pytest

import kelvora
from surfaces import lattice, rough_patch, small_field, tilted

AMPLITUDE = 0.01  # mm
WAVELENGTH = 0.5  # mm, well below the 1 mm mesh voxels of the form


@pytest.fixture(autouse=True)
def _in_a_scratch_folder(tmp_path, monkeypatch):
    # A file the library wrote by mistake lands here, not among the tests.
    monkeypatch.chdir(tmp_path)


def _cosine(x, y):
    return AMPLITUDE * math.cos(2.0 * math.pi * x / WAVELENGTH)


def _mesh(points, **options):
    settings = dict(method="mesh", grid_step=0.05, lag_count=4, lag_width=0.25)
    settings.update(options)
    return kelvora.analyze_points(points, **settings)


def test_short_wave_cosine_on_a_tilted_plane_gives_its_sa_and_sq():
    points = tilted(lattice(161, 161, 0.1, _cosine, jitter=0.05, seed=5), math.radians(12.0))
    result = _mesh(points)
    expected_sa = 2.0 * AMPLITUDE / math.pi * 1000.0
    expected_sq = AMPLITUDE / math.sqrt(2.0) * 1000.0
    assert result.sa == pytest.approx(expected_sa, rel=0.06)
    assert result.sq == pytest.approx(expected_sq, rel=0.06)
    assert result.svr > 0.0
    assert result.cloud_point_count == len(result.point_values)
    assert 0 < result.cloud_point_count <= len(points)
    assert len(result.variogram) == 4


def test_smooth_long_wave_surface_has_almost_no_roughness():
    def waviness(x, y):
        return 0.05 * math.sin(2.0 * math.pi * x / 20.0) + 0.03 * math.cos(2.0 * math.pi * y / 25.0)

    result = _mesh(lattice(161, 161, 0.1, waviness, jitter=0.02, seed=9))
    # 50 um of waviness leaves only the form's chord error: L^2 / 8R is up to
    # 2.5 um for 2 mm triangles on the waviness' 200 mm radius.
    assert result.sa < 2.0
    assert result.sq < 2.5


def test_files_are_written_only_into_the_diagnostics_folder(tmp_path):
    points = lattice(81, 81, 0.1, _cosine, jitter=0.05, seed=2)
    quiet = _mesh(points)
    assert list(tmp_path.iterdir()) == []
    folder = tmp_path / "diagnostics" / "run"  # created when missing
    kept = _mesh(points, diagnostics_dir=folder)
    assert [p.name for p in tmp_path.iterdir()] == ["diagnostics"]
    assert [p.name for p in folder.iterdir()] == ["globalMeshingVariogramDistance0.pcd"]
    distance_file = (folder / "globalMeshingVariogramDistance0.pcd").read_text()
    assert distance_file.startswith("# .PCD v0.7")
    # Asking for the files changes no result.
    assert (quiet.sa, quiet.sq, quiet.svr, quiet.variogram, quiet.point_values) == (
        kept.sa, kept.sq, kept.svr, kept.variogram, kept.point_values)


def test_results_do_not_change_from_call_to_call():
    points = lattice(81, 81, 0.1, _cosine, jitter=0.05, seed=2)
    first, second = _mesh(points), _mesh(points)
    assert (first.sa, first.sq, first.svr) == (second.sa, second.sq, second.svr)
    assert first.variogram == second.variogram


def _two_patches():
    patch = lattice(40, 40, 0.1, _cosine, jitter=0.02, seed=4)
    return patch + [(x + 50.0, y, z) for x, y, z in patch]


FLAT = lattice(40, 40, 0.1, _cosine, jitter=0.02, seed=1)

DEGENERATE = [
    ("line", [(0.1 * k, 0.05 * k, 0.0) for k in range(50)], {}),
    ("identical_points", [(1.0, 2.0, 3.0)] * 20, {}),
    ("thirty_points_over_ten_metres",
     [(10000.0 * k / 29, 3000.0 * ((k * 7) % 30) / 30, 0.0) for k in range(30)], {}),
    ("two_patches_far_apart", _two_patches(), {}),
    ("remesh_zero", FLAT, {"remesh": 0.0}),
    ("remesh_negative", FLAT, {"remesh": -2.0}),
    ("remesh_tiny", FLAT, {"remesh": 1e-06}),
    ("remesh_nan", FLAT, {"remesh": float("nan")}),
    ("voxel_zero", FLAT, {"mesh_voxel": 0.0}),
    ("voxel_negative", FLAT, {"mesh_voxel": -1.0}),
    ("voxel_tiny", FLAT, {"mesh_voxel": 1e-09}),
    ("voxel_nan", FLAT, {"mesh_voxel": float("nan")}),
    ("lag_width_zero", FLAT, {"lag_width": 0.0, "lag_count": 10}),
]


@pytest.mark.parametrize("name, points, options", DEGENERATE, ids=[c[0] for c in DEGENERATE])
def test_degenerate_input_gives_a_clear_error_or_finite_values(name, points, options):
    try:
        result = _mesh(points, **options)
    except kelvora.KelvoraError as error:
        assert str(error).strip(), name
        return
    assert math.isfinite(result.sa) and math.isfinite(result.sq), name


@pytest.mark.parametrize("form", ["without-holes", "advancing-front"])
def test_distance_map_gives_each_kept_point_its_place_and_distance(form):
    numpy = pytest.importorskip("numpy")
    points = lattice(81, 81, 0.1, _cosine, jitter=0.05, seed=2)
    result = _mesh(points, form=form)
    rows = result.distance_map
    assert rows.shape == (len(result.point_values), 3)
    assert rows[:, 2] == pytest.approx(numpy.asarray(result.point_values) * 1000.0)
    # The plane of the flat 8 mm x 8 mm patch is its x-y plane, axes kept.
    assert rows[:, :2].max(axis=0) - rows[:, :2].min(axis=0) == pytest.approx((8.0, 8.0), abs=0.5)
    details = result.profile
    assert details.form == form and details.profile == "measured"
    assert details.mesh_point_count > 0 and details.form_facet_count > 0
    # The method's pairs per lag class, which its variogram rests on.
    assert len(result.report.lag_pair_counts) == 4 and min(result.report.lag_pair_counts) > 0
    assert kelvora.analyze_points(points, lag_count=4, lambda_c=2.5).distance_map is None


def test_form_too_coarse_for_a_small_scan_is_named_with_a_suggestion():
    points = small_field()
    settings = dict(grid_step=0.02, lag_width=0.1)
    with pytest.warns(kelvora.SettingsWarning) as caught:
        result = _mesh(points, **settings)
    details = result.profile
    suggested = details.suggested_mesh_voxel
    assert suggested is not None and 0.04 <= suggested < 1.0
    assert (f"the mesh method's form has only {details.mesh_point_count} mesh points and "
            f"{details.form_facet_count} facets with a mesh voxel of 1 mm and a remesh size of "
            f"2 mm: too few to follow the scan's form; a mesh voxel and remesh size of about "
            f"{suggested:.4g} mm suit the scan") in [str(w.message) for w in caught]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        followed = _mesh(points, mesh_voxel=suggested, remesh=suggested,
                         **settings)
    assert followed.profile.suggested_mesh_voxel is None


def test_points_beside_a_hole_of_the_advancing_front_form_are_named():
    points = rough_patch(16.0, 0.1, seed=5, hole=(8.0, 8.0, 3.0))
    # Half-millimetre voxels give a form fine enough for the patch.
    settings = dict(lag_width=0.5, mesh_voxel=0.5, remesh=1.0)
    with pytest.warns(kelvora.SettingsWarning, match="hole inside the form") as caught:
        open_form = _mesh(points, form="advancing-front", **settings)
    details = open_form.profile
    assert details.form_hole_count == 1 and details.kept_near_hole_count > 0
    (text,) = [str(w.message) for w in caught]
    assert text == (
        f"{details.kept_near_hole_count} of the {len(open_form.point_values)} kept points take "
        f"their distance to the rim of a hole inside the form (1 hole left open by the "
        f"advancing-front form), not to the surface beneath it; the measured profile's form "
        f'without holes (form without-holes) closes them')
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        closed = _mesh(points, **settings)
    assert closed.profile.form == "without-holes"
    assert closed.profile.form_hole_count == closed.profile.kept_near_hole_count == 0


@pytest.mark.parametrize("points, options", [
    (FLAT, {"grid_step": 2.0}),
    (FLAT, {"grid_step": 1000000.0}),
], ids=["grid_step_half_the_patch", "grid_step_of_a_kilometre"])
def test_a_result_resting_on_a_handful_of_points_is_refused_with_the_counts(points, options):
    with pytest.raises(kelvora.KelvoraError) as refused:
        _mesh(points, **options)
    text = str(refused.value)
    assert "Kelvora mesh-variogram method kept only" in text
    assert "points with a distance to the form; it needs at least 20" in text
    assert "finer grid step" in text


def _bunny_piece(count):
    """The first `count` points of the public bunny scan (metres) in mm, or None."""
    data = os.environ.get("KELVORA_SCAN_DATA") or (
        pathlib.Path(__file__).resolve().parents[2] / ".." / "shared" / "data")
    path = pathlib.Path(data) / "pcl" / "bunny.pcd"
    if not path.is_file():
        return None
    lines = path.read_text().splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith("DATA")) + 1
    return [tuple(1000.0 * float(v) for v in line.split()[:3]) for line in lines[start:start + count]]


def test_bunny_piece_whose_form_folds_flat_is_measured_not_fatal():
    # Its advancing-front form has a vertex whose facets fold flat; the
    # remeshing's relaxation once killed the host on it.
    points = _bunny_piece(350)
    if points is None:
        pytest.skip("the public bunny scan is not beside the repository")
    result = _mesh(points, grid_step=0.2, lag_width=0.5, remesh=2.0,
                   form="advancing-front")
    assert math.isfinite(result.sa) and math.isfinite(result.sq)
    assert result.profile.form_facet_count > 0
