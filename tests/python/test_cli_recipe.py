"""The kelvora tool's fixed file recipe (analyze SCAN --recipe file) and its output files.

The tool is found through KELVORA_CLI, by default <repo>/build/tools/kelvora.
The real fracture scan lives in ../shared/data (override with
KELVORA_SCAN_DATA); without it that test is skipped. Every run works on copies
in tmp_path, since the recipe writes its diagnostics beside the scan.
"""

import csv
import json
import math
import os
import random
import shutil
from pathlib import Path

import pytest

from tool import REPO, run_tool as run

DATA = Path(os.environ.get("KELVORA_SCAN_DATA", REPO.parent / "shared" / "data"))
FRACTURE = DATA / "fracture" / "example_surface.stl"

LAG_COUNT = 10
GAGE_FILE = "Gage_Results_O3_CB_R2.csv"


def rough_patch(size_x, size_y, spacing, seed=3):
    """A tilted, wavy patch with random roughness, in millimetres."""
    rng = random.Random(seed)
    points = []
    for j in range(round(size_y / spacing) + 1):
        for i in range(round(size_x / spacing) + 1):
            x, y = i * spacing, j * spacing
            z = (0.02 * math.sin(2 * math.pi * x / 1.5) * math.cos(2 * math.pi * y / 2.0)
                 + 0.01 * x + rng.gauss(0.0, 0.003))
            points.append((x + 10.0, y - 5.0, z + 2.0))
    return points


def write_six_columns(path, points):
    """The recipe's text layout: x y z and three numbers it ignores."""
    path.write_text("".join(f"{x:.5f} {y:.5f} {z:.6f} 0 0 0\n" for x, y, z in points))
    return path


@pytest.fixture
def patch_scan(tmp_path):
    """A 12 mm square patch: large enough for the recipe's Gaussian form."""
    return write_six_columns(tmp_path / "patch.txt", rough_patch(12.0, 12.0, 0.2))


def diagnostics_of(scan):
    return scan.parent / (scan.stem + "_legacy_diagnostics")


def staging_leftovers(folder):
    return [p.name for p in folder.iterdir() if p.name.startswith(".kelvora-table-")]


def make_missing(tmp_path):
    return tmp_path / "missing.ply"


def make_folder(tmp_path):
    folder = tmp_path / "folder.ply"
    folder.mkdir()
    return folder


def make_unknown_extension(tmp_path):
    return write_six_columns(tmp_path / "patch.xyz", rough_patch(12.0, 12.0, 0.2))


def make_upper_case_extension(tmp_path):
    return write_six_columns(tmp_path / "patch.TXT", rough_patch(12.0, 12.0, 0.2))


def make_empty(tmp_path):
    scan = tmp_path / "empty.txt"
    scan.write_text("")
    return scan


def make_not_a_ply(tmp_path):
    scan = tmp_path / "garbage.ply"
    scan.write_bytes(b"\x93\x00 not a point cloud \xff" * 20)
    return scan


def make_19_points(tmp_path):
    return write_six_columns(tmp_path / "few.txt",
                             [(0.5 * k, 0.5 * (k % 4), 0.01 * math.sin(k)) for k in range(19)])


def make_one_line(tmp_path):
    return write_six_columns(tmp_path / "line.txt",
                             [(0.1 * k, 0.0, 0.01 * math.sin(k)) for k in range(400)])


def make_narrow_strip(tmp_path):
    # 40 mm long but 1 mm wide: far narrower than the 25 mm Gaussian window.
    return write_six_columns(tmp_path / "strip.txt", rough_patch(40.0, 1.0, 0.1))


def make_one_point_repeated(tmp_path):
    return write_six_columns(tmp_path / "same.txt", [(1.0, 2.0, 3.0)] * 100)


def make_three_columns(tmp_path):
    # Read six numbers at a time, the 400 lines become 200 points along a line.
    scan = tmp_path / "xyz.txt"
    scan.write_text("".join(f"{0.1 * k:.3f} 0 {0.01 * math.sin(k):.5f}\n" for k in range(400)))
    return scan


# What is left beside the scan: nothing when the tool refused it before the
# run, a diagnostics folder without summary when the library's entry failed.
BEFORE_RUN, ENTRY_FAILED = "before run", "entry failed"
NO_PAIRS = "lies within the 10 lag classes"


@pytest.mark.parametrize(
    "make_scan, reason, left",
    [
        (make_missing, "No such file", BEFORE_RUN),
        (make_folder, "is a folder", BEFORE_RUN),
        (make_unknown_extension, "--method grid or mesh reads .xyz", BEFORE_RUN),
        (make_upper_case_extension, "rename the file to end in .txt", BEFORE_RUN),
        (make_empty, "Could not load input file", ENTRY_FAILED),
        (make_not_a_ply, "Could not load input file", ENTRY_FAILED),
        (make_one_point_repeated, "fewer than 3 points remain after thinning", ENTRY_FAILED),
        (make_19_points, NO_PAIRS, ENTRY_FAILED),
        (make_one_line, NO_PAIRS, ENTRY_FAILED),
        (make_narrow_strip, NO_PAIRS, ENTRY_FAILED),
        (make_three_columns, NO_PAIRS, ENTRY_FAILED),
    ],
    ids=lambda case: getattr(case, "__name__", None),
)
def test_unusable_scan_fails_with_a_reason(tmp_path, make_scan, reason, left):
    scan = make_scan(tmp_path)
    result = run("analyze", scan, "--recipe", "file", cwd=tmp_path)
    assert result.returncode == 1, result.stderr  # a crash would be negative
    assert result.stdout == ""
    last = result.stderr.strip().splitlines()[-1]
    assert last.startswith("kelvora: error: ") and reason in last, result.stderr[-2000:]
    diagnostics = diagnostics_of(scan)
    assert diagnostics.exists() == (left != BEFORE_RUN)
    assert not (diagnostics / "summary.txt").exists()


def test_text_with_three_numbers_per_line_is_warned_about(tmp_path):
    result = run("analyze", make_three_columns(tmp_path), "--recipe", "file")
    assert "kelvora: warning: the file recipe reads six numbers per point" in result.stderr
    assert "first line of" in result.stderr and "holds 3" in result.stderr


def test_failure_with_json_is_a_json_error(tmp_path):
    result = run("analyze", make_19_points(tmp_path), "--recipe", "file", "--json")
    assert result.returncode == 1
    answer = json.loads(result.stdout)
    assert answer["exit_status"] == 1
    assert NO_PAIRS in answer["error"]


@pytest.mark.parametrize(
    "args",
    [
        ["--recipe", "grid"],
        ["--recipe", "file", "--method", "mesh"],
        ["--recipe", "file", "--lag-count", "4"],
        ["--recipe", "file", "--units", "m"],
        ["--results-csv", "out.csv"],
        ["--gage-rr", "--operator", "3", "--casting", "B", "--run", "2"],
        ["--recipe", "file", "--results-csv", ""],
        ["--recipe", "file", "--gage-rr", "--operator", "3", "--casting", "B"],
        ["--recipe", "file", "--operator", "3"],
        ["--recipe", "file", "--gage-rr-dir", "study"],
    ],
)
def test_recipe_command_line_mistakes_are_refused(tmp_path, args):
    result = run("analyze", "scan.stl", *args, cwd=tmp_path)
    assert result.returncode == 2
    assert result.stdout == ""
    assert result.stderr.startswith("kelvora: error: ")
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("label", ["a/b", "..", "x\\y", "tab\there", "new\nline", "del\x7f", ""])
@pytest.mark.parametrize("option", ["--operator", "--casting", "--run"])
def test_unsafe_gage_rr_label_writes_nothing(tmp_path, option, label):
    labels = {"--operator": "3", "--casting": "B", "--run": "2", option: label}
    study = tmp_path / "study"
    args = [item for pair in labels.items() for item in pair]
    result = run("analyze", "patch.txt", "--recipe", "file", "--gage-rr", *args,
                 "--gage-rr-dir", study, cwd=tmp_path)
    assert result.returncode == 2
    assert f"invalid value for {option}: a Gage R&R label" in result.stderr
    assert not study.exists() and list(tmp_path.iterdir()) == []


def test_results_table_and_gage_rr_file_of_one_run(tmp_path, patch_scan):
    results = tmp_path / "tables" / "patch-results.csv"
    results.parent.mkdir()
    results.write_text("an older table\n")  # replaced by the run's
    study = tmp_path / "study" / "week 1"  # created by the tool
    result = run("analyze", patch_scan, "--recipe", "file", "--json",
                 "--results-csv", results,
                 "--gage-rr", "--operator", "3", "--casting", "B", "--run", "2",
                 "--gage-rr-dir", study, cwd=tmp_path)
    assert result.returncode == 0, result.stderr[-3000:]
    report = json.loads(result.stdout)
    svr = report["svr_um"]
    assert math.isfinite(svr) and svr > 0
    assert f"kelvora: results table written to {results}" in result.stderr
    assert f"kelvora: Gage R&R file written to {study / GAGE_FILE}" in result.stderr

    with results.open(newline="") as f:
        rows = list(csv.reader(f))
    assert rows[:6] == [
        ["patch"],
        ["Downsample:", "0.0003"],
        ["Downsample Mesh:", "0.001"],
        ["PointsOnVariogram:", "10"],
        ["Span:", "0.0005"],
        ["Target_edge_length:", "0.005"],
    ]
    fields = {row[0]: row[1] for row in rows if len(row) == 2}
    assert float(fields["Point Cloud Size:"]) == report["points_read"] == 61 * 61
    # The recipe computes only Svr; Sa and Sq are marked as missing, not zero.
    assert math.isnan(float(fields["Sa:"])) and math.isnan(float(fields["Sq:"]))
    # Six significant digits in the table.
    assert float(fields["Svr:"]) == pytest.approx(svr, rel=1e-5)
    assert float(fields["Reported Roughness Value:"]) == pytest.approx(svr, rel=1e-5)
    lags = [float(fields[f"Svr[{k}]"]) for k in range(LAG_COUNT)]
    # The table holds the variogram in millimetres, the report in micrometres.
    assert lags == pytest.approx([lag["value_um"] / 1000 for lag in report["variogram"]],
                                 rel=1e-5)
    assert sum(lags) / LAG_COUNT * 1000 == pytest.approx(svr, rel=1e-4)

    # The Gage R&R copy is the same table; no Results.csv lands anywhere else.
    assert (study / GAGE_FILE).read_text() == results.read_text()
    assert sorted(p.name for p in study.iterdir()) == [GAGE_FILE]
    assert not list(tmp_path.rglob("*Results.csv"))
    assert staging_leftovers(results.parent) == []


def test_second_gage_rr_run_replaces_the_file(tmp_path, patch_scan):
    study = tmp_path / "study"
    study.mkdir()
    (study / GAGE_FILE).write_text("stale\n")
    result = run("analyze", patch_scan, "--recipe", "file", "--gage-rr", "--operator", "3",
                 "--casting", "B", "--run", "2", "--gage-rr-dir", study)
    assert result.returncode == 0, result.stderr[-3000:]
    assert (study / GAGE_FILE).read_text().startswith("patch\nDownsample:,0.0003\n")


def blocked_results_csv(tmp_path):
    # Root ignores permission bits: a path through a regular file cannot be written by anyone.
    (tmp_path / "plain").write_text("")
    return ["--results-csv", tmp_path / "plain" / "out.csv"], "plain' is not a folder"


def results_csv_in_missing_folder(tmp_path):
    return ["--results-csv", tmp_path / "nowhere" / "out.csv"], "does not exist"


def results_csv_on_a_folder(tmp_path):
    (tmp_path / "tables").mkdir()
    return ["--results-csv", tmp_path / "tables"], "is a folder"


def blocked_gage_rr_folder(tmp_path):
    (tmp_path / "plain").write_text("")
    return (["--gage-rr", "--operator", "3", "--casting", "B", "--run", "2",
             "--gage-rr-dir", tmp_path / "plain" / "study"], "is not a folder")


def gage_rr_file_is_a_folder(tmp_path):
    (tmp_path / "study" / GAGE_FILE).mkdir(parents=True)
    return (["--gage-rr", "--operator", "3", "--casting", "B", "--run", "2",
             "--gage-rr-dir", tmp_path / "study"], "is a folder")


@pytest.mark.parametrize(
    "target",
    [blocked_results_csv, results_csv_in_missing_folder, results_csv_on_a_folder,
     blocked_gage_rr_folder, gage_rr_file_is_a_folder],
)
def test_unwritable_target_is_reported_before_the_run(tmp_path, patch_scan, target):
    args, reason = target(tmp_path)
    result = run("analyze", patch_scan, "--recipe", "file", *args)
    assert result.returncode == 1
    assert result.stdout == ""
    last = result.stderr.strip().splitlines()[-1]
    assert last.startswith("kelvora: error: cannot write the ") and reason in last
    # Refused before the analysis: nothing was written beside the scan.
    assert not diagnostics_of(patch_scan).exists()


def test_real_fracture_scan_end_to_end(tmp_path):
    if not FRACTURE.is_file():
        pytest.skip(f"{FRACTURE} is not available")
    scan = tmp_path / FRACTURE.name
    shutil.copyfile(FRACTURE, scan)
    result = run("analyze", scan, "--recipe", "file", "--verbose", cwd=tmp_path)
    assert result.returncode == 0, result.stderr[-3000:]
    # With --verbose the library's stage lines go to standard error, never
    # among the results.
    assert "[legacy] svr_um: " in result.stderr and "[legacy]" not in result.stdout
    assert "Sa          not computed by the recipe" in result.stdout
    table_svr = float(result.stdout.split("\nSvr ")[1].split()[0])
    assert math.isfinite(table_svr) and table_svr > 0

    report = json.loads(run("analyze", scan, "--recipe", "file", "--json").stdout)
    assert report["method"] == "mesh" and report["recipe"] == "file"
    assert report["parameters"] == {
        "grid_step_mm": 0.3, "lag_count": 10, "lag_width_mm": 0.5,
        "lambda_s_mm": 1, "lambda_c_mm": 25, "mesh_voxel_mm": 1, "remesh_mm": 5,
        "remove_outliers": False,
    }
    assert report["sa_um"] is None and report["sq_um"] is None
    assert report["svr_um"] == pytest.approx(table_svr, abs=0.0005)
    # The STL's 50,016 vertex records hold 8,599 distinct vertices.
    assert report["points_read"] == 8599
    assert 0 < report["points_analysed"] < report["points_read"]
    values = [lag["value_um"] for lag in report["variogram"]]
    assert len(values) == LAG_COUNT and all(v > 0 for v in values)
    assert sum(values) / LAG_COUNT == pytest.approx(report["svr_um"], rel=1e-5)

    diagnostics = diagnostics_of(scan)
    assert Path(report["diagnostics_dir"]) == diagnostics
    assert sorted(p.name for p in diagnostics.iterdir()) == [
        "01_centered.pcd", "02_initial_voxel.pcd", "summary.txt"]
    summary = dict(line.split("=", 1) for line in
                   (diagnostics / "summary.txt").read_text().splitlines())
    assert summary["input"] == FRACTURE.name
    assert int(summary["loaded"]) == report["points_read"]
    assert int(summary["initial_voxel"]) == report["points_analysed"]
    assert float(summary["svr_um"]) == pytest.approx(report["svr_um"], rel=1e-5)
    assert (tmp_path / "example_surfaceglobalMeshingVariogramDistance0.pcd").is_file()
