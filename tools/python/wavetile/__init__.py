"""wavetile: the wavelet tile codec and its tile store on numpy arrays.

    import numpy as np, wavetile
    codec = wavetile.Codec("attribute", mode="lossy", rel_err=0.001)
    record = codec.encode(np.zeros((256, 256), np.float32))
    tile = codec.decode(record)                  # float32 256 x 256
    wavetile.record_info(record)                 # kind, layer type, size

    with wavetile.Store("dem.wts") as store:     # a store `wavetile encode` wrote
        dem = store.read("dem", window=(0, 0, 512, 512))

    dem = wavetile.open_dataarray("dem.wts")     # lazy (band, y, x) xarray.DataArray, no-data NaN

Codec packs and unpacks single tiles (one codec per thread; encode and decode
release the GIL). Store reads and writes tile stores through the store
library of the `wavetile` tool; arrays, transforms, CRSs and windows may be
given as rasterio gives them. open_dataarray and the xarray engine "wavetile"
(xr.open_dataset(path, engine="wavetile")) give layers as xarray objects with
the coordinates and CRS rioxarray expects, no-data masked as rioxarray's
masked=True masks it (mask_and_scale=False or masked=False: the stored values).
Store.write takes numpy, masked, dask and xarray arrays with what they carry.
wavetile.dask packs rasters on a Dask cluster and reads layers as dask arrays.

Requirements: numpy (Debian: python3-numpy); for wavetile.dask, Dask
(python3-dask; python3-distributed for a cluster); for open_dataarray and the
xarray engine, xarray (python3-xarray; python3-dask for chunks, python3-pyproj
for the CRS's CF attributes); for decode_raster, GDAL's bindings
(python3-gdal). A missing one raises ImportError naming its Debian package.
Installed with `pip install --no-build-isolation .` from
the source tree (setup.py), or by CMake's install.
"""
from typing import Any

from ._requirements import load_compiled, require
from ._version import __version__

require("numpy", "wavetile")
_wavetile = load_compiled()

from ._codec import Codec, record_info  # noqa: E402
from ._store import Layer, Store, StoreNotFoundError, plan_layers  # noqa: E402

LayerType = _wavetile.LayerType
RecordInfo = _wavetile.RecordInfo
RecordKind = _wavetile.RecordKind
StoreError = _wavetile.StoreError


def __getattr__(name: str) -> Any:
    # open_dataarray needs xarray, which `import wavetile` does not.
    if name == "open_dataarray":
        from .xarray import open_dataarray
        return open_dataarray
    raise AttributeError(f"module 'wavetile' has no attribute {name!r}")


__all__ = [
    "Codec",
    "Layer",
    "LayerType",
    "RecordInfo",
    "RecordKind",
    "Store",
    "StoreError",
    "StoreNotFoundError",
    "__version__",
    "open_dataarray",
    "plan_layers",
    "record_info",
]
