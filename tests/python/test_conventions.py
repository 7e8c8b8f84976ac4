"""Store and Codec with arguments as rasterio and GDAL users pass them: bands first
or last, affine transforms, CRS objects, windows in rasterio's forms, paths; the
Store as a context manager and a collection of layers; wrong arguments named in
the exception; import errors naming the Debian package."""
import os
import pathlib
import pickle
import subprocess
import sys

import numpy as np
import pytest

import wavetile
from conftest import classes, image, smooth

GEO = (400000.0, 5.0, 0.0, 5500000.0, 0.0, -5.0)


class Coefficients:
    """An affine transform known only by its coefficients a to f (as affine.Affine names them)."""
    a, b, c, d, e, f = 5.0, 0.0, 400000.0, 0.0, -5.0, 5500000.0


class ToGdal:
    def to_gdal(self):
        return GEO


class ToWkt:
    def to_wkt(self):
        return 'GEOGCRS["WGS 84",DATUM["World Geodetic System 1984",ELLIPSOID["WGS 84",6378137,298.257223563]],' \
               'CS[ellipsoidal,2],AXIS["latitude",north],AXIS["longitude",east],UNIT["degree",0.0174532925199433],' \
               'ID["EPSG",4326]]'


class Window:
    """rasterio.windows.Window's attributes."""
    col_off, row_off, width, height = 30, 50, 70, 40


@pytest.fixture
def store(tmp_path):
    return wavetile.Store(tmp_path / "s.wts", create=True)


@pytest.mark.parametrize("make,band_axis", [
    (lambda: image(40, 60, 4), None),
    (lambda: np.ascontiguousarray(np.moveaxis(image(40, 60, 4), 2, 0)), None),
    (lambda: np.moveaxis(image(40, 60, 4), 2, 0), None),         # a strided view, bands first
    (lambda: np.ascontiguousarray(np.moveaxis(image(40, 60, 4), 2, 0)[:, ::-1, :])[:, ::-1, :], None),  # negative strides
    (lambda: np.asfortranarray(image(40, 60, 4)), -1),
])
def test_bands_first_or_last_give_the_same_layer(store, make, band_axis):
    expected = image(40, 60, 4)
    store.write("a", expected, mode="lossless", tile_size=32)
    store.write("b", make(), mode="lossless", tile_size=32, band_axis=band_axis)
    assert store.records("b") == store.records("a")
    np.testing.assert_array_equal(store.read("b"), expected)
    np.testing.assert_array_equal(store.read("b", band_axis=0), np.moveaxis(expected, 2, 0))


def test_rasterio_reads_of_single_bands_and_band_pairs(store):
    heights = smooth(30, 20)
    store.write("dem", heights[None], mode="lossless")                      # src.read(): 1 x H x W
    np.testing.assert_array_equal(store.read("dem"), heights)
    pair = np.stack([image(30, 20), image(30, 20, seed=1)])                # 2 x H x W
    assert [s["name"] for s in store.write("img", pair, mode="lossless")] == ["img"]
    np.testing.assert_array_equal(store.read("img", band_axis=0), pair)


def test_shapes_that_may_hold_bands_either_way_need_band_axis(store):
    cube = image(4, 4, 4)
    with pytest.raises(ValueError, match=r"shape \(4, 4, 4\) may have its bands first or last.*band_axis=0"):
        store.write("x", cube)
    store.write("first", cube, band_axis=0, mode="lossless")
    store.write("last", cube, band_axis=-1, mode="lossless")
    np.testing.assert_array_equal(store.read("first"), np.moveaxis(cube, 0, 2))
    np.testing.assert_array_equal(store.read("last"), cube)
    with pytest.raises(ValueError, match=r"B x H x W, not an array of shape \(6, 5, 7\)"):
        store.write("x", np.zeros((6, 5, 7), np.uint8))
    assert [l.name for l in store] == ["first", "last"]


@pytest.mark.parametrize("layer,tile,layouts", [
    ("rgba", image(20, 30, 4), [lambda t: np.moveaxis(t, 2, 0), lambda t: np.ascontiguousarray(np.moveaxis(t, 2, 0))]),
    ("attribute", smooth(20, 30), [lambda t: t[None], lambda t: t[:, :, None]]),
    ("gray", image(20, 30), [lambda t: t[None]]),
    ("semantic", classes(20, 30), [lambda t: t[:, :, None]]),
])
def test_codec_takes_the_layouts_of_rasterio(layer, tile, layouts):
    codec = wavetile.Codec(layer, mode="lossless")
    record = codec.encode(tile)
    for layout in layouts:
        assert codec.encode(layout(tile)) == record
    if layer == "rgba":
        np.testing.assert_array_equal(codec.decode(record, band_axis=0), np.moveaxis(tile, 2, 0))
        cube = image(4, 4, 4)  # 4 x 4 pixels, or 4 bands of 4 x 4
        with pytest.raises(ValueError, match="band_axis"):
            codec.encode(cube)
        assert codec.encode(np.moveaxis(cube, 2, 0), band_axis=0) == codec.encode(cube, band_axis=-1)
        assert codec.decode(codec.encode(cube, band_axis=0)).tolist() == np.moveaxis(cube, 0, 2).tolist()


@pytest.mark.parametrize("geotransform", [GEO, list(GEO), np.array(GEO), ToGdal(), Coefficients()])
def test_geotransforms_in_gdal_order_or_as_affine_transforms(store, geotransform):
    store.write("dem", smooth(10, 10), geotransform=geotransform, mode="lossless")
    assert store["dem"].geotransform == GEO


@pytest.mark.parametrize("crs", ["EPSG:4326", 4326, np.int64(4326), ToWkt(), ToWkt().to_wkt()])
def test_crs_as_text_code_or_object(store, crs):
    store.write("dem", smooth(10, 10), crs=crs, mode="lossless")
    assert 'ID["EPSG",4326]' in store["dem"].crs


def test_rasterio_objects_when_rasterio_is_there(store):
    rasterio = pytest.importorskip("rasterio")
    from rasterio.windows import Window as RasterioWindow
    transform = rasterio.transform.from_origin(400000, 5500000, 5, 5)
    store.write("dem", smooth(100, 150), geotransform=transform, crs=rasterio.crs.CRS.from_epsg(32633),
                mode="lossless")
    layer = store["dem"]
    assert layer.geotransform == GEO and "32633" in layer.crs
    window = RasterioWindow(30, 50, 70, 40)
    np.testing.assert_array_equal(store.read("dem", window=window), store.read("dem")[50:90, 30:100])
    np.testing.assert_array_equal(store.read("dem", window=window.toranges()), store.read("dem")[50:90, 30:100])


@pytest.mark.parametrize("window", [(30, 50, 70, 40), [30, 50, 70, 40], np.array([30, 50, 70, 40]), Window(),
                                    ((50, 90), (30, 100)), (30.0, 50.0, 70.0, 40.0)])
def test_windows_in_every_form_read_the_same_nodes(store, window):
    heights = smooth(100, 150)
    store.write("dem", heights, mode="lossless", tile_size=32)
    np.testing.assert_array_equal(store.read("dem", window=window), heights[50:90, 30:100])


def test_store_is_a_context_manager_and_a_collection_of_layers(tmp_path):
    path = tmp_path / "s.wts"
    with wavetile.Store(path, create=True) as store:
        store.write("b", smooth(10, 10), mode="lossless")
        store.write("a", image(10, 10), mode="lossless")
        assert [l.name for l in store] == [l.name for l in store.layers] == ["b", "a"]
        assert len(store) == 2 and "a" in store and "c" not in store
        assert store["a"].layer_type == "gray"
        with pytest.raises(KeyError, match="holds no layer 'c'.*b, a"):
            store["c"]
        copy = pickle.loads(pickle.dumps(store))
        assert copy.path == store.path and [l.name for l in copy] == ["b", "a"]
    with pytest.raises(ValueError, match="closed"):
        store.read("a")
    with pytest.raises(wavetile.StoreError):  # a path that is no store, as a pathlib.Path
        wavetile.Store(pathlib.Path(tmp_path / "missing.wts"))


def test_pickled_stores_and_layers_open_their_store_again(tmp_path):
    path = tmp_path / "s.wts"
    store = wavetile.Store(path, create=True)
    store.write("dem", smooth(300, 260), mode="lossless", tile_size=64)
    pickled = {"store": pickle.dumps(store), "layer": pickle.dumps(store["dem"]),
               "level": pickle.dumps(store.layer("dem", 2))}
    copy = pickle.loads(pickled["store"])
    assert copy.path == str(path) and [l.name for l in copy] == ["dem"]
    layer, level = pickle.loads(pickled["layer"]), pickle.loads(pickled["level"])
    assert (layer.name, layer.level, layer.width, layer.height) == ("dem", 0, 260, 300)
    assert (level.name, level.level, level.width, level.height) == ("dem", 2, 65, 75)
    assert layer.store_path == str(path) and repr(layer) == repr(store["dem"])
    # Where the file is not (a worker that cannot see it): no such store, and nothing made.
    path.rename(tmp_path / "elsewhere.wts")
    for what, data in pickled.items():
        with pytest.raises(wavetile.StoreNotFoundError, match="no such store") as e:
            pickle.loads(data)
        assert isinstance(e.value, FileNotFoundError) and isinstance(e.value, wavetile.StoreError), what
        assert e.value.filename == str(path), what
    assert not path.exists()


def test_codec_pickles_as_its_settings():
    codec = wavetile.Codec("gray", mode="lossy", rel_err=0.02)
    copy = pickle.loads(pickle.dumps(codec))
    assert repr(copy) == repr(codec)
    assert copy.encode(image(16, 16)) == codec.encode(image(16, 16))


@pytest.mark.parametrize("call,error,words", [
    (lambda s: s.write("x", smooth(8, 8), geotransform=(1, 2, 3, 4)), ValueError, ["geotransform", "six numbers", "4 numbers"]),
    (lambda s: s.write("x", smooth(8, 8), geotransform="1 2 3 4 5 6"), TypeError, ["geotransform", "affine"]),
    (lambda s: s.write("x", smooth(8, 8), geotransform=(1, 2, 3, 4, 5, "6")), TypeError, ["geotransform"]),
    (lambda s: s.write("x", smooth(8, 8), geotransform=(1, 2, 3, 4, 5, np.inf)), ValueError, ["geotransform", "finite"]),
    (lambda s: s.write("x", smooth(8, 8), crs=4326.0), TypeError, ["crs", "EPSG", "to_wkt"]),
    (lambda s: s.write("x", smooth(8, 8), crs=True), TypeError, ["crs"]),
    (lambda s: s.write("x", smooth(8, 8), nodata="none"), TypeError, ["nodata", "number"]),
    (lambda s: s.write("x", smooth(8, 8), tile_size=32.5), TypeError, ["tile_size", "integer"]),
    (lambda s: s.write("x", smooth(8, 8), strict="yes"), TypeError, ["strict", "True or False"]),
    (lambda s: s.write("x", smooth(8, 8), mode=1), TypeError, ["mode", "string"]),
    (lambda s: s.write(7, smooth(8, 8)), TypeError, ["name", "string"]),
    (lambda s: s.write("x", smooth(8, 8), band_axis=1), ValueError, ["band_axis", "0", "-1"]),
    (lambda s: s.write("x", smooth(8, 8), threads="all"), TypeError, ["threads", "integer"]),
    (lambda s: s.read("dem", window=(0, 0, 4)), ValueError, ["window", "xoff", "Window"]),
    (lambda s: s.read("dem", window=(0.5, 0, 4, 4)), ValueError, ["window", "whole numbers"]),
    (lambda s: s.read("dem", window="0 0 4 4"), TypeError, ["window"]),
    (lambda s: s.read("dem", window=((0, 4), (0, "4"))), TypeError, ["window"]),
    (lambda s: s.read(3), TypeError, ["layer", "string"]),
    (lambda s: s.read("dem", threads=1.5), TypeError, ["threads", "integer"]),
    (lambda s: s.read_tile("dem", "0", 0), TypeError, ["row", "integer"]),
    (lambda s: s.layer(b"dem"), TypeError, ["name", "string"]),
    (lambda s: s[0], TypeError, ["layer name"]),
    (lambda s: wavetile.Store(3), TypeError, ["path", "file name"]),
    (lambda s: wavetile.Store(s.path, create="yes"), TypeError, ["create"]),
    (lambda s: wavetile.Codec(rel_err="0.01"), TypeError, ["rel_err", "number"]),
    (lambda s: wavetile.Codec(layer=None), TypeError, ["layer", "string"]),
    (lambda s: wavetile.Codec().decode(12), TypeError, ["record", "bytes"]),
    (lambda s: wavetile.record_info(None), TypeError, ["record", "bytes"]),
    (lambda s: wavetile.plan_layers(None), TypeError, ["path", "file name"]),
])
def test_wrong_arguments_are_named_in_the_exception(store, call, error, words):
    store.write("dem", smooth(16, 16), mode="lossless")
    with pytest.raises(error) as e:
        call(store)
    message = str(e.value)
    for word in words:
        assert word in message
    for pybind_words in ("pybind", "incompatible", "Unable to cast", "C++"):
        assert pybind_words not in message


def test_version_and_requirements_come_from_the_build():
    import importlib.metadata
    assert wavetile.__version__ == importlib.metadata.version("wavetile")
    requires = importlib.metadata.requires("wavetile")
    assert "numpy" in requires and any(r.startswith("xarray") for r in requires)


def python_without(module, code):
    """Runs `code` in a Python that cannot import `module` (None in sys.modules blocks it)."""
    script = f"import sys; sys.modules[{module!r}] = None\n{code}"
    return subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=dict(os.environ))


@pytest.mark.parametrize("module,code,words", [
    ("numpy", "import wavetile", ["wavetile needs", "numpy", "python3-numpy"]),
    ("numpy", "import wavetile.dask", ["numpy", "python3-numpy"]),
    ("dask", "import wavetile.dask", ["wavetile.dask needs", "dask", "python3-dask"]),
    ("xarray", "import wavetile; wavetile.open_dataarray", ["xarray", "python3-xarray"]),
])
def test_missing_packages_are_named_with_their_debian_package(module, code, words):
    r = python_without(module, code)
    assert r.returncode != 0
    last = r.stderr.strip().splitlines()[-1]
    assert last.startswith("ImportError"), r.stderr
    for word in words:
        assert word in last


def test_without_dask_the_package_itself_works():
    r = python_without("dask", "import wavetile, numpy as np\n"
                               "c = wavetile.Codec('gray', mode='lossless')\n"
                               "t = np.arange(64, dtype=np.uint8).reshape(8, 8)\n"
                               "assert (c.decode(c.encode(t)) == t).all()")
    assert r.returncode == 0, r.stderr
