"""Rasters beyond one machine: tile stores packed and unpacked with Dask.

    from dask.distributed import Client
    import wavetile.dask
    client = Client("scheduler:8786")            # or LocalCluster(); None: threads here
    wavetile.dask.encode_raster("big.tif", "big.wts", client, rel_err=0.001)
    dem = wavetile.dask.to_dask_array("big.wts", "big")   # lazy (band, y, x), 2048 x 2048 chunks

encode_raster plans the layers as `wavetile encode` does (wavetile.plan_layers),
then each task reads a few tiles of the raster on a worker, packs them as the
tool does (each tile unpacked again and measured, strict re-packing) and
returns the records; this process alone writes them into the store, in one
transaction and in row-major order, so the records, the layer rows and the
measured errors are those `wavetile encode` writes. Workers read the raster
and the store by path: on a cluster the files must be on a shared file system.
"""
import collections
import concurrent.futures
import contextlib
import os
import time
from typing import TYPE_CHECKING, Any, Callable, Dict, List, Optional, Sequence, Union

import numpy as np

from . import _arguments as arg
from . import _write_inputs as inputs
from ._layer_array import LayerArray, open_layer
from ._requirements import load_compiled, require
from ._store import Store, plan_layers

da = require("dask.array", "wavetile.dask")
if TYPE_CHECKING:
    import dask.array
tokenize = require("dask.base", "wavetile.dask").tokenize
_wavetile = load_compiled()
StoreError = _wavetile.StoreError


def _pack_tiles(src, info, bands, tiles, accept_float32, mask_is_nodata):
    return _wavetile._pack_tiles(src, info, bands, tiles, accept_float32, mask_is_nodata)


def _read_window(store, layer, window):
    return Store(store).read(layer, window=window, threads=1)


class _Runner:
    """Tasks on a Dask client, or on a thread pool of this process without one."""

    def __init__(self, client, threads):
        self.client = client
        self.pool = None
        if client is None:
            self.workers = threads or os.cpu_count() or 1
            self.pool = concurrent.futures.ThreadPoolExecutor(self.workers)
        else:
            self.workers = max(1, sum(w.get("nthreads", 1) for w in client.scheduler_info()["workers"].values()))

    def submit(self, fn, *args):
        if self.pool is not None:
            return self.pool.submit(fn, *args)
        return self.client.submit(fn, *args, pure=False)

    def cancel(self, futures):
        for f in futures:
            f.cancel()

    def close(self):
        if self.pool is not None:
            self.pool.shutdown(wait=True, cancel_futures=True)


def _in_order(runner, fn, jobs, pending):
    """Yields fn(*job) for every job, in order, with at most `pending` tasks out."""
    queue = collections.deque()
    jobs = iter(jobs)
    try:
        for job in jobs:
            queue.append(runner.submit(fn, *job))
            if len(queue) >= pending:
                break
        while queue:
            result = queue.popleft().result()
            job = next(jobs, None)
            if job is not None:
                queue.append(runner.submit(fn, *job))
            yield result
    finally:
        runner.cancel(queue)


def encode_raster(src: Any, store: Any, client: Any = None, layer_type: str = "auto", mode: Optional[str] = None,
                  rel_err: Optional[float] = None, strict: bool = False, tile_size: int = 256,
                  bands: Union[int, Sequence[int], None] = None, nodata: Optional[float] = None, name: str = "",
                  overwrite: bool = False, tiles_per_task: int = 8, pending: Optional[int] = None, threads: int = 0,
                  progress: Optional[Callable[[int, int], Any]] = None, max_abs_err: Optional[float] = None,
                  accept_float32: bool = False, *, layer: Any = arg.NOT_GIVEN) -> List[Dict[str, Any]]:
    """Packs the raster `src` into the store at `store` (created when missing) on Dask workers.

    src: a raster file's name (str or pathlib.Path; any name GDAL opens), an open rasterio
    dataset or GDAL dataset (by its file name), or an array: numpy (masked too), dask or an
    xarray DataArray, packed as Store.write packs it (with its levels; a dask array computed
    block by block on `client`'s cluster, or on threads here, and never whole in memory; name
    defaults to the DataArray's name; bands, tiles_per_task, pending and progress apply to raster
    files only).

    The options are those of `wavetile encode` (layer_type 'auto'|'attribute'|'gray'|'rgba'|'semantic'
    (layer= is its old name),
    mode 'lossy'|'lossless', rel_err, max_abs_err, strict, tile_size, bands (None: all; e.g. [4, 3, 2]), nodata, name
    (default: the file name), overwrite, accept_float32) and give the same layers and the same
    records. client: a
    dask.distributed Client; None runs the tasks on `threads` threads here (0: all cores).
    Each task reads and packs `tiles_per_task` tiles; at most `pending` tasks (default: two per
    worker thread) are out at once, so memory stays bounded whatever the raster's size.
    progress(tiles_done, tiles_total) is called after every task. All layers go in one
    transaction: a failure leaves the store as it was (StoreError says so). Returns one summary
    dict per layer, as Store.write and `wavetile encode --json` give them.
    """
    layer_type = arg.layer_type(layer_type, layer)
    if _is_array(src):
        if bands is not None:
            raise ValueError("bands selects bands of a raster file; index the array instead")
        name = arg.text(name or getattr(src, "name", None) or "", "name")
        if not name:
            raise ValueError("encode_raster needs name= for an array (it has no file name to take it from)")
        overwrite = arg.flag(overwrite, "overwrite")
        with client.as_current() if client is not None else contextlib.nullcontext():
            return Store(arg.path(store, "store"), create=True).write(
                name, src, nodata=nodata, layer_type=layer_type, mode=mode, rel_err=rel_err, strict=strict, tile_size=tile_size,
                overwrite=overwrite, threads=threads, max_abs_err=max_abs_err, accept_float32=accept_float32)
    src, store = _raster_name(src), arg.path(store, "store")
    plans = plan_layers(src, layer_type=layer_type, bands=bands, nodata=nodata, name=name, tile_size=tile_size,
                        mode=mode, rel_err=rel_err, max_abs_err=max_abs_err, strict=strict,
                        accept_float32=accept_float32)
    tiles_per_task, pending = _at_least_one(tiles_per_task, "tiles_per_task"), _at_least_one(pending, "pending")
    threads, overwrite = arg.integer(threads, "threads"), arg.flag(overwrite, "overwrite")
    total = sum(_tile_count(p["info"]) for p in plans)
    writer = _wavetile._PackedLayerWriter(store, [p["info"]["name"] for p in plans], overwrite)
    runner = _Runner(client, threads)
    pending = pending or 2 * runner.workers
    summaries, done = [], 0
    try:
        for plan in plans:
            start = time.perf_counter()
            info, bands = plan["info"], plan["bands"]
            writer.begin_layer(info)
            tiles = [(b, r, c) for b in range(_stored_bands(info)) for r in range(_tile_rows(info))
                     for c in range(_tile_columns(info))]
            jobs = ((src, info, bands, tiles[i:i + tiles_per_task], plan["accept_float32"], plan["mask_is_nodata"])
                    for i in range(0, len(tiles), tiles_per_task))
            saw_nan, rounded, largest = False, 0, 0.0
            for packed, (nan, rounded_here, largest_here) in _worker_results(runner, _pack_tiles, jobs, pending,
                                                                             writer):
                writer.add_tiles(packed)
                saw_nan, rounded, largest = saw_nan or nan, rounded + rounded_here, max(largest, largest_here)
                done += len(packed)
                if progress:
                    progress(done, total)
            summaries.append(writer.finish_layer((saw_nan, rounded, largest), time.perf_counter() - start))
        writer.commit()
    except BaseException:
        writer.abandon()
        raise
    finally:
        runner.close()
    return summaries


def _is_array(src):
    return isinstance(src, np.ndarray) or inputs.is_dask(src) or inputs.is_dataarray(src)


def _raster_name(src):
    """The file name of a raster: a name, or that of an open rasterio or GDAL dataset."""
    if callable(getattr(src, "read", None)) and isinstance(getattr(src, "name", None), str):
        return src.name  # rasterio's dataset
    if callable(getattr(src, "GetRasterBand", None)) and callable(getattr(src, "GetDescription", None)):
        return src.GetDescription()  # GDAL's
    return arg.path(src, "src")


def _at_least_one(value, name):
    """A count of 1 or more; None stays None (the default)."""
    if value is not None and arg.integer(value, name) < 1:
        raise ValueError(f"{name} must be at least 1, not {value}")
    return value


def _worker_results(runner, fn, jobs, pending, writer):
    """The results of _in_order; a failure on a worker also says what became of the store."""
    results = _in_order(runner, fn, jobs, pending)
    while True:
        try:
            result = next(results)
        except StopIteration:
            return
        except StoreError as e:
            raise StoreError(f"{e}{writer.abandon()}") from e
        yield result


def _tile_rows(info):
    return (info["height"] + info["tile_size"] - 1) // info["tile_size"]


def _tile_columns(info):
    return (info["width"] + info["tile_size"] - 1) // info["tile_size"]


def _stored_bands(info):
    return max(1, len(info["bands"]))


def _tile_count(info):
    return _stored_bands(info) * _tile_rows(info) * _tile_columns(info)


def decode_raster(store: Any, dst: Any, layer: Optional[str] = None, client: Any = None, driver: str = "GTiff",
                  creation_options: Sequence[str] = (), pending: Optional[int] = None, threads: int = 0) -> None:
    """Unpacks a layer of the store into a raster file at `dst`, as `wavetile decode` writes it.

    The tiles are unpacked on the workers (one task per tile row; at most `pending` out) and
    written here with GDAL's Python bindings: bands of the layer's source type (RGBA layers
    three bands, or four with alpha when it came from a band or a mask), the layer's
    geotransform, CRS, no-data value, band descriptions, colour interpretations and palette. The file appears under its name only when complete.
    """
    gdal = require("osgeo.gdal", "decode_raster")
    gdal_array = require("osgeo.gdal_array", "decode_raster")
    osr = require("osgeo.osr", "decode_raster")
    gdal.UseExceptions()
    store, dst = arg.path(store, "store"), arg.path(dst, "dst")
    info = Store(store).layer(arg.optional_text(layer, "layer"))
    threads, pending = arg.integer(threads, "threads"), _at_least_one(pending, "pending")
    gdal_driver = gdal.GetDriverByName(arg.text(driver, "driver"))
    if gdal_driver is None:
        raise ValueError(f"driver: GDAL has no driver {driver!r}")
    if isinstance(creation_options, str) or not all(isinstance(o, str) for o in creation_options):
        raise TypeError(f"creation_options must be a list of 'NAME=VALUE' strings, not {creation_options!r}")
    bands = info.bands
    gdal_type = gdal_array.NumericTypeCodeToGDALTypeCode(info.dtype)
    folder, base = os.path.split(os.path.abspath(dst))
    temp = os.path.join(folder, "." + base + ".part")
    ds = gdal_driver.Create(temp, info.width, info.height, bands, gdal_type, list(creation_options))
    try:
        if info.geotransform is not None:
            ds.SetGeoTransform(info.geotransform)
        if info.crs:
            srs = osr.SpatialReference()
            srs.ImportFromWkt(info.crs)
            srs.SetAxisMappingStrategy(osr.OAMS_TRADITIONAL_GIS_ORDER)
            ds.SetSpatialRef(srs)
        interp = [gdal.GCI_RedBand, gdal.GCI_GreenBand, gdal.GCI_BlueBand, gdal.GCI_AlphaBand]
        colours = {gdal.GetColorInterpretationName(i): i for i in range(64) if gdal.GetColorInterpretationName(i) != "Unknown"}
        for b in range(1, bands + 1):
            band = ds.GetRasterBand(b)
            if info.nodata is not None and not (info.layer_type == "rgba" and b == 4):
                band.SetNoDataValue(info.nodata)
            if info.descriptions[b - 1]:
                band.SetDescription(info.descriptions[b - 1])
            if info.layer_type == "rgba":
                band.SetColorInterpretation(interp[b - 1])
            elif bands > 1:
                band.SetColorInterpretation(colours.get(info.colorinterp[b - 1], gdal.GCI_Undefined))
        if info.palette is not None:
            table = gdal.ColorTable()
            for i, entry in enumerate(info.palette):
                table.SetColorEntry(i, tuple(int(v) for v in entry))
            ds.GetRasterBand(1).SetColorTable(table)
        runner = _Runner(client, threads)
        try:
            ts = info.tile_size
            jobs = ((store, info.name, (0, r * ts, info.width, min(ts, info.height - r * ts)))
                    for r in range(info.tile_rows))
            for r, strip in enumerate(_in_order(runner, _read_window, jobs, pending or 2 * runner.workers)):
                if strip.ndim == 2:
                    ds.GetRasterBand(1).WriteArray(strip, 0, r * ts)
                else:
                    for b in range(bands):
                        ds.GetRasterBand(b + 1).WriteArray(strip[:, :, b], 0, r * ts)
        finally:
            runner.close()
        ds.FlushCache()
        ds = None
        os.replace(temp, dst)
    except BaseException:
        ds = None
        if os.path.exists(temp):
            os.remove(temp)
        raise


def to_dask_array(store: Any, layer: Optional[str] = None, level: int = 0, chunks: Any = None,
                  masked: bool = False) -> "dask.array.Array":
    """A lazy dask array of a layer, bands x rows x columns, with the values of Store.read
    (masked=True: no-data nodes NaN, in float32 for 8- and 16-bit integers, float64 for wider).

    The layer's dtype (Layer.dtype: attribute layers their source's, the others uint8); one
    band, or 3 (red, green, blue) or 4 (with alpha) for RGBA layers as the GDAL driver gives
    them. store: a path or a Store; layer: None for the only one; level: 0 (full resolution)
    or an overview level of the layer.
    chunks: about 2048 x 2048 nodes by default, or nodes per side (an int, a (y, x) pair or a
    dict with 'y' and 'x'), rounded to whole tiles. Each chunk's task opens the store on its
    own (read-only) and unpacks the chunk's tiles on its thread, so the array may be computed
    on any scheduler whose workers see the file.
    """
    s, info = open_layer(store, layer, level)
    array = LayerArray(s.path, info, chunks, masked=arg.flag(masked, "masked"))
    return da.from_array(array, chunks=array.chunks, name="wavetile-" + tokenize(array),
                         meta=np.empty((0, 0, 0), array.dtype))
