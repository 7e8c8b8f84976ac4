#!/usr/bin/env python3
"""Stores read over HTTP through GDAL's /vsicurl/, from a range-capable
server on 127.0.0.1 that counts requests: a 1024 x 1024 elevation store with
tiles of 256 and its overview levels costs few requests to describe, to
thumbnail and to read a window from, and gives the values a local read gives.

Run by ctest with GDAL_DRIVER_PATH naming the plug-in folder of the build,
PYTHONPATH tests/support and WAVETILE_TOOL the wavetile binary.
"""
import os
import shutil
import subprocess
import tempfile
import unittest

import numpy as np
from osgeo import gdal

from range_http import VSICURL_ENV, RangeServer, remote_reads

gdal.UseExceptions()

TOOL = os.environ.get("WAVETILE_TOOL", "wavetile")
SIZE, TILE = 1024, 256
WINDOW = (341, 341, 512, 512)  # across 3 x 3 tiles

# Requests each read may take. SQLite asks for a page at a time; read one
# request each, these reads took 5, 15, 31 and 31.
MOST_REQUESTS = {"gdalinfo": 5, "thumbnail": 9, "window": 10, "window_only": 9}


def write_relief(path, size):
    """Smooth relief with noise, size x size."""
    y, x = np.mgrid[0:size, 0:size].astype(np.float64)
    rng = np.random.default_rng(1)
    v = 500 + 300 * np.sin(x * 0.0011) * np.cos(y * 0.0009) + 40 * np.sin(x * 0.013 + y * 0.007)
    v += 2 * rng.standard_normal((size, size))
    ds = gdal.GetDriverByName("GTiff").Create(path, size, size, 1, gdal.GDT_Float32, ["TILED=YES"])
    ds.SetGeoTransform((400000, 5, 0, 5500000, 0, -5))
    ds.GetRasterBand(1).SetNoDataValue(-9999)
    ds.GetRasterBand(1).WriteArray(v.astype(np.float32))
    ds = None


class RemoteReads(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="wavetile-remote-")
        tif, cls.store = os.path.join(cls.dir, "dem.tif"), os.path.join(cls.dir, "dem.wts")
        write_relief(tif, SIZE)
        encode = [TOOL, "encode", "-q", "--tile", str(TILE)]
        subprocess.run(encode + [tif, cls.store, "--rel-err", "0", "--max-abs-err", "0.1"], check=True)
        # Loss-less and larger than the 4 MiB a reader keeps: a whole read evicts.
        tif, cls.large = os.path.join(cls.dir, "large.tif"), os.path.join(cls.dir, "large.wts")
        write_relief(tif, 1536)
        subprocess.run(encode + [tif, cls.large, "--mode", "lossless"], check=True)
        cls.server = RangeServer(cls.dir).__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.server.__exit__(None, None, None)
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_describing_thumbnailing_and_a_window_take_few_requests(self):
        self.assertGreater(os.path.getsize(self.store), 3 * 256 * 1024)  # more than the first chunk read
        costs = remote_reads(self.server, "dem.wts", SIZE // 4, WINDOW)
        for what, most in MOST_REQUESTS.items():
            requests, sent = costs[what]
            self.assertLessEqual(requests, most, (what, costs))
            self.assertLessEqual(sent, os.path.getsize(self.store), (what, costs))

    def test_remote_reads_give_the_local_values(self):
        for name, value in VSICURL_ENV.items():
            gdal.SetConfigOption(name, value)
        try:
            gdal.VSICurlClearCache()
            remote = gdal.Open("/vsicurl/" + self.server.url("large.wts"))
            local = gdal.Open(self.large)
            self.assertGreater(os.path.getsize(self.large), 4 * 1024 * 1024)
            for ds in (remote, local):
                self.assertEqual(ds.GetRasterBand(1).GetOverviewCount(), 3)  # 2, 4 and 8
            cases = [
                (lambda ds: ds.GetRasterBand(1).ReadAsArray(*WINDOW)),
                (lambda ds: ds.GetRasterBand(1).GetOverview(1).ReadAsArray()),
                (lambda ds: ds.GetRasterBand(1).ReadAsArray()),  # every tile
                (lambda ds: ds.GetRasterBand(1).ReadAsArray(*WINDOW)),  # again, evicted
            ]
            for i, read in enumerate(cases):
                self.assertTrue(np.array_equal(read(remote), read(local)), i)
            self.assertEqual(remote.GetMetadata(), local.GetMetadata())
        finally:
            for name in VSICURL_ENV:
                gdal.SetConfigOption(name, None)


if __name__ == "__main__":
    unittest.main()
