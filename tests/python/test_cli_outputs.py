"""The tool's output files never destroy a user's file: no output may be an
input or another output, a symlink at the target is replaced and not
followed, a failed or interrupted write leaves the old file whole and no
temporary behind, and new files get the mode the umask gives."""

import csv
import json
import math
import os
import resource
import signal
import subprocess
import time

import pytest

from surfaces import rough_patch, write_ply
from tool import CLI, run_tool as run

SCAN_OPTIONS = ["--lag-count", "6"]
FILE_LIMIT_BYTES = 300  # small enough that every output of a run exceeds it


@pytest.fixture
def scan(tmp_path):
    path = tmp_path / "scan.ply"
    write_ply(path, rough_patch(6.0, 0.1, seed=1))
    return path


@pytest.fixture
def recipe_scan(tmp_path):
    """A six-column text scan the file recipe reads."""
    points = rough_patch(12.0, 0.2, seed=3)
    path = tmp_path / "patch.txt"
    path.write_text("".join(f"{x:.5f} {y:.5f} {z:.6f} 0 0 0\n" for x, y, z in points))
    return path


def run_limited(*args, cwd=None, umask=None, file_limit=None):
    """Runs the tool with a umask or a file size limit (a disk that fills up:
    writes beyond it fail with EFBIG instead of raising SIGXFSZ)."""
    def prepare():
        if umask is not None:
            os.umask(umask)
        if file_limit is not None:
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (file_limit, file_limit))
    return subprocess.run([str(CLI), *map(str, args)], capture_output=True, encoding="utf-8",
                          cwd=cwd, preexec_fn=prepare, timeout=600)


def children(pid):
    """The processes `pid` started, from /proc."""
    found = []
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/children", encoding="ascii") as listed:
            found += [int(child) for child in listed.read().split()]
    return found


def wait_until_gone(pid):
    """Waits for a process that is not our child to end (it was signalled);
    the bound only keeps a broken build from hanging the suite."""
    deadline = time.monotonic() + 120
    while os.path.exists(f"/proc/{pid}"):
        assert time.monotonic() < deadline, f"process {pid} did not end"
        with open(f"/proc/{pid}/stat", encoding="ascii", errors="replace") as status:
            if status.read().rsplit(")", 1)[-1].split()[0] == "Z":
                return
        time.sleep(0.01)


def temporaries(folder):
    return sorted(str(p) for p in folder.rglob("*") if ".partial" in p.name)


# ---- Outputs that are an input, or each other ----

def same_as_scan(scan):
    return scan


def symlink_to_scan(scan):
    alias = scan.parent / "alias.ply"
    alias.symlink_to(scan.name)
    return alias


def hard_link_to_scan(scan):
    alias = scan.parent / "hard.ply"
    os.link(scan, alias)
    return alias


@pytest.mark.parametrize("option", ["--log", "--csv", "--jsonl", "--results-csv"])
@pytest.mark.parametrize("spelling", [same_as_scan, symlink_to_scan, hard_link_to_scan])
def test_an_output_that_is_an_input_is_refused_and_the_input_kept(tmp_path, scan, recipe_scan,
                                                                   option, spelling):
    source = recipe_scan if option == "--results-csv" else scan
    before = source.read_bytes()
    extra = ["--recipe", "file"] if option == "--results-csv" else SCAN_OPTIONS
    target = spelling(source)
    result = run("analyze", source, option, target, *extra)
    assert result.returncode == 2, result.stderr
    assert "refusing to write over an input" in result.stderr
    assert f"{option} '{target}' is the scan '{source}'" in result.stderr
    assert source.read_bytes() == before
    assert temporaries(tmp_path) == []
    if option == "--results-csv":
        assert not (tmp_path / "patch_legacy_diagnostics").exists()  # refused before the run


@pytest.mark.parametrize("second, named", [("--jsonl", "--csv and --jsonl"),
                                           ("--log", "--log and --csv")])
def test_two_outputs_on_one_path_are_refused(tmp_path, scan, second, named):
    rows = tmp_path / "rows.out"
    result = run("analyze", scan, "--csv", rows, second, tmp_path / "." / "rows.out",
                 *SCAN_OPTIONS)
    assert result.returncode == 2
    assert f"{named} both name" in result.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == ["scan.ply"]


# ---- Symlinks ----

@pytest.mark.parametrize("option", ["--log", "--csv", "--jsonl"])
def test_a_symlink_at_the_target_is_replaced_and_its_target_untouched(tmp_path, scan, option):
    victim = tmp_path / "victim.txt"
    victim.write_text("someone else's file\n")
    link = tmp_path / "out.txt"
    link.symlink_to(victim)
    result = run("analyze", scan, option, link, *SCAN_OPTIONS)
    assert result.returncode == 0, result.stderr
    assert victim.read_text() == "someone else's file\n"
    assert not link.is_symlink() and link.stat().st_size > 0
    assert temporaries(tmp_path) == []


def test_a_symlink_at_a_section_file_is_replaced_and_its_target_untouched(tmp_path):
    scan = tmp_path / "large.ply"
    write_ply(scan, rough_patch(10.0, 0.1, seed=1))  # one section of over 5000 points
    victim = tmp_path / "victim.txt"
    victim.write_text("someone else's file\n")
    link = tmp_path / "parts" / "section-0.ply"
    link.parent.mkdir()
    link.symlink_to(victim)
    result = run("analyze", scan, "--sections-out", link.parent)
    assert result.returncode == 0, result.stderr
    assert victim.read_text() == "someone else's file\n"
    assert not link.is_symlink() and link.read_bytes().startswith(b"ply\n")


def test_a_symlink_planted_at_the_old_partial_name_is_not_followed(tmp_path, scan):
    victim = tmp_path / "victim.txt"
    victim.write_text("someone else's file\n")
    table = tmp_path / "rows.csv"
    (tmp_path / "rows.csv.partial").symlink_to(victim)
    result = run("analyze", scan, "--csv", table, *SCAN_OPTIONS)
    assert result.returncode == 0, result.stderr
    assert victim.read_text() == "someone else's file\n"
    assert table.read_text().startswith("file,error,")
    assert os.readlink(tmp_path / "rows.csv.partial") == str(victim)


# ---- Failed writes ----

def log_of_a_run(tmp_path, scan):
    target = tmp_path / "run.log"
    return ["analyze", scan, "--log", target, *SCAN_OPTIONS], target, f"log file '{target}'"


def csv_of_a_batch(tmp_path, scan):
    target = tmp_path / "rows.csv"
    return ["analyze", scan, scan, "--csv", target, *SCAN_OPTIONS], target, f"'{target}'"


def jsonl_of_a_batch(tmp_path, scan):
    target = tmp_path / "rows.jsonl"
    return ["analyze", scan, "--jsonl", target, *SCAN_OPTIONS], target, f"'{target}'"


def demo_scan(tmp_path, scan):
    target = tmp_path / "kelvora-demo.ply"
    return ["demo", "--output-dir", tmp_path], target, f"'{target}'"


# The old file stays whole: a log of an earlier run too.
@pytest.mark.parametrize("make", [log_of_a_run, csv_of_a_batch, jsonl_of_a_batch, demo_scan])
def test_a_failed_write_names_the_reason_and_leaves_nothing(tmp_path, scan, make):
    args, target, named = make(tmp_path, scan)
    target.write_text("old\n")
    result = run_limited(*args, file_limit=FILE_LIMIT_BYTES)
    assert result.returncode == 1
    assert f"cannot write {named}: File too large" in result.stderr
    assert target.read_text() == "old\n"
    assert temporaries(tmp_path) == []


def test_a_results_table_that_cannot_be_written_names_the_reason(tmp_path, recipe_scan):
    table = tmp_path / "results.csv"
    result = run_limited("analyze", recipe_scan, "--recipe", "file", "--results-csv", table,
                         file_limit=FILE_LIMIT_BYTES)
    assert result.returncode == 1
    last = result.stderr.strip().splitlines()[-1]
    assert "File too large" in last and "raw_fallocate" not in last, last
    assert not table.exists()
    assert temporaries(tmp_path) == []


# ---- Pictures ----

@pytest.mark.parametrize("umask, mode", [(0o022, 0o644), (0o027, 0o640), (0o002, 0o664)])
def test_a_picture_gets_the_mode_the_umask_gives(tmp_path, scan, umask, mode):
    pytest.importorskip("matplotlib")
    picture = tmp_path / "scan.png"
    result = run_limited("analyze", scan, "--plot", picture, *SCAN_OPTIONS, umask=umask)
    assert result.returncode == 0, result.stderr
    assert picture.stat().st_mode & 0o777 == mode


def test_a_terminated_picture_batch_leaves_no_temporary(tmp_path, scan):
    pytest.importorskip("matplotlib")
    scratch, pictures = tmp_path / "scratch", tmp_path / "pictures"
    scratch.mkdir()
    scans = [scan] * 12
    tool = subprocess.Popen([str(CLI), "analyze", *map(str, scans), "--plot", str(pictures),
                             *SCAN_OPTIONS], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, env=dict(os.environ, TMPDIR=str(scratch)))
    try:
        # Ended while Python draws: once the first picture is there.
        drawing = []
        while tool.poll() is None and not (pictures.is_dir() and any(pictures.iterdir())):
            time.sleep(0.01)
        if tool.poll() is None:
            drawing = children(tool.pid)
        tool.send_signal(signal.SIGTERM)
        tool.wait(timeout=120)
    finally:
        tool.kill()
    if tool.returncode == 0:
        pytest.skip("the batch finished before it could be ended")
    assert tool.returncode == -signal.SIGTERM
    assert drawing, "the tool had no Python drawing when it was ended"
    for pid in drawing:  # Python was passed the signal and ends on its own
        wait_until_gone(pid)
    assert list(scratch.iterdir()) == []
    assert [p.name for p in pictures.iterdir() if not p.name.endswith(".png")] == []
    assert temporaries(tmp_path) == []


def test_json_numbers_are_the_doubles_of_the_csv_row(tmp_path, scan):
    """A batch's --csv row and its --jsonl line give the same doubles, to the
    last bit: both print the shortest text that reads back as the double."""
    rows, lines = tmp_path / "rows.csv", tmp_path / "rows.jsonl"
    result = run("analyze", scan, "--csv", rows, "--jsonl", lines, *SCAN_OPTIONS)
    assert result.returncode == 0, result.stderr
    row = next(csv.DictReader(rows.open(newline="", encoding="utf-8")))
    line = json.loads(lines.read_text(encoding="utf-8"))
    pairs = [(row[name], line[name]) for name in ("sa_um", "sq_um", "svr_um", "evaluated_share")]
    pairs += [(row[f"lag_{k}_um"], lag["value_um"]) for k, lag in enumerate(line["variogram"])]
    pairs += [(row[key], value) for key, value in line["areal_parameters"].items() if key in row]
    assert len(pairs) > 20
    for text, value in pairs:
        if value is None:
            assert text == ""
        else:
            assert float(text) == value, (text, value)
    # More digits than the ten of the old formats, where the double needs them.
    assert any(len(repr(value).lstrip("-").replace(".", "")) > 10 for _, value in pairs
               if isinstance(value, float) and math.isfinite(value))


def test_mesh_runs_write_files_only_into_the_diagnostics_folder(tmp_path, scan):
    work = tmp_path / "work"
    work.mkdir()
    mesh = ["--method", "mesh", "--lag-count", "4"]
    quiet = run("analyze", scan, *mesh, "--json", cwd=work)
    assert quiet.returncode == 0, quiet.stderr
    assert list(work.iterdir()) == []
    folder = tmp_path / "diagnostics"
    kept = run("analyze", scan, *mesh, "--json", "--diagnostics-dir", folder, cwd=work)
    assert kept.returncode == 0, kept.stderr
    assert list(work.iterdir()) == []
    assert [p.name for p in folder.iterdir()] == ["globalMeshingVariogramDistance0.pcd"]
    assert json.loads(kept.stdout)["svr_um"] == json.loads(quiet.stdout)["svr_um"]
    # A batch gives each scan a folder of its own, named after the scan file.
    batch = run("analyze", scan, scan, *mesh, "--diagnostics-dir", folder / "batch", cwd=work)
    assert batch.returncode == 0, batch.stderr
    assert [p.name for p in (folder / "batch").iterdir()] == [scan.name]
    refused = run("analyze", scan, "--sections", "--diagnostics-dir", folder, cwd=work)
    assert refused.returncode == 2
    assert "--diagnostics-dir cannot be combined with --sections" in refused.stderr
