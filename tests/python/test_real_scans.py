"""The grid method on public measured scans kept beside the repository.

Each surface patch must give finite values or a clear error; nothing may crash.
The scans live in ../shared/data (override with KELVORA_SCAN_DATA); without
them the tests are skipped.
"""

import json
import math
import os
import subprocess
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
CLI = Path(os.environ.get("KELVORA_CLI", REPO / "build" / "tools" / "kelvora"))
DATA = Path(os.environ.get("KELVORA_SCAN_DATA", REPO.parent / "shared" / "data"))

# Files that hold a single-valued surface patch (the others are objects or scenes).
SURFACE_PATCHES = [
    "fracture/example_surface.stl",
    "terrain/samp11-utm-ground.pcd",
]


@pytest.mark.parametrize("relative", SURFACE_PATCHES)
def test_surface_patch_gives_finite_values_or_a_clear_error(relative):
    scan = DATA / relative
    if not scan.is_file():
        pytest.skip(f"{scan} is not available")
    completed = subprocess.run([str(CLI), "analyze", str(scan), "--json"], capture_output=True,
                               text=True, timeout=600)
    assert completed.returncode in (0, 1), completed.stderr[-2000:]
    if completed.returncode == 1:
        assert "kelvora: error:" in completed.stderr
        return
    result = json.loads(completed.stdout)
    for key in ("sa_um", "sq_um", "svr_um"):
        assert math.isfinite(result[key]) and result[key] >= 0.0, key
