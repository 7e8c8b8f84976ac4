"""A layer as a lazy (band, y, x) array, read window by window: what wavetile.dask and the
xarray backend build their arrays from.

Chunks are whole multiples of tiles, so that every chunk decodes each of its tiles once and
no tile is decoded for two chunks.
"""
import operator
import os

import numpy as np

from . import _arguments as arg
from ._store import Store

DEFAULT_CHUNK_NODES = 2048


def masked_dtype(dtype):
    """The dtype of a layer's values with no-data as NaN: float kinds stay, 8- and 16-bit
    integers become float32 and wider ones float64 (as xarray's and rioxarray's masking)."""
    dtype = np.dtype(dtype)
    if dtype.kind == "f":
        return dtype
    return np.dtype(np.float32 if dtype.itemsize <= 2 else np.float64)


def open_layer(store, layer, level):
    """The Store at `store` (a path or a Store) and its layer `layer` (None: the only one) at `level`."""
    s = store if isinstance(store, Store) else Store(arg.path(store, "store"))
    return s, s.layer(arg.optional_text(layer, "layer"), arg.integer(level, "level"))


def _tile_multiple(nodes, tile_size, name):
    nodes = arg.integer(nodes, name)
    if nodes < 1:
        raise ValueError(f"{name} must be at least 1 node, not {nodes}")
    return max(1, round(nodes / tile_size)) * tile_size


def chunk_sides(info, chunks):
    """(rows, columns) of a chunk: `chunks` nodes (None: about 2048; an int, a (y, x) pair or a
    dict with 'y' and 'x') rounded to whole tiles."""
    if chunks is None:
        chunks = DEFAULT_CHUNK_NODES
    if isinstance(chunks, dict):
        unknown = set(chunks) - {"band", "y", "x"}
        if unknown:
            raise ValueError(f"chunks names the dimensions 'band', 'y' and 'x', not {sorted(unknown)}")
        rows, columns = chunks.get("y", DEFAULT_CHUNK_NODES), chunks.get("x", DEFAULT_CHUNK_NODES)
    elif isinstance(chunks, (tuple, list)):
        if len(chunks) != 2:
            raise ValueError(f"chunks must be nodes per side, a (y, x) pair or a dict, not {chunks!r}")
        rows, columns = chunks
    else:
        rows = columns = chunks
    return (min(_tile_multiple(rows, info.tile_size, "chunks"), info.height),
            min(_tile_multiple(columns, info.tile_size, "chunks"), info.width))


def _span(key, size):
    """(first, stop, local, count) of one index (an integer, a slice or a 1-D array of integers):
    the nodes to read, how to pick from them and how many are picked (None: the axis goes)."""
    if isinstance(key, slice):
        picked = range(*key.indices(size))
        if not picked:
            return 0, 0, slice(0, 0), 0
        first, last = min(picked[0], picked[-1]), max(picked[0], picked[-1])
        return first, last + 1, slice(None) if picked.step == 1 else np.asarray(picked) - first, len(picked)
    if isinstance(key, (np.ndarray, list)):
        picked = np.asarray(key)
        if picked.ndim != 1 or (picked.size and picked.dtype.kind not in "iu"):
            raise IndexError("a layer array takes 1-D arrays of integers, one per dimension (outer indexing)")
        if picked.size == 0:
            return 0, 0, slice(0, 0), 0
        if ((picked < -size) | (picked >= size)).any():
            raise IndexError(f"an index is outside 0 .. {size - 1}")
        picked = picked % size
        first = int(picked.min())
        return first, int(picked.max()) + 1, picked - first, len(picked)
    i = operator.index(key)
    if not -size <= i < size:
        raise IndexError(f"index {i} is outside 0 .. {size - 1}")
    i %= size
    return i, i + 1, 0, None


class LayerArray:
    """A layer of a store as a lazy bands x rows x columns array: indexing with integers, slices
    and 1-D integer arrays (each dimension on its own, as xarray's outer indexing) reads only
    the tiles of the window it covers.

    With `masked` the nodes GDAL's mask marks invalid are NaN, in a float dtype (masked_dtype),
    as rasterio's masked reads give them: those holding the layer's no-data value, or without
    one the colour of an RGBA layer's pixels whose alpha is 0; an alpha band is never masked.

    Windows of at most one chunk are decoded on the calling thread (a scheduler runs one task
    per chunk on each of its threads); larger ones on all cores. Pickles as path and names,
    so that workers of a cluster open the store themselves.
    """

    def __init__(self, path, info, chunks=None, masked=False):
        self.path = os.path.abspath(path)
        self.name = info.name
        self.level = info.level
        self.shape = (info.bands, info.height, info.width)
        self.stored_dtype = np.dtype(info.dtype)
        self.masked = bool(masked)
        self.dtype = masked_dtype(self.stored_dtype) if self.masked else self.stored_dtype
        self.nodata = info.nodata
        self.rgba = info.layer_type == "rgba"
        self.chunk_shape = (info.bands,) + chunk_sides(info, chunks)

    ndim = 3

    @property
    def chunks(self):
        """The chunk sizes along each dimension, as dask takes them."""
        return tuple(tuple(min(step, size - start) for start in range(0, size, step))
                     for size, step in zip(self.shape, self.chunk_shape))

    def __getitem__(self, key):
        key = key if isinstance(key, tuple) else (key,)
        if len(key) > 3 or any(k is Ellipsis or k is None for k in key):
            raise IndexError("a layer array takes up to three indexes (band, y, x)")
        key = key + (slice(None),) * (3 - len(key))
        spans = [_span(k, n) for k, n in zip(key, self.shape)]
        if any(count == 0 for *_, count in spans):
            return np.zeros([count for *_, count in spans if count is not None], self.dtype)
        (b0, b1, _, _), (y0, y1, _, _), (x0, x1, _, _) = spans
        nodes = (y1 - y0) * (x1 - x0)
        threads = 1 if nodes <= self.chunk_shape[1] * self.chunk_shape[2] else 0
        data = Store(self.path).read(self.name, window=(x0, y0, x1 - x0, y1 - y0), threads=threads, band_axis=0,
                                     level=self.level)
        data = data[None] if data.ndim == 2 else data
        if self.masked:
            data = self._masked(data)
        data = data[b0:b1]
        for axis in (2, 1, 0):
            local = spans[axis][2]
            if not isinstance(local, slice):
                data = np.take(data, local, axis=axis)
        return data

    def _masked(self, data):
        """All bands of a window (a fresh array, changed in place where it is float already) in
        the masked dtype, the invalid nodes NaN."""
        out = data.astype(self.dtype, copy=False)
        colour = out[:3] if self.rgba else out
        if self.nodata is not None:
            if not np.isnan(self.nodata):
                colour[colour == self.dtype.type(self.nodata)] = np.nan
        elif self.rgba and len(data) == 4:
            colour[:, data[3] == 0] = np.nan
        return out

    def __dask_tokenize__(self):
        st = os.stat(self.path)
        return self.path, self.name, self.level, st.st_mtime_ns, st.st_size, self.chunk_shape, self.masked
