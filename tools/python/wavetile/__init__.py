"""wavetile: the wavelet tile codec and its tile store on numpy arrays.

    import numpy as np, wavetile
    codec = wavetile.Codec("attribute", mode="lossy", rel_err=0.001)
    record = codec.encode(np.zeros((256, 256), np.float32))
    tile = codec.decode(record)                  # float32 256 x 256
    wavetile.record_info(record)                 # kind, layer type, size

    store = wavetile.Store("dem.wts")            # a store `wavetile encode` wrote
    dem = store.read("dem", window=(0, 0, 512, 512))

Codec packs and unpacks single tiles (one codec per thread; encode and decode
release the GIL). Store reads and writes tile stores through the store
library of the `wavetile` tool. wavetile.dask packs rasters on a Dask cluster
(import it explicitly: it needs python3-dask and python3-distributed).
"""
from ._wavetile import (
    Codec,
    Layer,
    LayerType,
    RecordInfo,
    RecordKind,
    Store,
    StoreError,
    plan_layers,
    record_info,
)

__all__ = [
    "Codec",
    "Layer",
    "LayerType",
    "RecordInfo",
    "RecordKind",
    "Store",
    "StoreError",
    "plan_layers",
    "record_info",
]
