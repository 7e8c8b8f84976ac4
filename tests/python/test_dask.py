"""wavetile.dask: a LocalCluster of two worker processes packs sample rasters
into stores equal to those of `wavetile encode`, and reads them back as
`wavetile decode` does."""
import json
import os
import sqlite3

import numpy as np
import pytest
from osgeo import gdal, osr

import wavetile
from conftest import classes, image, run_tool, same_summaries, sample, smooth

distributed = pytest.importorskip("distributed")
da = pytest.importorskip("dask.array")
import wavetile.dask as wd  # noqa: E402

gdal.UseExceptions()

RASTERS = [("dem_luxembourg_int16.tif", ["--tile", "32", "--rel-err", "0.001"], dict(tile_size=32, rel_err=0.001)),
           ("dem_luxembourg_int16.tif", ["--tile", "32", "--rel-err", "0", "--max-abs-err", "0.5", "--strict"],
            dict(tile_size=32, rel_err=0, max_abs_err=0.5, strict=True)),
           ("landsat_rgb_byte.tif", ["--tile", "128", "--strict"], dict(tile_size=128, strict=True)),
           ("landcover_classes_byte.tif", ["--tile", "16"], dict(tile_size=16))]


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=2, processes=True, dashboard_address=None) as cluster:
        with distributed.Client(cluster) as c:
            yield c


def same_crs(a, b):
    if not a or not b:
        return a == b
    sa, sb = osr.SpatialReference(), osr.SpatialReference()
    sa.ImportFromWkt(a)
    sb.ImportFromWkt(b)
    return bool(sa.IsSame(sb))


def layer_rows(path):
    with sqlite3.connect(path) as db:
        return db.execute("SELECT name, width, height, tile_size, layer_type, settings, no_value, nodata, "
                          "geotransform, crs_wkt, band_description, source, source_type, alpha, palette, measured "
                          "FROM wavetile_layers ORDER BY name").fetchall()


def tile_rows(path):
    with sqlite3.connect(path) as db:
        return db.execute("SELECT l.name, tile_row, tile_column, kind, raw_bytes, rel_err, max_abs_err, repacked, "
                          "crc32, record FROM wavetile_tiles JOIN wavetile_layers l ON l.id = layer_id "
                          "ORDER BY 1, 2, 3").fetchall()


@pytest.mark.parametrize("raster,cli_options,options", RASTERS)
def test_cluster_packs_the_records_of_the_tool(tmp_path, client, raster, cli_options, options):
    src = sample(raster)
    # The cluster writes full resolution only (Store.build_overviews adds levels afterwards).
    tool = json.loads(run_tool("encode", src, tmp_path / "cli.wts", *cli_options, "--overviews", "none", "--json",
                               "-q").stdout)
    seen = []
    summaries = wd.encode_raster(src, str(tmp_path / "dask.wts"), client, tiles_per_task=3,
                                 progress=lambda done, total: seen.append((done, total)), **options)
    same_summaries(summaries, tool["layers"])
    assert tile_rows(str(tmp_path / "dask.wts")) == tile_rows(str(tmp_path / "cli.wts"))
    # The layer rows are the tool's; the CRS as the same CRS: GDAL's WKT of a
    # GeoTIFF's CRS names WGS 84 by its datum or by its ensemble depending on
    # the CRSs the process resolved before.
    ours, theirs = layer_rows(str(tmp_path / "dask.wts")), layer_rows(str(tmp_path / "cli.wts"))
    assert [r[:9] + r[10:] for r in ours] == [r[:9] + r[10:] for r in theirs]
    for a, b in zip(ours, theirs):
        assert same_crs(a[9], b[9])
    assert seen[-1][0] == seen[-1][1] == sum(s["tiles"] for s in summaries)

    # The lazy (band, y, x) array computes on the cluster to what `wavetile decode` writes.
    run_tool("decode", tmp_path / "cli.wts", tmp_path / "cli.tif", "-q")
    name = summaries[0]["name"]
    array = wd.to_dask_array(str(tmp_path / "dask.wts"), name, chunks=2 * options["tile_size"])
    layer = wavetile.Store(str(tmp_path / "dask.wts")).layer(name)
    assert array.shape == (layer.bands, layer.height, layer.width)
    assert array.chunks[1][0] == array.chunks[2][0] == 2 * layer.tile_size
    computed = client.compute(array).result()
    decoded = gdal.Open(str(tmp_path / "cli.tif")).ReadAsArray()
    assert computed.dtype == decoded.dtype  # the source's type, as decode gives it
    np.testing.assert_array_equal(computed, decoded.reshape(computed.shape))

    wd.decode_raster(str(tmp_path / "dask.wts"), str(tmp_path / "dask.tif"), name, client)
    ours, theirs = gdal.Open(str(tmp_path / "dask.tif")), gdal.Open(str(tmp_path / "cli.tif"))
    np.testing.assert_array_equal(ours.ReadAsArray(), theirs.ReadAsArray())
    assert ours.GetGeoTransform() == theirs.GetGeoTransform() and ours.RasterCount == theirs.RasterCount
    assert ours.GetRasterBand(1).DataType == theirs.GetRasterBand(1).DataType
    assert ours.GetRasterBand(1).GetNoDataValue() == theirs.GetRasterBand(1).GetNoDataValue()
    assert ours.GetSpatialRef().IsSame(theirs.GetSpatialRef())
    assert (ours.GetRasterBand(1).GetColorTable() is None) == (theirs.GetRasterBand(1).GetColorTable() is None)


def test_without_a_client_threads_pack_the_same_records(tmp_path):
    src = sample("dem_luxembourg_int16.tif")
    run_tool("encode", src, tmp_path / "cli.wts", "--tile", "16", "--overviews", "none", "-q")
    wd.encode_raster(src, str(tmp_path / "local.wts"), tile_size=16, threads=3)
    assert tile_rows(str(tmp_path / "local.wts")) == tile_rows(str(tmp_path / "cli.wts"))


def test_threads_pack_a_masked_raster_as_the_tool_with_its_masked_nodes_as_no_data(tmp_path):
    """A per-dataset mask marks no-data nodes: the tiles the threads pack are the tool's."""
    src = str(tmp_path / "masked.tif")
    ds = gdal.GetDriverByName("GTiff").Create(src, 60, 50, 1, gdal.GDT_Int16)
    ds.GetRasterBand(1).WriteArray((100 + np.arange(3000) % 37).reshape(50, 60).astype(np.int16))
    ds.CreateMaskBand(gdal.GMF_PER_DATASET)
    mask = np.full((50, 60), 255, np.uint8)
    mask[10:30, 5:45] = 0
    ds.GetRasterBand(1).GetMaskBand().WriteArray(mask)
    ds = None
    run_tool("encode", src, tmp_path / "cli.wts", "--tile", "16", "--overviews", "none", "-q")
    wd.encode_raster(src, str(tmp_path / "local.wts"), tile_size=16, threads=3)
    assert tile_rows(str(tmp_path / "local.wts")) == tile_rows(str(tmp_path / "cli.wts"))
    layer = wavetile.Store(str(tmp_path / "local.wts")).layers[0]
    assert layer.nodata == -32768  # the lowest Int16, which no node holds
    values = wd.to_dask_array(str(tmp_path / "local.wts")).compute()[0]
    assert np.array_equal(values == -32768, mask == 0)


def test_a_failing_run_leaves_no_store(tmp_path, client):
    src = sample("dem_luxembourg_int16.tif")
    with pytest.raises(ValueError, match="needs 8-bit bands"):
        wd.encode_raster(src, str(tmp_path / "x.wts"), client, layer="gray")
    assert not (tmp_path / "x.wts").exists()
    wd.encode_raster(src, str(tmp_path / "x.wts"), client, tile_size=32)
    with pytest.raises(wavetile.StoreError, match="exists already.*left as it was"):
        wd.encode_raster(src, str(tmp_path / "x.wts"), client, tile_size=32)
    assert len(wavetile.Store(str(tmp_path / "x.wts")).layers) == 1


def test_loss_less_float64_needs_accept_float32_and_counts_the_rounding_as_the_tool(tmp_path, client):
    src = str(tmp_path / "f64.tif")
    ds = gdal.GetDriverByName("GTiff").Create(src, 50, 40, 1, gdal.GDT_Float64)
    ds.GetRasterBand(1).WriteArray(np.arange(2000, dtype=np.float64).reshape(40, 50) / 3.0)
    ds = None
    with pytest.raises(ValueError, match=r"cannot hold exactly.*accept_float32=True"):
        wd.encode_raster(src, str(tmp_path / "refused.wts"), client, mode="lossless", tile_size=16)
    assert not (tmp_path / "refused.wts").exists()
    tool = json.loads(run_tool("encode", src, tmp_path / "cli.wts", "--mode", "lossless", "--tile", "16",
                               "--accept-float32", "--overviews", "none", "--json", "-q").stdout)
    summaries = wd.encode_raster(src, str(tmp_path / "dask.wts"), client, mode="lossless", tile_size=16,
                                 tiles_per_task=2, accept_float32=True)
    same_summaries(summaries, tool["layers"])
    assert summaries[0]["rounded_to_float32"] > 0 and summaries[0]["largest_rounding"] > 0
    assert tile_rows(str(tmp_path / "dask.wts")) == tile_rows(str(tmp_path / "cli.wts"))


def all_records(store, name):
    layer = store.layer(name)
    return [store.records(name, level, band) for level in range(layer.levels) for band in range(1, layer.bands + 1)]


def heights_with_nan(h, w):
    heights = smooth(h, w)
    heights[40:60, 10:90] = np.nan
    return heights


@pytest.fixture
def never_whole(monkeypatch):
    """Dask arrays that refuse to become one numpy array: what is written is computed block by block."""
    def refuse(self, *args, **kwargs):
        raise AssertionError(f"a dask array of {self.shape} was computed whole")
    monkeypatch.setattr(da.Array, "__array__", refuse)


@pytest.mark.parametrize("array,options", [
    (heights_with_nan(300, 420), dict(rel_err=0.002, tile_size=64)),  # levels from lossy tiles
    (np.stack([np.round(smooth(130, 90) * 4).astype(np.int16)] * 2), dict(mode="lossless", tile_size=32,
                                                                          nodata=-1, descriptions=["a", "b"])),
    (np.moveaxis(image(100, 120, 3), 2, 0).copy(), dict(mode="lossless", tile_size=32)),  # bands first: RGB
    (classes(70, 50), dict(tile_size=16, palette=[(0, 0, 0)] * 6, overviews=[2, 4], resampling="nearest")),
])
def test_dask_arrays_are_written_block_by_block_as_their_values_are(tmp_path, never_whole, array, options):
    store = wavetile.Store(tmp_path / "s.wts", create=True)
    lazy = da.from_array(array, chunks=(40,) * array.ndim)
    ours = store.write("lazy", lazy, geotransform=(0, 1, 0, 0, 0, -1), **options)
    theirs = store.write("eager", array, geotransform=(0, 1, 0, 0, 0, -1), **options)
    same_summaries(ours, theirs, ignore=("mb_per_s", "name"))
    assert repr(store["lazy"].to_dict() | {"name": "eager"}) == repr(store["eager"].to_dict())  # NaN no-data too
    assert all_records(store, "lazy") == all_records(store, "eager")
    assert not [f for f in os.listdir(tmp_path) if f != "s.wts"]  # the spilled blocks are gone


def test_a_dask_array_of_a_wrong_shape_is_refused_before_any_block_is_computed(tmp_path, never_whole):
    def never(block):
        raise AssertionError("a block was computed")
    lazy = da.zeros((6, 4, 5), np.uint8, chunks=2).map_blocks(never, dtype=np.uint8, meta=np.empty((0, 0, 0), np.uint8))
    store = wavetile.Store(tmp_path / "s.wts", create=True)
    with pytest.raises(ValueError, match=r"shape \(6, 4, 5\)"):
        store.write("x", lazy)
    assert store.layers == [] and os.listdir(tmp_path) == []


def test_arrays_rasterio_and_gdal_datasets_are_encoded_too(tmp_path, client, never_whole):
    rasterio = pytest.importorskip("rasterio")
    src = sample("dem_luxembourg_int16.tif")
    wd.encode_raster(src, str(tmp_path / "path.wts"), client, tile_size=32, name="dem")
    with rasterio.open(src) as dataset:
        wd.encode_raster(dataset, str(tmp_path / "rasterio.wts"), client, tile_size=32, name="dem")
        heights, nodata, transform = dataset.read(1), dataset.nodata, dataset.transform
    wd.encode_raster(gdal.Open(src), str(tmp_path / "gdal.wts"), client, tile_size=32, name="dem")
    assert tile_rows(str(tmp_path / "rasterio.wts")) == tile_rows(str(tmp_path / "path.wts"))
    assert tile_rows(str(tmp_path / "gdal.wts")) == tile_rows(str(tmp_path / "path.wts"))
    # Arrays: as Store.write packs them, a dask array's blocks computed on the cluster.
    reference = wavetile.Store(tmp_path / "write.wts", create=True)
    reference.write("dem", heights, nodata=nodata, transform=transform, tile_size=32)
    for given in (heights, da.from_array(heights, chunks=(32, 40))):
        path = tmp_path / f"{type(given).__name__}.wts"
        wd.encode_raster(given, path, client, nodata=nodata, tile_size=32, name="dem")
        assert all_records(wavetile.Store(path), "dem") == all_records(reference, "dem")
    with pytest.raises(ValueError, match="name="):
        wd.encode_raster(heights, tmp_path / "unnamed.wts")


@pytest.fixture
def small(tmp_path):
    """A raster and a store of it, for the calls that refuse their arguments."""
    src = str(tmp_path / "src.tif")
    ds = gdal.GetDriverByName("GTiff").Create(src, 20, 10, 1, gdal.GDT_Float32)
    ds.GetRasterBand(1).WriteArray(np.ones((10, 20), np.float32))
    ds = None
    wavetile.Store(tmp_path / "s.wts", create=True).write("s", np.ones((10, 20), np.float32), mode="lossless")
    return src, tmp_path


@pytest.mark.parametrize("call,error,words", [
    (lambda src, tmp: wd.encode_raster(src, tmp / "x.wts", tiles_per_task=0), ValueError, ["tiles_per_task", "at least 1"]),
    (lambda src, tmp: wd.encode_raster(src, tmp / "x.wts", tiles_per_task="8"), TypeError, ["tiles_per_task", "integer"]),
    (lambda src, tmp: wd.encode_raster(src, tmp / "x.wts", pending=0), ValueError, ["pending", "at least 1"]),
    (lambda src, tmp: wd.encode_raster(src, tmp / "x.wts", overwrite=1), TypeError, ["overwrite", "True or False"]),
    (lambda src, tmp: wd.encode_raster(src, tmp / "x.wts", rel_err="0.1"), TypeError, ["rel_err", "number"]),
    (lambda src, tmp: wd.encode_raster(src, tmp / "x.wts", accept_float32=1), TypeError, ["accept_float32", "True or False"]),
    (lambda src, tmp: wd.encode_raster(5, tmp / "x.wts"), TypeError, ["src", "file name"]),
    (lambda src, tmp: wd.decode_raster(tmp / "s.wts", tmp / "x.tif", driver="NoSuchFormat"), ValueError, ["driver", "NoSuchFormat"]),
    (lambda src, tmp: wd.decode_raster(tmp / "s.wts", tmp / "x.tif", creation_options="TILED=YES"), TypeError, ["creation_options"]),
    (lambda src, tmp: wd.decode_raster(tmp / "s.wts", tmp / "x.tif", threads=None), TypeError, ["threads", "integer"]),
])
def test_wrong_arguments_are_named(small, call, error, words):
    with pytest.raises(error) as e:
        call(*small)
    for word in words:
        assert word in str(e.value)
    assert not (small[1] / "x.wts").exists() and not (small[1] / "x.tif").exists()
