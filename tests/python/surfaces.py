"""Small generated point clouds (millimetres) for the host tests."""

import math
import random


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
