#!/usr/bin/env python3
"""Writes small seed inputs for the scan reader fuzzers.

usage: fuzz/make_seeds.py DIR    (creates DIR/text, DIR/x3p, DIR/pcd, DIR/ply and DIR/stl)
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
    "cr_only.xyz": "x y z\r1 2 3\r4 5 6\r\r7 8 9",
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


PCD_HEADER = ("# .PCD v0.7\nVERSION 0.7\nFIELDS {fields}\nSIZE {sizes}\nTYPE {types}\n"
              "COUNT {counts}\nWIDTH {width}\nHEIGHT {height}\nVIEWPOINT 0 0 0 1 0 0 0\n"
              "POINTS {points}\nDATA {data}\n")
XYZ = [(0.0, 0.0, 0.1), (1.0, 0.0, 0.2), (0.0, 1.0, 0.3), (1.0, 1.0, float("nan"))]


def pcd_header(data, fields="x y z", sizes="4 4 4", types="F F F", counts="1 1 1",
               width=4, height=1):
    return PCD_HEADER.format(fields=fields, sizes=sizes, types=types, counts=counts,
                             width=width, height=height, points=width * height,
                             data=data).encode()


def lzf_literals(data):
    """LZF stream of literal runs only (a control byte n < 32 announces n + 1 bytes)."""
    out = bytearray()
    for at in range(0, len(data), 32):
        run = data[at:at + 32]
        out += bytes([len(run) - 1]) + run
    return bytes(out)


def pcd_seeds():
    ascii_rows = "".join(f"{x} {y} {z}\n" for x, y, z in XYZ)
    packed = b"".join(struct.pack("<3f", *p) for p in XYZ)
    # Compressed data is stored field by field.
    by_field = b"".join(struct.pack("<4f", *(p[k] for p in XYZ)) for k in range(3))
    block = lzf_literals(by_field)
    return {
        "ascii.pcd": pcd_header("ascii") + ascii_rows.encode(),
        "organised.pcd": pcd_header("ascii", width=2, height=2) + ascii_rows.encode(),
        "binary.pcd": pcd_header("binary") + packed,
        "compressed.pcd": pcd_header("binary_compressed")
        + struct.pack("<II", len(block), len(by_field)) + block,
        "doubles_rgb.pcd": pcd_header("binary", "x y z rgb", "8 8 8 4", "F F F U", "1 1 1 1")
        + b"".join(struct.pack("<3dI", *p, 0xff8040) for p in XYZ),
        "ints.pcd": pcd_header("ascii", "x y z i", "2 2 4 1", "I U F I", "1 1 1 1")
        + b"-3 7 0.5 -1\n4 0 1e-3 2\n0 0 0 0\n1 1 nan 5\n",
    }


def ply_seeds():
    def header(fmt, vertex_props, faces=0):
        text = f"ply\nformat {fmt} 1.0\ncomment seed\nelement vertex {len(XYZ)}\n"
        text += "".join(f"property {t} {n}\n" for t, n in vertex_props)
        if faces:
            text += f"element face {faces}\nproperty list uchar int vertex_indices\n"
        return (text + "end_header\n").encode()

    xyz = [("float", "x"), ("float", "y"), ("float", "z")]
    colours = xyz + [("uchar", "red"), ("uchar", "green"), ("uchar", "blue")]
    ascii_rows = "".join(f"{x} {y} {z} 200 100 50\n" for x, y, z in XYZ) + "3 0 1 2\n"
    return {
        "ascii.ply": header("ascii", colours, faces=1) + ascii_rows.encode(),
        "little.ply": header("binary_little_endian", xyz)
        + b"".join(struct.pack("<3f", *p) for p in XYZ),
        "big_doubles.ply": header("binary_big_endian", [("double", n) for _, n in xyz])
        + b"".join(struct.pack(">3d", *p) for p in XYZ),
        "faces.ply": header("binary_little_endian", colours, faces=2)
        + b"".join(struct.pack("<3f3B", *p, 1, 2, 3) for p in XYZ)
        + struct.pack("<B3i", 3, 0, 1, 2) + struct.pack("<B3i", 3, 1, 3, 2),
    }


def stl_seeds():
    facets = [[XYZ[0], XYZ[1], XYZ[2]], [XYZ[1], (1.0, 1.0, 0.4), XYZ[2]]]

    def binary(header):
        body = b"".join(struct.pack("<3f", 0, 0, 1) + b"".join(struct.pack("<3f", *v) for v in f)
                        + b"\0\0" for f in facets)
        return header.ljust(80, b" ") + struct.pack("<I", len(facets)) + body

    text = "solid seed\n" + "".join(
        "facet normal 0 0 1\n outer loop\n" + "".join(f"  vertex {x} {y} {z}\n" for x, y, z in f)
        + " endloop\nendfacet\n" for f in facets) + "endsolid seed\n"
    return {
        "ascii.stl": text.encode(),
        "crlf.stl": text.replace("\n", "\r\n").encode(),
        "binary.stl": binary(b"binary seed"),
        "binary_solid.stl": binary(b"solid written as binary"),
    }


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
    for kind, files in (("pcd", pcd_seeds()), ("ply", ply_seeds()), ("stl", stl_seeds())):
        (out / kind).mkdir(parents=True, exist_ok=True)
        for name, data in files.items():
            (out / kind / name).write_bytes(data)


if __name__ == "__main__":
    main()
