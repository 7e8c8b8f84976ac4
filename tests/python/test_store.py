"""wavetile.Store: arrays written through the store library read back (whole,
windows, tiles), with their metadata, as the tool reads them."""
import json
import os
import shutil
import sqlite3
import struct
import subprocess
import zlib

import numpy as np
import pytest
from osgeo import gdal

import wavetile
from conftest import TOOL, classes, image, judged_error, luma, reduce_blocks, run_tool, same_summaries, smooth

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
    assert [s["name"] for s in summary] == ["x"] and summary[0]["levels"]["0"]["tiles"] == 6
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


@pytest.mark.parametrize("array,layer_type", [
    (smooth(100, 150), "attribute"),
    (image(100, 150), "gray"),
    (image(100, 150, 4), "rgba"),
    (classes(100, 150), "semantic"),
])
def test_lossy_write_keeps_the_codecs_promise_and_reports_its_measure(tmp_path, array, layer_type):
    # Every tile within 1.05 x rel_err over its nodes (RGBA on the Y plane),
    # measured here from the array and what the store gives back; the
    # summary's and the layer's errors are that measure.
    store = wavetile.Store(str(tmp_path / "s.wts"), create=True)
    rel_err, tile = 0.01, 32
    [summary] = store.write("x", array, rel_err=rel_err, tile_size=tile, layer=layer_type)
    back = store.read("x")
    worst = 0.0
    for y in range(0, array.shape[0], tile):
        for x in range(0, array.shape[1], tile):
            mean, _, _ = judged_error(array[y:y + tile, x:x + tile], back[y:y + tile, x:x + tile])
            assert mean <= 1.05 * rel_err, (y, x)
            worst = max(worst, mean)
    assert summary["measure"] == ("Y plane" if layer_type == "rgba" else "valid nodes")
    assert summary["worst_tile_rel_err"] == pytest.approx(worst, rel=1e-9)
    assert summary["tiles_over_target"] == 0
    ref, got = (luma(array), luma(back)) if layer_type == "rgba" else (array, back)
    d = got.astype(np.float64) - ref.astype(np.float64)
    assert summary["rmse"] == pytest.approx(np.sqrt(np.mean(d * d)), rel=1e-9)
    if layer_type == "attribute":
        assert summary["psnr"] is None  # as --json writes it: no PSNR for attribute layers
    else:
        colour = (back[:, :, :3] if layer_type == "rgba" else back).astype(np.float64)
        source = (array[:, :, :3] if layer_type == "rgba" else array).astype(np.float64)
        mse = np.mean((colour - source) ** 2)
        if mse == 0:
            assert summary["psnr"] == "inf"  # exact, as --json writes it
        else:
            assert summary["psnr"] == pytest.approx(10 * np.log10(255.0 ** 2 / mse), rel=1e-9)
    if layer_type == "rgba":
        assert summary["max_alpha_err"] == np.max(np.abs(back[:, :, 3].astype(int) - array[:, :, 3]))
    if layer_type == "semantic":
        assert summary["changed_classes"] == pytest.approx(np.mean(back != array), rel=1e-9)
    assert store.layer("x").measured["worst_tile_rel_err"] == pytest.approx(worst, rel=1e-6)


def test_max_abs_err_bounds_every_valid_node_and_is_kept_with_the_layer(tmp_path):
    heights = smooth(90, 70)
    heights[::7, ::5] = -9999
    store = wavetile.Store(str(tmp_path / "s.wts"), create=True)
    [summary] = store.write("dem", heights, nodata=-9999, rel_err=0, max_abs_err=0.05, tile_size=32)
    layer = store.layer("dem")
    assert (layer.rel_err, layer.max_abs_err) == (0.0, 0.05)
    assert layer.to_dict()["max_abs_err"] == 0.05
    back = store.read("dem")
    _, largest, moved = judged_error(heights, back, no_value=-9999)
    assert largest <= 0.05 and moved == 0
    assert summary["max_abs_err"] <= 0.05 and summary["tiles_over_target"] == 0
    tif = str(tmp_path / "dem.tif")
    ds = gdal.GetDriverByName("GTiff").Create(tif, 70, 90, 1, gdal.GDT_Float32)
    ds.GetRasterBand(1).WriteArray(heights)
    ds = None
    [plan] = wavetile.plan_layers(tif, max_abs_err=0.5)
    assert (plan["info"]["max_abs_err"], plan["info"]["mode"]) == (0.5, "lossy")
    for kwargs in (dict(rel_err=0), dict(max_abs_err=0), dict(max_abs_err=-1.0), dict(mode="lossless", max_abs_err=1.0)):
        with pytest.raises(ValueError):
            store.write("bad", heights, **kwargs)


def test_nan_nodes_become_the_marker_and_come_back_as_nan(tmp_path):
    heights = smooth(40, 40)
    heights[3, 4] = np.nan
    store = wavetile.Store(str(tmp_path / "s.wts"), create=True)
    store.write("dem", heights, mode="lossless")
    assert np.isnan(store.layer("dem").nodata)
    back = store.read("dem")
    np.testing.assert_array_equal(np.isnan(back), np.isnan(heights))
    np.testing.assert_array_equal(back[~np.isnan(back)], heights[~np.isnan(heights)])


def test_several_bands_give_one_layer_of_them_in_one_transaction(tmp_path):
    path = str(tmp_path / "s.wts")
    store = wavetile.Store(path, create=True)
    pair = np.stack([image(40, 50), image(40, 50, seed=1)], axis=2)
    assert [s["name"] for s in store.write("img", pair, mode="lossless")] == ["img"]
    np.testing.assert_array_equal(store.read("img"), pair)
    with pytest.raises(wavetile.StoreError, match="exists already.*overwrite=True.*left as it was"):
        store.write("img", pair)
    store.write("img", pair[::-1].copy(), mode="lossless", overwrite=True)
    np.testing.assert_array_equal(store.read("img", band_axis=0)[0], pair[::-1, :, 0])
    with sqlite3.connect(path) as db:
        assert db.execute("SELECT count(*) FROM wavetile_layers").fetchone()[0] == 1
        assert db.execute("SELECT count(DISTINCT band) FROM wavetile_tiles").fetchone()[0] == 2


@pytest.mark.parametrize("call,error", [
    (lambda s: s.read("missing"), ValueError),
    (lambda s: s.read(), ValueError),  # two layers: name one
    (lambda s: s.read("a", window=(0, 0, 11, 1)), ValueError),
    (lambda s: s.read("a", window=(-1, 0, 1, 1)), ValueError),
    (lambda s: s.read_tile("a", 0, 1), ValueError),
    (lambda s: s.write("c", np.zeros((4, 4), np.complex64)), TypeError),
    (lambda s: s.write("c", np.zeros((6, 4, 5), np.uint8)), ValueError),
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


def test_strict_in_loss_less_mode_is_refused_and_writes_nothing(tmp_path):
    path = tmp_path / "s.wts"
    with pytest.raises(ValueError, match=r"^strict applies to mode='lossy' only$"):
        wavetile.Store(str(path), create=True).write("x", np.ones((4, 4), np.float32), mode="lossless", strict=True)
    assert not path.exists()


def test_layer_type_is_also_taken_by_its_old_name(tmp_path):
    store = wavetile.Store(str(tmp_path / "s.wts"), create=True)
    store.write("new", np.ones((4, 4), np.uint16), layer_type="attribute", mode="lossless")
    store.write("old", np.ones((4, 4), np.uint16), layer="attribute", mode="lossless")
    assert [l.layer_type for l in store.layers] == ["attribute", "attribute"]
    with pytest.raises(ValueError, match=r"^layer_type='photo': expected 'auto', 'attribute', 'gray', 'rgba' or"):
        store.write("bad", np.ones((4, 4), np.uint8), layer_type="photo")
    with pytest.raises(TypeError, match="not both"):
        store.write("both", np.ones((4, 4), np.uint8), layer_type="gray", layer="gray")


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


def write_tif(path, array, nodata=None):
    bands = 1 if array.ndim == 2 else array.shape[2]
    gtype = gdal.GDT_Float32 if array.dtype == np.float32 else gdal.GDT_Byte
    ds = gdal.GetDriverByName("GTiff").Create(str(path), array.shape[1], array.shape[0], bands, gtype)
    ds.SetGeoTransform(GEO)
    ds.SetProjection("EPSG:32633")
    for b in range(bands):
        band = ds.GetRasterBand(b + 1)
        band.WriteArray(array if bands == 1 else array[:, :, b])
        if nodata is not None:
            band.SetNoDataValue(nodata)
    ds = None


def holes(heights, value):
    heights = heights.copy()
    heights[3:5, 3:9] = value
    return heights


@pytest.mark.parametrize("array,nodata,options", [
    (holes(smooth(70, 90), -9999), -9999, dict(rel_err=0.001)),
    (holes(smooth(70, 90), np.nan), np.nan, dict(strict=True, rel_err=0.0005)),
    (image(50, 60, 4), None, dict(mode="lossless")),
    (image(50, 60, 2), 0, dict()),
])
def test_write_summarises_as_the_tool_does(tmp_path, array, nodata, options):
    # The same raster through `wavetile encode --json` and Store.write: the same fields, in the same
    # order, with the same values (the tool writes them to 9 digits), the speed and the source aside.
    write_tif(tmp_path / "src.tif", array, nodata)
    cli_options = sum(([f"--{k.replace('_', '-')}", str(v)] for k, v in options.items() if v is not True), [])
    cli_options += [f"--{k}" for k, v in options.items() if v is True]
    tool = json.loads(run_tool("encode", tmp_path / "src.tif", tmp_path / "cli.wts", "--tile", "32", "--json", "-q",
                               *cli_options).stdout)["layers"]
    store = wavetile.Store(tmp_path / "py.wts", create=True)
    # The bands as the file says they are: GeoTIFF's first band of two is gray, the second undefined.
    src = gdal.Open(str(tmp_path / "src.tif"))
    colours = [gdal.GetColorInterpretationName(src.GetRasterBand(b + 1).GetColorInterpretation())
               for b in range(src.RasterCount)]
    ours = store.write("src", array, geotransform=GEO, crs="EPSG:32633", nodata=nodata, tile_size=32,
                       colorinterp=colours if array.ndim == 3 else None, **options)
    assert [s["source"] for s in ours] == [s["source"].replace("src.tif", "numpy array") for s in tool]
    same_summaries(ours, tool, ignore=("mb_per_s", "source"))


@pytest.mark.parametrize("call", [
    lambda s: s.read("a", threads=2**31 - 1),
    lambda s: s.read("a", threads=-1),
    lambda s: s.write("c", np.ones((5, 10), np.float32), threads=1025),
])
def test_threads_are_0_to_1024_as_for_the_tool(tmp_path, call):
    store = wavetile.Store(str(tmp_path / "s.wts"), create=True)
    store.write("a", np.ones((5, 10), np.float32), mode="lossless")
    with pytest.raises(ValueError, match="threads must be 0"):
        call(store)


def test_write_checks_the_shape_before_copying_the_array(tmp_path):
    # 700 TB of 70000 bands that are not C-contiguous: a copy would exhaust memory.
    huge = np.lib.stride_tricks.as_strided(np.zeros(1, np.uint8), shape=(100000, 100000, 70000), strides=(0, 0, 0))
    store = wavetile.Store(str(tmp_path / "s.wts"), create=True)
    with pytest.raises(ValueError, match="1 to 65535 bands"):
        store.write("huge", huge)
    assert store.layers == []


@pytest.mark.parametrize("geotransform", [(float("nan"),) * 6, (0.0,) * 6, (400000.0, 5.0, 0.0, 5500000.0, 0.0, 0.0)])
def test_geotransforms_that_place_no_raster_are_refused(tmp_path, geotransform):
    store = wavetile.Store(str(tmp_path / "s.wts"), create=True)
    with pytest.raises(ValueError, match="geotransform"):
        store.write("dem", smooth(8, 8), geotransform=geotransform)


def test_empty_files_and_devices_are_no_stores(tmp_path):
    (tmp_path / "empty.wts").write_bytes(b"")
    for path, reason in ((str(tmp_path / "empty.wts"), "an empty file"), ("/dev/zero", "not a regular file")):
        with pytest.raises(wavetile.StoreError, match=reason):
            wavetile.Store(path)
        with pytest.raises(wavetile.StoreError, match=reason):
            wavetile.Store(path, create=True)


def test_a_store_whose_sql_would_never_end_is_refused_at_once(tmp_path):
    path = str(tmp_path / "s.wts")
    wavetile.Store(path, create=True).write("dem", smooth(8, 8), mode="lossless")
    with sqlite3.connect(path) as db:
        db.executescript("DROP TABLE wavetile_tiles; DROP TABLE wavetile_layers; CREATE VIEW wavetile_layers AS "
                         "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT x FROM c")
    with pytest.raises(wavetile.StoreError, match="not a wavetile store"):
        wavetile.Store(path).layers


# The checks as the store library's README defines them, computed here on
# their own: a tile's over its key and record, a layer row's over its fields.
LAYER_FIELDS = ("id, name, width, height, tile_size, layer_type, settings, no_value, nodata, geotransform, crs_wkt, "
                "band_description, source, source_type, alpha, palette, measured, bands, overviews")


def tile_check(layer_id, level, band, row, column, record):
    return zlib.crc32(struct.pack("<qiiii", layer_id, level, band, row, column) + record)


def layer_check(values):
    out = b""
    for v in values:
        if v is None:
            out += b"\0"
        elif isinstance(v, int):
            out += b"\1" + struct.pack("<q", v)
        elif isinstance(v, float):
            out += b"\2" + struct.pack("<d", v)
        else:
            data = v.encode() if isinstance(v, str) else v
            out += (b"\3" if isinstance(v, str) else b"\4") + struct.pack("<I", len(data)) + data
    return zlib.crc32(out)


def relabelled(record, kind):
    """The record with another kind byte and its header checksum (bytes 9 .. headerSize - 1) made to match."""
    record = bytearray(record)
    record[13] = kind
    header_size = struct.unpack_from("<I", record, 1)[0]
    struct.pack_into("<I", record, 5, sum(record[9:header_size]) & 0xFFFFFFFF)
    return bytes(record)


def test_checks_bind_records_to_their_place_and_kind(tmp_path):
    path = str(tmp_path / "s.wts")
    store = wavetile.Store(path, create=True)
    # Full resolution only: the records edited below are then the only ones at their tile places.
    store.write("img", image(40, 40), geotransform=GEO, mode="lossless", tile_size=16, overviews="none")
    with sqlite3.connect(path) as db:
        for row in db.execute(f"SELECT {LAYER_FIELDS}, row_crc32 FROM wavetile_layers"):
            assert layer_check(row[:-1]) == row[-1]
        tiles = db.execute("SELECT layer_id, level, band, tile_row, tile_column, record, crc32 FROM wavetile_tiles "
                           "ORDER BY tile_row, tile_column").fetchall()
        assert len(tiles) == 9 and all(tile_check(*t[:6]) == t[6] for t in tiles)
    # Two records swapped with their checks: each is in another place.
    swapped = str(tmp_path / "swapped.wts")
    shutil.copy(path, swapped)
    with sqlite3.connect(swapped) as db:
        (a, ca), (b, cb) = [(t[5], t[6]) for t in tiles[:2]]
        db.execute("UPDATE wavetile_tiles SET record = ?, crc32 = ? WHERE tile_row = 0 AND tile_column = 0", (b, cb))
        db.execute("UPDATE wavetile_tiles SET record = ?, crc32 = ? WHERE tile_row = 0 AND tile_column = 1", (a, ca))
    with pytest.raises(wavetile.StoreError, match=r"tile \(row 0, column 0\): damaged record \(checksum mismatch\)"):
        wavetile.Store(swapped).read("img")
    # A gray record relabelled to a kind of attribute layers, every check made to match.
    relabel = str(tmp_path / "relabelled.wts")
    shutil.copy(path, relabel)
    with sqlite3.connect(relabel) as db:
        record = relabelled(tiles[0][5], 1)
        db.execute("UPDATE wavetile_tiles SET record = ?, kind = 1, crc32 = ? WHERE tile_row = 0 AND tile_column = 0",
                   (record, tile_check(*tiles[0][:5], record)))
    with pytest.raises(wavetile.StoreError, match="a AllNoValue record, which loss-less gray layers do not hold"):
        wavetile.Store(relabel).read("img")
    np.testing.assert_array_equal(wavetile.Store(relabel).read("img", window=(16, 0, 24, 40)), store.read("img")[:, 16:])


def test_what_a_killed_first_encode_left_goes_with_a_warning_when_writing(tmp_path):
    # Incompressible floats, so that the killed run has written into the file itself.
    write_tif(tmp_path / "noise.tif", np.random.default_rng(3).random((512, 512), dtype=np.float32))
    leftover = tmp_path / "s.wts"
    env = dict(os.environ, WAVETILE_TEST_KILL_AFTER_TILES="40")
    r = subprocess.run([TOOL, "encode", tmp_path / "noise.tif", leftover, "--mode", "lossless", "--tile", "64"],
                       env=env, capture_output=True, text=True)
    assert r.returncode == -9 and leftover.exists(), r.stderr
    with pytest.warns(UserWarning, match="removed .*interrupted before it wrote a layer"):
        store = wavetile.Store(str(leftover), create=True)
    store.write("dem", smooth(40, 30))
    assert [layer.name for layer in store.layers] == ["dem"]


def test_levels_are_written_read_and_rebuilt(tmp_path):
    array = smooth(90, 130)
    array[:20, :20] = -9999
    store = wavetile.Store(str(tmp_path / "s.wts"), create=True)
    summary = store.write("x", array, nodata=-9999, mode="lossless", tile_size=32, overviews=[2, 5],
                          resampling="nearest")
    assert [summary[0]["levels"][k]["factor"] for k in ("0", "1", "2")] == [1, 2, 5]
    assert store.layer("x").overview_factors == [2, 5]
    for level, f in ((1, 2), (2, 5)):
        np.testing.assert_array_equal(store.read("x", level=level), reduce_blocks(array, -9999, f, "nearest"))
        assert store.layer("x", level=level).width == -(-130 // f)
    assert store.read_tile("x", 0, 1, level=1).shape == (32, 32)
    assert len(store.records("x", level=2)) == 1
    # Rebuilt from the stored tiles, as gdaladdo does; [] removes them.
    assert store.build_overviews([3], "x").overview_factors == [3]
    np.testing.assert_allclose(store.read("x", level=1), reduce_blocks(array, -9999, 3, "average"), rtol=1e-6)
    with pytest.raises(ValueError, match="level=2"):
        store.read("x", level=2)
    store.build_overviews([], "x")
    assert store.layer("x").overview_factors == []
    with pytest.raises(ValueError, match="resampling='cubic'"):
        store.write("y", array, resampling="cubic")
    with pytest.raises(ValueError, match="overviews"):
        store.write("y", array, overviews="2,1")


def masked(data, mask, **options):
    return np.ma.MaskedArray(data, mask=mask, **options)


HEIGHTS16 = np.round(smooth(40, 50)).astype(np.int16)
CORNER = np.zeros((40, 50), bool)
CORNER[:10, :12] = True


def with_value(array, value, at=(20, 20)):
    array = array.copy()
    array[at] = value
    return array


@pytest.mark.parametrize("array,nodata,chosen", [
    (masked(HEIGHTS16, CORNER), None, -32768),  # numpy's fill value 999999 is no int16: the type's minimum
    (masked(with_value(HEIGHTS16, -32768), CORNER), None, 32767),  # the minimum is data: the maximum
    (masked(HEIGHTS16, CORNER, fill_value=-9999), None, -9999),  # the array's own fill value
    (masked(with_value(HEIGHTS16, -9999), CORNER, fill_value=-9999), None, -32768),  # ... unless it is data
    (masked(HEIGHTS16, CORNER), -1, -1),  # the caller's
    (masked(with_value(with_value(image(40, 50), 0), 255, (30, 30)), CORNER), None, 1),  # 0, 255 data: first free
    (masked(smooth(40, 50), CORNER), None, np.nan),  # floats: NaN
])
def test_masked_arrays_write_their_mask_as_no_data(tmp_path, array, nodata, chosen):
    store = wavetile.Store(str(tmp_path / "s.wts"), create=True)
    valid_values = np.ma.getdata(array)[~CORNER]
    store.write("m", array, nodata=nodata, mode="lossless")
    layer, back = store.layer("m"), store.read("m")
    assert layer.nodata == chosen or (np.isnan(chosen) and np.isnan(layer.nodata))
    np.testing.assert_array_equal(back[~CORNER], valid_values)
    np.testing.assert_array_equal(back[CORNER], np.full(CORNER.sum(), chosen, back.dtype))


@pytest.mark.parametrize("array,nodata,words", [
    (masked(with_value(HEIGHTS16, 7), CORNER), 7, "unmasked nodes"),
    (masked(np.arange(40 * 50).reshape(40, 50).astype(np.uint8), CORNER), None, "every value of its type uint8"),
])
def test_masked_arrays_without_a_free_no_data_value_are_refused(tmp_path, array, nodata, words):
    store = wavetile.Store(str(tmp_path / "s.wts"), create=True)
    with pytest.raises(ValueError, match=words):
        store.write("m", array, nodata=nodata)
    assert store.layers == []


@pytest.mark.parametrize("dtype,nodata", [
    (np.int16, np.nan), (np.int16, 1e10), (np.int16, 0.5), (np.int16, 40000), (np.uint8, -1), (np.uint8, 256),
    (np.uint16, float("inf")), (np.float32, 1e39),
])
def test_no_data_the_arrays_type_cannot_hold_is_refused(tmp_path, dtype, nodata):
    store = wavetile.Store(str(tmp_path / "s.wts"), create=True)
    with pytest.raises(ValueError, match=np.dtype(dtype).name):
        store.write("x", np.ones((8, 8), dtype), nodata=nodata)
    assert store.layers == []


class Coefficients:
    """An affine transform known only by its coefficients a to f."""
    a, b, c, d, e, f = 5.0, 0.0, 400000.0, 0.0, -5.0, 5500000.0


@pytest.mark.parametrize("given", [
    dict(transform=(5.0, 0.0, 400000.0, 0.0, -5.0, 5500000.0)),  # affine order
    dict(transform=(5.0, 0.0, 400000.0, 0.0, -5.0, 5500000.0, 0.0, 0.0, 1.0)),  # tuple(Affine)
    dict(transform=Coefficients()),
    dict(geotransform=Coefficients()),
    dict(geotransform=GEO),  # GDAL order
])
def test_transforms_are_taken_in_affine_or_gdal_order(tmp_path, given):
    store = wavetile.Store(str(tmp_path / "s.wts"), create=True)
    store.write("x", image(10, 12), mode="lossless", **given)
    assert store.layer("x").geotransform == GEO


@pytest.mark.parametrize("given,error", [
    (dict(transform=GEO, geotransform=GEO), TypeError),
    (dict(transform=(1.0, 2.0, 3.0)), ValueError),
    (dict(transform=(5.0, 0.0, 400000.0, 0.0, -5.0, 5500000.0, 0.0, 0.0, 2.0)), ValueError),
    (dict(transform="5 0 400000 0 -5 5500000"), TypeError),
])
def test_wrong_transforms_are_refused(tmp_path, given, error):
    store = wavetile.Store(str(tmp_path / "s.wts"), create=True)
    with pytest.raises(error, match="transform"):
        store.write("x", image(10, 12), **given)


def test_bands_without_a_description_are_none_as_in_rasterio(tmp_path):
    store = wavetile.Store(str(tmp_path / "s.wts"), create=True)
    store.write("x", np.stack([smooth(10, 12), smooth(10, 12, 1)]), descriptions=(None, "second"), mode="lossless")
    assert [d or None for d in store.layer("x").descriptions] == [None, "second"]
