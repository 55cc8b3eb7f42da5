"""Python host of the Kelvora surface-roughness library (standard library only).

Pictures (plot_result) need matplotlib and batches on a cluster
(analyze_files with a client) need dask.distributed; both are imported only
when used.
"""

from .analysis import (AnalysisResult, EvaluationReport, KelvoraError, ProfileDetails,
                       analyze_points, last_error)
from ._native import find_library, library
from .batch import ScanError, analyze_files
from .scans import ScanFileWarning, ScanUnitsWarning, analyze_file, read_scan, read_scan_lattice
from .sections import NO_SECTION, Section, SectionAnalysis, analyze_sections
from .settings_check import SettingsWarning


def plot_result(result, path, *, title=None):
    """Draws a result's height map (grid method) or distance map (mesh method) and its
    variogram into a PNG file (see kelvora.plot)."""
    # Imported here: importing kelvora.plot ahead would also trouble
    # "python -m kelvora.plot".
    from .plot import plot_result as draw

    return draw(result, path, title=title)


__all__ = [
    "AnalysisResult",
    "EvaluationReport",
    "KelvoraError",
    "NO_SECTION",
    "ProfileDetails",
    "ScanError",
    "ScanFileWarning",
    "ScanUnitsWarning",
    "Section",
    "SectionAnalysis",
    "SettingsWarning",
    "analyze_file",
    "analyze_files",
    "analyze_points",
    "analyze_sections",
    "find_library",
    "last_error",
    "library",
    "plot_result",
    "read_scan",
    "read_scan_lattice",
]
