"""The kelvora command-line tool: help, errors, and results alone on standard output.

The tool is found through KELVORA_CLI, by default <repo>/build/tools/kelvora.
"""

import json
import math
import os
import random
import re
import resource
import signal
import subprocess
import warnings
from pathlib import Path

import pytest

import kelvora
from surfaces import small_field, write_ply
from tool import CLI, run_tool as run


LENGTH_OPTIONS = ("--grid-step", "--lag-width", "--lambda-s", "--lambda-c")
AMPLITUDE_MM = 0.010  # sinusoidal roughness of the test surface
WAVELENGTH_MM = 2.0


def sinusoid_surface(size_mm=10.0, spacing_mm=0.1):
    """A tilted, slightly scattered sinusoid along x, in millimetres."""
    rng = random.Random(7)
    n = round(size_mm / spacing_mm)
    points = []
    for j in range(n):
        for i in range(n):
            x = i * spacing_mm + rng.uniform(-0.03, 0.03)
            y = j * spacing_mm + rng.uniform(-0.03, 0.03)
            z = AMPLITUDE_MM * math.sin(2 * math.pi * x / WAVELENGTH_MM) + 0.03 * x + 0.01 * y
            points.append((x + 50.0, y - 20.0, z + 300.0))
    return points


def write_ascii(path, points):
    path.write_text("".join(f"{x:.5f} {y:.5f} {z:.6f} 0 0 0\n" for x, y, z in points))


def table_value(stdout, name):
    match = re.search(rf"^{name}\s+(-?[\d.]+) µm$", stdout, re.MULTILINE)
    assert match, f"no {name} line in:\n{stdout}"
    return float(match.group(1))


def test_help_names_commands_and_units():
    result = run("--help")
    assert result.returncode == 0
    assert result.stderr == ""
    assert "analyze SCAN" in result.stdout and "demo" in result.stdout
    analyze = run("analyze", "--help")
    assert analyze.returncode == 0 and analyze.stderr == ""
    for option in LENGTH_OPTIONS:
        # The option's description runs until the next option.
        description = re.search(rf"^  {option} .*?(?=^  -)", analyze.stdout, re.MULTILINE | re.DOTALL)
        assert description and "millimetres" in description.group(0), option


# Each command's help lists its own options, with their defaults, and none of
# the other command's; the tool's help lists the commands only.
@pytest.mark.parametrize(
    "args, shown, not_shown",
    [
        (["analyze", "--help"], ["--grid-step MM=0.2", "--lag-count N=10", "--lambda-c MM=8",
                                 "--remesh MM=2", "--json", "--csv FILE", "--recipe"],
         ["--output-dir"]),
        (["demo", "-h"], ["--output-dir DIR", "--json", "--log FILE"],
         ["--grid-step", "--recipe", "--csv"]),
        (["--help"], ["analyze", "demo", "--version"], ["--grid-step", "--output-dir", "--json"]),
    ],
)
def test_each_command_has_its_own_help(args, shown, not_shown):
    result = run(*args)
    assert result.returncode == 0 and result.stderr == ""
    listed = [line.strip() for line in result.stdout.splitlines() if line.startswith("  ")]
    for text in shown:
        assert any(line.startswith(text) for line in listed), text
    for text in not_shown:
        assert not any(line.startswith(text + " ") or line == text for line in listed), text


@pytest.mark.parametrize(
    "args",
    [
        [],
        ["frobnicate"],
        ["analyze"],
        ["analyze", "scan.ply", "--bogus"],
        ["analyze", "scan.ply", "--grid-step", "abc"],
        ["analyze", "scan.ply", "--grid-step", "-0.2"],
        ["analyze", "scan.ply", "--lag-count", "2.5"],
        ["analyze", "scan.ply", "--lag-width"],
        ["analyze", "scan.ply", "--lambda-s", "9", "--lambda-c", "8"],
        ["analyze", "scan.ply", "--method", "voxels"],
        ["analyze", "scan.ply", "--form", "closed"],
        ["analyze", "scan.ply", "--sections", "--form", "advancing-front"],
        ["analyze", "scan.ply", "other.ply", "--glob", "*.ply"],
        ["demo", "--grid-step", "0.1"],
    ],
)
def test_bad_command_line_is_refused(args):
    result = run(*args)
    assert result.returncode == 2
    assert result.stdout == ""
    assert result.stderr.startswith("kelvora: error: ")


@pytest.mark.parametrize(
    "name, content, reason",
    [
        ("missing.ply", None, "No such file"),
        ("folder.pcd", "folder", "folder"),
        ("empty.txt", "", "no points"),
        ("garbage.ply", b"\x93\x00 not a point cloud \xff" * 20, "no points"),
        ("scan.obj", "v 1 2 3\n", "unsupported file type"),
        ("few.txt", "".join(f"{k} {k % 3} 0 0 0 0\n" for k in range(5)), "at least 20 points"),
    ],
)
def test_unusable_scan_is_reported(tmp_path, name, content, reason):
    scan = tmp_path / name
    if content == "folder":
        scan.mkdir()
    elif isinstance(content, bytes):
        scan.write_bytes(content)
    elif content is not None:
        scan.write_text(content)
    result = run("analyze", scan)
    assert result.returncode == 1
    assert result.stdout == ""
    assert "kelvora: error: " in result.stderr and reason in result.stderr


def test_analyze_prints_a_table_and_the_same_values_as_json(tmp_path):
    scan = tmp_path / "sinus.TXT"  # the tool matches extensions ignoring case
    write_ascii(scan, sinusoid_surface())

    # The sinusoid's 2 mm wavelength passes the 8 mm cut-off; the one chosen
    # from the 10 mm scan (2.5 mm) would take part of it as waviness.
    table = run("analyze", scan, "--lambda-c", "8")
    assert table.returncode == 0, table.stderr
    # Standard error holds warnings and errors only; the library's stage lines
    # come with --verbose, on standard error, never among the results.
    assert table.stderr == ""
    assert "chosen from the scan: grid step, lambda_s, lag width" in table.stdout
    verbose = run("analyze", scan, "--lambda-c", "8", "--verbose")
    assert "Reading scan file" in verbose.stderr
    assert verbose.stdout == table.stdout
    sa, sq, svr = (table_value(table.stdout, name) for name in ("Sa", "Sq", "Svr"))
    # The band-passed sinusoid keeps its shape (Sq / Sa = pi / (2 sqrt 2) for any
    # sinusoid) and most of its amplitude (Sa = 2A/pi unfiltered).
    assert sq / sa == pytest.approx(math.pi / (2 * math.sqrt(2)), rel=0.05)
    assert 0.7 < sa / (2000 * AMPLITUDE_MM / math.pi) < 1.0
    assert svr > 0
    assert len(re.findall(r"^\s+\d+\s+[\d.]+\s+[\d.]+\s+[\d.]+$", table.stdout, re.MULTILINE)) == 10

    as_json = run("analyze", scan, "--lambda-c", "8", "--json")
    assert as_json.returncode == 0, as_json.stderr
    report = json.loads(as_json.stdout)
    assert report["chosen_from_scan"] == ["grid_step_mm", "lambda_s_mm", "lag_width_mm"]
    assert report["sa_um"] == pytest.approx(sa, abs=0.0005)
    assert report["sq_um"] == pytest.approx(sq, abs=0.0005)
    assert report["svr_um"] == pytest.approx(svr, abs=0.0005)
    assert report["points_read"] == 100 * 100


def test_json_holds_the_request_in_millimetres_and_progress_goes_to_the_log(tmp_path):
    scan = tmp_path / "sinus.ply"
    write_ply(scan, sinusoid_surface())
    log = tmp_path / "progress.log"
    result = run(
        "analyze", scan, "--json", "--log", log,
        "--grid-step", "0.1", "--lag-count", "4", "--lag-width", "0.3",
        "--lambda-s", "0.5", "--lambda-c", "5",
    )
    assert result.returncode == 0, result.stderr
    report = json.loads(result.stdout)  # fails on anything but the one object
    assert report["method"] == "grid"
    assert report["parameters"] == {
        "grid_step_mm": 0.1, "lag_count": 4, "lag_width_mm": 0.3,
        "lambda_s_mm": 0.5, "lambda_c_mm": 5,
        "mesh_voxel_mm": 1, "remesh_mm": 2, "remove_outliers": False,
    }
    assert [(lag["class"], lag["from_mm"], lag["to_mm"]) for lag in report["variogram"]] == [
        (k, pytest.approx(0.3 * k), pytest.approx(0.3 * (k + 1))) for k in range(4)
    ]
    assert all(lag["value_um"] > 0 for lag in report["variogram"])
    assert 0 < report["sa_um"] <= report["sq_um"]
    assert "LoadInputFromFile start" in log.read_text()
    assert "LoadInputFromFile" not in result.stderr


def test_demo_writes_the_same_surface_every_time_and_analyses_it(tmp_path):
    first = run("demo", "--json", cwd=tmp_path)
    assert first.returncode == 0, first.stderr
    report = json.loads(first.stdout)
    ply = tmp_path / "kelvora-demo.ply"
    assert ply.read_bytes().startswith(b"ply\n")
    assert report["scan"].endswith("kelvora-demo.ply")
    assert report["generated_surface"]["random_roughness_rms_um"] > 0
    assert 0 < report["sa_um"] <= report["sq_um"] and report["svr_um"] > 0
    # Its two holes are cells without a measurement, left out of every value:
    # no warning about what was put into them.
    generated = report["generated_surface"]
    assert len(generated["holes"]) == 2 and generated["waviness_amplitude_um"] > 0
    assert report["filled_cells"] > 0
    assert "kelvora: warning: filled heights reach" not in first.stderr
    assert "hole filling supplied" not in first.stderr

    elsewhere = tmp_path / "again"
    second = run("demo", "--output-dir", elsewhere)
    assert second.returncode == 0, second.stderr
    assert (elsewhere / "kelvora-demo.ply").read_bytes() == ply.read_bytes()
    assert table_value(second.stdout, "Sa") == pytest.approx(report["sa_um"], abs=0.0005)


def test_version():
    result = run("--version")
    assert result.returncode == 0 and result.stderr == ""
    assert re.fullmatch(r"kelvora \d+\.\d+\.\d+\n", result.stdout)


@pytest.mark.parametrize(
    "args, status",
    [
        (["analyze", "missing.ply", "--json"], 1),
        (["analyze", "scan.ply", "--json", "--grid-step", "abc"], 2),
    ],
)
def test_json_failure_is_a_json_object_with_the_error(tmp_path, args, status):
    result = run(*args, cwd=tmp_path)
    assert result.returncode == status
    answer = json.loads(result.stdout)
    assert answer["exit_status"] == status
    assert answer["error"] and answer["error"] in result.stderr


def test_last_error_line_names_the_readers_reason(tmp_path):
    scan = tmp_path / "garbage.ply"
    scan.write_bytes(b"\x93\x00 not a point cloud \xff" * 20)
    result = run("analyze", scan)
    assert result.returncode == 1
    last = result.stderr.strip().splitlines()[-1]
    assert last.startswith("kelvora: error: ") and "garbage.ply" in last
    assert "no points could be read" in last and "Not a PLY file" in last


def holed(points, centre, radius):
    cx, cy = centre
    return [p for p in points if math.hypot(p[0] - cx, p[1] - cy) >= radius]


def coverage_warnings(stderr):
    return [line for line in stderr.splitlines() if line.startswith("kelvora: warning: ")]


def test_result_reports_evaluated_area_and_filled_share_and_warns_beyond_two_percent(tmp_path):
    plain = tmp_path / "plain.ply"
    write_ply(plain, sinusoid_surface())
    # A hole of radius 1.5 mm in a 10 mm square: about 7 % of the grid filled.
    with_hole = tmp_path / "hole.ply"
    write_ply(with_hole, holed(sinusoid_surface(), (55.0, -15.0), 1.5))

    quiet = run("analyze", plain, "--json")
    assert quiet.returncode == 0, quiet.stderr
    report = json.loads(quiet.stdout)
    grid = report["evaluated_grid"]
    # Every measured cell is evaluated, and only those.
    assert report["evaluated_area_mm2"] == pytest.approx(
        (grid["columns"] * grid["rows"] - report["filled_cells"]) * grid["step_mm"] ** 2)
    assert report["evaluated_share"] == 1.0
    assert report["evaluated_area_mm2"] == pytest.approx(report["footprint_area_mm2"])
    assert coverage_warnings(quiet.stderr) == []

    # The hole is left out of every value: nothing to warn about.
    measured = run("analyze", with_hole)
    assert measured.returncode == 0, measured.stderr
    unmeasured = re.search(r"^Unmeasured\s+(\d+) cells \(([\d.]+) %\)", measured.stdout,
                           re.MULTILINE)
    assert unmeasured and float(unmeasured.group(2)) > 2.0
    assert coverage_warnings(measured.stderr) == []

    # The legacy profile fills it and takes the filled heights into the values.
    loud = run("analyze", with_hole, "--profile", "legacy")
    assert loud.returncode == 0, loud.stderr
    filled = re.search(r"^Filled\s+(\d+) cells \(([\d.]+) %\)", loud.stdout, re.MULTILINE)
    assert filled and float(filled.group(2)) > 2.0
    assert re.search(r"^Evaluated\s+[\d.]+ mm x [\d.]+ mm \(\d+ x \d+ cells", loud.stdout,
                     re.MULTILINE)
    warnings = coverage_warnings(loud.stderr)
    assert any("hole filling supplied" in w for w in warnings), warnings


def test_warns_when_less_than_half_of_the_footprint_is_evaluated(tmp_path):
    # A rhombus with diagonals of 30 and 10 mm: the largest rectangle inside
    # it covers half of it, and the legacy profile's cropping one line per
    # side and sweep keeps less than that. The measured profile keeps it all.
    points = [
        (0.1 * i, 0.1 * j, 0.005 * math.sin(2 * math.pi * 0.1 * i / 2.0))
        for j in range(101) for i in range(301)
        if abs(0.1 * i - 15) / 15 + abs(0.1 * j - 5) / 5 <= 1
    ]
    scan = tmp_path / "rhombus.ply"
    write_ply(scan, points)
    whole = run("analyze", scan, "--json")
    assert whole.returncode == 0, whole.stderr
    assert json.loads(whole.stdout)["evaluated_share"] == 1.0
    assert coverage_warnings(whole.stderr) == []
    result = run("analyze", scan, "--json", "--profile", "legacy")
    assert result.returncode == 0, result.stderr
    report = json.loads(result.stdout)
    assert report["evaluated_share"] < 0.5
    assert report["footprint_area_mm2"] == pytest.approx(150, rel=0.05)
    warnings = coverage_warnings(result.stderr)
    assert len(warnings) == 1 and "of the scan's footprint" in warnings[0]


def test_lag_classes_without_pairs_say_so(tmp_path):
    scan = tmp_path / "small.ply"
    write_ply(scan, sinusoid_surface(size_mm=4.0))
    result = run("analyze", scan, "--lag-count", "14", "--lag-width", "0.5",
                 "--lambda-c", "2.5", "--lambda-s", "0.4")
    assert result.returncode == 0, result.stderr
    rows = re.findall(r"^\s+(\d+)\s+[\d.]+\s+[\d.]+\s+(no pairs|[\d.]+)$", result.stdout,
                      re.MULTILINE)
    assert len(rows) == 14
    # The grid's diagonal is below 6 mm: the classes beyond it have no pairs.
    assert rows[-1][1] == "no pairs" and rows[0][1] != "no pairs"
    assert "counts as 0 in Svr" in result.stdout
    as_json = json.loads(run("analyze", scan, "--json", "--lag-count", "14", "--lag-width",
                             "0.5", "--lambda-c", "2.5", "--lambda-s", "0.4").stdout)
    last = as_json["variogram"][-1]
    assert last["pairs"] == 0 and last["value_um"] is None


def test_mesh_method_measures_the_sinusoid_against_its_form(tmp_path):
    scan = tmp_path / "sinus.ply"
    write_ply(scan, sinusoid_surface())
    result = run(
        "analyze", scan, "--json", "--method", "mesh", "--grid-step", "0.05",
        "--mesh-voxel", "1", "--remesh", "2", "--lag-count", "4", "--lag-width", "0.25",
        cwd=tmp_path,
    )
    assert result.returncode == 0, result.stderr
    report = json.loads(result.stdout)
    assert report["method"] == "mesh"
    assert report["parameters"]["mesh_voxel_mm"] == 1
    assert report["parameters"]["remesh_mm"] == 2
    assert math.isfinite(report["sa_um"]) and report["sa_um"] > 0
    assert math.isfinite(report["svr_um"]) and report["svr_um"] > 0


DATA = Path(os.environ.get("KELVORA_SCAN_DATA",
                          Path(__file__).resolve().parents[2].parent / "shared" / "data"))
FRACTURE = DATA / "fracture" / "example_surface.stl"


def test_mesh_method_gives_its_lag_classes_and_form_in_every_output(tmp_path):
    if not FRACTURE.is_file():
        pytest.skip(f"{FRACTURE} is not available")
    result = run("analyze", FRACTURE, "--method", "mesh", "--json", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    report = json.loads(result.stdout)
    # Every class has pairs and a value, and Svr is their mean.
    lags = report["variogram"]
    assert len(lags) == 10 and all(lag["pairs"] > 0 and lag["value_um"] > 0 for lag in lags)
    values = [lag["value_um"] for lag in lags]
    assert report["svr_um"] == pytest.approx(sum(values) / len(values), rel=1e-6)
    profile = report["profile"]
    assert (profile["name"], profile["form"], profile["kept_near_hole"]) == (
        "measured", "without-holes", 0)
    assert profile["mesh_points"] > 0 and profile["form_facets"] > 0
    assert profile["kept_points"] == report["points_analysed"]

    table = run("analyze", FRACTURE, "--method", "mesh", cwd=tmp_path)
    assert table.returncode == 0 and table.stderr == ""
    assert "no pairs" not in table.stdout
    rows = re.findall(r"^\s+\d+\s+[\d.]+\s+[\d.]+\s+([\d.]+)$", table.stdout, re.MULTILINE)
    assert [float(v) for v in rows] == pytest.approx(values, abs=0.0005)
    assert re.search(r"^Form\s+.*: \d+ mesh points, \d+ facets$", table.stdout, re.MULTILINE)

    # A batch's rows carry the same classes.
    csv_path, jsonl_path = tmp_path / "rows.csv", tmp_path / "rows.jsonl"
    batch = run("analyze", FRACTURE, "--method", "mesh", "--csv", csv_path, "--jsonl",
                jsonl_path, cwd=tmp_path)
    assert batch.returncode == 0, batch.stderr
    header, row = (line.split(",") for line in csv_path.read_text().splitlines())
    assert [float(row[header.index(f"lag_{k}_um")]) for k in range(10)] == pytest.approx(values)
    line = json.loads(jsonl_path.read_text())
    assert [lag["pairs"] for lag in line["variogram"]] == [lag["pairs"] for lag in lags]


def package_warnings(scan, **settings):
    """The SettingsWarning texts of the Python package's analysis of a scan file."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        kelvora.analyze_file(str(scan), **settings)
    return [str(w.message) for w in caught if issubclass(w.category, kelvora.SettingsWarning)]


def test_tool_warns_like_the_package_about_a_form_too_coarse_for_the_scan(tmp_path):
    scan = tmp_path / "field.ply"
    write_ply(scan, small_field())
    result = run("analyze", scan, "--method", "mesh", "--grid-step", "0.02", "--lag-count", "4",
                 "--lag-width", "0.1", "--json", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    profile = json.loads(result.stdout)["profile"]
    assert 0 < profile["suggested_mesh_voxel_mm"] < 1
    warned = [line.removeprefix("kelvora: warning: ") for line in result.stderr.splitlines()
              if line.startswith("kelvora: warning: ")]
    assert warned == package_warnings(scan, method="mesh", grid_step=0.02, lag_count=4,
                                      lag_width=0.1)
    assert len(warned) == 1 and "mesh voxel and remesh size of about" in warned[0]


def test_files_that_cannot_be_written_fail_the_run_with_the_reason(tmp_path):
    scan = tmp_path / "sinus.xyz"
    write_ascii(scan, sinusoid_surface())
    log = run("analyze", scan, "--log", "/dev/full")
    assert log.returncode == 1
    assert "cannot write log file '/dev/full': No space left on device" in log.stderr

    # A scan file written on a full disk is not left behind, empty or cut short.
    def full_disk():  # writes past 1000 bytes fail with EFBIG
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (1000, 1000))

    demo = subprocess.run([str(CLI), "demo", "--output-dir", str(tmp_path)], capture_output=True,
                          encoding="utf-8", preexec_fn=full_disk, timeout=600)
    assert demo.returncode == 1
    assert f"cannot write '{tmp_path / 'kelvora-demo.ply'}': File too large" in demo.stderr
    assert not os.path.lexists(tmp_path / "kelvora-demo.ply")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["sinus.xyz"]


def test_tool_and_package_warn_alike_about_settings_that_do_not_fit(tmp_path):
    points = sinusoid_surface(size_mm=3.0)
    scan = tmp_path / "sinus.xyz"
    write_ascii(scan, points)
    result = run("analyze", scan, "--grid-step", "0.02", "--lambda-c", "25", "--lag-count", "10",
                 "--lag-width", "0.5", "--json")
    assert result.returncode == 0, result.stderr
    warned = [line.removeprefix("kelvora: warning: ") for line in result.stderr.splitlines()
              if line.startswith("kelvora: warning: ")]
    expected = package_warnings(scan, grid_step=0.02, lambda_c=25.0, lag_count=10, lag_width=0.5)
    assert len(expected) == 3 and warned[:3] == expected  # coverage warnings follow


def test_a_failed_analysis_keeps_the_warnings_that_explain_it(tmp_path):
    # Scattered points 1 mm apart on a grid step a thousand times finer: the
    # grid is refused, and the warning about the step comes with the error.
    rng = random.Random(3)
    scan = tmp_path / "sparse.xyz"
    write_ascii(scan, [(rng.uniform(0, 40), rng.uniform(0, 30), 0.0) for _ in range(1200)])
    result = run("analyze", scan, "--grid-step", "0.001")
    assert result.returncode == 1
    warning = result.stderr.find("kelvora: warning: the grid step of 0.001 mm is")
    error = result.stderr.find("kelvora: error:")
    assert 0 <= warning < error, result.stderr
