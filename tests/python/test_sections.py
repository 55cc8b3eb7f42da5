"""Surface sections of a scan through the Python host."""

import ctypes
import json
import math
import re

import numpy
import pytest

import kelvora
from kelvora import _native
from tool import run_tool

SETTINGS = dict(grid_step=0.2, lag_count=10, lag_width=0.5, remesh=5.0)
N, M, STEP = 140, 60, 0.5  # points along each face, along the fold, mm apart


@pytest.fixture(autouse=True)
def _in_a_scratch_folder(tmp_path, monkeypatch):
    # A file the library wrote by mistake lands here, not among the tests.
    monkeypatch.chdir(tmp_path)


def two_face_block(amplitude_a=0.01, amplitude_b=0.03, seed=4):
    """Two rough faces (mm) folded at a right angle along y; face A (z = 0) first."""
    rng = numpy.random.default_rng(seed)
    along = numpy.arange(1, N + 1) * STEP
    across = numpy.arange(M) * STEP
    u, y = numpy.meshgrid(along, across)
    u, y = u.ravel(), y.ravel()
    face_a = numpy.column_stack([u, y, rng.uniform(-amplitude_a, amplitude_a, u.size)])
    face_b = numpy.column_stack([rng.uniform(-amplitude_b, amplitude_b, u.size), y, u])
    return numpy.vstack([face_a, face_b])


@pytest.fixture(scope="module")
def block_folder(tmp_path_factory):
    """The working directory of the block's analysis."""
    return tmp_path_factory.mktemp("block")


@pytest.fixture(scope="module")
def block_sections(block_folder):
    points = two_face_block()
    with pytest.MonkeyPatch.context() as patch:
        patch.chdir(block_folder)
        return points, kelvora.analyze_sections(points, **SETTINGS)


def test_sections_write_no_file(block_sections, block_folder):
    assert list(block_folder.iterdir()) == []


def test_records_match_the_library_layout():
    assert ctypes.sizeof(_native.SectionSummary) == 40
    assert _native.SectionSummary.sa.offset == 16
    assert _native.SectionSummary.svr.offset == 32
    assert ctypes.sizeof(_native.SectionResult) == 80
    offsets = {"inputPointCount": 24, "edgePointCount": 32, "sectionCount": 40, "sections": 48,
               "variogramCount": 56, "variogram": 64, "pointSections": 72}
    for name, offset in offsets.items():
        assert getattr(_native.SectionResult, name).offset == offset, name


def test_two_faces_are_two_sections_without_the_fold(block_sections):
    points, result = block_sections
    assert len(result.sections) == 2
    assert result.input_point_count == len(points)
    labels = numpy.array(result.point_sections)
    assert numpy.count_nonzero(labels == kelvora.NO_SECTION) == result.edge_point_count > 0
    face_a, face_b = labels[: N * M], labels[N * M :]
    # Each face is one section, and the removed band lies along the fold.
    assert set(face_a[face_a >= 0]) == {face_a[N - 1]}
    assert set(face_b[face_b >= 0]) == {face_b[N - 1]}
    assert face_a[N - 1] != face_b[N - 1]
    along = numpy.concatenate([points[: N * M, 0], points[N * M :, 2]])
    assert along[labels == kelvora.NO_SECTION].max() < 6.5
    assert along[labels >= 0].min() > 1.0
    for index, section in enumerate(result.sections):
        assert section.point_count == numpy.count_nonzero(labels == index)
        assert 0 < section.evaluated_count <= section.point_count


def test_pooled_values_come_from_both_sections(block_sections):
    _, result = block_sections
    smooth, rough = sorted(result.sections, key=lambda s: s.sa)
    assert rough.sa > 2.0 * smooth.sa
    assert smooth.sa < result.sa < rough.sa
    assert smooth.sq < result.sq < rough.sq
    assert smooth.svr < result.svr < rough.svr
    # Sa pools every evaluated point: the sections weigh with their points.
    weights = [s.evaluated_count for s in result.sections]
    expected_sa = sum(s.sa * w for s, w in zip(result.sections, weights)) / sum(weights)
    assert result.sa == pytest.approx(expected_sa, rel=1e-9)
    assert len(result.variogram) == 10
    assert result.svr == pytest.approx(sum(result.variogram) / 10.0, rel=1e-9)


def test_each_section_measures_as_its_own_points_would(block_sections):
    points, result = block_sections
    labels = numpy.array(result.point_sections)
    # The sections call builds the advancing-front form; so must the section alone.
    for index, section in enumerate(result.sections):
        alone = kelvora.analyze_points(points[labels == index], method="mesh",
                                       form="advancing-front", **SETTINGS)
        # Only the centring differs: the scan is centred as a whole, the section
        # alone on its own centroid, so the voxels that pick the form's mesh
        # points fall differently. Sa moves by a few per cent; Sq and Svr
        # also follow the handful of rim points the two forms treat apart.
        assert section.sa == pytest.approx(alone.sa, rel=0.06)
        assert section.svr == pytest.approx(alone.svr, rel=0.15)
        assert section.evaluated_count == pytest.approx(alone.cloud_point_count, rel=0.02)


def test_a_scan_without_a_section_raises_the_library_text():
    small = two_face_block()[: N * M][: 4000]
    with pytest.raises(kelvora.KelvoraError, match="no surface section"):
        kelvora.analyze_sections(small, **SETTINGS)
    assert "no surface section" in kelvora.last_error()


def test_one_face_without_an_edge_is_one_section():
    face = two_face_block()[: N * M]
    result = kelvora.analyze_sections(face, **SETTINGS)
    assert len(result.sections) == 1
    assert result.edge_point_count == 0
    assert result.sections[0].point_count == len(face)
    assert set(result.point_sections) == {0}
    assert not math.isnan(result.svr)


# ---- The kelvora tool --------------------------------------------------------------

def read_ply(path):
    """Vertices (x, y, z) and colours (r, g, b) of a binary PLY with float xyz, uchar rgb."""
    data = path.read_bytes()
    end = data.index(b"end_header\n") + len(b"end_header\n")
    header = data[:end].decode("ascii")
    count = int(re.search(r"element vertex (\d+)", header).group(1))
    assert "property uchar red" in header
    vertices = numpy.frombuffer(
        data[end:], dtype=numpy.dtype([("xyz", "<f4", 3), ("rgb", "u1", 3)]), count=count
    )
    return vertices["xyz"], vertices["rgb"]


def test_the_tool_prints_each_section_and_writes_them_coloured(tmp_path):
    points = two_face_block()
    numpy.savetxt(tmp_path / "block.xyz", points, fmt="%.6f")
    done = run_tool("analyze", "block.xyz", "--sections-out", "parts", "--remesh", "5",
                    cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    rows = {line.split()[0]: line.split()[1:] for line in done.stdout.splitlines()
            if re.match(r"^(\d+|pooled)\s", line)}
    assert set(rows) == {"0", "1", "pooled"}
    assert int(rows["0"][0]) + int(rows["1"][0]) == int(rows["pooled"][0])
    # A long run says how far it got, without the stage lines.
    progress = [line for line in done.stderr.splitlines() if "section written" not in line]
    assert progress[0] == f"kelvora: finding the edges and sections of {len(points)} points"
    assert re.fullmatch(r"kelvora: 2 sections and \d+ edge points found in [\d.]+ s", progress[1])
    assert progress[2:] == [f"kelvora: section {k} of 2: {rows[str(k - 1)][0]} points"
                            for k in (1, 2)]

    shown = json.loads(run_tool("analyze", "block.xyz", "--sections", "--json", "--remesh", "5",
                                cwd=tmp_path).stdout)
    assert len(shown["sections"]) == 2
    # The keys of analyze --json: snake case, with the unit where there is one.
    assert shown["points_read"] == len(points)
    assert set(shown["pooled"]) == {"points", "evaluated_points", "sa_um", "sq_um", "svr_um"}
    # The points as the tool reads them back from the text.
    expected = kelvora.analyze_sections(numpy.loadtxt(tmp_path / "block.xyz"), **SETTINGS)
    assert shown["pooled"]["svr_um"] == pytest.approx(expected.svr, rel=1e-6)
    assert [s["points"] for s in shown["sections"]] == [s.point_count for s in expected.sections]

    colours = set()
    for index, section in enumerate(expected.sections):
        xyz, rgb = read_ply(tmp_path / "parts" / f"section-{index}.ply")
        assert len(xyz) == section.point_count
        assert len({tuple(c) for c in rgb}) == 1
        colours.add(tuple(rgb[0]))
    assert len(colours) == 2


def test_the_tool_refuses_sections_by_the_grid_method(tmp_path):
    done = run_tool("analyze", "x.xyz", "--sections", "--method", "grid", cwd=tmp_path)
    assert done.returncode == 2
    assert "mesh method" in done.stderr
