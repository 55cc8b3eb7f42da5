"""Runs the kelvora tool that the tests were built with."""

import os
import subprocess
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
CLI = Path(os.environ.get("KELVORA_CLI", REPO / "build" / "tools" / "kelvora"))


def run_tool(*args, cwd=None, env=None):
    """Runs the tool with `args`; returns the completed process, streams as text."""
    if not CLI.is_file():
        pytest.fail(f"kelvora tool not found at {CLI}: build it or set KELVORA_CLI")
    return subprocess.run([str(CLI), *map(str, args)], capture_output=True, encoding="utf-8",
                          cwd=cwd, env=env, timeout=600)
