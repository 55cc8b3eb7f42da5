"""The measured profile on real scans, against an independent implementation.

The reference below levels the X3P height matrix by least squares, fills its
invalid points harmonically and applies the areal Gaussian S- and L-filters
(weighting function exp(-pi (r / (alpha lambda))^2), alpha = sqrt(ln 2 / pi))
by FFT convolution on the scan's own lattice, normalising the weights inside
the measured area at the borders. It shares nothing with the library but the
file reader.
"""

import json
import math
import os
import subprocess
from pathlib import Path

import pytest

import kelvora

numpy = pytest.importorskip("numpy")

REPO = Path(__file__).resolve().parents[2]
CLI = Path(os.environ.get("KELVORA_CLI", REPO / "build" / "tools" / "kelvora"))
DATA = Path(os.environ.get("KELVORA_SCAN_DATA", REPO.parent / "shared" / "data"))
RUBBER = DATA / "x3p" / "KautschukInfiniteFocus.x3p"
SKI = DATA / "x3p" / "SkiInfiniteFocus.x3p"

# A focus-variation scan of rubber at 2.28 µm: settings that fit it (mm).
# At the lattice's own pitch: its pixels are the grid.
RUBBER_SETTINGS = ["--grid-step", "0.00228", "--lambda-s", "0.008", "--lambda-c", "0.25",
                   "--lag-width", "0.0125"]


def scan_or_skip(path):
    if not path.is_file():
        pytest.skip(f"{path} is not available")
    return path


def height_matrix(path):
    points, (columns, rows) = kelvora.read_scan_lattice(str(path))
    grid = points.reshape(rows, columns, 3)
    step_x = numpy.nanmedian(numpy.diff(grid[:, :, 0], axis=1))
    step_y = numpy.nanmedian(numpy.diff(grid[:, :, 1], axis=0))
    return grid[:, :, 2].copy(), float(step_x), float(step_y)


def harmonic_fill(z):
    missing = ~numpy.isfinite(z)
    filled = numpy.where(missing, numpy.nanmean(z), z)
    for _ in range(2000):
        padded = numpy.pad(filled, 1, mode="edge")
        mean = (padded[:-2, 1:-1] + padded[2:, 1:-1] + padded[1:-1, :-2] + padded[1:-1, 2:]) / 4
        change = numpy.abs(mean[missing] - filled[missing]).max(initial=0.0)
        filled[missing] = mean[missing]
        if change < 1e-9:
            break
    return filled, missing


def gaussian_smooth(z, step_x, step_y, cut_off):
    alpha = math.sqrt(math.log(2.0) / math.pi)

    def kernel(step):
        half = int(math.ceil(cut_off / step))
        offsets = numpy.arange(-half, half + 1) * step
        return numpy.exp(-math.pi * (offsets / (alpha * cut_off)) ** 2)

    kx, ky = kernel(step_x), kernel(step_y)
    rows, columns = z.shape
    shape = (rows + len(ky), columns + len(kx))

    def convolve(values):
        spectrum = numpy.fft.rfft2(values, shape)
        spectrum *= numpy.fft.rfft2(numpy.outer(ky, kx), shape)
        full = numpy.fft.irfft2(spectrum, shape)
        top, left = len(ky) // 2, len(kx) // 2
        return full[top:top + rows, left:left + columns]

    return convolve(z) / convolve(numpy.ones_like(z))


def reference_sa_sq(path, short_cut_off, long_cut_off):
    z, step_x, step_y = height_matrix(path)
    z, missing = harmonic_fill(z)
    rows, columns = z.shape
    y, x = numpy.mgrid[0:rows, 0:columns]
    design = numpy.column_stack([numpy.ones(z.size), x.ravel(), y.ravel()])
    keep = ~missing.ravel()
    plane, *_ = numpy.linalg.lstsq(design[keep], z.ravel()[keep], rcond=None)
    z = z - (design @ plane).reshape(z.shape)
    smoothed = gaussian_smooth(z, step_x, step_y, short_cut_off)
    roughness = smoothed - gaussian_smooth(smoothed, step_x, step_y, long_cut_off)
    measured = roughness[~missing] * 1000.0  # µm
    return numpy.abs(measured).mean(), numpy.sqrt((measured ** 2).mean())


def run_tool(*arguments):
    completed = subprocess.run([str(CLI), "analyze", *map(str, arguments), "--json"],
                               capture_output=True, text=True, timeout=600)
    assert completed.returncode == 0, completed.stderr[-2000:]
    return json.loads(completed.stdout)


def test_rubber_scan_matches_an_independent_band_pass():
    scan = scan_or_skip(RUBBER)
    result = run_tool(scan, *RUBBER_SETTINGS)
    sa, sq = reference_sa_sq(scan, 0.008, 0.25)
    assert result["profile"]["name"] == "measured"
    assert result["profile"]["lattice_meshed"] is True
    assert result["sa_um"] == pytest.approx(sa, rel=0.05)
    assert result["sq_um"] == pytest.approx(sq, rel=0.05)
    assert result["filled_share"] <= 0.02
    assert result["evaluated_share"] >= 0.90


def test_scan_keeps_its_own_way_up():
    # The file's heights run from about -39.5 to +29.2 µm about their mean: a
    # scan turned upside down would show the range mirrored.
    scan = scan_or_skip(SKI)
    result = run_tool(scan, "--grid-step", "0.01", "--lambda-s", "0.025", "--lambda-c", "0.8",
                      "--lag-width", "0.025")
    low, high = result["measured_height_range_um"]
    assert -low > high
    assert result["profile"]["normal_flipped"] in (True, False)


def test_python_defaults_to_the_measured_profile_and_names_its_choices():
    scan = scan_or_skip(RUBBER)
    result = kelvora.analyze_file(str(scan), grid_step=0.02, lambda_s=0.05,
                                  lambda_c=0.5, lag_width=0.05)
    details = result.profile
    assert (details.profile, details.mesher, details.frame, details.fill, details.filled) == (
        "measured", "height-field", "footprint", "harmonic", "exclude")
    # On a grid coarser than its pitch the lattice's points reach the grid as
    # any scan's do.
    assert details.lattice == (860, 634) and not details.lattice_meshed
    legacy = kelvora.analyze_file(str(scan), profile="legacy", mesher="height-field",
                                  grid_step=0.02, lambda_s=0.05,
                                  lambda_c=0.5, lag_width=0.05)
    assert legacy.profile.profile == "legacy" and legacy.profile.mesher == "height-field"
    with pytest.raises(ValueError, match="mesher"):
        kelvora.analyze_points([(0.0, 0.0, 0.0)] * 30, mesher="delaunay")
