#!/usr/bin/python3
"""Checks the measured profile on a lattice scan against a reference written
here with numpy alone.

    tools/footprint_reference.py SCAN.x3p --lambda-s MM --lambda-c MM [--lags N]

The reference takes every measured pixel of the lattice at its own pitch,
subtracts the least-squares plane vertically, and band-passes the heights
with Gaussian weights exp(-pi (x / (alpha lambda))^2), alpha = sqrt(ln 2 / pi),
renormalised over the measured pixels in each window (the S-filter keeps the
wavelengths above lambda_s, the L-filter removes those above lambda_c). Sa and
Sq are taken over the measured pixels, Sdq and Sdr over the grid squares whose
four corners were measured (the gradient at a square's centre from the mean
forward differences). The library runs the measured profile on the same
lattice with the grid step set to the pitch. Prints both and their ratios.
"""

import argparse
import math
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "python"))
import kelvora  # noqa: E402

ALPHA = math.sqrt(math.log(2.0) / math.pi)


def gaussian(cut_off, step):
    half = int(math.ceil(cut_off / step))
    x = np.arange(-half, half + 1) * step
    return np.exp(-math.pi * (x / (ALPHA * cut_off)) ** 2)


def smooth(values, mask, weights):
    """Normalised convolution of `values` over the cells of `mask`."""
    def along(a, axis):
        return np.apply_along_axis(lambda v: np.convolve(v, weights, mode="same"), axis, a)
    numerator = along(along(np.where(mask, values, 0.0), 0), 1)
    denominator = along(along(mask.astype(float), 0), 1)
    with np.errstate(invalid="ignore", divide="ignore"):
        return numerator / denominator


def reference(z, mask, step, lambda_s, lambda_c):
    rows, columns = z.shape
    y, x = np.mgrid[0:rows, 0:columns] * step
    design = np.column_stack([np.ones(mask.sum()), x[mask], y[mask]])
    plane, *_ = np.linalg.lstsq(design, z[mask], rcond=None)
    levelled = z - (plane[0] + plane[1] * x + plane[2] * y)
    primary = smooth(levelled, mask, gaussian(lambda_s, step))
    waviness = smooth(primary, mask, gaussian(lambda_c, step))
    rough = primary - waviness
    h = rough[mask]
    corners = mask[:-1, :-1] & mask[1:, :-1] & mask[:-1, 1:] & mask[1:, 1:]
    gx = ((rough[:-1, 1:] - rough[:-1, :-1]) + (rough[1:, 1:] - rough[1:, :-1])) / (2 * step)
    gy = ((rough[1:, :-1] - rough[:-1, :-1]) + (rough[1:, 1:] - rough[:-1, 1:])) / (2 * step)
    g2 = (gx ** 2 + gy ** 2)[corners]
    return {
        "Sa um": np.mean(np.abs(h)) * 1000.0,
        "Sq um": math.sqrt(np.mean(h ** 2)) * 1000.0,
        "Sdq": math.sqrt(np.mean(g2)),
        "Sdr %": 100.0 * np.mean(np.sqrt(1.0 + g2) - 1.0),
        "cells": int(mask.sum()),
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("scan")
    parser.add_argument("--lambda-s", type=float, required=True, help="mm")
    parser.add_argument("--lambda-c", type=float, required=True, help="mm")
    parser.add_argument("--lags", type=int, default=10)
    arguments = parser.parse_args()

    points, lattice = kelvora.read_scan_lattice(arguments.scan)
    if lattice is None:
        sys.exit("not a lattice scan")
    columns, rows = lattice
    grid = np.asarray(points, dtype=float).reshape(rows, columns, 3)
    mask = np.all(np.isfinite(grid), axis=2)
    step = float(np.nanmedian(np.diff(grid[:, :, 0], axis=1)))
    ours = reference(grid[:, :, 2], mask, step, arguments.lambda_s, arguments.lambda_c)

    result = kelvora.analyze_points(points, lattice=lattice, grid_step=step,
                                    lambda_s=arguments.lambda_s, lambda_c=arguments.lambda_c,
                                    lag_count=arguments.lags, lag_width=step * 4)
    p = result.areal_parameters
    theirs = {"Sa um": result.sa, "Sq um": result.sq, "Sdq": p["sdq"], "Sdr %": p["sdr_percent"],
              "cells": result.profile.statistics_cell_count}
    print(f"{os.path.basename(arguments.scan)}: pitch {step * 1000:.4g} um, "
          f"{columns} x {rows} pixels, {int(mask.sum())} measured; footprint share evaluated "
          f"{theirs['cells'] / mask.sum():.3f}")
    for name in ours:
        ratio = theirs[name] / ours[name] if ours[name] else float("nan")
        print(f"  {name:6s} reference {ours[name]:12.6g}  library {theirs[name]:12.6g}  "
              f"library/reference {ratio:.4f}")


if __name__ == "__main__":
    main()
