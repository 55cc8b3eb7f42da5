"""Scan files through the Python package and the tool: formats, units, footprint hints.

Public scans are taken from ../shared/data (override with KELVORA_SCAN_DATA);
the tests that need them are skipped without them.
"""

import json
import math
import os
import re
import struct
import subprocess
import warnings
from pathlib import Path

import pytest

import kelvora
from kelvora import scans
from surfaces import lattice

REPO = Path(__file__).resolve().parents[2]
CLI = Path(os.environ.get("KELVORA_CLI", REPO / "build" / "tools" / "kelvora"))
DATA = Path(os.environ.get("KELVORA_SCAN_DATA", REPO.parent / "shared" / "data"))

GRID = dict(grid_step=0.2, lag_count=6, lag_width=0.5, lambda_s=0.8,
            lambda_c=8.0)


def as_float32(value):
    return struct.unpack("<f", struct.pack("<f", value))[0]


def wavy_patch():
    """A 12 mm x 10 mm wavy patch in millimetres, rounded to single precision so
    that text and binary files hold exactly the same numbers."""
    points = lattice(
        120, 100, 0.1,
        lambda x, y: 0.01 * math.sin(2 * math.pi * x / 1.7) * math.cos(2 * math.pi * y / 2.3)
        + 0.02 * x,
        jitter=0.02,
    )
    return [tuple(as_float32(v) for v in p) for p in points]


def write_ply(path, points):
    header = ("ply\nformat binary_little_endian 1.0\n"
              f"element vertex {len(points)}\n"
              "property float x\nproperty float y\nproperty float z\nend_header\n")
    path.write_bytes(header.encode() + b"".join(struct.pack("<3f", *p) for p in points))


def write_text(path, points, separator=" ", columns=3, header=None, scale=1.0):
    lines = [header] if header else []
    extra = [f"{k}" for k in range(columns - 3)]
    for p in points:
        lines.append(separator.join([repr(v * scale) for v in p] + extra))
    path.write_text("\n".join(lines) + "\n")


def as_tuples(points):
    return [tuple(float(v) for v in p) for p in points]


def cli(*args):
    if not CLI.is_file():
        pytest.fail(f"kelvora tool not found at {CLI}: build it or set KELVORA_CLI")
    return subprocess.run([str(CLI), *map(str, args)], capture_output=True, encoding="utf-8",
                          timeout=600)


@pytest.fixture(scope="module")
def patch():
    return wavy_patch()


@pytest.mark.parametrize(
    "name, separator, columns, header",
    [
        ("patch.xyz", " ", 3, None),
        ("patch.txt", "\t", 4, "x\ty\tz\tintensity"),
        ("patch.asc", " ", 6, "# x y z nx ny nz"),
        ("patch.csv", ",", 3, "X,Y,Z"),
        ("patch.CSV", ";", 7, "x;y;z;r;g;b;a"),
    ],
)
def test_text_columns_read_like_the_equivalent_ply(tmp_path, patch, name, separator, columns,
                                                   header):
    ply = tmp_path / "patch.ply"
    write_ply(ply, patch)
    text = tmp_path / name
    write_text(text, patch, separator, columns, header)
    assert as_tuples(kelvora.read_scan(text)) == as_tuples(kelvora.read_scan(ply)) == patch


def test_analyze_file_gives_the_same_result_as_the_ply_and_as_the_points(tmp_path, patch):
    ply = tmp_path / "patch.ply"
    write_ply(ply, patch)
    text = tmp_path / "patch.csv"
    write_text(text, patch, ",")
    from_ply = kelvora.analyze_file(ply, **GRID)
    from_text = kelvora.analyze_file(text, **GRID)
    from_points = kelvora.analyze_points(patch, **GRID)
    for result in (from_text, from_points):
        assert (result.sa, result.sq, result.svr) == (from_ply.sa, from_ply.sq, from_ply.svr)
        assert result.variogram == from_ply.variogram
    assert from_ply.sa > 0


def test_units_scale_the_coordinates(tmp_path):
    scan = tmp_path / "scan.xyz"
    scan.write_text("0.001 0.002 0.5\n0.25 -1 2e-6\n")
    expected_mm = [(0.001, 0.002, 0.5), (0.25, -1.0, 2e-6)]
    for units, factor in (("mm", 1.0), ("m", 1000.0), ("um", 0.001), ("µm", 0.001),
                          ("in", 25.4)):
        got = as_tuples(kelvora.read_scan(scan, units=units))
        want = [tuple(v * factor for v in p) for p in expected_mm]
        assert got == [pytest.approx(p, rel=1e-15) for p in want], units
    with pytest.raises(ValueError, match="units must be one of"):
        kelvora.read_scan(scan, units="ft")


def test_a_patch_in_metres_warns_as_millimetres_and_matches_with_units_m(tmp_path, patch):
    metres = tmp_path / "patch_m.xyz"
    write_text(metres, patch, scale=0.001)
    hint = r"footprint is 0\.01\d* mm x 0\.0\d* mm.*set the units to m$"
    with pytest.warns(scans.ScanUnitsWarning, match=hint):
        try:
            kelvora.analyze_file(metres, **GRID)
        except kelvora.KelvoraError as error:
            assert "set the units to m" in str(error)

    with warnings.catch_warnings():
        warnings.simplefilter("error")
        in_metres = kelvora.analyze_file(metres, units="m", **GRID)
    reference = kelvora.analyze_points(patch, **GRID)
    # The file's metres, scaled back, differ from the originals in the last bits.
    assert in_metres.sa == pytest.approx(reference.sa, rel=1e-3)
    assert in_metres.sq == pytest.approx(reference.sq, rel=1e-3)


def test_units_hint_suggests_the_unit_that_fits():
    assert scans.units_hint([(0, 0, 0), (5, 3, 0)]) is None
    assert scans.units_hint([(0, 0, 0), (0.2, 0.1, 0)]).endswith("set the units to m")
    assert scans.units_hint([(0, 0, 0), (20000, 100, 0)]).endswith("set the units to um")
    assert scans.units_hint([(0, 0, 0), (20000, 10, 0)], units="m").endswith("set the units to mm")
    assert "check the unit" in scans.units_hint([(0, 0, 0), (0, 0, 1)])


def test_read_errors_carry_the_library_text(tmp_path):
    bad = tmp_path / "bad.csv"
    bad.write_text("x,y,z\n1,2,3\n4,5\n")
    with pytest.raises(kelvora.KelvoraError, match=r"line 3: 2 columns, but line 2 has 3"):
        kelvora.read_scan(bad)
    obj = tmp_path / "scan.obj"
    obj.write_text("v 1 2 3\n")
    with pytest.raises(kelvora.KelvoraError, match="unsupported file type '.obj'"):
        kelvora.read_scan(obj)


@pytest.mark.parametrize("line_end", ["\n", "\r", "\r\n"], ids=["lf", "cr", "crlf"])
def test_every_line_end_reads_as_lines(tmp_path, patch, line_end):
    ply = tmp_path / "patch.ply"
    write_ply(ply, patch)
    text = tmp_path / "patch.xyz"
    rows = ["x y z"] + [" ".join(repr(v) for v in p) for p in patch]
    text.write_bytes(line_end.join(rows).encode() + line_end.encode())
    assert as_tuples(kelvora.read_scan(text)) == as_tuples(kelvora.read_scan(ply))


def broken_files():
    """Files the PCL loaders used to read as good data, each with a part of its refusal."""
    rows = "".join(f"{i % 20 * 0.1} {i // 20 * 0.1} {0.01 * (i % 3)}\n" for i in range(400))
    ply = ("ply\nformat ascii 1.0\nelement vertex 400\nproperty float x\nproperty float y\n"
           "property float height\nend_header\n" + rows)
    pcd = ("VERSION .7\nFIELDS x y height\nSIZE 4 4 4\nTYPE F F F\nCOUNT 1 1 1\nWIDTH 400\n"
           "HEIGHT 1\nVIEWPOINT 0 0 0 1 0 0 0\nPOINTS 400\nDATA ascii\n" + rows)
    words = pcd.replace("height", "z").replace("\n0.1 0.0 0.01\n", "\n0.1 abc 0.01\n")
    facets = b"".join(struct.pack("<12f", 0, 0, 1, i, 0, 0, i + 1, 0, 0, i, 1, 0.01) + b"\0\0"
                      for i in range(900))
    stl = b"solid fake binary".ljust(80, b" ") + struct.pack("<I", 900) + facets
    return [
        ("noz.ply", ply.encode(), "no z coordinate: its vertex properties are x, y, height"),
        ("noz.pcd", pcd.encode(), "no z coordinate: its fields are x, y, height"),
        ("words.pcd", words.encode(), 'line 12 of the PCD file: "abc" is not a number'),
        ("half.stl", stl[:84 + len(facets) // 2],
         "Truncated binary STL file: the header declares 900 facets, 45084 bytes with the "
         "header, but the file holds 22584 bytes"),
    ]


@pytest.mark.parametrize("name, content, cause", broken_files(),
                         ids=[case[0] for case in broken_files()])
def test_broken_files_are_refused_with_their_cause(tmp_path, name, content, cause):
    path = tmp_path / name
    path.write_bytes(content)
    with pytest.raises(kelvora.KelvoraError) as refused:
        kelvora.read_scan(path)
    assert cause in str(refused.value) and name in str(refused.value)
    result = cli("analyze", path)
    assert result.returncode == 1 and cause in result.stderr, result.stderr


# ------------------------------------------------------------------ the tool


def test_tool_reads_text_columns_and_reports_the_line_of_a_bad_row(tmp_path, patch):
    ply = tmp_path / "patch.ply"
    write_ply(ply, patch)
    text = tmp_path / "patch.csv"
    write_text(text, patch, ";", 4, "x;y;z;q")
    from_ply = cli("analyze", ply, "--json", "--lag-count", "6")
    from_text = cli("analyze", text, "--json", "--lag-count", "6", "--verbose")
    assert from_ply.returncode == 0 and from_text.returncode == 0, from_text.stderr
    a, b = json.loads(from_ply.stdout), json.loads(from_text.stdout)
    assert (a["sa_um"], a["sq_um"], a["svr_um"]) == (b["sa_um"], b["sq_um"], b["svr_um"])
    assert "Reading scan file" in from_text.stderr

    with text.open("a") as out:
        out.write("1;2\n")
    broken = cli("analyze", text)
    assert broken.returncode == 1 and broken.stdout == ""
    assert f"line {len(patch) + 2}: 2 columns, but line 2 has 4" in broken.stderr


def test_tool_refuses_an_unknown_unit():
    result = cli("analyze", "scan.xyz", "--units", "ft")
    assert result.returncode == 2
    assert "expected m, mm, um or in" in result.stderr


def test_tool_warns_about_a_footprint_in_the_wrong_unit(tmp_path, patch):
    metres = tmp_path / "patch_m.xyz"
    write_text(metres, patch, scale=0.001)
    as_mm = cli("analyze", metres, "--json")
    hint = "if the file is in metres, set the units to m"
    assert re.search(r"footprint is 0\.01\d* mm x 0\.0\d* mm", as_mm.stderr), as_mm.stderr
    assert hint in as_mm.stderr
    assert as_mm.returncode in (0, 1)
    if as_mm.returncode == 0:
        assert "kelvora: warning: " in as_mm.stderr
    else:
        assert as_mm.stderr.count("kelvora: error: ") == 1

    as_m = cli("analyze", metres, "--json", "--units", "m")
    assert as_m.returncode == 0, as_m.stderr
    assert "warning" not in as_m.stderr
    assert json.loads(as_m.stdout)["sa_um"] > 0


def data_file(relative):
    path = DATA / relative
    if not path.is_file():
        pytest.skip(f"{path} is not available")
    return path


@pytest.mark.parametrize("name", ["milk.pcd", "bunny.pcd"])
def test_metre_scale_pcd_with_units_m_gives_values_or_a_geometric_error(name):
    scan = data_file(f"pcl/{name}")
    as_mm = cli("analyze", scan)
    assert as_mm.returncode in (0, 1), as_mm.stderr[-2000:]
    assert "if the file is in metres, set the units to m" in as_mm.stderr, as_mm.stderr[-2000:]

    as_m = cli("analyze", scan, "--units", "m", "--json")
    assert as_m.returncode in (0, 1), as_m.stderr[-2000:]
    if as_m.returncode == 0:
        result = json.loads(as_m.stdout)
        assert all(math.isfinite(result[k]) and result[k] >= 0 for k in ("sa_um", "sq_um"))
    else:
        error = as_m.stderr[as_m.stderr.index("kelvora: error: "):]
        assert "Kelvora" in error and "--units" not in error, error


@pytest.mark.parametrize(
    "name, cells, valid",
    [
        ("KautschukInfiniteFocus.x3p", 860 * 634, 539944),
        ("SkiInfiniteFocus.x3p", 1197 * 940, 1120908),
        ("sample-land.x3p", 918 * 256, 209716),
    ],
)
def test_x3p_samples_read_in_millimetres(name, cells, valid):
    points = kelvora.read_scan(data_file(f"x3p/{name}"))
    assert len(points) == valid < cells
    size_x, size_y = scans.footprint_mm(points)
    assert 0.5 < size_x < 5 and 0.5 < size_y < 5


def test_tool_refuses_a_huge_declared_x3p_before_allocating(tmp_path):
    """1 MB of heights for a declared 16384 x 16384 grid: refused by the entry's
    size, even where the process may take only 2 GiB of address space."""
    import resource
    import zipfile
    xml = ('<?xml version="1.0" encoding="UTF-8"?><p:ISO5436_2 '
           'xmlns:p="http://www.opengps.eu/2008/ISO5436_2"><Record1><Revision>ISO5436 - 2000'
           '</Revision><FeatureType>SUR</FeatureType><Axes>'
           '<CX><AxisType>I</AxisType><DataType>D</DataType><Increment>1e-6</Increment></CX>'
           '<CY><AxisType>I</AxisType><DataType>D</DataType><Increment>1e-6</Increment></CY>'
           '<CZ><AxisType>A</AxisType><DataType>D</DataType></CZ></Axes></Record1><Record3>'
           '<MatrixDimension><SizeX>16384</SizeX><SizeY>16384</SizeY><SizeZ>1</SizeZ>'
           '</MatrixDimension><DataLink><PointDataLink>bindata/data.bin</PointDataLink>'
           '</DataLink></Record3></p:ISO5436_2>')
    path = tmp_path / "huge.x3p"
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        archive.writestr("main.xml", xml)
        archive.writestr("bindata/data.bin", b"\0" * 1_000_000)

    def small_address_space():
        resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))

    result = subprocess.run([str(CLI), "analyze", str(path)], capture_output=True,
                            encoding="utf-8", timeout=600, preexec_fn=small_address_space)
    assert result.returncode == 1, result.stderr
    assert ("'bindata/data.bin' holds 1000000 bytes, but a 16384 x 16384 grid of 8-byte "
            "heights needs 2147483648") in result.stderr
