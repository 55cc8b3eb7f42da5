"""The grid method end to end through the shared library."""

import math
import os

import pytest

import kelvora

from surfaces import lattice, tilted

AMPLITUDE_MM = 0.01
WAVELENGTH_MM = 3.0
ALPHA = math.sqrt(math.log(2.0) / math.pi)


def sinusoid(x, y):
    return AMPLITUDE_MM * math.sin(2.0 * math.pi * x / WAVELENGTH_MM)


def band_pass_transmission(wavelength, short_cut_off, long_cut_off):
    low_pass = math.exp(-math.pi * (ALPHA * short_cut_off / wavelength) ** 2)
    high_pass = 1.0 - math.exp(-math.pi * (ALPHA * long_cut_off / wavelength) ** 2)
    return low_pass * high_pass


@pytest.fixture(scope="module")
def sinusoid_result():
    points = tilted(lattice(400, 300, 0.1, sinusoid, jitter=0.02), 0.3)
    return kelvora.analyze_points(points, grid_step=0.2, lag_count=10, lag_width=0.5,
                                  lambda_s=0.8, lambda_c=8.0)


# Thinning, meshing and the borders of the long-wavelength filter take another
# few per cent off the ideal transmission.
def test_tilted_sinusoid_gives_the_transmitted_amplitude(sinusoid_result):
    transmission = band_pass_transmission(WAVELENGTH_MM, 0.8, 8.0)
    amplitude_um = AMPLITUDE_MM * 1000.0 * transmission
    assert sinusoid_result.sa == pytest.approx(2.0 * amplitude_um / math.pi, rel=0.05)
    assert sinusoid_result.sq == pytest.approx(amplitude_um / math.sqrt(2.0), rel=0.05)
    assert math.isfinite(sinusoid_result.svr) and sinusoid_result.svr > 0.0


def test_result_counts_follow_the_grid(sinusoid_result):
    result = sinusoid_result
    assert result.input_point_count == 400 * 300
    assert result.cloud_point_count == len(result.point_values)
    # about 40 mm x 30 mm at 0.2 mm, less what cropping removes at the ragged border
    assert 0.8 * 200 * 150 < result.cloud_point_count <= 202 * 152
    assert len(result.variogram) == 10 and result.variogram_flags == [1] * 10
    assert all(abs(v) < 0.1 for v in result.point_values)  # millimetres


def test_numpy_input_gives_the_same_result():
    numpy = pytest.importorskip("numpy")
    points = lattice(60, 60, 0.1, sinusoid)
    from_list = kelvora.analyze_points(points)
    from_array = kelvora.analyze_points(numpy.array(points))
    assert (from_list.sa, from_list.sq, from_list.svr) == (from_array.sa, from_array.sq,
                                                            from_array.svr)


def test_saving_clouds_writes_the_dense_mesh(tmp_path, monkeypatch):
    import ctypes

    monkeypatch.chdir(tmp_path)
    save_clouds = ctypes.c_bool.in_dll(kelvora.library(), "saveClouds")
    save_clouds.value = True
    try:
        # The advancing-front mesh is the one written; the legacy profile builds it.
        kelvora.analyze_points(lattice(50, 50, 0.1, sinusoid), profile="legacy")
    finally:
        save_clouds.value = False
    assert sorted(os.listdir(tmp_path)) == ["denseGrid.off"]
    assert (tmp_path / "denseGrid.off").read_text().startswith("OFF\n")


def _line(n):
    return [(0.1 * k, 0.05 * k, 0.0) for k in range(n)]


def _row(n):
    return [(0.1 * k, 5.0, 0.01 * math.sin(k)) for k in range(n)]


def _spread_over_ten_metres(n):
    return [(10000.0 * k / (n - 1), 3000.0 * ((k * 7) % n) / n, 0.0) for k in range(n)]


def _with_far_outliers():
    points = lattice(40, 40, 0.1, sinusoid)
    return points + [(500.0, -300.0, 40.0), (-800.0, 100.0, -60.0)]


def _steep_surface():
    return tilted(lattice(60, 60, 0.1, sinusoid), math.radians(80.0))


DEGENERATE = [
    ("line", _line(50), True),
    ("single_row", _row(50), True),
    ("identical_points", [(1.0, 2.0, 3.0)] * 20, True),
    # Settings chosen from the points' own spacing make a flat patch of them.
    ("spread_over_ten_metres", _spread_over_ten_metres(20), False),
    # Two far points stretch the grid chosen for the patch's spacing beyond
    # the cells and pairs the grid method takes.
    ("far_outliers", _with_far_outliers(), True),
    ("tilted_80_degrees", _steep_surface(), False),
]


@pytest.mark.parametrize("name, points, must_fail", DEGENERATE, ids=[c[0] for c in DEGENERATE])
def test_degenerate_input_fails_cleanly(name, points, must_fail):
    if must_fail:
        with pytest.raises(kelvora.KelvoraError) as error:
            kelvora.analyze_points(points)
        assert str(error.value), name
    else:
        result = kelvora.analyze_points(points)
        assert math.isfinite(result.sa) and math.isfinite(result.sq), name
