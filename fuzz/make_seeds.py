#!/usr/bin/env python3
"""Writes small seed inputs for the scan reader fuzzers.

usage: fuzz/make_seeds.py DIR    (creates DIR/text and DIR/x3p)
"""

import io
import struct
import sys
import zipfile
from pathlib import Path

TEXT_SEEDS = {
    "three.xyz": "1 2 3\n4.5 -5 6e-3\n",
    "four.txt": "x\ty\tz\ti\n1\t2\t3\t0.5\n4\t5\t6\t0.25\n",
    "six.asc": "# scanner export\n1 2 3 0 0 1\n4 5 6 0 0 1\n",
    "commas.csv": "X,Y,Z\r\n1,2,3,\r\n4,5,6,\r\n",
    "semicolons.csv": "x;y;z\n1,5;2,5;3,5\n4;5;nan\n",
    "count.xyz": "\ufeff2\n+1 +2 +3\n4 5 6",
}

FORMATS = {"I": "<h", "L": "<i", "F": "<f", "D": "<d"}


def main_xml(size_x, size_y, data_type, valid_link=None, root="p:ISO5436_2"):
    valid = f"<ValidPointsLink>{valid_link}</ValidPointsLink>" if valid_link else ""
    namespace = ' xmlns:p="http://www.opengps.eu/2008/ISO5436_2"' if root.startswith("p:") else ""
    return (
        f'<?xml version="1.0" encoding="UTF-8"?>\n<{root}{namespace}><Record1>'
        "<Revision>ISO5436 - 2000</Revision><FeatureType>SUR</FeatureType><Axes>"
        "<CX><AxisType>I</AxisType><DataType>D</DataType><Increment>1e-6</Increment>"
        "<Offset>0</Offset></CX>"
        "<CY><AxisType>I</AxisType><DataType>D</DataType><Increment>2e-6</Increment>"
        "<Offset/></CY>"
        f"<CZ><AxisType>A</AxisType><DataType>{data_type}</DataType>"
        "<Increment>1e-9</Increment><Offset>0</Offset></CZ></Axes></Record1>"
        f"<Record3><MatrixDimension><SizeX>{size_x}</SizeX><SizeY>{size_y}</SizeY>"
        "<SizeZ>1</SizeZ></MatrixDimension><DataLink><PointDataLink>bindata/data.bin"
        f"</PointDataLink>{valid}</DataLink></Record3></{root}>\n"
    )


def x3p(size_x, size_y, data_type, values, valid=None, folder="", root="p:ISO5436_2"):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as archive:
        link = "bindata/valid.bin" if valid is not None else None
        archive.writestr(folder + "main.xml", main_xml(size_x, size_y, data_type, link, root))
        archive.writestr(folder + "bindata/data.bin",
                         b"".join(struct.pack(FORMATS[data_type], v) for v in values))
        if valid is not None:
            archive.writestr(folder + "bindata/valid.bin", bytes(valid))
    return buffer.getvalue()


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    out = Path(sys.argv[1])
    (out / "text").mkdir(parents=True, exist_ok=True)
    (out / "x3p").mkdir(parents=True, exist_ok=True)
    for name, text in TEXT_SEEDS.items():
        (out / "text" / name).write_text(text, encoding="utf-8")
    nan = float("nan")
    seeds = {
        "int16_mask.x3p": x3p(5, 2, "I", range(10), valid=[0b00001101, 0b10]),
        "int32.x3p": x3p(3, 2, "L", [-7, 0, 7, 1 << 20, -(1 << 20), 3]),
        "float32_nan.x3p": x3p(3, 2, "F", [1e-6, nan, 2e-6, 3e-6, nan, 4e-6]),
        "float64_folder.x3p": x3p(2, 3, "D", [1e-6] * 6, folder="land/", root="ISO5436"),
    }
    # The first byte selects the fuzzer's mode: 0 whole archive, 1 packed parts.
    for name, data in seeds.items():
        (out / "x3p" / name).write_bytes(b"\x00" + data)
    heights = b"".join(struct.pack("<f", v) for v in (1e-6, nan, 2e-6, 3e-6, 4e-6, 5e-6))
    parts = {
        "parts_float32.bin": main_xml(3, 2, "F").encode() + b"\0" + heights,
        "parts_mask.bin": main_xml(3, 2, "F", "bindata/valid.bin").encode() + b"\0" + heights
        + b"VALID:" + bytes([0b101101]),
    }
    for name, data in parts.items():
        (out / "x3p" / name).write_bytes(b"\x01" + data)


if __name__ == "__main__":
    main()
