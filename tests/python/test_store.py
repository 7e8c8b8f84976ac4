"""wavetile.Store: arrays written through the store library read back (whole,
windows, tiles), with their metadata, as the tool reads them."""
import os
import sqlite3

import numpy as np
import pytest
from osgeo import gdal

import wavetile
from conftest import classes, image, run_tool, smooth

gdal.UseExceptions()
GEO = (400000.0, 5.0, 0.0, 5500000.0, 0.0, -5.0)


@pytest.mark.parametrize("array,layer_type,kwargs", [
    (smooth(100, 150), "attribute", {}),
    (np.round(smooth(100, 150)).astype(np.int16), "attribute", {}),
    (image(100, 150), "gray", {}),
    (image(100, 150, 4), "rgba", {}),
    (classes(100, 150), "semantic", dict(palette=[(0, 0, 0), (255, 0, 0), (0, 255, 0), (0, 0, 255), (9, 9, 9), (1, 2, 3)])),
])
def test_lossless_write_reads_back_exactly_with_its_metadata(tmp_path, array, layer_type, kwargs):
    store = wavetile.Store(str(tmp_path / "s.wts"), create=True)
    summary = store.write("x", array, geotransform=GEO, crs="EPSG:32633", mode="lossless", tile_size=64, **kwargs)
    assert [s["name"] for s in summary] == ["x"] and summary[0]["tiles"] == 6
    layer = store.layer("x")
    assert (layer.layer_type, layer.width, layer.height, layer.tile_size, layer.mode) == (layer_type, 150, 100, 64, "lossless")
    assert layer.geotransform == GEO and "32633" in layer.crs
    assert layer.measured["mean_rel_err"] == 0
    back = store.read("x")
    np.testing.assert_array_equal(back, array.astype(back.dtype))
    if layer_type == "semantic":
        assert layer.palette.shape == (6, 4) and tuple(layer.palette[1]) == (255, 0, 0, 255)
    window = store.read("x", window=(30, 50, 70, 40))
    np.testing.assert_array_equal(window, back[50:90, 30:100])
    np.testing.assert_array_equal(store.read_tile("x", 1, 2), back[64:100, 128:150])


@pytest.mark.parametrize("dtype", [np.int16, np.uint16, np.int32, np.uint8, np.float32])
def test_read_gives_the_source_dtype_back(tmp_path, dtype):
    info = np.iinfo(dtype) if np.issubdtype(dtype, np.integer) else np.finfo(dtype)
    array = np.clip(np.round(smooth(70, 90) * 50 - 9000), max(info.min, -16777216), min(info.max, 16777216)).astype(dtype)
    store = wavetile.Store(str(tmp_path / "s.wts"), create=True)
    summary = store.write("x", array, mode="lossless", layer="attribute", tile_size=32)
    assert summary[0]["source_bytes"] == array.nbytes
    back = store.read("x")
    assert back.dtype == array.dtype
    np.testing.assert_array_equal(back, array)


def test_loss_less_refuses_values_floats_change_unless_accepted(tmp_path):
    array = smooth(20, 30).astype(np.float64) + 1e-9
    store = wavetile.Store(str(tmp_path / "s.wts"), create=True)
    with pytest.raises(ValueError, match=r"cannot hold exactly.*accept_float32=True"):
        store.write("x", array, mode="lossless")
    summary = store.write("x", array, mode="lossless", accept_float32=True)
    assert summary[0]["rounded_to_float32"] == array.size
    back = store.read("x")
    assert back.dtype == np.float64
    np.testing.assert_array_equal(back, array.astype(np.float32).astype(np.float64))


def test_what_the_store_writes_the_tool_decodes(tmp_path):
    heights = smooth(90, 70)
    heights[::7, ::5] = -9999
    store = wavetile.Store(str(tmp_path / "s.wts"), create=True)
    store.write("dem", heights, geotransform=GEO, crs="EPSG:32633", nodata=-9999, rel_err=0.001, tile_size=32)
    run_tool("decode", tmp_path / "s.wts", tmp_path / "back.tif", "-q")
    ds = gdal.Open(str(tmp_path / "back.tif"))
    assert ds.GetGeoTransform() == GEO and ds.GetRasterBand(1).GetNoDataValue() == -9999
    np.testing.assert_array_equal(ds.GetRasterBand(1).ReadAsArray(), store.read("dem"))
    back = store.read("dem")
    np.testing.assert_array_equal(back == -9999, heights == -9999)
    valid = heights != -9999
    assert np.mean(np.abs(back[valid] - heights[valid]) / heights[valid]) <= 0.001 * 1.5


def test_nan_nodes_become_the_marker_and_come_back_as_nan(tmp_path):
    heights = smooth(40, 40)
    heights[3, 4] = np.nan
    store = wavetile.Store(str(tmp_path / "s.wts"), create=True)
    store.write("dem", heights, mode="lossless")
    assert np.isnan(store.layer("dem").nodata)
    back = store.read("dem")
    np.testing.assert_array_equal(np.isnan(back), np.isnan(heights))
    np.testing.assert_array_equal(back[~np.isnan(back)], heights[~np.isnan(heights)])


def test_several_bands_give_one_layer_per_band_and_one_transaction(tmp_path):
    path = str(tmp_path / "s.wts")
    store = wavetile.Store(path, create=True)
    pair = np.stack([image(40, 50), image(40, 50, seed=1)], axis=2)
    assert [s["name"] for s in store.write("img", pair, mode="lossless")] == ["img.b1", "img.b2"]
    np.testing.assert_array_equal(store.read("img.b2"), pair[:, :, 1])
    with pytest.raises(wavetile.StoreError, match="exists already.*overwrite=True.*left as it was"):
        store.write("img", pair)
    store.write("img", pair[::-1].copy(), mode="lossless", overwrite=True)
    np.testing.assert_array_equal(store.read("img.b1"), pair[::-1, :, 0])
    with sqlite3.connect(path) as db:
        assert db.execute("SELECT count(*) FROM wavetile_layers").fetchone()[0] == 2


@pytest.mark.parametrize("call,error", [
    (lambda s: s.read("missing"), ValueError),
    (lambda s: s.read(), ValueError),  # two layers: name one
    (lambda s: s.read("a", window=(0, 0, 11, 1)), ValueError),
    (lambda s: s.read("a", window=(-1, 0, 1, 1)), ValueError),
    (lambda s: s.read_tile("a", 0, 1), ValueError),
    (lambda s: s.write("c", np.zeros((4, 4), np.complex64)), TypeError),
    (lambda s: s.write("c", np.zeros((4, 4, 5), np.uint8)), ValueError),
    (lambda s: s.write("c", np.zeros((0, 4), np.uint8)), ValueError),
    (lambda s: s.write("c", np.zeros((4, 4), np.uint8), layer="rgba"), ValueError),
    (lambda s: s.write("c", np.zeros((4, 4), np.uint8), mode="fast"), ValueError),
    (lambda s: s.write("c", np.zeros((4, 4), np.uint8), crs="no such crs"), ValueError),
])
def test_bad_requests_are_refused(tmp_path, call, error):
    store = wavetile.Store(str(tmp_path / "s.wts"), create=True)
    store.write("a", np.ones((5, 10), np.float32), mode="lossless")
    store.write("b", np.ones((5, 10), np.float32), mode="lossless")
    with pytest.raises(error):
        call(store)
    assert [l.name for l in store.layers] == ["a", "b"]


def test_files_that_are_no_stores_are_refused(tmp_path):
    with pytest.raises(wavetile.StoreError, match="no such store"):
        wavetile.Store(str(tmp_path / "missing.wts"))
    (tmp_path / "text.wts").write_text("hello")
    with pytest.raises(wavetile.StoreError):
        wavetile.Store(str(tmp_path / "text.wts"))
    with sqlite3.connect(str(tmp_path / "other.db")) as db:
        db.execute("CREATE TABLE t (x)")
    with pytest.raises(wavetile.StoreError):
        wavetile.Store(str(tmp_path / "other.db"))


def test_a_damaged_tile_is_reported_with_its_layer_and_tile(tmp_path):
    path = str(tmp_path / "s.wts")
    store = wavetile.Store(path, create=True)
    store.write("dem", smooth(64, 64), tile_size=32)
    with sqlite3.connect(path) as db:
        db.execute("UPDATE wavetile_tiles SET record = zeroblob(30) WHERE tile_row = 1 AND tile_column = 0")
    with pytest.raises(wavetile.StoreError, match=r"layer 'dem' tile \(row 1, column 0\)"):
        store.read("dem")
    assert store.read("dem", window=(0, 0, 64, 32)).shape == (32, 64)
