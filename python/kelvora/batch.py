"""Many scans with the same settings, here or on the workers of a Dask cluster.

dask.distributed is imported only by the caller who passes a client; the
package itself never needs it.
"""

import os
import warnings
from dataclasses import dataclass, field
from typing import List

from .analysis import KelvoraError
from .scans import _scale_to_mm, analyze_file


@dataclass
class ScanError:
    """A scan of a batch that gave no result: its path as given and why."""

    path: str
    error: str
    warnings: List[str] = field(default_factory=list)


def _analyze_one(path, units, options):
    """One scan, as a task: never raises for the scan's own failure.

    Returns (result or None, error text or None, [(warning class, text)]). On
    a worker the library is loaded there, from the worker's KELVORA_LIBRARY.
    """
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            result, error = analyze_file(path, units=units, **options), None
        except (KelvoraError, OSError) as failure:
            result, error = None, str(failure)
    return result, error, [(w.category, str(w.message)) for w in caught]


def _entry(path, outcome):
    result, error, caught = outcome
    for category, text in caught:
        warnings.warn(f"{path}: {text}", category, stacklevel=3)
    if result is None:
        return ScanError(path=path, error=error, warnings=[text for _, text in caught])
    result.scan = path
    return result


def analyze_files(paths, *, units="mm", client=None, **options):
    """Analyses every scan file with the same settings; one entry per path, in order.

    Each entry is the scan's AnalysisResult (with ``result.scan`` = the path
    as given) or a ScanError holding the path and the error text: a scan that
    cannot be read or analysed does not stop the batch. ``options`` are those
    of analyze_points; ``units`` that of read_scan.

    Without ``client`` the scans run one after another in this process. With a
    ``dask.distributed.Client`` each scan is one task on the cluster's workers;
    every worker loads the library itself (KELVORA_LIBRARY in the worker's
    environment), and paths must be readable there (relative paths are made
    absolute here first). A task that is lost, for instance to a worker that
    died, also becomes a ScanError. Warnings about a scan (such as a
    ScanUnitsWarning) are re-issued here, prefixed with the path.
    """
    paths = [os.fspath(p) for p in paths]
    _scale_to_mm(units)  # a bad unit is the caller's mistake, not a scan's
    if options.get("method", "grid") not in ("grid", "mesh"):
        raise ValueError("method must be 'grid' or 'mesh'")
    if client is None:
        return [_entry(path, _analyze_one(path, units, options)) for path in paths]

    absolute = [os.path.abspath(path) for path in paths]
    # pure=False: the same file listed twice is analysed twice, as here.
    futures = client.map(_analyze_one, absolute, units=units, options=options, pure=False)
    entries = []
    for path, future in zip(paths, futures):
        try:
            outcome = future.result()
        except Exception as error:  # noqa: BLE001 - a lost task is that scan's failure
            outcome = (None, f"task failed on the cluster: {type(error).__name__}: {error}", [])
        entries.append(_entry(path, outcome))
    return entries
