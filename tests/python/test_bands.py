"""Multi-band rasters kept whole: a 6-band and a 4-band UInt16 scene written by `wavetile encode`,
`gdal_translate -of WAVETILE` and Store.write, read back by `wavetile decode`, `gdal_translate`
and rasterio, each against the source as GDAL reads it."""
import json
import sqlite3
import subprocess

import numpy as np
import pytest
from osgeo import gdal

import wavetile
from conftest import TOOL, judged_error, reduce_blocks, run_tool

rasterio = pytest.importorskip("rasterio")
gdal.UseExceptions()
COLOURS = {gdal.GetColorInterpretationName(i).lower(): i for i in range(64) if gdal.GetColorInterpretationName(i) != "Unknown"}

GEO = (400000.0, 30.0, 0.0, 5500000.0, 0.0, -30.0)
TILE = 64
# Bands as a satellite scene has them: descriptions, and colours where a band is one.
SCENES = {
    "six": [("coastal", "Undefined"), ("blue", "Blue"), ("green", "Green"), ("red", "Red"), ("nir", "Undefined"),
            ("swir", "Undefined")],
    "four": [("red", "Red"), ("green", "Green"), ("blue", "Blue"), ("nir", "Undefined")],
}


def scene(path, bands, dtype=gdal.GDT_UInt16, nodata=0):
    """A 150 x 100 scene of smooth bands with some texture and a corner of no-data (0)."""
    h, w = 100, 150
    y, x = np.mgrid[0:h, 0:w].astype(np.float64)
    rng = np.random.default_rng(len(bands))
    ds = gdal.GetDriverByName("GTiff").Create(str(path), w, h, len(bands), dtype, ["PHOTOMETRIC=MINISBLACK"])
    ds.SetGeoTransform(GEO)
    ds.SetProjection("EPSG:32633")
    top = 250 if dtype == gdal.GDT_Byte else 12000
    for b, (description, colour) in enumerate(bands):
        values = top / 2 + top / 3 * np.sin(x * 0.04 + b) * np.cos(y * 0.03 - b) + rng.integers(0, top // 100, (h, w))
        values[:10, :12] = nodata
        band = ds.GetRasterBand(b + 1)
        band.WriteArray(np.clip(values, 1, top).astype(np.uint16) * (values > 0))
        band.SetNoDataValue(nodata)
        band.SetDescription(description)
        band.SetColorInterpretation(COLOURS[colour.lower()])
    ds = None
    return str(path)


def described(path):
    """What GDAL reads of a raster: values per band, band types, descriptions, colours, no-data values."""
    ds = gdal.Open(str(path))
    bands = [ds.GetRasterBand(b + 1) for b in range(ds.RasterCount)]
    return dict(values=np.stack([b.ReadAsArray() for b in bands]),
                types=[gdal.GetDataTypeName(b.DataType) for b in bands],
                descriptions=[b.GetDescription() for b in bands],
                colours=[gdal.GetColorInterpretationName(b.GetColorInterpretation()) for b in bands],
                nodata=[b.GetNoDataValue() for b in bands], geotransform=ds.GetGeoTransform())


def gdal_tool(*args):
    r = subprocess.run(list(map(str, args)), capture_output=True, text=True)
    assert r.returncode == 0, f"{' '.join(map(str, args))}: exit {r.returncode}\n{r.stderr}"
    return r


def write_with_tool(src, store, options):
    run_tool("encode", src, store, "--tile", TILE, "-q", *options)


def write_with_gdal(src, store, options):
    co = {"--mode": "MODE", "--rel-err": "REL_ERR", "--max-abs-err": "MAX_Z_ERROR"}
    pairs = dict(zip(options[::2], options[1::2]))
    gdal_tool("gdal_translate", "-q", "-of", "WAVETILE", "-co", f"TILE={TILE}",
              *sum((["-co", f"{co[k]}={v.upper()}"] for k, v in pairs.items()), []), src, store)


def write_with_python(src, store, options):
    kwargs = {k.lstrip("-").replace("-", "_"): (float(v) if k != "--mode" else v)
              for k, v in zip(options[::2], options[1::2])}
    with rasterio.open(src) as r:
        wavetile.Store(store, create=True).write(
            "scene", r.read(), geotransform=r.transform, crs=r.crs, nodata=r.nodata, tile_size=TILE,
            descriptions=[d or "" for d in r.descriptions], colorinterp=r.colorinterp, **kwargs)


def read_with_tool(store, tmp_path):
    run_tool("decode", store, tmp_path / "decoded.tif", "-q")
    return described(tmp_path / "decoded.tif")


def read_with_gdal(store, tmp_path):
    gdal_tool("gdal_translate", "-q", store, tmp_path / "translated.tif")
    return described(tmp_path / "translated.tif")


GDAL_TYPES = {"uint8": "Byte", "uint16": "UInt16", "int16": "Int16", "uint32": "UInt32", "int32": "Int32",
              "float32": "Float32", "float64": "Float64"}


def read_with_rasterio(store, tmp_path):
    with rasterio.open(store) as r:
        return dict(values=r.read(), types=[GDAL_TYPES[t] for t in r.dtypes],
                    descriptions=[d or "" for d in r.descriptions],
                    colours=[gdal.GetColorInterpretationName(COLOURS[c.name]) for c in r.colorinterp],
                    nodata=list(r.nodatavals), geotransform=r.transform.to_gdal())


WRITERS = {"encode": write_with_tool, "gdal_translate": write_with_gdal, "Store.write": write_with_python}
READERS = {"decode": read_with_tool, "gdal_translate": read_with_gdal, "rasterio": read_with_rasterio}


@pytest.mark.parametrize("scene_name", SCENES)
@pytest.mark.parametrize("writer", WRITERS)
@pytest.mark.parametrize("reader", READERS)
def test_a_multi_band_raster_comes_back_as_it_went_in(tmp_path, scene_name, writer, reader):
    src = scene(tmp_path / "scene.tif", SCENES[scene_name])
    store = str(tmp_path / "s.wts")
    WRITERS[writer](src, store, ["--mode", "lossless"])
    assert [l.name for l in wavetile.Store(store)] == ["scene"]  # one layer: no subdatasets, no name needed
    source, back = described(src), READERS[reader](store, tmp_path)
    assert back["types"] == source["types"] == ["UInt16"] * len(SCENES[scene_name])
    assert back["descriptions"] == source["descriptions"] == [d for d, _ in SCENES[scene_name]]
    assert back["colours"] == source["colours"] == [c for _, c in SCENES[scene_name]]
    assert back["nodata"] == source["nodata"]
    assert back["geotransform"] == pytest.approx(source["geotransform"])
    np.testing.assert_array_equal(back["values"], source["values"])


@pytest.mark.parametrize("writer", WRITERS)
def test_lossy_bands_each_keep_what_the_layer_allows(tmp_path, writer):
    src = scene(tmp_path / "scene.tif", SCENES["six"])
    store = str(tmp_path / "s.wts")
    rel_err, bound = 0.005, 60.0
    WRITERS[writer](src, store, ["--rel-err", str(rel_err), "--max-abs-err", str(bound)])
    source, back = described(src), read_with_rasterio(store, tmp_path)
    assert not np.array_equal(back["values"], source["values"])  # lossy indeed
    for b in range(6):
        for y in range(0, 100, TILE):
            for x in range(0, 150, TILE):
                ref = source["values"][b, y:y + TILE, x:x + TILE]
                got = back["values"][b, y:y + TILE, x:x + TILE]
                mean, largest, moved = judged_error(ref, got, no_value=0)
                assert mean <= 1.05 * rel_err + 1e-9 and largest <= bound and moved == 0, (b, y, x)


def test_each_band_is_stored_as_a_layer_of_that_band_alone(tmp_path):
    src = scene(tmp_path / "scene.tif", SCENES["six"])
    run_tool("encode", src, tmp_path / "all.wts", "--tile", TILE, "--rel-err", "0.002", "-q")
    whole = wavetile.Store(str(tmp_path / "all.wts"))
    for band in range(1, 7):
        alone = tmp_path / f"b{band}.wts"
        run_tool("encode", src, alone, "--tile", TILE, "--rel-err", "0.002", "--bands", band, "-q")
        assert whole.records(band=band) == wavetile.Store(str(alone)).records()
    with pytest.raises(ValueError, match="band 7 is not in layer 'scene' \\(bands 1 to 6\\)"):
        whole.records(band=7)


def test_bands_pick_and_order_the_bands_of_the_layer(tmp_path):
    src = scene(tmp_path / "scene.tif", SCENES["six"])
    source = described(src)
    for i, options in enumerate((["--bands", "4,3,2"], ["--band", "4", "--band", "3", "--band", "2"])):
        store = tmp_path / f"s{i}.wts"
        run_tool("encode", src, store, "--mode", "lossless", "-q", *options)
        back = read_with_tool(store, tmp_path)
        np.testing.assert_array_equal(back["values"], source["values"][[3, 2, 1]])
        assert back["descriptions"] == ["red", "green", "blue"]
        assert back["colours"] == ["Red", "Green", "Blue"]
        assert wavetile.Store(str(store)).layer().source == "scene.tif, bands 4,3,2"


def test_an_rgba_layer_takes_colour_bands_or_the_ones_named(tmp_path):
    src = scene(tmp_path / "scene.tif", SCENES["six"], gdal.GDT_Byte)
    store = tmp_path / "s.wts"
    r = subprocess.run([TOOL, "encode", src, store, "--layer", "rgba"], capture_output=True, text=True)
    assert r.returncode == 1
    assert r.stderr == (f"wavetile: {src}: an RGBA layer needs 3 or 4 bands (the raster has 6 bands); name the ones "
                        "it takes with --bands, e.g. --bands 3,2,1\n")
    assert not store.exists()
    run_tool("encode", src, store, "--layer", "rgba", "--bands", "4,3,2", "--mode", "lossless", "-q")
    assert wavetile.Store(str(store)).layer().layer_type == "rgba"
    back = read_with_tool(store, tmp_path)
    np.testing.assert_array_equal(back["values"], described(src)["values"][[3, 2, 1]])
    assert back["colours"] == ["Red", "Green", "Blue"]
    # The driver says it in GDAL's words, and what it says works.
    r = subprocess.run(["gdal_translate", "-q", "-of", "WAVETILE", "-co", "LAYER_TYPE=RGBA", src, tmp_path / "d.wts"],
                       capture_output=True, text=True)
    assert r.returncode != 0 and "name the ones it takes with gdal_translate, e.g. -b 3 -b 2 -b 1 -colorinterp " \
        "red,green,blue" in r.stderr
    gdal_tool("gdal_translate", "-q", "-of", "WAVETILE", "-b", "4", "-b", "3", "-b", "2", "-colorinterp",
              "red,green,blue", "-co", "MODE=LOSSLESS", src, tmp_path / "d.wts")
    assert wavetile.Store(str(tmp_path / "d.wts")).layer().layer_type == "rgba"
    np.testing.assert_array_equal(read_with_rasterio(str(tmp_path / "d.wts"), tmp_path)["values"],
                                  described(src)["values"][[3, 2, 1]])
    # Four bands that are not colour (the fourth is no alpha) are not taken for RGBA either.
    four = scene(tmp_path / "four.tif", SCENES["four"], gdal.GDT_Byte)
    r = subprocess.run([TOOL, "encode", four, tmp_path / "f.wts", "--layer", "rgba"], capture_output=True, text=True)
    assert r.returncode == 1 and "4 Undefined; an RGBA layer takes Red, Green, Blue and Alpha" in r.stderr
    run_tool("encode", four, tmp_path / "g.wts", "-q")
    assert wavetile.Store(str(tmp_path / "g.wts")).layer().layer_type == "gray"


def test_info_and_summaries_show_the_bands(tmp_path):
    src = scene(tmp_path / "scene.tif", SCENES["four"])
    store = tmp_path / "s.wts"
    encoded = json.loads(run_tool("encode", src, store, "--json", "-q").stdout)["layers"]
    info = json.loads(run_tool("info", store, "--json").stdout)["layers"]
    expected = [{"description": d, "color": c} for d, c in SCENES["four"]]
    assert [l["bands"] for l in encoded] == [l["bands"] for l in info] == [expected]
    text = run_tool("info", store).stdout
    assert "  layer          attribute, 150 x 100 x 4 bands, tiles of 256 (4)\n" in text
    assert "  bands          1 Red 'red', 2 Green 'green', 3 Blue 'blue', 4 Undefined 'nir'\n" in text
    assert run_tool("encode", src, tmp_path / "t.wts").stdout.startswith("scene: attribute layer 150 x 100 x 4 bands, "
                                                                         "4 tiles of 256, lossy")
    layer = wavetile.Store(str(store)).layer()
    assert (layer.bands, layer.descriptions, layer.colorinterp) == (4, ("red", "green", "blue", "nir"),
                                                                     ("Red", "Green", "Blue", "Undefined"))
    assert encoded[0]["source_bytes"] == 150 * 100 * 2 * 4  # the ratio is against all four bands


def test_xarray_and_dask_give_the_band_dimension_and_the_tools_records(tmp_path):
    pytest.importorskip("dask.array")
    import wavetile.dask as wd
    import wavetile.xarray as wx
    src = scene(tmp_path / "scene.tif", SCENES["six"])
    # The cluster writes full resolution only.
    run_tool("encode", src, tmp_path / "cli.wts", "--tile", TILE, "--mode", "lossless", "--overviews", "none", "-q")
    wd.encode_raster(src, str(tmp_path / "dask.wts"), tile_size=TILE, mode="lossless", threads=2, tiles_per_task=3)
    rows = "SELECT band, tile_row, tile_column, kind, crc32, record FROM wavetile_tiles ORDER BY 1, 2, 3"
    with sqlite3.connect(tmp_path / "cli.wts") as a, sqlite3.connect(tmp_path / "dask.wts") as b:
        tool_tiles = a.execute(rows).fetchall()
        assert tool_tiles == b.execute(rows).fetchall()
        assert {t[0] for t in tool_tiles} == set(range(6))
    array = wx.open_dataarray(str(tmp_path / "dask.wts"), masked=False)
    assert array.dims == ("band", "y", "x") and array.shape == (6, 100, 150)
    assert array.attrs["long_name"] == tuple(d for d, _ in SCENES["six"])
    np.testing.assert_array_equal(array.values, described(src)["values"])
    np.testing.assert_array_equal(wd.to_dask_array(str(tmp_path / "cli.wts"))[4:, 20:70, 30:].compute(),
                                  described(src)["values"][4:, 20:70, 30:])
    wd.decode_raster(str(tmp_path / "cli.wts"), str(tmp_path / "out.tif"), threads=2)
    back, source = described(tmp_path / "out.tif"), described(src)
    assert (back["descriptions"], back["colours"]) == (source["descriptions"], source["colours"])
    np.testing.assert_array_equal(back["values"], source["values"])


@pytest.mark.parametrize("threads", ["1", "4"])
def test_the_driver_reads_any_bands_in_any_order_and_windows(tmp_path, threads):
    src = scene(tmp_path / "scene.tif", SCENES["six"])
    store = str(tmp_path / "s.wts")
    # Without overview levels, so that the reduced read is the driver's own.
    run_tool("encode", src, store, "--tile", "32", "--mode", "lossless", "--overviews", "none", "-q")
    source = described(src)["values"]
    ds = gdal.OpenEx(store, open_options=[f"NUM_THREADS={threads}"])
    assert ds.RasterCount == 6 and ds.GetMetadataItem("INTERLEAVE", "IMAGE_STRUCTURE") == "BAND"
    # Several bands at once (read directly on several threads), one band, and a reduced read.
    np.testing.assert_array_equal(ds.ReadAsArray(10, 5, 120, 90, band_list=[5, 2, 6]), source[[4, 1, 5], 5:95, 10:130])
    np.testing.assert_array_equal(ds.GetRasterBand(3).ReadAsArray(33, 0, 64, 100), source[2, :, 33:97])
    reduced = dict(buf_xsize=75, buf_ysize=50, band_list=[1, 4], resample_alg=gdal.GRIORA_NearestNeighbour)
    np.testing.assert_array_equal(ds.ReadAsArray(0, 0, 150, 100, **reduced),
                                  gdal.Open(src).ReadAsArray(0, 0, 150, 100, **reduced))


def test_python_refuses_an_rgba_layer_of_other_bands_in_its_own_words(tmp_path):
    store = wavetile.Store(str(tmp_path / "s.wts"), create=True)
    with pytest.raises(ValueError, match=r"numpy array: an RGBA layer needs 3 or 4 bands \(the raster has 6 bands\); "
                                         r"name the ones it takes with bands=\[3, 2, 1\] \(plan_layers, "
                                         r"encode_raster\), or write those bands of the array"):
        store.write("x", np.zeros((10, 10, 6), np.uint8), layer="rgba")
    with pytest.raises(ValueError, match=r"the bands are not colour \(1 Gray, 2 Gray, 3 Gray; "):
        store.write("x", np.zeros((10, 10, 3), np.uint8), layer="rgba", colorinterp=["gray"] * 3)
    assert store.layers == []
    src = scene(tmp_path / "scene.tif", SCENES["six"], gdal.GDT_Byte)
    assert [p["info"]["layer_type"] for p in wavetile.plan_layers(src, layer="rgba", bands=[4, 3, 2])] == ["rgba"]
    assert [p["bands"] for p in wavetile.plan_layers(src, bands=[6, 1])] == [[6, 1]]


# ---- overview levels of every band --------------------------------------------------------------

# Three bands that are no colour: one layer of three bands, 150 x 100 in tiles of 32, levels 2x, 4x, 8x.
THREE = [("nir", "Undefined"), ("swir1", "Undefined"), ("swir2", "Undefined")]
LEVEL_TILE = 32


def band_levels(values, factors, how):
    """Level k of each band (B x H x W) by a block reduction of that band alone, in numpy: the mean
    of the valid nodes as a 32-bit float, read back as UInt16 (halves up), or the centre node."""
    levels = []
    for f in factors:
        reduced = np.stack([reduce_blocks(v.astype(np.float64), 0, f, how) for v in values])
        if how == "average":
            reduced = np.floor(reduced.astype(np.float32).astype(np.float64) + 0.5)
        levels.append(reduced.astype(np.uint16))
    return levels


def levels_with_tool(src, store, how):
    run_tool("encode", src, store, "--tile", LEVEL_TILE, "--mode", "lossless", "--resampling", how, "-q")


def levels_with_gdal(src, store, how):
    gdal_tool("gdal_translate", "-q", "-of", "WAVETILE", "-co", f"TILE={LEVEL_TILE}", "-co", "MODE=LOSSLESS",
              "-co", f"RESAMPLING={how.upper()}", src, store)


def levels_with_python(src, store, how):
    with rasterio.open(src) as r:
        wavetile.Store(store, create=True).write("scene", r.read(), nodata=r.nodata, tile_size=LEVEL_TILE,
                                                 mode="lossless", resampling=how, descriptions=r.descriptions)


LEVEL_WRITERS = {"encode": levels_with_tool, "gdal_translate": levels_with_gdal, "Store.write": levels_with_python}


def assert_every_level_of_every_band(store, tmp_path, levels, threads="4"):
    """Each reader of levels gives every band of every level as `levels` (B x h x w each) has it."""
    ds = gdal.OpenEx(store, open_options=[f"NUM_THREADS={threads}"])
    assert ds.RasterCount == 3
    for b in range(3):
        band = ds.GetRasterBand(b + 1)
        assert band.GetOverviewCount() == len(levels), b
        for k, want in enumerate(levels):
            ov = band.GetOverview(k)
            assert gdal.GetDataTypeName(ov.DataType) == "UInt16" and ov.GetNoDataValue() == 0
            np.testing.assert_array_equal(ov.ReadAsArray(), want[b], err_msg=f"GetOverview({k}) of band {b + 1}")
    for k, want in enumerate(levels, 1):
        h, w = want.shape[1:]
        # All bands of a level at once: GDAL reads them from the overview dataset.
        np.testing.assert_array_equal(ds.ReadAsArray(buf_xsize=w, buf_ysize=h), want, err_msg=f"level {k} via GDAL")
        python = wavetile.Store(store).read(level=k)
        assert python.shape == (h, w, 3)
        np.testing.assert_array_equal(python, want.transpose(1, 2, 0), err_msg=f"read(level={k})")
        run_tool("decode", store, tmp_path / f"level{k}.tif", "--level", k, "-q")
        decoded = described(tmp_path / f"level{k}.tif")
        assert decoded["types"] == ["UInt16"] * 3 and decoded["descriptions"] == [d for d, _ in THREE]
        np.testing.assert_array_equal(decoded["values"], want, err_msg=f"decode --level {k}")


@pytest.mark.parametrize("how", ["average", "nearest"])
@pytest.mark.parametrize("writer", LEVEL_WRITERS)
def test_every_band_has_every_level_each_reduced_from_that_band(tmp_path, writer, how):
    src = scene(tmp_path / "scene.tif", THREE)
    store = str(tmp_path / "s.wts")
    LEVEL_WRITERS[writer](src, store, how)
    layer = wavetile.Store(store).layer()
    assert (layer.bands, layer.overview_factors) == (3, [2, 4, 8])
    assert_every_level_of_every_band(store, tmp_path, band_levels(described(src)["values"], [2, 4, 8], how))


@pytest.mark.parametrize("encoded,gdaladdo,factors,how", [
    (["--overviews", "none"], ["-r", "average", "2", "4"], [2, 4], "average"),
    ([], ["-r", "nearest", "3"], [3], "nearest"),  # replaces the levels encode made (2, 4, 8)
])
def test_gdaladdo_rebuilds_the_levels_of_every_band(tmp_path, encoded, gdaladdo, factors, how):
    src = scene(tmp_path / "scene.tif", THREE)
    store = str(tmp_path / "s.wts")
    run_tool("encode", src, store, "--tile", LEVEL_TILE, "--mode", "lossless", "-q", *encoded)
    gdal_tool("gdaladdo", "-q", *gdaladdo[:2], store, *gdaladdo[2:])
    assert wavetile.Store(store).layer().overview_factors == factors
    # Every band has the tiles of every level, and none of the levels before.
    with sqlite3.connect(store) as db:
        counts = dict(((level, band), n) for level, band, n in
                      db.execute("SELECT level, band, count(*) FROM wavetile_tiles GROUP BY level, band"))
    tiles = [-(-(-(-150 // f)) // LEVEL_TILE) * -(-(-(-100 // f)) // LEVEL_TILE) for f in [1] + factors]
    assert counts == {(k, b): tiles[k] for k in range(len(tiles)) for b in range(3)}
    assert_every_level_of_every_band(store, tmp_path, band_levels(described(src)["values"], factors, how), "1")
