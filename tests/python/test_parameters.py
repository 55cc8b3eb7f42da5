"""The areal parameter set on every output: Python, the tool's table, JSON and CSV."""

import csv
import json
import math

import pytest

import kelvora
from surfaces import lattice, rough_patch, write_ply
from tool import run_tool

KEYS = ["sp_um", "sv_um", "sz_um", "ssk", "sku", "sdq", "sdr_percent", "sal_mm", "str",
        "std_deg", "sk_um", "spk_um", "svk_um", "smr1_percent", "smr2_percent",
        "vmp_um3_per_um2", "vmc_um3_per_um2", "vvc_um3_per_um2", "vvv_um3_per_um2"]


@pytest.fixture(scope="module")
def patch(tmp_path_factory):
    path = tmp_path_factory.mktemp("parameters") / "patch.ply"
    write_ply(path, rough_patch(12.0, 0.1, seed=8))
    return path


def test_python_result_names_every_parameter_with_its_unit():
    # A cosine across x: Ssk 0, Sku 1.5, Sp = Sv = amplitude, varying along x.
    points = lattice(120, 80, 0.05, lambda x, y: 0.003 * math.cos(2 * math.pi * x / 0.75))
    result = kelvora.analyze_points(points, grid_step=0.05, lambda_s=0.1,
                                    lambda_c=3.0, lag_width=0.1)
    p = result.areal_parameters
    assert set(KEYS) <= set(p)
    assert p["sa_um"] == pytest.approx(result.sa, rel=1e-9)
    assert p["sku"] == pytest.approx(1.5, abs=0.1)
    assert p["ssk"] == pytest.approx(0.0, abs=0.1)
    assert p["sp_um"] == pytest.approx(p["sv_um"], rel=0.1)
    assert p["std_deg"] % 180 == pytest.approx(0.0, abs=2.0) or p["std_deg"] == pytest.approx(180.0, abs=2.0)
    assert len(p["material_ratio_curve_um"]) == 101
    assert p["cells"] == result.profile.statistics_cell_count


def test_tool_shows_height_parameters_by_default_and_all_on_request(patch):
    compact = run_tool("analyze", patch)
    assert compact.returncode == 0, compact.stderr
    assert "\nSsk " in compact.stdout and "\nSdr " not in compact.stdout
    full = run_tool("analyze", patch, "--parameters", "all")
    assert full.returncode == 0, full.stderr
    for symbol in ("Sdq", "Sdr", "Sal", "Str", "Std", "Sk", "Spk", "Svk", "Smr1", "Vvv"):
        assert f"\n{symbol} " in full.stdout, symbol
    assert run_tool("analyze", patch, "--parameters", "some").returncode == 2


def test_json_and_csv_carry_every_parameter_and_leave_undefined_ones_empty(patch, tmp_path):
    result = run_tool("analyze", patch, "--json")
    assert result.returncode == 0, result.stderr
    parameters = json.loads(result.stdout)["areal_parameters"]
    assert all(key in parameters for key in KEYS)
    assert all(math.isfinite(parameters[key]) for key in ("sp_um", "sku", "sdr_percent", "sk_um"))

    rows = tmp_path / "rows.csv"
    batch = run_tool("analyze", patch, "--csv", rows, "--method", "mesh", "--mesh-voxel", "1",
                     cwd=tmp_path)  # the mesh method leaves its distance file there
    assert batch.returncode == 0, batch.stderr
    with open(rows, newline="", encoding="utf-8") as table:
        row = next(csv.DictReader(table))
    assert float(row["sku"]) > 0
    # Scattered distances have no grid: no slope, no autocorrelation.
    assert row["sdq"] == "" and row["sal_mm"] == "" and row["vmp_um3_per_um2"] == ""
