"""Layers as xarray objects: rasterio to a store to rioxarray (through the GDAL
driver) and to wavetile.open_dataarray give the same values, coordinates, CRS and
no-data; the xarray engine "wavetile", its chunks of whole tiles and its lazy
indexing; the (band, y, x) dask arrays."""
import pathlib

import numpy as np
import pytest

import wavetile
from conftest import image, reduce_blocks, run_tool, sample, smooth

xr = pytest.importorskip("xarray")
rasterio = pytest.importorskip("rasterio")
rioxarray = pytest.importorskip("rioxarray")
pytest.importorskip("dask.array")
import wavetile.dask as wd  # noqa: E402
import wavetile.xarray  # noqa: E402
from rasterio.transform import from_origin  # noqa: E402


def write_tif(path, array, **profile):
    """A GeoTIFF written with rasterio from a bands x rows x columns array."""
    bands, h, w = array.shape
    with rasterio.open(path, "w", driver="GTiff", width=w, height=h, count=bands, dtype=array.dtype,
                       crs=profile.pop("crs", "EPSG:32633"),
                       transform=profile.pop("transform", from_origin(400000, 5500000, 5, 5)), **profile) as dst:
        dst.write(array)
    return str(path)


def store_from_rasterio(tif, wts, name, **options):
    """The habit the package serves: a raster read with rasterio written into a store."""
    with rasterio.open(tif) as src, wavetile.Store(wts, create=True) as store:
        store.write(name, src.read(), geotransform=src.transform, crs=src.crs, nodata=src.nodata, **options)
    return str(wts)


def assert_same_georeferencing(ours, theirs):
    assert ours.dims == theirs.dims == ("band", "y", "x")
    for coordinate in ("band", "x", "y"):
        np.testing.assert_array_equal(ours[coordinate].values, theirs[coordinate].values)  # exact: they align
    assert ours.rio.crs == theirs.rio.crs
    assert ours.rio.transform() == theirs.rio.transform()
    for nodata in ("nodata", "encoded_nodata"):
        a, b = getattr(ours.rio, nodata), getattr(theirs.rio, nodata)
        assert a == b or (np.isnan(a) and np.isnan(b)), nodata
    assert ours.dtype == theirs.dtype


def heights_with_holes(h, w):
    heights = smooth(h, w)
    heights[10:14, 20:31] = -9999
    return heights[None]


def rgba(h, w, alpha):
    pixels = np.moveaxis(image(h, w, 4), 2, 0).copy()
    pixels[3] = 255
    pixels[3, :7, :9] = 0
    return pixels if alpha else pixels[:3]


@pytest.mark.parametrize("array,profile,options", [
    (heights_with_holes(300, 520), dict(nodata=-9999), dict(mode="lossless", tile_size=128)),
    (heights_with_holes(300, 520), dict(nodata=-9999), dict(rel_err=0.001, tile_size=64)),
    (rgba(130, 200, alpha=True), dict(photometric="RGB"), dict(mode="lossless", tile_size=64)),
    (rgba(130, 200, alpha=False), dict(), dict(mode="lossy", rel_err=0.02, tile_size=64)),
    (image(90, 70)[None], dict(nodata=0, transform=from_origin(-180, 90, 0.25, 0.25), crs="EPSG:4326"),
     dict(mode="lossless", tile_size=32)),
])
def test_rasterio_to_store_to_rioxarray_and_open_dataarray(tmp_path, array, profile, options):
    tif = write_tif(tmp_path / "src.tif", array, **profile)
    wts = store_from_rasterio(tif, tmp_path / "s.wts", "layer", **options)
    for masked in (True, False):  # ours masks by default, rioxarray when asked
        source = rioxarray.open_rasterio(tif, masked=masked)
        through_driver = rioxarray.open_rasterio(wts, chunks=(1, 64, 64), masked=masked)
        ours = wavetile.open_dataarray(wts) if masked else wavetile.open_dataarray(wts, masked=False)

        assert ours.name == "layer" and ours.chunks is not None
        assert_same_georeferencing(ours, through_driver)
        assert_same_georeferencing(ours, source)
        np.testing.assert_array_equal(ours.values, through_driver.values)
    if options.get("mode") == "lossless":
        np.testing.assert_array_equal(ours.values, array)
    assert ours.attrs["layer_type"] == ("rgba" if array.shape[0] > 1 else "attribute" if array.dtype == np.float32
                                        else "gray")
    assert ours.attrs["tile_size"] == options["tile_size"]
    assert ours.attrs["mode"] == options.get("mode", "lossy")


def test_sample_raster_keeps_the_coordinates_of_its_geotiff(tmp_path):
    tif = sample("dem_luxembourg_int16.tif")
    wts = store_from_rasterio(tif, tmp_path / "s.wts", "dem", tile_size=32, rel_err=0.001)
    ours, source = wavetile.open_dataarray(wts, chunks=64, masked=False), rioxarray.open_rasterio(tif)
    assert_same_georeferencing(ours, source)  # int16, as the source
    valid = source.values != source.rio.nodata
    assert np.array_equal(ours.values != ours.rio.nodata, valid)
    relative = np.abs(ours.values[valid] - source.values[valid]) / np.abs(source.values[valid])
    assert relative.mean() < 0.002


@pytest.fixture
def dem_store(tmp_path):
    path = str(tmp_path / "dem.wts")
    store = wavetile.Store(path, create=True)
    store.write("dem", smooth(300, 410), geotransform=(400000, 5, 0, 5500000, 0, -5), crs="EPSG:32633",
                nodata=-9999, mode="lossless", tile_size=32)
    return path, store.read("dem")


def test_levels_open_as_reduced_grids_of_the_levels_values(dem_store):
    path, full = dem_store
    store = wavetile.Store(path)
    info = store.layer("dem")
    assert info.overview_factors == [2, 4, 8, 16]  # 410 nodes wide in tiles of 32
    for level, f in enumerate(info.overview_factors, 1):
        ref = reduce_blocks(full, -9999, f, "average")
        array = wavetile.open_dataarray(path, level=level)
        assert array.shape == (1,) + ref.shape
        np.testing.assert_allclose(array.values[0], ref, rtol=1e-6)
        np.testing.assert_array_equal(store.read("dem", level=level), array.values[0])
        np.testing.assert_array_equal(xr.open_dataset(path, engine="wavetile", level=level)["dem"].values,
                                      array.values)
        # The level spans the layer: its nodes are the extent over its size.
        step = 5 * 410 / ref.shape[1]
        assert array.x.values[0] == pytest.approx(400000 + step / 2)
        assert array.x.values[-1] == pytest.approx(400000 + 410 * 5 - step / 2)


def test_the_engine_opens_stores_lazily_and_by_content(tmp_path, dem_store):
    path, full = dem_store
    assert "wavetile" in xr.backends.list_engines()  # the entry point of the package's dist-info
    ds = xr.open_dataset(path, engine="wavetile")
    dem = ds["dem"]
    assert dem.chunks is None and dem.encoding["preferred_chunks"] == {"band": 1, "y": 300, "x": 410}
    np.testing.assert_array_equal(dem.isel(y=slice(40, 90), x=slice(7, 300)).values[0], full[40:90, 7:300])
    assert dem.encoding["_FillValue"] == -9999 and dem.encoding["grid_mapping"] == "spatial_ref"
    assert "32633" in ds["spatial_ref"].attrs["crs_wkt"]
    # Found by its name and, with another name, by the SQLite application id.
    other = tmp_path / "dem.sqlite"
    other.write_bytes(pathlib.Path(path).read_bytes())
    for guessed in (path, str(other)):
        np.testing.assert_array_equal(xr.open_dataset(guessed)["dem"].values[0], full)
    tif = write_tif(tmp_path / "x.tif", image(8, 8)[None])
    assert not wavetile.xarray.WavetileBackendEntrypoint().guess_can_open(tif)


def test_default_chunks_are_the_whole_tiles_nearest_2048_nodes(tmp_path):
    path = str(tmp_path / "s.wts")
    wavetile.Store(path, create=True).write("zero", np.zeros((2200, 2500), np.float32), mode="lossless", tile_size=300)
    expected = ((1,), (2100, 100), (2100, 400))  # 7 tiles of 300
    assert xr.open_dataset(path, engine="wavetile", chunks={})["zero"].chunks == expected
    assert wavetile.open_dataarray(path).chunks == expected
    assert wd.to_dask_array(path).chunks == expected


def test_chunks_are_whole_tiles_and_one_task_each(dem_store):
    path, full = dem_store
    for chunks, expected in [(64, (64, 64)), ((100, 50), (96, 64)), ({"y": 40}, (32, 410)), (1, (32, 32))]:
        array = wavetile.open_dataarray(path, chunks=chunks)
        assert array.chunks[1][0] == expected[0] and array.chunks[2][0] == expected[1]
        assert sum(array.chunks[1]) == 300 and sum(array.chunks[2]) == 410
        np.testing.assert_array_equal(array.values[0], full)
        blocks = wd.to_dask_array(path, chunks=chunks)
        assert blocks.chunks == array.chunks
        assert len(dict(blocks.__dask_graph__())) == blocks.npartitions + 1  # one task per chunk, and the layer
        np.testing.assert_array_equal(blocks.compute()[0], full)


@pytest.mark.parametrize("key", [
    (0, slice(3, 50), slice(None, None, 7)),
    (slice(None), -1, slice(None, None, -3)),
    (0, 5, 7),
    (slice(None), slice(299, 290, -2), slice(400, None)),
    (slice(0, 0), slice(None), slice(None)),
    (0, slice(10, 10), 3),
])
def test_lazy_indexing_reads_what_numpy_indexing_gives(dem_store, key):
    path, full = dem_store
    lazy = xr.open_dataset(path, engine="wavetile")["dem"].variable
    expected = full[None][key]
    np.testing.assert_array_equal(lazy[key].values, expected)
    np.testing.assert_array_equal(wd.to_dask_array(path)[key].compute(), expected)


def test_outer_indexing_with_lists(dem_store):
    path, full = dem_store
    dem = xr.open_dataset(path, engine="wavetile")["dem"]
    np.testing.assert_array_equal(dem.isel(y=[5, 1, 290], x=[0, 409]).values[0], full[np.ix_([5, 1, 290], [0, 409])])


def test_layers_of_one_grid_form_one_dataset(tmp_path):
    path = str(tmp_path / "s.wts")
    store = wavetile.Store(path, create=True)
    pair = np.stack([image(40, 50), image(40, 50, seed=1)])
    store.write("img", pair, geotransform=(0, 1, 0, 0, 0, -1), crs=4326, mode="lossless")
    store.write("img2", pair[::-1].copy(), geotransform=(0, 1, 0, 0, 0, -1), crs=4326, mode="lossless")
    ds = xr.open_dataset(path, engine="wavetile")
    assert list(ds.data_vars) == ["img", "img2"]
    np.testing.assert_array_equal(ds["img2"].values[0], pair[1])
    assert list(xr.open_dataset(path, engine="wavetile", drop_variables="img").data_vars) == ["img2"]
    store.write("other", image(20, 20), mode="lossless")
    with pytest.raises(ValueError, match="different grids.*layer="):
        xr.open_dataset(path, engine="wavetile")
    assert list(xr.open_dataset(path, engine="wavetile", layer="other").data_vars) == ["other"]
    with pytest.raises(ValueError, match="name one with layer="):
        wavetile.open_dataarray(path)


@pytest.mark.parametrize("call,error,words", [
    (lambda p: wavetile.open_dataarray(p, level=9), ValueError, ["level=9", "levels 0 to"]),
    (lambda p: xr.open_dataset(p, engine="wavetile", level=-1), ValueError, ["level=-1"]),
    (lambda p: wd.to_dask_array(p, level=9), ValueError, ["level=9"]),
    (lambda p: wavetile.open_dataarray(p, level="0"), TypeError, ["level", "integer"]),
    (lambda p: wavetile.open_dataarray(p, chunks=0), ValueError, ["chunks", "at least 1"]),
    (lambda p: wavetile.open_dataarray(p, chunks=(1, 2, 3)), ValueError, ["chunks"]),
    (lambda p: wavetile.open_dataarray(p, chunks={"rows": 5}), ValueError, ["chunks", "rows"]),
    (lambda p: wavetile.open_dataarray(p, layer="nope"), ValueError, ["nope"]),
    (lambda p: wd.to_dask_array(7), TypeError, ["store", "file name"]),
])
def test_wrong_requests_are_named(dem_store, call, error, words):
    with pytest.raises(error) as e:
        call(dem_store[0])
    for word in words:
        assert word in str(e.value)


def test_rgba_layers_have_the_bands_of_the_driver(tmp_path):
    path = str(tmp_path / "s.wts")
    store = wavetile.Store(path, create=True)
    store.write("rgb", rgba(40, 60, alpha=False), mode="lossless")
    store.write("rgba", rgba(40, 60, alpha=True), mode="lossless")
    for name, bands in (("rgb", 3), ("rgba", 4)):
        array = wavetile.open_dataarray(path, layer=name, masked=False)
        assert array.sizes["band"] == bands == store[name].bands
        assert list(array.band.values) == list(range(1, bands + 1))
        np.testing.assert_array_equal(array.values, rgba(40, 60, alpha=bands == 4))


def test_without_dask_chunks_false_gives_a_lazy_array(dem_store):
    path, full = dem_store
    array = wavetile.open_dataarray(path, chunks=False)
    assert array.chunks is None
    np.testing.assert_array_equal(array[0, 10:20, 30:40].values, full[10:20, 30:40])


def test_graphs_pickle_for_process_schedulers(dem_store):
    path, full = dem_store
    mean = wavetile.open_dataarray(path, chunks=64).mean().compute(scheduler="processes", num_workers=2)
    assert float(mean) == pytest.approx(float(full.astype(np.float64).mean()), rel=1e-6)


@pytest.mark.parametrize("geotransform,crs,coordinates", [
    (None, None, {"band"}),
    (None, "EPSG:4326", {"band", "spatial_ref"}),
    ((100, 2, 0.5, 200, 0.25, -2), "EPSG:32633", {"band", "spatial_ref"}),  # rotated: no 1-D x and y
    ((100, 2, 0, 200, 0, -2), None, {"band", "x", "y", "spatial_ref"}),
])
def test_coordinates_follow_the_georeferencing_there_is(tmp_path, geotransform, crs, coordinates):
    path = str(tmp_path / "s.wts")
    wavetile.Store(path, create=True).write("g", image(12, 16), geotransform=geotransform, crs=crs, mode="lossless")
    array = wavetile.open_dataarray(path)
    assert set(array.coords) == coordinates
    assert ("grid_mapping" in array.encoding) == ("spatial_ref" in coordinates)
    if geotransform is not None:
        assert array.rio.transform() == rasterio.Affine.from_gdal(*geotransform)
    if crs is not None:
        assert array.rio.crs == rasterio.crs.CRS.from_user_input(crs)


def dem_with_holes():
    """A small Int16 DEM whose no-data (-32768) covers a tenth of it, in a corner."""
    heights = np.round(smooth(60, 80) + 100).astype(np.int16)
    heights[:20, :24] = -32768
    return heights


def test_no_data_is_masked_by_default_as_rioxarray_masks_it(tmp_path):
    heights = dem_with_holes()
    tif = write_tif(tmp_path / "dem.tif", heights[None], nodata=-32768)
    wts = store_from_rasterio(tif, tmp_path / "dem.wts", "dem", mode="lossless", tile_size=32)
    expected = float(rioxarray.open_rasterio(tif, masked=True).mean())
    assert expected == pytest.approx(heights[heights != -32768].mean(), rel=1e-6)
    masked = {
        "engine": xr.open_dataset(wts)["dem"],
        "engine, mask_and_scale": xr.open_dataset(wts, engine="wavetile", mask_and_scale=True)["dem"],
        "open_dataarray": wavetile.open_dataarray(wts),
        "open_dataarray, no dask": wavetile.open_dataarray(wts, chunks=False),
        "open_dataarray, masked": wavetile.open_dataarray(wts, masked=True),
    }
    for how, array in masked.items():
        assert array.dtype == np.float32, how
        assert float(array.mean()) == pytest.approx(expected, rel=1e-6), how
        assert int(array.isnull().sum()) == 20 * 24, how
        assert "_FillValue" not in array.attrs and array.encoding["_FillValue"] == -32768, how
        assert array.encoding["dtype"] == np.int16, how
        assert np.isnan(array.rio.nodata) and array.rio.encoded_nodata == -32768, how
    raw = {
        "engine": xr.open_dataset(wts, mask_and_scale=False)["dem"],
        "engine, masked": xr.open_dataset(wts, engine="wavetile", masked=False)["dem"],
        "open_dataarray": wavetile.open_dataarray(wts, masked=False),
        "open_dataarray, mask_and_scale": wavetile.open_dataarray(wts, mask_and_scale=False, chunks=False),
    }
    for how, array in raw.items():
        assert array.dtype == np.int16, how
        np.testing.assert_array_equal(array.values[0], heights)
        assert array.attrs["_FillValue"] == -32768 and array.rio.nodata == -32768, how
    with pytest.raises(ValueError, match="disagree"):
        wavetile.open_dataarray(wts, masked=True, mask_and_scale=False)


def test_sample_dem_statistics_match_rioxarray_masked(tmp_path):
    tif = sample("dem_luxembourg_int16.tif")
    wts = store_from_rasterio(tif, tmp_path / "s.wts", "dem", mode="lossless")
    source = rioxarray.open_rasterio(tif, masked=True)
    for ours in (xr.open_dataset(wts)["dem"], wavetile.open_dataarray(wts)):
        assert float(ours.mean()) == pytest.approx(float(source.mean()), rel=1e-6)
        np.testing.assert_array_equal(ours.isnull().values, source.isnull().values)


def test_rgba_layers_mask_as_gdal_masks_them_and_dask_arrays_when_asked(tmp_path):
    path = str(tmp_path / "s.wts")
    pixels = rgba(40, 60, alpha=True)
    pixels[:3, 30:, 50:] = 0
    store = wavetile.Store(path, create=True)
    store.write("alpha", pixels, mode="lossless")  # colour of alpha 0 masked
    store.write("nodata", pixels, nodata=0, mode="lossless")  # colour 0 masked, alpha not
    for name in ("alpha", "nodata"):
        masked = wavetile.open_dataarray(path, layer=name).values
        through_driver = rioxarray.open_rasterio(f"WAVETILE:{path}:{name}", masked=True).values
        np.testing.assert_array_equal(masked, through_driver)
        assert np.isnan(masked[:3]).any() and not np.isnan(masked[3]).any()
        assert wd.to_dask_array(path, name).dtype == np.uint8
        np.testing.assert_array_equal(wd.to_dask_array(path, name, masked=True).compute(), masked)


def described_dem(tmp_path):
    """An Int16 GeoTIFF with no-data, a CRS, a transform and a band description."""
    tif = write_tif(tmp_path / "dem.tif", dem_with_holes()[None], nodata=-32768)
    with rasterio.open(tif, "r+") as dst:
        dst.set_band_description(1, "height")
    return tif


@pytest.mark.parametrize("opened", [
    lambda tif, wts: rioxarray.open_rasterio(tif),
    lambda tif, wts: rioxarray.open_rasterio(tif, masked=True),  # NaN, written back as int16
    lambda tif, wts: rioxarray.open_rasterio(tif, masked=True, chunks=32),
    lambda tif, wts: wavetile.open_dataarray(wts),
    lambda tif, wts: xr.open_dataset(wts, mask_and_scale=False)["dem"],
    lambda tif, wts: rioxarray.open_rasterio(tif).transpose("y", "x", "band"),
])
def test_dataarrays_write_their_crs_transform_no_data_and_band_names(tmp_path, opened):
    tif = described_dem(tmp_path)
    wts = store_from_rasterio(tif, tmp_path / "src.wts", "dem", mode="lossless", descriptions=["height"])
    store = wavetile.Store(tmp_path / "out.wts", create=True)
    store.write("dem", opened(tif, wts), mode="lossless")
    layer = store.layer("dem")
    with rasterio.open(tif) as src:
        assert layer.geotransform == src.transform.to_gdal()
        assert rasterio.crs.CRS.from_wkt(layer.crs) == src.crs
        assert layer.nodata == src.nodata and layer.descriptions == ("height",)
        assert layer.dtype == np.int16
        np.testing.assert_array_equal(store.read("dem"), src.read(1))


def test_a_geotransform_attribute_that_is_no_geotransform_is_named(tmp_path):
    grid = xr.Variable((), 0, {"GeoTransform": "0 1 0 0 0"})
    array = xr.DataArray(smooth(10, 12), dims=("y", "x"), coords={"spatial_ref": grid})
    store = wavetile.Store(tmp_path / "s.wts", create=True)
    with pytest.raises(ValueError, match="GeoTransform attribute '0 1 0 0 0' is not six numbers"):
        store.write("x", array)
    store.write("x", array, geotransform=(0, 1, 0, 0, 0, -1), mode="lossless")  # the caller's wins
    assert store.layer("x").geotransform == (0, 1, 0, 0, 0, -1)


def test_band_names_come_from_a_band_coordinate_of_texts(tmp_path):
    pair = xr.DataArray(np.stack([smooth(10, 12), smooth(10, 12, 1)]), dims=("band", "y", "x"),
                        coords={"band": ["red edge", "swir"]})
    store = wavetile.Store(tmp_path / "s.wts", create=True)
    store.write("pair", pair, mode="lossless")
    assert store.layer("pair").descriptions == ("red edge", "swir")


def test_without_rioxarray_the_cf_attributes_give_crs_and_transform(tmp_path):
    # A fresh interpreter that imports xarray alone: no .rio accessor.
    script = f"""
import sys, numpy as np, xarray as xr, wavetile
assert "rioxarray" not in sys.modules
wkt = 'GEOGCS["WGS 84",DATUM["WGS_1984",SPHEROID["WGS 84",6378137,298.257223563]],PRIMEM["Greenwich",0],UNIT["degree",0.0174532925199433],AUTHORITY["EPSG","4326"]]'
grid = xr.Variable((), 0, {{"crs_wkt": wkt, "GeoTransform": "-180.0 0.5 0.0 90.0 0.0 -0.5"}})
array = xr.DataArray(np.ones((1, 6, 8), np.float32), dims=("band", "y", "x"), coords={{"spatial_ref": grid}},
                     attrs={{"_FillValue": -1.0, "long_name": "ones"}})
store = wavetile.Store({str(tmp_path / "s.wts")!r}, create=True)
store.write("ones", array, mode="lossless")
layer = store.layer("ones")
print(layer.geotransform, "4326" in layer.crs, layer.nodata, layer.descriptions)
"""
    import subprocess
    import sys
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split("\n")[0] == "(-180.0, 0.5, 0.0, 90.0, 0.0, -0.5) True -1.0 ('ones',)"


def scaled_tif(path):
    """A two-band Int16 GeoTIFF whose bands have scales, offsets, units and tags of their own."""
    with rasterio.open(path, "w", driver="GTiff", width=40, height=30, count=2, dtype="int16", crs="EPSG:32633",
                       transform=from_origin(400000, 5500000, 5, 5)) as dst:
        dst.write(np.arange(2 * 30 * 40, dtype=np.int16).reshape(2, 30, 40))
        dst.scales, dst.offsets, dst.units = (0.01, 0.5), (273.15, 0.0), ("K", "m")
        dst.update_tags(SENSOR="gauge 7")
        dst.update_tags(1, QUALITY="checked")
    return str(path)


@pytest.mark.parametrize("source", ["generated", "sst_masked_int16.tif"])
def test_scaling_and_tags_come_back_as_rasterio_and_rioxarray_give_them(tmp_path, source):
    tif = scaled_tif(tmp_path / "g.tif") if source == "generated" else sample(source)
    wts = str(tmp_path / "s.wts")
    run_tool("encode", tif, wts, "--mode", "lossless", "-q")
    with rasterio.open(tif) as src, wavetile.Store(wts) as store:
        layer = store.layers[0]
        assert layer.scales == pytest.approx(src.scales) and layer.offsets == pytest.approx(src.offsets)
        assert layer.units == src.units
        assert layer.metadata == src.tags()
        assert layer.band_metadata == tuple(src.tags(b) for b in range(1, src.count + 1))
        wanted = (src.scales, src.offsets, src.units)
    attrs = wavetile.open_dataarray(wts).attrs
    if source == "generated":  # rioxarray cannot open the netCDF dimensions the sample keeps
        theirs = rioxarray.open_rasterio(tif, masked=True).attrs
        assert attrs["scales"] == pytest.approx(theirs["scales"]) and attrs["offsets"] == pytest.approx(theirs["offsets"])
        assert attrs["units"] == theirs["units"] and "scale_factor" not in attrs
        assert attrs["SENSOR"] == theirs["SENSOR"] == "gauge 7"
    else:
        assert attrs["scale_factor"] == pytest.approx(wanted[0][0]) and attrs["add_offset"] == wanted[1][0]
        assert attrs["units"] == wanted[2][0]
        assert attrs["NETCDF_DIM_time"] == "1460"  # the band's own tag, as rioxarray adds it for one band
