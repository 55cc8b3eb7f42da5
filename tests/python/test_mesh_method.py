"""The mesh-variogram method through the Python host."""

import math

import pytest

import kelvora
from surfaces import lattice, tilted

AMPLITUDE = 0.01  # mm
WAVELENGTH = 0.5  # mm, well below the 1 mm mesh voxels of the form


@pytest.fixture(autouse=True)
def _in_a_scratch_folder(tmp_path, monkeypatch):
    # The method writes its distance file into the working directory.
    monkeypatch.chdir(tmp_path)


def _cosine(x, y):
    return AMPLITUDE * math.cos(2.0 * math.pi * x / WAVELENGTH)


def _mesh(points, **options):
    settings = dict(method="mesh", grid_spacing=0.00005, lag_count=4, lag_width=0.00025)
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
    ("remesh_zero", FLAT, {"remesh_size": 0.0}),
    ("remesh_negative", FLAT, {"remesh_size": -0.002}),
    ("remesh_tiny", FLAT, {"remesh_size": 1e-9}),
    ("remesh_nan", FLAT, {"remesh_size": float("nan")}),
    ("voxel_zero", FLAT, {"mesh_voxel_size": 0.0}),
    ("voxel_negative", FLAT, {"mesh_voxel_size": -0.001}),
    ("voxel_tiny", FLAT, {"mesh_voxel_size": 1e-12}),
    ("voxel_nan", FLAT, {"mesh_voxel_size": float("nan")}),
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
