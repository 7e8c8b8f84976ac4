"""Tile stores as xarray objects, in rioxarray's conventions.

    import xarray as xr, wavetile
    dem = wavetile.open_dataarray("dem.wts", layer="dem")   # dask-backed, 2048 x 2048 chunks
    dem.mean().compute()
    ds = xr.open_dataset("dem.wts", engine="wavetile")       # lazy; chunks={} for dask

Every layer is a (band, y, x) variable: its bands, or 3 (red, green, blue) or 4 (with alpha)
for RGBA layers, as the GDAL driver gives them; band numbers from 1. x and y are the pixel
centres the geotransform gives (as rioxarray computes them; left out when the geotransform
rotates or is absent). The scalar coordinate spatial_ref holds the CRS (crs_wkt, spatial_ref
and, with pyproj, CF's grid-mapping attributes) and the GeoTransform, and each variable's
encoding names it (grid_mapping), so that rioxarray's .rio accessor finds CRS and transform.
No-data is masked by default, as xarray masks _FillValue and rioxarray's masked=True: nodes
holding the layer's no-data value are NaN, in float32 for 8- and 16-bit integer layers, float64
for 32-bit ones (float layers keep their dtype), and encoding holds _FillValue (the no-data
value) and dtype (the stored one), so that rio.nodata is NaN and rio.encoded_nodata the value.
mask_and_scale=False (the engine; also masked=False, rioxarray's other name) gives the stored
values in the layer's dtype with _FillValue in the attributes instead, as rioxarray's
open_rasterio(masked=False) does. RGBA layers without no-data mask the colour of pixels whose
alpha is 0, as GDAL's mask band; their alpha band is never masked.
Attributes: long_name (the band
description; a tuple of them for a layer of several bands), the bands' scaling as rioxarray
gives it (scale_factor and add_offset, or scales and offsets when the bands differ; units; the
values are not scaled), the source's metadata items (its dataset's, and its band's for one
band, as rioxarray adds tags) and the layer's settings (layer_type, mode, rel_err, strict, tile_size,
no_value, source, source_type, alpha, measured).

Variables are read window by window, decoding only the tiles a window covers; their preferred
chunks (encoding['preferred_chunks'], what chunks={} gives) are whole tiles, about 2048 x 2048
nodes. level=N opens overview level N of the layers (their coordinates those of the level).
"""
import json
import os
from typing import TYPE_CHECKING, Any, Iterable, Optional, Union

import numpy as np

from ._layer_array import LayerArray, open_layer
from ._requirements import require
from ._store import Store

xr = require("xarray", "wavetile.xarray")
if TYPE_CHECKING:
    import xarray
from xarray.backends import BackendArray, BackendEntrypoint  # noqa: E402
from xarray.core import indexing  # noqa: E402

_SQLITE_HEADER = b"SQLite format 3\x00"
_APPLICATION_ID = b"WAVT"  # PRAGMA application_id, at offset 68 of the SQLite header


class WavetileBackendArray(BackendArray):
    """A layer for xarray's lazy indexing: integers, slices and integer arrays read windows of tiles."""

    def __init__(self, array):
        self.array = array
        self.shape = array.shape
        self.dtype = array.dtype

    def __getitem__(self, key):
        # Basic and outer indexers go to the layer array as they are: it takes them all, negative
        # steps included. Vectorized ones are split by xarray into outer ones and numpy's part.
        if isinstance(key, (indexing.BasicIndexer, indexing.OuterIndexer)):
            return self.array[key.tuple]
        return indexing.explicit_indexing_adapter(key, self.shape, indexing.IndexingSupport.OUTER,
                                                  self.array.__getitem__)


def _pixel_centres(info):
    """x and y of the pixel centres, computed as rioxarray computes them (so that both align)."""
    x0, dx, rx, y0, ry, dy = info.geotransform
    x = np.arange(info.width) * dx + np.zeros(info.width) * rx + (dx * 0.5 + rx * 0.5 + x0)
    y = np.zeros(info.height) * ry + np.arange(info.height) * dy + (ry * 0.5 + dy * 0.5 + y0)
    return x, y


def _georeferenced(info):
    return bool(info.crs) or info.geotransform is not None


def _grid_mapping(info):
    """The attributes of the spatial_ref coordinate, as rioxarray writes them."""
    attrs = {}
    if info.crs:
        try:
            attrs.update(require("pyproj", "CF attributes of the CRS").CRS.from_wkt(info.crs).to_cf())
        except Exception:  # noqa: BLE001 - the CF attributes are extras; the WKT below is what counts
            pass
        attrs["spatial_ref"] = attrs["crs_wkt"] = info.crs
    if info.geotransform is not None:
        attrs["GeoTransform"] = " ".join(str(v) for v in info.geotransform)
    return attrs


def _fill_value(info):
    """The layer's no-data value in its dtype, or None."""
    dtype = np.dtype(info.dtype)
    if info.nodata is not None and (dtype.kind == "f" or np.isfinite(info.nodata)):
        return dtype.type(info.nodata)
    return None


def _scaling(info):
    """The bands' scale, offset and units as rioxarray gives them: scale_factor and add_offset
    when every band has the same, otherwise scales and offsets, one per band; units when a band
    has one (one per band for a layer of several)."""
    if len(set(info.scales)) == 1 and len(set(info.offsets)) == 1:
        attrs = {"scale_factor": info.scales[0], "add_offset": info.offsets[0]}
    else:
        attrs = {"scales": info.scales, "offsets": info.offsets}
    if any(info.units):
        attrs["units"] = info.units if len(info.units) > 1 else info.units[0]
    return attrs


def _attributes(info, masked):
    attrs = {}
    fill = _fill_value(info)
    if fill is not None and not masked:
        attrs["_FillValue"] = fill
    if info.layer_type != "rgba" and info.bands > 1:
        if any(info.descriptions):
            attrs["long_name"] = info.descriptions  # one per band, as rioxarray writes them
    elif info.description:
        attrs["long_name"] = info.description
    attrs.update(_scaling(info))
    # The source's metadata items, as rioxarray adds a raster's tags (and its band's, for one
    # band), without replacing the attributes above.
    for tags in (info.metadata, info.band_metadata[0] if info.bands == 1 else {}):
        attrs.update({k: v for k, v in tags.items() if k not in attrs})
    attrs.update(layer_type=info.layer_type, mode=info.mode, rel_err=info.rel_err, strict=int(info.strict),
                 tile_size=info.tile_size, source=info.source, source_type=info.source_type)
    if info.layer_type == "attribute":
        attrs["no_value"] = np.float32(info.no_value)
    if info.layer_type == "rgba":
        attrs["alpha"] = info.alpha
    if info.measured is not None:
        attrs["measured"] = json.dumps(info.measured)
    return attrs


def _coordinates(info):
    coords = {"band": ("band", np.arange(1, info.bands + 1))}
    g = info.geotransform
    if g is not None and g[2] == 0 and g[4] == 0:
        x, y = _pixel_centres(info)
        coords["x"], coords["y"] = ("x", x), ("y", y)
    if _georeferenced(info):
        coords["spatial_ref"] = xr.Variable((), 0, _grid_mapping(info))
    return coords


def _same_grid(a, b):
    return (a.width, a.height, a.bands, a.geotransform, a.crs) == (b.width, b.height, b.bands, b.geotransform, b.crs)


def _masking(mask_and_scale, masked, default):
    """Whether to mask no-data, from xarray's and rioxarray's names for it (they must agree)."""
    given = [v for v in (mask_and_scale, masked) if v is not None]
    for v in given:
        if not isinstance(v, (bool, np.bool_)):
            raise TypeError(f"mask_and_scale and masked must be True or False, not {v!r}")
    if len(given) == 2 and given[0] != given[1]:
        raise ValueError(f"mask_and_scale={mask_and_scale} and masked={masked} disagree; give one of them")
    return bool(given[0]) if given else default


def _dataset(path, layer, level, drop_variables, masked):
    store = Store(path)
    if layer is None and len(store) > 1:
        layers = store.layers
        for other in layers[1:]:
            if not _same_grid(layers[0], other):
                raise ValueError(f"{store.path}: layers {layers[0].name!r} and {other.name!r} lie on different grids "
                                 f"(size, bands, geotransform or CRS); open one with layer=NAME")
        layers = [store.layer(info.name, level) for info in layers]
    else:
        layers = [open_layer(store, layer, level)[1]]
    dropped = set([drop_variables] if isinstance(drop_variables, str) else drop_variables or ())
    variables = {}
    for info in layers:
        if info.name not in dropped:
            array = LayerArray(store.path, info, masked=masked)
            variables[info.name] = xr.Variable(("band", "y", "x"),
                                               indexing.LazilyIndexedArray(WavetileBackendArray(array)),
                                               _attributes(info, masked), _encoding(store.path, info, array))
    coords = {k: v for k, v in _coordinates(layers[0]).items() if k not in dropped}
    return xr.Dataset(variables, coords=coords)


def _encoding(path, info, array):
    encoding = {"source": path, "preferred_chunks": dict(zip(("band", "y", "x"), array.chunk_shape))}
    if _georeferenced(info):
        encoding["grid_mapping"] = "spatial_ref"
    fill = _fill_value(info)
    if array.masked:
        encoding["dtype"] = array.stored_dtype
        if fill is not None:
            encoding["_FillValue"] = fill
    return encoding


class WavetileBackendEntrypoint(BackendEntrypoint):
    """The xarray engine "wavetile": xr.open_dataset(path, engine="wavetile", layer=None, level=0,
    mask_and_scale=True).

    layer=None opens every layer when they share one grid (else ValueError: name one); one
    (band, y, x) variable per layer, named after it. mask_and_scale (or masked, rioxarray's
    name): no-data nodes as NaN (True, the default) or the stored values (False).
    """

    description = "wavetile tile stores (.wts): one (band, y, x) variable per layer, rioxarray's CRS coordinate"
    open_dataset_parameters = ("filename_or_obj", "drop_variables", "layer", "level", "mask_and_scale", "masked")

    # Named keywords where xarray's base takes **kwargs: how xarray's own engines declare theirs.
    def open_dataset(  # type: ignore[override]
            self, filename_or_obj: Any, *, drop_variables: Union[str, Iterable[str], None] = None,
            layer: Optional[str] = None, level: int = 0, mask_and_scale: Optional[bool] = None,
            masked: Optional[bool] = None) -> "xarray.Dataset":
        return _dataset(filename_or_obj, layer, level, drop_variables, _masking(mask_and_scale, masked, True))

    def guess_can_open(self, filename_or_obj: Any) -> bool:
        try:
            path = os.fspath(filename_or_obj)
        except TypeError:
            return False
        if not isinstance(path, str):
            return False
        if path.endswith(".wts"):
            return True
        try:
            with open(path, "rb") as f:
                header = f.read(72)
        except OSError:
            return False
        return header.startswith(_SQLITE_HEADER) and header[68:72] == _APPLICATION_ID


def open_dataarray(store: Any, layer: Optional[str] = None, level: int = 0, chunks: Any = None,
                   masked: Optional[bool] = None, mask_and_scale: Optional[bool] = None) -> "xarray.DataArray":
    """open_dataarray(store, layer=None, level=0, chunks=None, masked=True, mask_and_scale=None)
    -> xarray.DataArray

    A layer of the store (a path or a Store; layer None: the only one) as a lazy (band, y, x)
    DataArray named after the layer, with x, y, band and spatial_ref coordinates and the
    attributes of the xarray engine "wavetile" (see wavetile.xarray). level: 0 (full
    resolution) or an overview level of the layer. Backed by dask: chunks about 2048 x 2048 nodes
    by default, or nodes per side (an int, a (y, x) pair or a dict with 'y' and 'x'), rounded
    to whole tiles, every chunk decoding its tiles in one task; chunks=False gives xarray's
    lazy array without dask instead. masked (or mask_and_scale, as rioxarray's open_rasterio
    names them; True unless one is False): no-data nodes as NaN in a float dtype, with
    _FillValue in encoding; False: the stored values, with _FillValue in the attributes.
    """
    mask = _masking(mask_and_scale, masked, True)
    s, info = open_layer(store, layer, level)
    if chunks is False:
        return xr.open_dataset(s.path, engine=WavetileBackendEntrypoint, layer=info.name, level=level,
                               mask_and_scale=mask)[info.name]
    from . import dask as wavetile_dask  # needs Dask, and says so

    data = wavetile_dask.to_dask_array(s, info.name, level, chunks, masked=mask)
    array = xr.DataArray(data, coords=_coordinates(info), dims=("band", "y", "x"), name=info.name,
                         attrs=_attributes(info, mask))
    array.encoding = _encoding(s.path, info, LayerArray(s.path, info, masked=mask))
    return array
