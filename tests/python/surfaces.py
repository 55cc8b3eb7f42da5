"""Small generated point clouds (millimetres) for the host tests."""

import math
import random
import struct


def lattice(nx, ny, spacing, height, jitter=0.0, seed=3):
    """Points on an nx x ny lattice with z = height(x, y), optionally jittered in x and y."""
    rng = random.Random(seed)
    points = []
    for j in range(ny):
        for i in range(nx):
            x = i * spacing + rng.uniform(-jitter, jitter)
            y = j * spacing + rng.uniform(-jitter, jitter)
            points.append((x, y, height(x, y)))
    return points


def tilted(points, angle):
    """Rotates points about the y axis by `angle` radians."""
    c, s = math.cos(angle), math.sin(angle)
    return [(c * x + s * z, y, -s * x + c * z) for x, y, z in points]


def write_ply(path, points):
    """Writes points as a binary little-endian PLY of float x, y, z."""
    header = (
        "ply\nformat binary_little_endian 1.0\n"
        f"element vertex {len(points)}\n"
        "property float x\nproperty float y\nproperty float z\nend_header\n"
    )
    path.write_bytes(header.encode() + b"".join(struct.pack("<3f", *p) for p in points))


def rough_patch(size_mm, spacing_mm, seed, hole=None):
    """A jittered patch with a sum of sinusoids of seed-dependent phase as its
    roughness (mm); `hole` = (centre x, centre y, radius) leaves a round hole."""
    rng = random.Random(seed)
    phases = [rng.uniform(0, 2 * math.pi) for _ in range(3)]
    n = round(size_mm / spacing_mm) + 1

    def height(x, y):
        return 0.003 * (math.sin(2.3 * x + phases[0]) * math.cos(1.7 * y + phases[1])
                        + 0.5 * math.sin(5.1 * x + 3.7 * y + phases[2]))

    points = lattice(n, n, spacing_mm, height, jitter=0.2 * spacing_mm, seed=seed)
    if hole is not None:
        cx, cy, radius = hole
        points = [p for p in points if math.hypot(p[0] - cx, p[1] - cy) >= radius]
    return points


def small_field(spacing_mm=0.02, seed=6):
    """A 2 mm x 1.5 mm patch, the field of view of a focus-variation scan, with
    a few micrometres of short-wave roughness (mm)."""
    def height(x, y):
        return 0.002 * math.sin(2 * math.pi * x / 0.3) * math.cos(2 * math.pi * y / 0.4)

    return lattice(round(2.0 / spacing_mm) + 1, round(1.5 / spacing_mm) + 1, spacing_mm, height,
                   jitter=0.2 * spacing_mm, seed=seed)
