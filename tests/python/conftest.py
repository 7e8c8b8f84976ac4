"""Shared fixtures of the Python package's tests.

Run by ctest with PYTHONPATH naming build/python and tests/support (the
GeoTIFF writer), WAVETILE_TOOL the wavetile binary and WAVETILE_SHARED_DATA
the sample rasters (tests on them skip when the folder is absent).
"""
import os
import subprocess

import numpy as np
import pytest

TOOL = os.environ.get("WAVETILE_TOOL", "wavetile")
DATA = os.environ.get("WAVETILE_SHARED_DATA", "")


def run_tool(*args):
    r = subprocess.run([TOOL, *map(str, args)], capture_output=True, text=True)
    assert r.returncode == 0, f"wavetile {' '.join(map(str, args))}: exit {r.returncode}\n{r.stderr}"
    return r


def sample(name):
    path = os.path.join(DATA, name)
    if not DATA or not os.path.exists(path):
        pytest.skip(f"sample raster {name} absent (WAVETILE_SHARED_DATA={DATA!r})")
    return path


def smooth(h, w, seed=0):
    """Smooth heights with some texture: a tile the lossy codec can meet its target on."""
    y, x = np.mgrid[0:h, 0:w].astype(np.float64)
    rng = np.random.default_rng(seed)
    return (250 + 40 * np.sin(x * 0.031) * np.cos(y * 0.027) + 0.2 * rng.random((h, w))).astype(np.float32)


def image(h, w, channels=None, seed=0):
    y, x = np.mgrid[0:h, 0:w].astype(np.float64)
    rng = np.random.default_rng(seed)
    shape = (h, w) if channels is None else (h, w, channels)
    base = 120 + 60 * np.sin(x * 0.05) * np.cos(y * 0.04)
    if channels is not None:
        base = base[:, :, None] + 10 * np.arange(channels)
    return np.clip(base + rng.integers(0, 9, shape), 0, 255).astype(np.uint8)


def classes(h, w):
    y, x = np.mgrid[0:h, 0:w]
    return (1 + ((x // 9) + (y // 7)) % 5).astype(np.uint8)


def luma(rgba):
    """The Y plane of an H x W x 4 array as the codec searches it: BT.601 weights summed in this order, halves up."""
    r, g, b = (rgba[:, :, k].astype(np.float64) for k in range(3))
    return np.clip(np.floor(0.299 * r + 0.587 * g + 0.114 * b + 0.5), 0, 255)


def judged_error(ref, got, no_value=None):
    """What the codec promises for one tile, measured from the two arrays: the
    mean relative error over the nodes that are not `no_value` in the
    reference and have a non-zero reference (RGBA: on the Y plane), the
    largest absolute error over them, and the no-value nodes that moved."""
    if ref.ndim == 3:
        ref, got = luma(ref), luma(got)
    ref, got = ref.astype(np.float64), got.astype(np.float64)
    absent = ref == no_value if no_value is not None else np.zeros(ref.shape, bool)
    moved = int(np.count_nonzero(absent != (got == no_value))) if no_value is not None else 0
    valid = ~absent
    d = np.abs(got - ref)
    counted = valid & (ref != 0)
    mean = float(np.mean(d[counted] / np.abs(ref[counted]))) if counted.any() else 0.0
    return mean, float(d[valid].max()) if valid.any() else 0.0, moved


def tile_of(layer_type, h, w, seed=0):
    if layer_type == "attribute":
        return smooth(h, w, seed)
    if layer_type == "rgba":
        return image(h, w, 4, seed)
    if layer_type == "semantic":
        return classes(h, w)
    return image(h, w, None, seed)


def same_summaries(ours, tool, ignore=("mb_per_s",)):
    """Layer summaries of the package against those of `wavetile encode --json`: the same keys in
    the same order, the same values (the tool writes numbers to 9 digits), but the keys ignored."""
    assert len(ours) == len(tool)
    for a, b in zip(ours, tool):
        assert list(a) == list(b)
        for key in a:
            if key in ignore:
                continue
            if isinstance(b[key], float):
                assert a[key] == pytest.approx(b[key], rel=1e-8, abs=1e-12), key
            else:
                assert a[key] == b[key], key


def reduce_blocks(a, nodata, f, how):
    """An overview level of `a` (rows, columns) by plain numpy, block by block: node (x, y)
    stands for the f x f nodes at (x f, y f), cut at the edge; no-data nodes never count and a
    block without valid ones is no-data. average: the mean; nearest: the block's centre node."""
    h, w = a.shape
    out = np.empty((-(-h // f), -(-w // f)), dtype=a.dtype)
    for y in range(out.shape[0]):
        for x in range(out.shape[1]):
            b = a[y * f:min(h, y * f + f), x * f:min(w, x * f + f)]
            valid = b[b != nodata] if nodata is not None else b.ravel()
            if how == "nearest":
                out[y, x] = b[b.shape[0] // 2, b.shape[1] // 2]
            else:
                out[y, x] = valid.astype(np.float64).mean() if valid.size else nodata
    return out
