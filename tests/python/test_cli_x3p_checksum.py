"""An X3P whose main.xml does not match its md5checksum.hex is read, with a
warning naming the file, in the same words from the tool and the package."""

import hashlib
import struct
import warnings
import zipfile

import pytest

import kelvora
from tool import run_tool as run

SIZE = 100  # cells per side, 0.1 mm apart


def write_x3p(path, checksum):
    """A SIZE x SIZE height map; `checksum` maps main.xml's text to the
    md5checksum.hex content, or is None for an archive without one."""
    xml = ('<?xml version="1.0" encoding="UTF-8"?><p:ISO5436_2 '
           'xmlns:p="http://www.opengps.eu/2008/ISO5436_2"><Record1><Revision>ISO5436 - 2000'
           '</Revision><FeatureType>SUR</FeatureType><Axes>'
           '<CX><AxisType>I</AxisType><DataType>D</DataType><Increment>1e-4</Increment></CX>'
           '<CY><AxisType>I</AxisType><DataType>D</DataType><Increment>1e-4</Increment></CY>'
           '<CZ><AxisType>A</AxisType><DataType>D</DataType></CZ></Axes></Record1><Record3>'
           f'<MatrixDimension><SizeX>{SIZE}</SizeX><SizeY>{SIZE}</SizeY><SizeZ>1</SizeZ>'
           '</MatrixDimension><DataLink><PointDataLink>bindata/data.bin</PointDataLink>'
           '</DataLink></Record3></p:ISO5436_2>')
    heights = b"".join(struct.pack("<d", 1e-6 * ((i * 7 + j * 13) % 11))
                       for j in range(SIZE) for i in range(SIZE))
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        archive.writestr("main.xml", xml)
        archive.writestr("bindata/data.bin", heights)
        if checksum is not None:
            archive.writestr("md5checksum.hex", checksum(xml.encode()))


def digest(xml):
    return hashlib.md5(xml).hexdigest()


CASES = [
    ("absent", None, False),
    ("matching", lambda xml: f"{digest(xml)} *main.xml\n", False),
    ("matching_upper_case", lambda xml: digest(xml).upper(), False),
    ("wrong", lambda xml: f"{digest(xml + b' ')} *main.xml\n", True),
]


@pytest.mark.parametrize("name, checksum, warned", CASES, ids=[c[0] for c in CASES])
def test_checksum_mismatch_is_a_warning_naming_the_file(tmp_path, name, checksum, warned):
    path = tmp_path / f"{name}.x3p"
    write_x3p(path, checksum)

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        points = kelvora.read_scan(path)
    assert len(points) == SIZE * SIZE
    said = [str(w.message) for w in caught if issubclass(w.category, kelvora.ScanFileWarning)]

    result = run("analyze", path, "--json")
    assert result.returncode == 0, result.stderr
    shown = [line.removeprefix("kelvora: warning: ") for line in result.stderr.splitlines()
             if "md5checksum.hex" in line]
    if warned:
        assert len(said) == 1 and f"X3P file '{path}'" in said[0]
        assert "main.xml does not match its checksum in md5checksum.hex" in said[0]
        assert shown == said  # the same words
    else:
        assert said == [] and shown == []
