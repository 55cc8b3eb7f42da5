"""Settings not given are chosen from the scan, the same way by the tool and
by Python; a value given always wins, and a batch runs with one set."""

import json
import math

import pytest

import kelvora
from surfaces import lattice, write_ply
from test_real_scans import DATA
from tool import run_tool as run


def cast_face(scale=1.0):
    """A 40 x 30 mm face sampled every 0.1 mm, times `scale`."""
    return [(scale * x, scale * y, scale * z) for x, y, z in
            lattice(401, 301, 0.1, lambda x, y: 0.01 * math.sin(3 * x) * math.cos(2 * y),
                    jitter=0.02)]


def coarse_face():
    """A 20 x 20 mm face sampled every 0.2 mm: three grid steps of λs leave
    no room for λc within a third of the side."""
    return lattice(101, 101, 0.2, lambda x, y: 0.02 * math.sin(x) * math.cos(1.3 * y))


CHOSEN = [
    # name, points, shorter side, grid step, lambda_s, lambda_c (mm)
    ("cast_face", cast_face, 30.0, 0.2, 0.8, 8.0),
    ("cast_face_in_metres_read_as_mm", lambda: cast_face(1000.0), 30000.0, 200.0, 800.0, 8000.0),
    ("coarse_face_keeps_a_band", coarse_face, 20.0, 0.5, 2.0, 8.0),
]


@pytest.mark.parametrize("name, points, shorter, step, lambda_s, lambda_c", CHOSEN,
                         ids=[c[0] for c in CHOSEN])
def test_settings_follow_the_scan_and_scale_with_it(name, points, shorter, step, lambda_s,
                                                    lambda_c):
    result = kelvora.analyze_points(points(), lag_count=10)
    assert result.chosen_from_scan == ("grid_step", "lambda_s", "lambda_c", "lag_width")
    chosen = result.settings_mm
    assert (chosen["grid_step"], chosen["lambda_s"], chosen["lambda_c"]) == pytest.approx(
        (step, lambda_s, lambda_c))
    # The lag classes reach a third of the shorter side at most, unless that
    # leaves a class narrower than two grid steps.
    assert chosen["lag_width"] >= 2 * step
    assert 10 * chosen["lag_width"] <= shorter / 3 or chosen["lag_width"] <= 5 * step


def test_lattice_scan_gets_its_pitch_and_a_cut_off_that_fits_it():
    scan = DATA / "x3p" / "KautschukInfiniteFocus.x3p"
    if not scan.is_file():
        pytest.skip(f"{scan} is not available")
    points, grid = kelvora.read_scan_lattice(scan)
    result = kelvora.analyze_points(points, lattice=grid)
    chosen = result.settings_mm
    assert chosen["grid_step"] == pytest.approx(0.00228, rel=1e-3)
    assert (chosen["lambda_s"], chosen["lambda_c"]) == pytest.approx((0.008, 0.25))
    # Every measured pixel, on its own pitch.
    measured = sum(1 for p in points if not math.isnan(p[2]))
    assert result.profile.statistics_cell_count == measured

    tool = run("analyze", scan, "--json")
    assert tool.returncode == 0, tool.stderr
    report = json.loads(tool.stdout)
    assert report["chosen_from_scan"] == ["grid_step_mm", "lambda_s_mm", "lambda_c_mm",
                                          "lag_width_mm"]
    assert report["sa_um"] == pytest.approx(result.sa, rel=1e-9)


def test_a_value_given_wins_and_a_batch_runs_with_the_settings_of_its_first_scan(tmp_path):
    small, large = tmp_path / "a-small.ply", tmp_path / "b-large.ply"
    write_ply(small, lattice(81, 61, 0.1, lambda x, y: 0.01 * math.sin(3 * x)))
    write_ply(large, lattice(401, 301, 0.1, lambda x, y: 0.01 * math.sin(3 * x)))
    given = json.loads(run("analyze", large, "--json", "--lambda-c", "2.5").stdout)
    assert given["parameters"]["lambda_c_mm"] == 2.5
    assert "lambda_c_mm" not in given["chosen_from_scan"]

    jsonl = tmp_path / "rows.jsonl"
    result = run("analyze", small, large, "--jsonl", jsonl)
    assert result.returncode == 0, result.stderr
    rows = [json.loads(line) for line in jsonl.read_text().splitlines()]
    assert len(rows) == 2
    assert rows[0]["parameters"] == rows[1]["parameters"]
    alone = json.loads(run("analyze", small, "--json").stdout)
    assert rows[0]["parameters"] == alone["parameters"]
    assert rows[1]["chosen_from_scan"] == alone["chosen_from_scan"]
