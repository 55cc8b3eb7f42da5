"""Python host of the Kelvora surface-roughness library (standard library only)."""

from .analysis import AnalysisResult, EvaluationReport, KelvoraError, analyze_points, last_error
from ._native import find_library, library
from .scans import ScanUnitsWarning, analyze_file, read_scan

__all__ = [
    "AnalysisResult",
    "EvaluationReport",
    "KelvoraError",
    "ScanUnitsWarning",
    "analyze_file",
    "analyze_points",
    "find_library",
    "last_error",
    "library",
    "read_scan",
]
