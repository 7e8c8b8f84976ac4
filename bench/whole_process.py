#!/usr/bin/python3
"""Whole-process comparison of the wavetile tool with GDAL's LERC GeoTIFF, one thread.

    whole_process.py [--size 2048] [--bound 0.1] [--runs 5] [--dem FILE] [--wavetile PATH] [--out DIR]

Packs one DEM (by default a generated SIZE x SIZE Float32 terrain in metres,
the same for every run: spectral synthesis with a fixed seed) at a maximum
absolute error of BOUND, and unpacks it again to an uncompressed GeoTIFF:

    wavetile encode DEM STORE --rel-err 0 --max-abs-err BOUND --overviews none --threads 1 -q
    wavetile decode STORE OUT.tif --threads 1 -q
    gdal_translate -q -co COMPRESS=LERC_ZSTD -co MAX_Z_ERROR=BOUND DEM LERC.tif
    gdal_translate -q LERC.tif OUT.tif

with GDAL_NUM_THREADS=1. After one warm-up, each of RUNS rounds runs the four
commands in turn (so that load from other work falls on both alike); wall
and CPU (user + sys) seconds are the medians, the ratios the medians of the
round-by-round ratios. Prints, and writes to DIR/whole_process.md, the times,
the ratios (wavetile / GDAL: below 1, wavetile is faster), the file sizes
and the achieved largest and mean relative error of both results.
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np
from osgeo import gdal

gdal.UseExceptions()
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def generated_dem(path, size):
    """A fractal terrain: 1/f^2.2 spectrum, random phases (seed 7), heights 200 to 1800 m."""
    rng = np.random.default_rng(7)
    fy = np.fft.fftfreq(size)[:, None]
    fx = np.fft.rfftfreq(size)[None, :]
    f = np.sqrt(fx * fx + fy * fy)
    f[0, 0] = 1.0
    spectrum = f ** -1.1 * np.exp(2j * np.pi * rng.random(f.shape))
    spectrum[0, 0] = 0
    z = np.fft.irfft2(spectrum, s=(size, size))
    z = 200 + 1600 * (z - z.min()) / (z.max() - z.min())
    ds = gdal.GetDriverByName("GTiff").Create(path, size, size, 1, gdal.GDT_Float32)
    ds.SetGeoTransform((600000, 10, 0, 5200000, 0, -10))
    ds.GetRasterBand(1).WriteArray(z.astype(np.float32))
    ds.GetRasterBand(1).SetNoDataValue(-32768)
    ds = None


def run(cmd, env):
    """Wall and CPU seconds of one run of `cmd` (it must succeed)."""
    start = time.perf_counter()
    proc = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - start
    err = proc.stderr.read().decode(errors="replace")
    proc.stderr.close()
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"whole_process: {' '.join(cmd)} failed: {err.strip()}")
    return wall, usage.ru_utime + usage.ru_stime


def errors(reference, result):
    a = gdal.Open(reference).ReadAsArray().astype(np.float64)
    b = gdal.Open(result).ReadAsArray().astype(np.float64)
    d = np.abs(a - b)
    nz = a != 0
    return d.max(), (d[nz] / np.abs(a[nz])).mean()


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--size", type=int, default=2048)
    p.add_argument("--bound", type=float, default=0.1)
    p.add_argument("--runs", type=int, default=5)
    p.add_argument("--dem", help="a DEM to use instead of the generated one")
    p.add_argument("--wavetile", default=os.path.join(ROOT, "build/release/tools/wavetile/wavetile"))
    p.add_argument("--out", help="folder for whole_process.md (default: print only)")
    a = p.parse_args()
    if not os.access(a.wavetile, os.X_OK):
        sys.exit(f"whole_process: {a.wavetile} is not built (cmake --build --preset release --target wavetile_tool)")
    env = dict(os.environ, GDAL_NUM_THREADS="1")
    with tempfile.TemporaryDirectory(prefix="wavetile-whole-") as tmp:
        dem = a.dem or os.path.join(tmp, "dem.tif")
        if not a.dem:
            generated_dem(dem, a.size)
        store, lerc = os.path.join(tmp, "dem.wts"), os.path.join(tmp, "lerc.tif")
        back_ours, back_gdal = os.path.join(tmp, "back_wavetile.tif"), os.path.join(tmp, "back_gdal.tif")
        b = f"{a.bound:g}"
        steps = {
            "wavetile encode": [a.wavetile, "encode", dem, store, "--rel-err", "0", "--max-abs-err", b,
                                "--overviews", "none", "--threads", "1", "-q"],
            "gdal_translate LERC_ZSTD": ["gdal_translate", "-q", "-co", "COMPRESS=LERC_ZSTD", "-co",
                                         f"MAX_Z_ERROR={b}", dem, lerc],
            "wavetile decode": [a.wavetile, "decode", store, back_ours, "--threads", "1", "-q"],
            "gdal_translate back": ["gdal_translate", "-q", lerc, back_gdal],
        }
        removed_before = {"wavetile encode": store, "gdal_translate LERC_ZSTD": lerc,
                          "wavetile decode": back_ours, "gdal_translate back": back_gdal}
        times = {name: [] for name in steps}
        for k in range(a.runs + 1):
            for name, cmd in steps.items():
                if os.path.exists(removed_before[name]):
                    os.remove(removed_before[name])
                t = run(cmd, env)
                if k > 0:
                    times[name].append(t)
        sizes = {"raster": os.path.getsize(dem), "store": os.path.getsize(store), "lerc": os.path.getsize(lerc)}
        ours_err, gdal_err = errors(dem, back_ours), errors(dem, back_gdal)
        ds = gdal.Open(dem)
        width, height = ds.RasterXSize, ds.RasterYSize
        ds = None

    def med(name, i):
        return statistics.median(t[i] for t in times[name])

    def ratio(ours, theirs, i):
        return statistics.median(x[i] / y[i] for x, y in zip(times[ours], times[theirs]))

    src = a.dem or f"generated {a.size} x {a.size} Float32 terrain (200 to 1800 m)"
    md = [f"Whole process, one thread: {src} ({width} x {height}), maximum error {b}, "
          f"median of {a.runs} rounds after one warm-up.\n",
          "| step | wavetile wall s | GDAL wall s | wall ratio | wavetile CPU s | GDAL CPU s | CPU ratio |",
          "|---|---|---|---|---|---|---|"]
    for what, ours, theirs in (("encode", "wavetile encode", "gdal_translate LERC_ZSTD"),
                               ("decode", "wavetile decode", "gdal_translate back")):
        md.append(f"| {what} | {med(ours, 0):.3f} | {med(theirs, 0):.3f} | {ratio(ours, theirs, 0):.2f} | "
                  f"{med(ours, 1):.3f} | {med(theirs, 1):.3f} | {ratio(ours, theirs, 1):.2f} |")
    nodes = width * height
    md.append("")
    md.append("| result | bytes | bits per node | largest error | mean relative error |")
    md.append("|---|---|---|---|---|")
    md.append(f"| input GeoTIFF | {sizes['raster']} | {8 * sizes['raster'] / nodes:.3f} | | |")
    md.append(f"| wavetile store | {sizes['store']} | {8 * sizes['store'] / nodes:.3f} | {ours_err[0]:.4g} | "
              f"{ours_err[1]:.3g} |")
    md.append(f"| GeoTIFF LERC_ZSTD | {sizes['lerc']} | {8 * sizes['lerc'] / nodes:.3f} | {gdal_err[0]:.4g} | "
              f"{gdal_err[1]:.3g} |")
    md.append(f"\nstore / LERC file size: {sizes['store'] / sizes['lerc']:.3f}")
    text = "\n".join(md) + "\n"
    print(text, end="")
    if a.out:
        os.makedirs(a.out, exist_ok=True)
        with open(os.path.join(a.out, "whole_process.md"), "w") as f:
            f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
