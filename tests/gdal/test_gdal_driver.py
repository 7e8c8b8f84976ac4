#!/usr/bin/env python3
"""The GDAL driver through GDAL's utilities and Python bindings.

gdalinfo describes stores, gdal_translate and windowed reads give what
`wavetile decode` gives, and gdal_translate -of WAVETILE writes stores that
`wavetile decode` turns back into the raster (loss-less exact, lossy within
what the codec promises, measured here against the source: 1.05 x REL_ERR
per tile over the valid nodes, RGBA on the Y plane, REL_ERR itself with
STRICT=YES, MAX_Z_ERROR at every valid node).

Run by ctest with GDAL_DRIVER_PATH naming the plug-in folder of the build,
PYTHONPATH tests/support, WAVETILE_TOOL the wavetile binary and
WAVETILE_SHARED_DATA the sample rasters
(tests on them skip when the folder is absent). Argument: a suite name.
"""
import json
import math
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import unittest

import numpy as np
from osgeo import gdal, osr

from geotiff import CLASS_COLOURS, write_geotiff

gdal.UseExceptions()

TOOL = os.environ.get("WAVETILE_TOOL", "wavetile")
DATA = os.environ.get("WAVETILE_SHARED_DATA", "")
GEO = (400000.0, 5.0, 0.0, 5500000.0, 0.0, -5.0)
WIDTH, HEIGHT, TILE = 100, 80, 32  # 4 x 3 tiles, the last column 4 wide, the last row 16 high


def run(*args, expect=0):
    r = subprocess.run([str(a) for a in args], capture_output=True, text=True)
    if r.returncode != expect:
        raise AssertionError(f"{' '.join(map(str, args))}: exit {r.returncode}\n{r.stderr}")
    return r


def write_raster(path, bands, dtype, nodata=None, palette=False):
    """A GeoTIFF of smooth values with some texture; every 97th node of band 1 is no-data."""
    y, x = np.mgrid[0:HEIGHT, 0:WIDTH].astype(np.float64)
    values = []
    for b in range(1, bands + 1):
        if dtype == gdal.GDT_Byte:
            v = 120 + 60 * np.sin(x * 0.05 * b) * np.cos(y * 0.04) + (x * 7 + y * 3) % 9
        else:
            v = 250 + 40 * np.sin(x * 0.031 * b) * np.cos(y * 0.027) + 0.173 * ((x * 13 + y * 7) % 11)
        if palette:
            v = 1 + ((x // 9) + (y // 7)) % 5
        if nodata is not None and b == 1:
            v.reshape(-1)[5::97] = nodata
        values.append(v)
    write_geotiff(path, values, dtype, GEO, 32633, nodata, CLASS_COLOURS if palette else None)


# The four layer types, and the ways an RGBA layer gets its alpha.
CASES = [
    # name, bands, type, no-data, palette, layer type, bands read back
    ("attribute", 1, gdal.GDT_Float32, -9999.0, False, "attribute", 1),
    ("attribute_nan", 1, gdal.GDT_Float32, float("nan"), False, "attribute", 1),
    ("gray", 1, gdal.GDT_Byte, None, False, "gray", 1),
    ("rgb_nodata", 3, gdal.GDT_Byte, 0, False, "rgba", 3),
    ("rgba", 4, gdal.GDT_Byte, None, False, "rgba", 4),
    ("semantic", 1, gdal.GDT_Byte, None, True, "semantic", 1),
]


def read(path):
    """Values (bands, rows, columns), no-data of band 1, geotransform and palette of a raster."""
    ds = gdal.Open(path)
    a = ds.ReadAsArray()
    if a.ndim == 2:
        a = a[np.newaxis]
    band = ds.GetRasterBand(1)
    ct = band.GetColorTable()
    palette = [ct.GetColorEntry(i) for i in range(ct.GetCount())] if ct else None
    return a, band.GetNoDataValue(), ds.GetGeoTransform(), palette


def same_nodata(a, b):
    return (a is None and b is None) or (a is not None and b is not None and (a == b or (math.isnan(a) and math.isnan(b))))


class Base(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="wavetile-gdal-")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def encode(self, case, *options):
        name, bands, dtype, nodata, palette = case[:5]
        tif, store = self.path(name + ".tif"), self.path(name + ".wts")
        write_raster(tif, bands, dtype, nodata, palette)
        run(TOOL, "encode", "-q", tif, store, "--tile", TILE, *options)
        return tif, store

    def assertSameArrays(self, a, b, msg=None):
        self.assertEqual(a.shape, b.shape, msg)
        self.assertTrue(np.array_equal(a, b, equal_nan=a.dtype.kind == "f"), msg)


class GdalInfo(Base):
    def test_a_store_of_one_layer_describes_the_layer(self):
        for case in CASES:
            name, _, _, nodata, palette, layer_type, bands = case
            with self.subTest(name):
                tif, store = self.encode(case, "--rel-err", "0.01")
                info = json.loads(run("gdalinfo", "-json", store).stdout)
                self.assertEqual(info["driverShortName"], "WAVETILE")
                self.assertEqual(info["size"], [WIDTH, HEIGHT])
                self.assertEqual(len(info["bands"]), bands)
                self.assertEqual(info["geoTransform"], list(GEO))
                srs = osr.SpatialReference(wkt=info["coordinateSystem"]["wkt"])
                self.assertEqual(srs.GetAuthorityCode(None), "32633")
                md = info["metadata"][""]
                self.assertEqual(md["LAYER_TYPE"], layer_type)
                self.assertEqual(md["MODE"], "LOSSY")
                self.assertEqual(float(md["REL_ERR"]), 0.01)
                self.assertEqual(md["TILE_SIZE"], str(TILE))
                kinds = dict(k.split(":") for k in md["RECORD_KINDS"].split(","))
                # 12 tiles, and the overview levels' 4 (50 x 40) and 1 (25 x 20).
                self.assertEqual(sum(int(n) for n in kinds.values()), 17, md["RECORD_KINDS"])
                for b in info["bands"]:
                    self.assertEqual(b["type"], "Float32" if layer_type == "attribute" else "Byte")
                    self.assertEqual(b["block"], [TILE, TILE])
                first = info["bands"][0]
                if nodata is None:
                    self.assertNotIn("noDataValue", first)
                elif math.isnan(nodata):
                    self.assertEqual(str(first["noDataValue"]).lower(), "nan")
                else:
                    self.assertEqual(first["noDataValue"], nodata)
                interp = [b["colorInterpretation"] for b in info["bands"]]
                if layer_type == "rgba":
                    self.assertEqual(interp, ["Red", "Green", "Blue", "Alpha"][:bands])
                if palette:
                    self.assertEqual(interp, ["Palette"])
                    entries = [tuple(e) for e in first["colorTable"]["entries"]]
                    self.assertEqual(entries, [tuple(e) for e in read(tif)[3]])

    def test_a_loss_less_store_says_so(self):
        _, store = self.encode(CASES[0], "--mode", "lossless")
        md = gdal.Info(store, format="json")["metadata"][""]
        self.assertEqual(md["MODE"], "LOSSLESS")
        self.assertNotIn("REL_ERR", md)
        kinds = set(dict(k.split(":") for k in md["RECORD_KINDS"].split(",")))
        self.assertTrue(kinds and kinds <= {"LossLess", "NonCompression", "LossLessAllNoValue"}, kinds)

    def test_a_store_of_several_layers_lists_them_as_subdatasets(self):
        _, store = self.encode(CASES[0], "--name", "heights")
        tif = self.path("rgba.tif")
        write_raster(tif, 4, gdal.GDT_Byte)
        run(TOOL, "encode", "-q", tif, store, "--name", "photo", "--tile", "64")
        info = json.loads(run("gdalinfo", "-json", store).stdout)
        sub = info["metadata"]["SUBDATASETS"]
        self.assertEqual(sub["SUBDATASET_1_NAME"], f"WAVETILE:{store}:heights")
        self.assertEqual(sub["SUBDATASET_2_NAME"], f"WAVETILE:{store}:photo")
        self.assertIn("rgba", sub["SUBDATASET_2_DESC"])
        self.assertEqual(info.get("bands", []), [])
        photo = json.loads(run("gdalinfo", "-json", sub["SUBDATASET_2_NAME"]).stdout)
        self.assertEqual(photo["size"], [WIDTH, HEIGHT])
        self.assertEqual(len(photo["bands"]), 4)
        self.assertEqual(photo["bands"][0]["block"], [64, 64])
        r = run("gdalinfo", f"WAVETILE:{store}:nothing", expect=1)
        self.assertIn(f"{store}: no layer 'nothing'", r.stderr)

    def test_bands_have_the_source_type_and_loss_less_values_come_back_exactly(self):
        for dtype, options in ((gdal.GDT_Int16, ()), (gdal.GDT_UInt16, ()), (gdal.GDT_Int32, ()),
                               (gdal.GDT_Byte, ("--layer", "attribute")), (gdal.GDT_Float32, ())):
            name = gdal.GetDataTypeName(dtype)
            with self.subTest(name):
                tif, store = self.path(name + ".tif"), self.path(name + ".wts")
                write_raster(tif, 1, dtype)
                run(TOOL, "encode", "-q", tif, store, "--tile", TILE, "--mode", "lossless", *options)
                info = json.loads(run("gdalinfo", "-json", store).stdout)
                self.assertEqual(info["bands"][0]["type"], name)
                self.assertEqual(info["metadata"][""]["SOURCE_TYPE"], name)
                back = gdal.Open(store).ReadAsArray()
                source = gdal.Open(tif).ReadAsArray()
                self.assertEqual(back.dtype, source.dtype)
                self.assertSameArrays(back, source)
                for threads in ("1", "4"):  # block by block, and straight into the buffer
                    ds = gdal.OpenEx(store, open_options=[f"NUM_THREADS={threads}"])
                    self.assertSameArrays(ds.ReadAsArray(3, 5, 70, 60), source[5:65, 3:73])

    def test_other_sqlite_files_are_not_stores(self):
        plain = self.path("plain.sqlite")
        sqlite3.connect(plain).execute("CREATE TABLE wavetile_layers (x)").connection.commit()
        tif = self.path("g.tif")
        write_raster(tif, 1, gdal.GDT_Byte)
        gpkg = self.path("g.gpkg")
        gdal.Translate(gpkg, tif, format="GPKG")
        _, store = self.encode(CASES[2])
        for path, ours in ((store, True), (plain, False), (gpkg, False), (tif, False)):
            with self.subTest(path):
                d = gdal.IdentifyDriver(path)
                self.assertEqual(d is not None and d.ShortName == "WAVETILE", ours)


class ReadsEqualDecode(Base):
    WINDOWS = [(0, 0, WIDTH, HEIGHT), (31, 31, 2, 2), (5, 10, 60, 50), (96, 64, 4, 16), (33, 0, 1, HEIGHT), (0, 79, WIDTH, 1)]

    def test_translate_and_windows_equal_decode(self):
        for case in CASES:
            name, bands = case[0], case[6]
            with self.subTest(name):
                _, store = self.encode(case, "--rel-err", "0.02")
                translated, decoded = self.path(name + "-gdal.tif"), self.path(name + "-wavetile.tif")
                run("gdal_translate", "-q", store, translated)
                run(TOOL, "decode", "-q", store, decoded)
                a, nd_a, geo_a, pal_a = read(translated)
                b, nd_b, geo_b, pal_b = read(decoded)
                self.assertEqual(a.shape[0], bands)
                self.assertSameArrays(a, b)
                self.assertTrue(same_nodata(nd_a, nd_b), (nd_a, nd_b))
                self.assertEqual(geo_a, geo_b)
                self.assertEqual(pal_a, pal_b)
                ds = gdal.Open(store)
                for x, y, w, h in self.WINDOWS:
                    window = ds.ReadAsArray(x, y, w, h)
                    window = window[np.newaxis] if window.ndim == 2 else window
                    self.assertSameArrays(window, b[:, y:y + h, x:x + w], f"window {x} {y} {w} {h}")
                    last = ds.GetRasterBand(bands).ReadAsArray(x, y, w, h)
                    self.assertSameArrays(last, b[bands - 1, y:y + h, x:x + w], f"band {bands} window {x} {y} {w} {h}")

    def test_a_layer_of_a_store_of_several_translates_as_decode_gives_it(self):
        _, store = self.encode(CASES[2], "--name", "gray")
        tif = self.path("dem.tif")
        write_raster(tif, 1, gdal.GDT_Float32, -9999.0)
        run(TOOL, "encode", "-q", tif, store, "--name", "dem", "--rel-err", "0.001")
        for layer in ("gray", "dem"):
            translated, decoded = self.path(layer + "-gdal.tif"), self.path(layer + "-wavetile.tif")
            run("gdal_translate", "-q", f"WAVETILE:{store}:{layer}", translated)
            run(TOOL, "decode", "-q", store, decoded, "--layer", layer)
            self.assertSameArrays(read(translated)[0], read(decoded)[0], layer)

    def test_a_damaged_tile_fails_the_read_naming_the_tile(self):
        _, store = self.encode(CASES[0], "--name", "dem")
        db = sqlite3.connect(store)
        record = bytearray(db.execute("SELECT record FROM wavetile_tiles WHERE tile_row = 2 AND tile_column = 1").fetchone()[0])
        record[len(record) // 2] ^= 0xFF
        db.execute("UPDATE wavetile_tiles SET record = ? WHERE tile_row = 2 AND tile_column = 1", (bytes(record),))
        db.commit()
        db.close()
        r = run("gdal_translate", "-q", store, self.path("out.tif"), expect=1)
        self.assertIn(f"{store}: layer 'dem' tile (row 2, column 1): damaged record (checksum mismatch)", r.stderr)
        ds = gdal.Open(store)
        self.assertEqual(ds.ReadAsArray(0, 0, TILE, TILE).shape, (TILE, TILE))  # an intact tile still reads
        with self.assertRaisesRegex(RuntimeError, r"tile \(row 2, column 1\)"):
            ds.ReadAsArray(TILE, 2 * TILE, 4, 4)


def shared_rasters():
    if not DATA or not os.path.isdir(DATA):
        return []
    return sorted(os.path.join(DATA, f) for f in os.listdir(DATA) if f.endswith((".tif", ".png")))


def luma(bands):
    """The Y plane of R, G, B bands as the codec searches it: BT.601 weights summed in this order, halves up."""
    r, g, b = (bands[k].astype(np.float64) for k in range(3))
    return np.clip(np.floor(0.299 * r + 0.587 * g + 0.114 * b + 0.5), 0, 255)


def no_data_of(bands, nodata, rgb):
    """Where a raster (bands, rows, columns) is no-data: RGB(A) rasters where all three colours hold it."""
    if nodata is None:
        return np.zeros(bands.shape[1:], bool)
    values = bands[:3] if rgb else bands[:1]
    marked = np.isnan(values) if math.isnan(nodata) else values == nodata
    return np.all(marked, axis=0)


def tile_errors(ref, got, nodata, tile):
    """Per tile, what the codec promises, measured from the two rasters: the
    mean relative error over the nodes valid in the source with a non-zero
    reference (RGB(A) rasters on the Y plane of every pixel but the no-data
    colour), the largest absolute error there, and the no-data nodes that
    moved."""
    rgb = ref.shape[0] >= 3
    out = []
    for y in range(0, ref.shape[1], tile):
        for x in range(0, ref.shape[2], tile):
            r = ref[:, y:y + tile, x:x + tile].astype(np.float64)
            g = got[:, y:y + tile, x:x + tile].astype(np.float64)
            r_no, g_no = no_data_of(r, nodata, rgb), no_data_of(g, nodata, rgb)
            r_plane, g_plane = (luma(r), luma(g)) if rgb else (r[0], g[0])
            valid = ~r_no & ~g_no
            counted = valid & (r_plane != 0)
            d = np.abs(g_plane - r_plane)
            err = float(np.mean(d[counted] / np.abs(r_plane[counted]))) if counted.any() else 0.0
            largest = float(d[valid].max()) if valid.any() else 0.0
            out.append(((y // tile, x // tile), err, largest, int(np.count_nonzero(r_no != g_no))))
    return out


class WritesStores(Base):
    def translate(self, src, store, *options):
        args = ["gdal_translate", "-q", "-of", "WAVETILE", src, store]
        for o in options:
            args += ["-co", o]
        return run(*args)

    def test_shared_rasters_come_back_exactly_loss_less(self):
        rasters = shared_rasters()
        if not rasters:
            self.skipTest("no shared sample rasters")
        for src in rasters:
            with self.subTest(os.path.basename(src)):
                store, back = self.path("s.wts"), self.path("back.tif")
                self.translate(src, store, "MODE=LOSSLESS")
                self.assertEqual(gdal.Info(store, format="json")["driverShortName"], "WAVETILE")
                run(TOOL, "decode", "-q", store, back)
                a, nd_a, geo_a, _ = read(src)
                b, nd_b, geo_b, _ = read(back)
                self.assertSameArrays(a.astype(np.float64), b.astype(np.float64))
                self.assertTrue(same_nodata(nd_a, nd_b), (nd_a, nd_b))
                if gdal.Open(src).GetGeoTransform(can_return_null=True):
                    self.assertEqual(geo_a, geo_b)
                os.remove(store)

    def test_shared_rasters_come_back_within_the_target_when_strict(self):
        rasters = shared_rasters()
        if not rasters:
            self.skipTest("no shared sample rasters")
        target, tile = 0.001, 128
        for src in rasters:
            with self.subTest(os.path.basename(src)):
                store, back = self.path("s.wts"), self.path("back.tif")
                self.translate(src, store, f"REL_ERR={target}", "STRICT=YES", f"TILE={tile}")
                md = gdal.Info(store, format="json")["metadata"][""]
                self.assertEqual((md["MODE"], md["STRICT"], float(md["REL_ERR"])), ("LOSSY", "YES", target))
                run(TOOL, "decode", "-q", store, back)
                a, nodata, _, _ = read(src)
                b, _, _, _ = read(back)
                self.assertEqual(a.shape, b.shape)
                for (row, col), err, _, moved in tile_errors(a, b, nodata, tile):
                    self.assertEqual(moved, 0, f"tile {row} {col}")
                    self.assertLessEqual(err, target, f"tile {row} {col}")
                os.remove(store)

    def test_lossy_copies_keep_the_codecs_promise_for_every_layer_type(self):
        target = 0.01
        for case in CASES:
            name, bands, dtype, nodata, palette = case[:5]
            with self.subTest(name):
                tif, store = self.path(name + ".tif"), self.path(name + ".wts")
                write_raster(tif, bands, dtype, nodata, palette)
                self.translate(tif, store, f"REL_ERR={target}", f"TILE={TILE}", "LAYER_TYPE=" + case[5].upper())
                a, nd, _, _ = read(tif)
                b, _, _, _ = read(store)  # through the driver
                errors = tile_errors(a, b, nd, TILE)
                for (row, col), err, _, moved in errors:
                    self.assertEqual(moved, 0, f"tile {row} {col}")
                    self.assertLessEqual(err, 1.05 * target, f"tile {row} {col}")
                # The metadata says what was measured, as measured here.
                measured = json.loads(gdal.Info(store, format="json")["metadata"][""]["MEASURED"])
                self.assertEqual(measured["measure"], "Y plane" if bands >= 3 else "valid nodes")
                self.assertAlmostEqual(measured["worst_tile_rel_err"], max(e for _, e, _, _ in errors), delta=1e-6)

    def test_max_z_error_bounds_every_valid_node(self):
        tif = self.path("dem.tif")
        write_raster(tif, 1, gdal.GDT_Float32, -9999.0)
        a, nd, _, _ = read(tif)
        for options, bound in ((["REL_ERR=0", "MAX_Z_ERROR=0.05"], 0.05), (["MAX_Z_ERROR=0.2"], 0.2)):
            with self.subTest(options):
                store = self.path("bound.wts")
                self.translate(tif, store, f"TILE={TILE}", *options)
                md = gdal.Info(store, format="json")["metadata"][""]
                self.assertEqual(float(md["MAX_Z_ERROR"]), bound)
                b = read(store)[0]
                for (row, col), _, largest, moved in tile_errors(a, b, nd, TILE):
                    self.assertEqual(moved, 0, f"tile {row} {col}")
                    self.assertLessEqual(largest, bound, f"tile {row} {col}")
                self.assertFalse(np.array_equal(a, b), "lossy, not loss-less")
                os.remove(store)
        store = self.path("plain.wts")
        self.translate(tif, store)
        self.assertNotIn("MAX_Z_ERROR", gdal.Info(store, format="json")["metadata"][""])

    def test_options_name_tile_and_layer_type(self):
        tif = self.path("gray.tif")
        write_raster(tif, 1, gdal.GDT_Byte)
        store = self.path("out.wts")
        self.translate(tif, store, "NAME=heights", "TILE=64", "LAYER_TYPE=ATTRIBUTE", "MODE=LOSSLESS")
        info = gdal.Info(store, format="json")
        self.assertEqual(info["metadata"][""]["LAYER_NAME"], "heights")
        self.assertEqual(info["metadata"][""]["LAYER_TYPE"], "attribute")
        self.assertEqual(info["bands"][0]["type"], "Byte")  # the source's type
        self.assertEqual(info["bands"][0]["block"], [64, 64])
        self.assertSameArrays(read(store)[0], read(tif)[0])

    def test_bad_options_are_refused_and_leave_no_store(self):
        tif = self.path("dem.tif")
        write_raster(tif, 1, gdal.GDT_Float32, -9999.0)
        store = self.path("out.wts")
        cases = [
            (["MODE=FUZZY"], "MODE=FUZZY: expected LOSSLESS or LOSSY"),
            (["REL_ERR=abc"], "REL_ERR=abc: not a number"),
            (["REL_ERR=0"], "REL_ERR=0 needs MAX_Z_ERROR (exact tiles: MODE=LOSSLESS)"),
            (["REL_ERR=-1"], "REL_ERR=-1: must be 0 or above"),
            (["MODE=LOSSLESS", "REL_ERR=0.1"], "REL_ERR applies to MODE=LOSSY only"),
            (["MAX_Z_ERROR=0"], "MAX_Z_ERROR=0: must be above 0"),
            (["MAX_Z_ERROR=x"], "MAX_Z_ERROR=x: not a number"),
            (["MODE=LOSSLESS", "MAX_Z_ERROR=1"], "MAX_Z_ERROR applies to MODE=LOSSY only"),
            (["MODE=LOSSLESS", "STRICT=YES"], "STRICT applies to MODE=LOSSY only"),
            (["TILE=0"], "TILE=0: expected a whole number from 1 to 8192"),
            (["LAYER_TYPE=PHOTO"], "LAYER_TYPE=PHOTO: expected AUTO, ATTRIBUTE, GRAY, RGBA or SEMANTIC"),
            (["LAYER_TYPE=GRAY"], f"{tif}: LAYER_TYPE=gray needs 8-bit bands (band 1 is Float32; use LAYER_TYPE=attribute)"),
        ]
        for options, message in cases:
            with self.subTest(options):
                with self.assertRaises(RuntimeError) as e:
                    gdal.Translate(store, tif, format="WAVETILE", creationOptions=options)
                self.assertIn(message, str(e.exception))
                self.assertFalse(os.path.exists(store))

    def test_loss_less_refuses_values_floats_change_unless_accepted(self):
        tif = self.path("f64.tif")
        write_raster(tif, 1, gdal.GDT_Float64)
        store = self.path("out.wts")
        with self.assertRaises(RuntimeError) as e:
            gdal.Translate(store, tif, format="WAVETILE", creationOptions=["MODE=LOSSLESS"])
        self.assertIn("which a 32-bit float cannot hold exactly", str(e.exception))
        self.assertIn("(ACCEPT_FLOAT32=YES accepts the conversion)", str(e.exception))
        self.assertFalse(os.path.exists(store))
        warnings = []
        gdal.PushErrorHandler(lambda level, number, message: warnings.append(message))
        try:
            gdal.Translate(store, tif, format="WAVETILE", creationOptions=["MODE=LOSSLESS", "ACCEPT_FLOAT32=YES"])
        finally:
            gdal.PopErrorHandler()
        self.assertTrue(any("Float64 values rounded to 32-bit floats (ACCEPT_FLOAT32=YES)" in w for w in warnings),
                        warnings)
        back = gdal.Open(store).ReadAsArray()
        self.assertEqual(back.dtype, np.float64)
        self.assertSameArrays(back, gdal.Open(tif).ReadAsArray().astype(np.float32).astype(np.float64))

    def test_progress_is_reported_and_a_cancel_leaves_no_store(self):
        tif = self.path("dem.tif")
        write_raster(tif, 1, gdal.GDT_Float32, -9999.0)
        store = self.path("out.wts")
        seen = []
        # One thread packs one row of tiles per batch, and progress moves per batch.
        gdal.Translate(store, tif, format="WAVETILE", creationOptions=["TILE=16", "NUM_THREADS=1"],
                       callback=lambda done, msg, data: seen.append(done) or 1)
        self.assertEqual(seen[-1], 1.0)
        self.assertEqual(seen, sorted(seen))
        self.assertGreater(len(set(seen)), 2)
        os.remove(store)
        with self.assertRaises(RuntimeError):
            gdal.Translate(store, tif, format="WAVETILE", creationOptions=["TILE=16", "NUM_THREADS=1"],
                           callback=lambda done, msg, data: 0 if done > 0 else 1)
        self.assertFalse(os.path.exists(store))

    def test_append_subdataset_adds_layers_and_refuses_a_name_twice(self):
        tif = self.path("dem.tif")
        write_raster(tif, 1, gdal.GDT_Float32, -9999.0)
        store = self.path("out.wts")
        self.translate(tif, store, "NAME=a")
        self.translate(tif, store, "NAME=b", "APPEND_SUBDATASET=YES", "MODE=LOSSLESS")
        names = lambda: sorted(v for k, v in gdal.Info(store, format="json")["metadata"]["SUBDATASETS"].items()
                               if k.endswith("_NAME"))
        self.assertEqual(names(), [f"WAVETILE:{store}:a", f"WAVETILE:{store}:b"])
        with self.assertRaises(RuntimeError) as e:
            gdal.Translate(store, tif, format="WAVETILE", creationOptions=["NAME=b", "APPEND_SUBDATASET=YES"])
        self.assertIn(f"{store}: layer 'b' exists already (choose another NAME); {store} is left as it was",
                      str(e.exception))
        self.assertEqual(names(), [f"WAVETILE:{store}:a", f"WAVETILE:{store}:b"])
        self.assertSameArrays(read(f"WAVETILE:{store}:b")[0], read(tif)[0])


def reduce_blocks(a, nodata, f, how):
    """An overview level of `a` (rows, columns) computed block by block with
    plain numpy: node (x, y) stands for the block of f x f nodes at (x f, y f),
    cut at the edge; no-data nodes never count and a block without valid ones
    is no-data. average: the mean; nearest: the block's centre node; mode: the
    most frequent value, the smallest of equally frequent ones."""
    h, w = a.shape
    oh, ow = -(-h // f), -(-w // f)
    out = np.empty((oh, ow), dtype=a.dtype)
    for y in range(oh):
        for x in range(ow):
            b = a[y * f:min(h, y * f + f), x * f:min(w, x * f + f)]
            valid = b[b != nodata] if nodata is not None else b.ravel()
            if how == "nearest":
                out[y, x] = b[b.shape[0] // 2, b.shape[1] // 2]
            elif valid.size == 0:
                out[y, x] = nodata
            elif how == "average":
                out[y, x] = valid.astype(np.float64).mean()
            else:
                values, counts = np.unique(valid, return_counts=True)
                out[y, x] = values[np.argmax(counts)]
    return out


class Overviews(Base):
    """Overview levels: built by encode, exposed to GDAL, built, rebuilt and
    removed by gdaladdo (once "BuildOverviews() not supported")."""

    def overviews(self, path):
        ds = gdal.Open(path)
        band = ds.GetRasterBand(1)
        return [band.GetOverview(i).ReadAsArray() for i in range(band.GetOverviewCount())]

    def stored_factors(self, store):
        with sqlite3.connect(store) as db:
            return json.loads(db.execute("SELECT overviews FROM wavetile_layers").fetchone()[0])

    def test_encode_builds_levels_gdal_reads_within_the_allowed_error(self):
        rel_err = 0.01
        tif, store = self.encode(CASES[0], "--rel-err", str(rel_err))
        source, nodata = read(tif)[0][0], -9999.0
        ds = gdal.Open(store)
        self.assertEqual(ds.GetMetadataItem("OVERVIEW_FACTORS"), "2,4")
        band = ds.GetRasterBand(1)
        self.assertEqual(band.GetOverviewCount(), 2)
        for i, f in enumerate([2, 4]):
            ov = band.GetOverview(i)
            self.assertEqual((ov.XSize, ov.YSize), (-(-WIDTH // f), -(-HEIGHT // f)))
            ref = reduce_blocks(source, nodata, f, "average")
            got = ov.ReadAsArray()
            for where, err, _, moved in tile_errors(ref[np.newaxis], got[np.newaxis], nodata, TILE):
                self.assertLessEqual(err, 1.05 * rel_err, (f, where))
                self.assertEqual(moved, 0, (f, where))
        # A thumbnail reads the overview: it is the level itself.
        thumb = self.path("thumb.tif")
        run("gdal_translate", "-q", "-outsize", -(-WIDTH // 4), -(-HEIGHT // 4), store, thumb)
        self.assertSameArrays(read(thumb)[0][0], band.GetOverview(1).ReadAsArray())
        # So does a warp to the grid of that level (GEO's nodes are 5 m).
        warped = self.path("warped.tif")
        run("gdalwarp", "-q", "-tr", "20", "20", store, warped)
        self.assertSameArrays(read(warped)[0][0], band.GetOverview(1).ReadAsArray())
        # Classes take the mode by default, and nothing but classes comes out.
        tif, store = self.encode(CASES[5])
        classes = read(tif)[0][0]
        for got, f in zip(self.overviews(store), [2, 4]):
            self.assertSameArrays(got, reduce_blocks(classes, None, f, "mode"), f)

    def test_gdaladdo_builds_rebuilds_and_cleans_overviews_in_the_store(self):
        tif, store = self.encode(CASES[0], "--mode", "lossless", "--overviews", "none")
        source, nodata = read(tif)[0][0], -9999.0
        self.assertEqual(self.overviews(store), [])
        cases = [
            # gdaladdo arguments, factors after, resampling
            (["-r", "average", store, "2", "4", "8"], [2, 4, 8], "average"),
            (["-r", "nearest", store, "3"], [3], "nearest"),
            (["-r", "mode", store, "4", "2"], [2, 4], "mode"),
        ]
        for args, factors, how in cases:
            with self.subTest(args):
                run("gdaladdo", "-q", *args)
                self.assertEqual(self.stored_factors(store), factors)
                got = self.overviews(store)
                self.assertEqual(len(got), len(factors))
                for level, f in zip(got, factors):
                    ref = reduce_blocks(source, nodata, f, how)
                    if how == "average":
                        self.assertTrue(np.allclose(level, ref, rtol=1e-6, atol=0), f)
                    else:
                        self.assertSameArrays(level, ref, f)
        # Resampling it cannot do is refused, and the levels stay.
        r = subprocess.run(["gdaladdo", "-q", "-r", "cubic", store, "2"], capture_output=True, text=True)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("resampling cubic: overview levels of a store are built with AVERAGE, NEAREST or MODE", r.stderr)
        self.assertEqual(self.stored_factors(store), [2, 4])
        with_levels = os.path.getsize(store)
        run("gdaladdo", "-q", "-clean", store)
        self.assertEqual(self.stored_factors(store), [])
        self.assertEqual(self.overviews(store), [])
        with sqlite3.connect(store) as db:
            self.assertEqual(db.execute("SELECT count(*) FROM wavetile_tiles WHERE level > 0").fetchone()[0], 0)
            # The levels' pages went back: the file holds no free pages and is smaller.
            self.assertEqual(db.execute("PRAGMA freelist_count").fetchone()[0], 0)
        self.assertLess(os.path.getsize(store), with_levels)

    def test_a_reader_of_another_layer_reads_on_while_clean_compacts_the_store(self):
        tif, store = self.encode(CASES[0], "--mode", "lossless", "--overviews", "2,4")
        run(TOOL, "encode", "-q", tif, store, "--name", "other", "--tile", TILE, "--mode", "lossless")
        other = gdal.Open(f"WAVETILE:{store}:other")
        before = other.GetRasterBand(1).GetOverview(0).ReadAsArray()
        size = os.path.getsize(store)
        run("gdaladdo", "-q", "-clean", f"WAVETILE:{store}:attribute")
        self.assertLess(os.path.getsize(store), size)
        self.assertSameArrays(other.ReadAsArray(), read(tif)[0][0])
        self.assertSameArrays(other.GetRasterBand(1).GetOverview(0).ReadAsArray(), before)
        other = None

    def test_create_copy_builds_levels_as_encode_does(self):
        tif = self.path("dem.tif")
        write_raster(tif, 1, gdal.GDT_Float32, -9999.0)
        source = read(tif)[0][0]
        cases = [
            # creation options, factors, resampling
            ([], [2, 4], "average"),  # AUTO: 100 x 80 in tiles of 32
            (["OVERVIEWS=3", "RESAMPLING=NEAREST"], [3], "nearest"),
            (["OVERVIEWS=NONE"], [], None),
        ]
        for options, factors, how in cases:
            with self.subTest(options):
                store = self.path("copy.wts")
                gdal.Translate(store, tif, format="WAVETILE",
                               creationOptions=["TILE=32", "MODE=LOSSLESS"] + options)
                self.assertEqual(self.stored_factors(store), factors)
                for level, f in zip(self.overviews(store), factors):
                    ref = reduce_blocks(source, -9999.0, f, how)
                    self.assertTrue(np.allclose(level, ref, rtol=1e-6, atol=0), f)
                os.remove(store)
        with self.assertRaises(RuntimeError) as e:
            gdal.Translate(self.path("bad.wts"), tif, format="WAVETILE", creationOptions=["OVERVIEWS=1,2"])
        self.assertIn("OVERVIEWS=1,2", str(e.exception))

    def test_gdaladdo_ro_writes_an_external_ovr_and_leaves_the_store(self):
        # A store without levels reads the .ovr's; one with levels keeps reading its own.
        for levels, read_levels in (("none", 2), ("2", 1)):
            with self.subTest(levels):
                tif, store = self.encode(CASES[0], "--mode", "lossless", "--overviews", levels)
                with open(store, "rb") as f:
                    before = f.read()
                run("gdaladdo", "-q", "-ro", "-r", "average", store, "2", "4")
                with open(store, "rb") as f:
                    self.assertEqual(f.read(), before)
                ovr = gdal.Open(store + ".ovr")
                width, height = gdal.Open(store).RasterXSize, gdal.Open(store).RasterYSize
                sizes = [(ovr.RasterXSize, ovr.RasterYSize)] + [
                    (o.XSize, o.YSize) for o in (ovr.GetRasterBand(1).GetOverview(i) for i in range(
                        ovr.GetRasterBand(1).GetOverviewCount()))]
                self.assertEqual(sizes, [(-(-width // f), -(-height // f)) for f in (2, 4)])
                self.assertEqual(len(self.overviews(store)), read_levels)
                ovr = None
                os.remove(store + ".ovr")
                os.remove(store)

    def test_a_failed_or_killed_build_leaves_the_layer_as_it_was(self):
        tif, store = self.encode(CASES[0], "--mode", "lossless", "--overviews", "2")
        before = self.overviews(store)
        ds = gdal.OpenEx(store, gdal.OF_RASTER | gdal.OF_UPDATE)
        with self.assertRaises(RuntimeError):
            ds.BuildOverviews("AVERAGE", [2, 4, 8], callback=lambda done, msg, data: 0 if done > 0.2 else 1)
        ds = None
        self.assertEqual(self.stored_factors(store), [2])
        # Killed half way (the process ends inside the build's progress).
        kill = ("import os, sys\nfrom osgeo import gdal\ngdal.UseExceptions()\n"
                "ds = gdal.OpenEx(sys.argv[1], gdal.OF_RASTER | gdal.OF_UPDATE)\n"
                "ds.BuildOverviews('NEAREST', [2, 4, 8], callback=lambda d, m, x: os._exit(9) if d > 0.2 else 1)\n")
        run(sys.executable, "-c", kill, store, expect=9)
        for got, want in zip(self.overviews(store), before):
            self.assertSameArrays(got, want)
        self.assertEqual(self.stored_factors(store), [2])


if __name__ == "__main__":
    unittest.main()
