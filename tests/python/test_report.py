"""What an analysis evaluated (EvaluationReport) and where its progress lines go."""

import ctypes
import logging
import math

import pytest

import kelvora
from kelvora import _native

from surfaces import lattice

REPORT_OFFSETS = {
    "gridColumns": 0, "gridRows": 8, "gridStep": 16, "gridExtentX": 24, "gridExtentY": 32,
    "evaluatedArea": 40, "latticeColumns": 48, "latticeRows": 56, "sampledCellCount": 64,
    "footprintArea": 72, "evaluatedShare": 80, "croppedColumns": 88, "croppedRows": 96,
    "filledCellCount": 104, "filledShare": 112, "cellFlagCount": 120, "filledCells": 128,
    "lagCount": 136, "lagPairCounts": 144, "thinnedPointCount": 152, "secondsCentring": 160,
    "secondsThinning": 168, "secondsLevelling": 176, "secondsMeshing": 184,
    "secondsSampling": 192, "secondsCropping": 200, "secondsHoleFilling": 208,
    "secondsFiltering": 216, "secondsRoughness": 224, "secondsMeshVariogram": 232,
    "secondsTotal": 240,
}

STEP_MM = 0.2
HOLE_RADIUS_MM = 1.5


def test_report_record_layout_matches_the_library():
    assert ctypes.sizeof(_native.EvaluationReport) == 248
    for name, offset in REPORT_OFFSETS.items():
        assert getattr(_native.EvaluationReport, name).offset == offset, name


def patch_with_hole(nx=120, ny=90):
    cx, cy = 0.5 * (nx - 1) * STEP_MM, 0.5 * (ny - 1) * STEP_MM
    points = lattice(nx, ny, STEP_MM, lambda x, y: 0.004 * math.sin(2.1 * x) * math.cos(1.3 * y))
    return [p for p in points if math.hypot(p[0] - cx, p[1] - cy) >= HOLE_RADIUS_MM]


@pytest.fixture(scope="module")
def holed_result():
    return kelvora.analyze_points(patch_with_hole(), grid_step=STEP_MM, lag_count=6,
                                  lag_width=0.5, lambda_s=0.8, lambda_c=8.0)


def test_report_counts_the_filled_cells_of_a_known_hole(holed_result):
    report = holed_result.report
    cells = report.grid_columns * report.grid_rows
    assert cells == len(holed_result.point_values) == len(report.filled_cells)
    assert sum(report.filled_cells) == report.filled_cell_count
    hole_cells = math.pi * HOLE_RADIUS_MM ** 2 / STEP_MM ** 2
    assert 0.7 * hole_cells < report.filled_cell_count < 1.3 * hole_cells
    assert holed_result.filled_share == pytest.approx(report.filled_cell_count / cells)
    # The measured profile evaluates the measured cells only.
    assert holed_result.evaluated_area == pytest.approx(
        (report.grid_columns * report.grid_rows - report.filled_cell_count) * STEP_MM ** 2)
    assert report.grid_step == pytest.approx(STEP_MM)
    assert report.footprint_area == pytest.approx(report.sampled_cell_count * STEP_MM ** 2)
    assert 0.9 < report.evaluated_share <= 1.0
    assert report.lattice_columns - report.grid_columns == report.cropped_columns
    assert len(report.lag_pair_counts) == 6 and min(report.lag_pair_counts) > 0
    assert report.seconds["total"] >= report.seconds["hole_filling"] >= 0.0


def test_progress_goes_to_the_logger_and_nothing_to_stdout(capfd, caplog):
    points = lattice(40, 30, STEP_MM, lambda x, y: 0.01 * math.sin(x) * math.cos(0.5 * y))
    kelvora.library()
    capfd.readouterr()  # whatever came before
    with caplog.at_level(logging.DEBUG, logger="kelvora"):
        kelvora.analyze_points(points, lag_count=4, profile="legacy")
    out, err = capfd.readouterr()
    assert out == "" and err == ""
    messages = [r.getMessage() for r in caplog.records if r.name == "kelvora"]
    assert "createDenseGridPointCloud Start  " in messages
    assert messages[-1] == "roughnessCalculation End"
    assert all(r.levelno == logging.DEBUG for r in caplog.records if r.name == "kelvora")
    assert {r.kelvora_stream for r in caplog.records if r.name == "kelvora"} <= {"stdout", "stderr"}


def test_without_debug_logging_nothing_is_printed(capfd, caplog):
    points = lattice(40, 30, STEP_MM, lambda x, y: 0.01 * math.sin(x) * math.cos(0.5 * y))
    kelvora.library()
    capfd.readouterr()
    with caplog.at_level(logging.WARNING, logger="kelvora"):
        kelvora.analyze_points(points, lag_count=4)
    assert capfd.readouterr() == ("", "")
    assert not [r for r in caplog.records if r.name == "kelvora"]
