"""wavetile.Codec and wavetile.record_info: round trips of all four layer
types, the records of the C++ tool for the same tiles, refusals of wrong
arrays and damaged records, and threads."""
import ast
import concurrent.futures
import inspect
import os

import numpy as np
import pytest
from osgeo import gdal

import wavetile
from conftest import image, judged_error, run_tool, sample, smooth, tile_of
from geotiff import CLASS_COLOURS, write_geotiff

gdal.UseExceptions()

LAYERS = ["attribute", "gray", "rgba", "semantic"]
DTYPES = {"attribute": np.float32, "gray": np.uint8, "rgba": np.uint8, "semantic": np.uint8}
LAYER_TYPES = {"attribute": wavetile.LayerType.ATTRIBUTE, "gray": wavetile.LayerType.GRAY,
               "rgba": wavetile.LayerType.RGBA, "semantic": wavetile.LayerType.SEMANTIC}


@pytest.mark.parametrize("layer", LAYERS)
@pytest.mark.parametrize("shape", [(256, 256), (100, 37), (1, 1), (7, 300)])
def test_lossless_round_trip_is_exact(layer, shape):
    tile = tile_of(layer, *shape)
    codec = wavetile.Codec(layer, mode="lossless")
    record = codec.encode(tile)
    back = codec.decode(record)
    assert back.dtype == tile.dtype and back.shape == tile.shape
    np.testing.assert_array_equal(back, tile)
    info = wavetile.record_info(record)
    assert (info.layer_type, info.width, info.height, info.size) == (LAYER_TYPES[layer], shape[1], shape[0], len(record))
    assert info.kind in (wavetile.RecordKind.LOSSLESS, wavetile.RecordKind.LOSSLESS_ALL_NO_VALUE,
                         wavetile.RecordKind.NON_COMPRESSION)


@pytest.mark.parametrize("mode,max_abs_err,quantized", [("lossless", 0.0, False), ("lossy", 0.5, True)])
def test_record_info_tells_quantized_records_from_loss_less_ones(mode, max_abs_err, quantized):
    # A bound on a noisy tile gives values on a grid of 2 x the bound (the
    # wavelet record loses on noise); a loss-less request gives back every value.
    tile = np.random.default_rng(7).normal(500.0, 40.0, (64, 64)).astype(np.float32)
    codec = wavetile.Codec("attribute", mode=mode, rel_err=0.0 if quantized else 0.01, max_abs_err=max_abs_err)
    record = codec.encode(tile)
    info = wavetile.record_info(record)
    assert info.kind == wavetile.RecordKind.LOSSLESS
    assert info.quantized is quantized
    back = codec.decode(record)
    assert (np.array_equal(back, tile)) is not quantized
    assert np.abs(back - tile).max() <= max_abs_err


@pytest.mark.parametrize("layer,rel_err", [("attribute", 0.001), ("attribute", 0.01), ("gray", 0.02),
                                           ("rgba", 0.02), ("semantic", 0.02)])
def test_lossy_round_trip_keeps_the_codecs_promise(layer, rel_err):
    # Within 1.05 x rel_err over the tile's nodes, RGBA tiles on the Y plane
    # the codec searches, measured here from the tile and what came back.
    tile = tile_of(layer, 256, 256)
    codec = wavetile.Codec(layer, mode="lossy", rel_err=rel_err)
    record = codec.encode(tile)
    back = codec.decode(record)
    assert back.dtype == tile.dtype and back.shape == tile.shape
    assert len(record) < tile.nbytes / 2
    mean, _, _ = judged_error(tile, back)
    assert mean <= 1.05 * rel_err


@pytest.mark.parametrize("rel_err,bound", [(0.0, 0.05), (0.01, 0.2), (0.0, 0.001)])
def test_max_abs_err_bounds_every_valid_node(rel_err, bound):
    tile = smooth(100, 120)
    tile[::9, ::7] = -10000
    codec = wavetile.Codec("attribute", rel_err=rel_err, max_abs_err=bound)
    assert f"max_abs_err={bound}" in repr(codec)
    back = codec.decode(codec.encode(tile))
    mean, largest, moved = judged_error(tile, back, no_value=-10000)
    assert largest <= bound and moved == 0
    assert not np.array_equal(back, tile)  # lossy, not loss-less
    if rel_err:
        assert mean <= 1.05 * rel_err


def test_attribute_no_value_nodes_come_back_as_the_marker():
    tile = smooth(64, 64)
    tile[::5, ::3] = -32768
    codec = wavetile.Codec("attribute", rel_err=0.01, no_value=-32768)
    back = codec.decode(codec.encode(tile))
    np.testing.assert_array_equal(back == -32768, tile == -32768)
    all_absent = np.full((32, 32), -32768, np.float32)
    record = codec.encode(all_absent)
    assert wavetile.record_info(record).kind == wavetile.RecordKind.ALL_NO_VALUE
    np.testing.assert_array_equal(codec.decode(record), all_absent)


def write_tif(path, array, palette=False):
    bands = [array] if array.ndim == 2 else [array[:, :, b] for b in range(array.shape[2])]
    gtype = gdal.GDT_Float32 if array.dtype == np.float32 else gdal.GDT_Byte
    write_geotiff(path, bands, gtype, palette=CLASS_COLOURS if palette else None)


@pytest.mark.parametrize("layer,mode", [(l, m) for l in LAYERS for m in ("lossy", "lossless")])
def test_records_equal_those_of_the_tool(tmp_path, layer, mode):
    # The tool packs every tile of a 150 x 100 raster in 64 x 64 tiles (edge
    # tiles smaller); the codec packs the same tiles to the same bytes.
    raster = tile_of(layer, 100, 150, seed=3)
    write_tif(str(tmp_path / "in.tif"), raster, palette=layer == "semantic")
    lossy = ["--rel-err", 0.005] if mode == "lossy" else []
    run_tool("encode", tmp_path / "in.tif", tmp_path / "s.wts", "--tile", 64, "--layer", layer, "--mode", mode,
             *lossy, "-q")
    records = wavetile.Store(str(tmp_path / "s.wts")).records("in")
    assert len(records) == 6
    codec = wavetile.Codec(layer, mode=mode, rel_err=0.005 if lossy else 0.01, tile_size=64)
    for (row, col), record in records.items():
        tile = raster[row * 64:(row + 1) * 64, col * 64:(col + 1) * 64]
        assert codec.encode(tile) == record, (row, col)


def test_records_equal_those_of_the_tool_on_a_real_elevation_model(tmp_path):
    src = sample("dem_luxembourg_int16.tif")
    run_tool("encode", src, tmp_path / "s.wts", "--tile", 32, "--rel-err", 0.001, "-q")
    heights = gdal.Open(src).ReadAsArray().astype(np.float32)
    records = wavetile.Store(str(tmp_path / "s.wts")).records()
    codec = wavetile.Codec("attribute", rel_err=0.001, no_value=-32768, tile_size=32)
    for (row, col), record in records.items():
        assert codec.encode(heights[row * 32:(row + 1) * 32, col * 32:(col + 1) * 32]) == record, (row, col)


@pytest.mark.parametrize("layer,array,error", [
    ("attribute", np.zeros((8, 8), np.float64), TypeError),
    ("attribute", np.zeros((8, 8), np.int16), TypeError),
    ("attribute", np.zeros((8, 8), ">f4"), TypeError),
    ("gray", np.zeros((8, 8), np.float32), TypeError),
    ("rgba", np.zeros((8, 8, 4), np.uint16), TypeError),
    ("semantic", [[1, 2], [3, 4]], TypeError),
    ("attribute", np.zeros((8, 8, 2), np.float32), ValueError),
    ("gray", np.zeros(64, np.uint8), ValueError),
    ("rgba", np.zeros((8, 8), np.uint8), ValueError),
    ("rgba", np.zeros((8, 8, 3), np.uint8), ValueError),
    ("attribute", np.zeros((0, 8), np.float32), ValueError),
    ("gray", np.zeros((8, 0), np.uint8), ValueError),
    ("gray", np.zeros((1, 8193), np.uint8), ValueError),
    ("attribute", np.array([[1.0, np.nan]], np.float32), ValueError),
])
def test_wrong_arrays_are_refused(layer, array, error):
    with pytest.raises(error) as e:
        wavetile.Codec(layer).encode(array)
    assert str(e.value)


def test_the_refusal_names_the_expected_dtype():
    with pytest.raises(TypeError, match="float32"):
        wavetile.Codec("attribute").encode(np.zeros((4, 4), np.float64))
    with pytest.raises(TypeError, match=r"uint8 array of H x W x 4"):
        wavetile.Codec("rgba").encode(np.zeros((5, 5, 4), np.float32))
    with pytest.raises(ValueError, match="NaN"):
        wavetile.Codec("attribute").encode(np.full((4, 4), np.nan, np.float32))


def test_layer_type_is_also_taken_by_its_old_name():
    assert wavetile.Codec(layer="gray").layer_type == wavetile.Codec("gray").layer == "gray"
    with pytest.raises(TypeError, match="not both"):
        wavetile.Codec(layer_type="gray", layer="rgba")


@pytest.mark.parametrize("kwargs", [dict(layer="elevation"), dict(layer_type="elevation"), dict(mode="fast"), dict(rel_err=0.0),
                                    dict(rel_err=float("nan")), dict(no_value=float("inf")), dict(tile_size=0),
                                    dict(max_abs_err=-1.0), dict(max_abs_err=float("nan")),
                                    dict(mode="lossless", max_abs_err=1.0)])
def test_bad_settings_are_refused(kwargs):
    with pytest.raises(ValueError):
        wavetile.Codec(**kwargs)


@pytest.mark.parametrize("layer", LAYERS)
def test_non_contiguous_arrays_are_copied(layer):
    big = tile_of(layer, 80, 120)
    view = big[::2, 1::3]
    assert not view.flags.c_contiguous
    codec = wavetile.Codec(layer, mode="lossless")
    record = codec.encode(view)
    assert record == codec.encode(np.ascontiguousarray(view))
    np.testing.assert_array_equal(codec.decode(record), view)
    fortran = np.asfortranarray(tile_of(layer, 30, 20))
    np.testing.assert_array_equal(codec.decode(codec.encode(fortran)), fortran)


def test_records_of_another_layer_type_are_refused():
    record = wavetile.Codec("gray").encode(image(16, 16))
    with pytest.raises(ValueError, match="another layer type"):
        wavetile.Codec("attribute").decode(record)
    with pytest.raises(TypeError):
        wavetile.Codec("gray").decode("not bytes")


@pytest.mark.parametrize("layer,mode", [("gray", "lossy"), ("gray", "lossless"), ("rgba", "lossy"),
                                        ("rgba", "lossless")])
@pytest.mark.parametrize("kind", [1, 4])
def test_records_relabelled_as_marker_tiles_are_refused_for_layers_without_a_marker(layer, mode, kind):
    # Gray and RGBA layers have no marker: such a record decoded to zeros.
    codec = wavetile.Codec(layer, mode=mode, rel_err=0.01)
    record = bytearray(codec.encode(tile_of(layer, 48, 40)))
    record[13] = kind
    header_size = int.from_bytes(record[1:5], "little")
    record[5:9] = (sum(record[9:header_size]) & 0xFFFFFFFF).to_bytes(4, "little")
    with pytest.raises(ValueError):
        codec.decode(bytes(record))


@pytest.mark.parametrize("layer,mode", [("attribute", "lossy"), ("attribute", "lossless"), ("gray", "lossy"),
                                        ("rgba", "lossy"), ("rgba", "lossless"), ("semantic", "lossless")])
def test_damaged_records_raise_value_error_or_decode(layer, mode):
    # Random byte changes, truncations and extensions of a valid record: each
    # gives ValueError or an array of the record's size, never a crash.
    tile = tile_of(layer, 48, 40)
    codec = wavetile.Codec(layer, mode=mode, rel_err=0.01)
    record = bytearray(codec.encode(tile))
    rng = np.random.default_rng(11)
    refused = decoded = 0
    for case in range(300):
        damaged = bytearray(record)
        if case % 3 == 0:
            damaged = damaged[:int(rng.integers(0, len(record)))]
        else:
            for _ in range(int(rng.integers(1, 4))):
                damaged[int(rng.integers(0, len(damaged)))] = int(rng.integers(0, 256))
            if case % 3 == 2:
                damaged += bytes(rng.integers(0, 256, int(rng.integers(1, 64)), dtype=np.uint8))
        try:
            out = codec.decode(damaged)
        except ValueError as e:
            assert str(e)
            refused += 1
            continue
        info = wavetile.record_info(damaged)
        assert out.shape[:2] == (info.height, info.width) and out.dtype == DTYPES[layer]
        decoded += 1
    assert refused > 0
    for garbage in (b"", b"\x01", bytes(22), bytes(range(200))):
        with pytest.raises(ValueError):
            codec.decode(garbage)
        with pytest.raises(ValueError):
            wavetile.record_info(garbage)


@pytest.mark.parametrize("layer", ["attribute", "rgba"])
def test_eight_threads_give_the_records_of_one(layer):
    tiles = [tile_of(layer, 128, 128, seed=s) for s in range(24)]
    one = wavetile.Codec(layer, rel_err=0.002)
    expected = [one.encode(t) for t in tiles]
    codecs = {}

    def encode(i):
        import threading
        codec = codecs.setdefault(threading.get_ident(), wavetile.Codec(layer, rel_err=0.002))
        return codec.encode(tiles[i])

    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        assert list(pool.map(encode, range(len(tiles)))) == expected
    # One codec shared by all threads by mistake: calls are serialised, records unchanged.
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        assert list(pool.map(one.encode, tiles)) == expected
        back = list(pool.map(one.decode, expected))
    assert all(b.shape == t.shape for b, t in zip(back, tiles))


def documented_parameters(name, doc):
    """The parameters of the call `name(...)` a docstring opens with: their names
    in order and the defaults they show."""
    assert doc.startswith(name + "("), f"the help of {name} does not open with its call"
    depth, end = 0, len(name)
    for end in range(len(name), len(doc)):
        depth += {"(": 1, ")": -1}.get(doc[end], 0)
        if depth == 0:
            break
    args = ast.parse(f"def f{doc[len(name):end + 1]}: pass").body[0].args
    names = [a.arg for a in args.args]
    defaults = {a.arg: ast.literal_eval(d) for a, d in zip(args.args[len(args.args) - len(args.defaults):],
                                                           args.defaults)}
    return names, defaults


PUBLIC_CALLS = [wavetile.Codec, wavetile.Codec.encode, wavetile.Codec.decode, wavetile.Store, wavetile.Store.read,
                wavetile.Store.write, wavetile.Store.read_tile, wavetile.Store.records, wavetile.Store.layer,
                wavetile.Store.build_overviews, wavetile.record_info, wavetile.plan_layers]


@pytest.mark.parametrize("call", PUBLIC_CALLS, ids=lambda c: c.__qualname__)
def test_help_documents_the_parameters_each_call_takes(call):
    # help() shows the call as documented; it must be the call Python makes:
    # the same parameters in the same order with the same defaults.
    # Keyword-only parameters are old names kept for scripts; the help names each.
    names, defaults = documented_parameters(call.__name__, call.__doc__)
    every = [p for p in inspect.signature(call).parameters.values() if p.name != "self"]
    real = [p for p in every if p.kind != p.KEYWORD_ONLY]
    for old in (p.name for p in every if p.kind == p.KEYWORD_ONLY):
        assert f"{old}=" in call.__doc__, f"the help of {call.__name__} does not name {old}="
    assert names == [p.name for p in real]
    assert defaults == {p.name: p.default for p in real if p.default is not inspect.Parameter.empty}
