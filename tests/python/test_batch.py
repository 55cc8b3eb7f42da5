"""Many scans in one run: the tool's rows (table, CSV, JSON lines) and
kelvora.analyze_files, serially and on a two-worker Dask cluster."""

import csv
import json
import os
import re
import resource
import signal
import subprocess
import time
from pathlib import Path

import pytest

import kelvora
from surfaces import rough_patch, write_ply
from tool import CLI, REPO, run_tool as run


OPTIONS = dict(grid_step=0.2, lag_count=6, lag_width=0.5, lambda_s=0.8,
               lambda_c=8.0)
CLI_OPTIONS = ["--lag-count", "6", "--grid-step", "0.2", "--lag-width", "0.5",
               "--lambda-s", "0.8", "--lambda-c", "8"]
UNREADABLE = b"\x93\x00 not a point cloud \xff" * 20


@pytest.fixture(scope="module")
def scans(tmp_path_factory):
    """Four small scans and an unreadable one in a folder, with a name that
    needs CSV quoting; plus a file that is no scan."""
    folder = tmp_path_factory.mktemp("scans")
    for k in range(4):
        name = 'patch "2", rev b.ply' if k == 2 else f"patch{k}.ply"
        write_ply(folder / name, rough_patch(6.0 + k, 0.1, seed=k))
    (folder / "broken.ply").write_bytes(UNREADABLE)
    (folder / "notes.md").write_text("not a scan\n")
    return folder


def ply_files(folder):
    return sorted(str(p) for p in folder.glob("*.ply"))


def single_scan_json(path):
    result = run("analyze", path, "--json", *CLI_OPTIONS)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


def test_folder_batch_writes_a_row_per_scan_and_goes_on_after_a_failure(scans, tmp_path):
    csv_path, jsonl_path = tmp_path / "rows.csv", tmp_path / "rows.jsonl"
    result = run("analyze", scans, "--glob", "*.ply", "--csv", csv_path, "--jsonl", jsonl_path,
                 *CLI_OPTIONS)
    assert result.returncode == 1  # one scan failed
    files = ply_files(scans)

    # Terminal table: one numbered row per scan, the failed one with its error.
    rows = [line for line in result.stdout.splitlines() if re.match(r"^\s+\d+ ", line)]
    assert len(rows) == len(files)
    broken = [row for row in rows if "broken.ply" in row]
    assert len(broken) == 1 and "error:" in broken[0] and "Not a PLY file" in broken[0]
    assert all(re.search(r"\d+\.\d{3}", row) for row in rows if row not in broken)

    # Progress on standard error: scans done, the current file, the time left.
    progress = re.findall(r"^kelvora: scan (\d+) of (\d+): (.*) \((\d+) done.*\)$",
                          result.stderr, re.MULTILINE)
    assert [(int(k), int(n), f, int(d)) for k, n, f, d in progress] == [
        (k + 1, len(files), f, k) for k, f in enumerate(files)]
    assert "time left not known yet" in result.stderr
    assert re.search(r"^kelvora: scan 2 of 5: .*, about [\d.]+ (s|min).* left\)$", result.stderr,
                     re.MULTILINE)
    assert re.search(r"^kelvora: 5 scans in .*: 4 analysed, 1 failed$", result.stderr,
                     re.MULTILINE)

    # CSV with standard quoting: the csv module reads the awkward name back.
    with open(csv_path, newline="", encoding="utf-8") as stream:
        table = list(csv.DictReader(stream))
    assert [row["file"] for row in table] == files
    by_name = {Path(row["file"]).name: row for row in table}
    assert by_name["broken.ply"]["error"] and by_name["broken.ply"]["sa_um"] == ""
    assert by_name['patch "2", rev b.ply']["error"] == ""

    # JSON lines: the members of --json for one scan, plus file and error.
    lines = [json.loads(line) for line in jsonl_path.read_text().splitlines()]
    assert [line["file"] for line in lines] == files
    failed = [line for line in lines if line["error"] is not None]
    assert len(failed) == 1 and failed[0]["file"].endswith("broken.ply")
    for line in lines:
        if line["error"] is not None:
            continue
        alone = single_scan_json(line["file"])
        assert {k: v for k, v in line.items() if k not in ("file", "error")} == alone
        row = next(r for r in table if r["file"] == line["file"])
        assert float(row["sa_um"]) == pytest.approx(alone["sa_um"], rel=1e-9)
        assert float(row["svr_um"]) == pytest.approx(alone["svr_um"], rel=1e-9)
        assert [float(row[f"lag_{k}_um"]) for k in range(6)] == pytest.approx(
            [lag["value_um"] for lag in alone["variogram"]], rel=1e-9)


def test_several_files_as_json_lines_on_standard_output(scans):
    files = [f for f in ply_files(scans) if "broken" not in f][:2]
    result = run("analyze", *files, "--json", *CLI_OPTIONS)
    assert result.returncode == 0, result.stderr
    lines = [json.loads(line) for line in result.stdout.splitlines()]
    assert [line["file"] for line in lines] == files
    assert all(line["error"] is None and line["sa_um"] > 0 for line in lines)


@pytest.mark.parametrize(
    "arguments, status, message",
    [
        # A folder without scan files is a mistake of the whole run.
        (["empty"], 1, "holds no scan file"),
        (["{scans}", "--glob", "*.pcd"], 1, "matching '*.pcd'"),
        # --glob picks files of a folder; without one it means nothing.
        (["{scans}/patch0.ply", "--glob", "*.ply"], 2, "needs a folder"),
        (["{scans}/patch0.ply", "{scans}/patch1.ply", "--plot", "out.png"], 2, "names a folder"),
        (["{scans}/patch0.ply", "--csv", "no/such/folder/rows.csv"], 1, "cannot write"),
    ],
)
def test_batch_mistakes_stop_before_any_scan(scans, tmp_path, arguments, status, message):
    (tmp_path / "empty").mkdir()
    args = [a.replace("{scans}", str(scans)) for a in arguments]
    result = run("analyze", *args, cwd=tmp_path)
    assert result.returncode == status
    assert result.stdout == ""
    assert "kelvora: error: " in result.stderr and message in result.stderr
    assert "kelvora: scan 1 of" not in result.stderr


def test_folder_without_glob_takes_scan_formats_but_not_its_own_output(scans, tmp_path):
    folder = tmp_path / "mixed"
    folder.mkdir()
    (folder / "a.ply").write_bytes((scans / "patch0.ply").read_bytes())
    (folder / "b.PLY").write_bytes((scans / "patch1.ply").read_bytes())
    (folder / "readme.md").write_text("no scan")
    (folder / "rows.csv").write_text("file,error\nold,row\n")  # the last run's output
    result = run("analyze", folder, "--csv", folder / "rows.csv", *CLI_OPTIONS)
    assert result.returncode == 0, result.stderr
    with open(folder / "rows.csv", newline="", encoding="utf-8") as stream:
        names = [Path(row["file"]).name for row in csv.DictReader(stream)]
    assert names == ["a.ply", "b.PLY"]


# ---- Python ----

def assert_same_result(a, b):
    """Bit for bit: the same library on the same points gives the same doubles."""
    assert (a.sa, a.sq, a.svr) == (b.sa, b.sq, b.svr)
    assert a.variogram == b.variogram
    assert a.point_values == b.point_values
    assert a.report.filled_cells == b.report.filled_cells
    assert a.report.lag_pair_counts == b.report.lag_pair_counts


def test_analyze_files_gives_an_entry_per_path_and_an_error_entry_for_a_bad_file(scans):
    paths = ply_files(scans)
    entries = kelvora.analyze_files(paths, **OPTIONS)
    assert len(entries) == len(paths)
    for path, entry in zip(paths, entries):
        if path.endswith("broken.ply"):
            assert isinstance(entry, kelvora.ScanError)
            assert entry.path == path and "Not a PLY file" in entry.error
        else:
            assert isinstance(entry, kelvora.AnalysisResult) and entry.scan == path
            assert_same_result(entry, kelvora.analyze_file(path, **OPTIONS))


def test_analyze_files_refuses_bad_options_before_any_scan(scans):
    with pytest.raises(ValueError):
        kelvora.analyze_files(ply_files(scans), units="furlong")
    with pytest.raises(ValueError):
        kelvora.analyze_files(ply_files(scans), method="voxels")


def test_dask_batch_matches_the_serial_batch_bit_for_bit(scans, tmp_path, monkeypatch):
    distributed = pytest.importorskip("distributed")
    # Relative paths reach the workers as absolute ones; one file is missing.
    monkeypatch.chdir(scans)
    paths = [Path(p).name for p in ply_files(scans)] + ["missing.ply"]
    serial = kelvora.analyze_files(paths, **OPTIONS)
    with distributed.LocalCluster(n_workers=2, processes=True, threads_per_worker=1,
                                  dashboard_address=None) as cluster, \
            distributed.Client(cluster) as client:
        spread = kelvora.analyze_files(paths, client=client, **OPTIONS)
        workers = client.run(os.getpid)
    assert len(workers) == 2 and os.getpid() not in workers.values()
    assert len(spread) == len(serial) == len(paths)
    for path, here, there in zip(paths, serial, spread):
        assert type(here) is type(there), path
        if isinstance(here, kelvora.ScanError):
            # The workers were handed the absolute path.
            assert there.path == path
            assert there.error == here.error.replace(path, str(scans / path))
        else:
            assert there.scan == path
            assert_same_result(here, there)
    assert sum(isinstance(e, kelvora.ScanError) for e in spread) == 2  # broken and missing


def test_package_imports_without_dask_or_matplotlib():
    code = ("import sys, kelvora; "
            "print(sorted(m for m in ('dask', 'distributed', 'matplotlib') if m in sys.modules))")
    env = dict(os.environ, PYTHONPATH=str(REPO / "python"))
    result = subprocess.run(["/usr/bin/python3", "-c", code], capture_output=True,
                            encoding="utf-8", env=env, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "[]"


def test_interrupted_batch_leaves_the_old_table_and_says_where_the_rows_are(scans, tmp_path):
    table = tmp_path / "rows.csv"
    table.write_text("the table of an earlier run\n")
    tool = subprocess.Popen([str(CLI), "analyze", str(scans), "--glob", "patch*.ply", "--csv",
                             str(table), *CLI_OPTIONS], stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, encoding="utf-8")

    def partial():
        # The rows go to a fresh temporary of an unpredictable name beside the table.
        found = list(tmp_path.glob("rows.csv.partial-*"))
        return found[0] if len(found) == 1 else None

    try:
        # Interrupted once the first scan's row is written.
        while tool.poll() is None and not (partial() and
                                           len(partial().read_text().splitlines()) >= 2):
            time.sleep(0.02)
        tool.send_signal(signal.SIGINT)
        _, stderr = tool.communicate(timeout=120)
    finally:
        tool.kill()
    if tool.returncode == 0:
        pytest.skip("the batch finished before it could be interrupted")
    assert tool.returncode == -signal.SIGINT
    assert table.read_text() == "the table of an earlier run\n"
    assert f"the rows of the scans finished so far are in {partial()}" in stderr
    assert partial().read_text().startswith("file,error,")


def test_a_table_that_cannot_be_written_names_the_reason(scans, tmp_path):
    table = tmp_path / "rows.jsonl"

    def full_disk():  # writes past 200 bytes fail with EFBIG
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (200, 200))

    result = subprocess.run([str(CLI), "analyze", str(scans / "patch0.ply"),
                             str(scans / "patch1.ply"), "--jsonl", str(table), *CLI_OPTIONS],
                            capture_output=True, encoding="utf-8", preexec_fn=full_disk,
                            timeout=600)
    assert result.returncode == 1
    assert f"cannot write '{table}': File too large" in result.stderr
    assert not table.exists()
    assert list(tmp_path.iterdir()) == []
