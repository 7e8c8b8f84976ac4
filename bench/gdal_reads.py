#!/usr/bin/python3
"""Reads of a large store through GDAL against Cloud Optimized GeoTIFFs of the same raster.

Generates a synthetic SIZE x SIZE Float32 elevation grid (smooth relief, some
texture and noise; cached in the work folder), packs it into wavetile stores
(lossy at the tool's default target and loss-less) and into COGs (DEFLATE and
ZSTD with the floating-point predictor, with their overviews, and DEFLATE
without overviews), then times in one run, every measurement a fresh process:

  open     gdallocationinfo of one node (open, read one block, close)
  full     the whole raster read into memory (one RasterIO)
  thumb    gdal_translate -outsize 1000 1000 (GDAL's nearest resampling)
  windows  200 random 512 x 512 windows at full resolution (seeded)

with GDAL_NUM_THREADS unset (one thread, GDAL's default) and ALL_CPUS.
Writes a Markdown table with the times and their ratio to the COG DEFLATE
with overviews. Not part of ctest: it takes a few minutes.

  bench/gdal_reads.py [--size 20000] [--work DIR] [--out docs/benchmarks/gdal_reads.md]
"""
import argparse
import os
import platform
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

GENERATE = r"""
import sys
import numpy as np
from osgeo import gdal, osr
gdal.UseExceptions()
n, path = int(sys.argv[1]), sys.argv[2]
ds = gdal.GetDriverByName("GTiff").Create(path, n, n, 1, gdal.GDT_Float32, ["TILED=YES", "BIGTIFF=YES"])
ds.SetGeoTransform((400000, 5, 0, 5500000, 0, -5))
srs = osr.SpatialReference()
srs.ImportFromEPSG(32633)
ds.SetSpatialRef(srs)
band = ds.GetRasterBand(1)
band.SetNoDataValue(-9999)
rng = np.random.default_rng(1)
x = np.arange(n, dtype=np.float64)
for y0 in range(0, n, 512):
    h = min(512, n - y0)
    y = np.arange(y0, y0 + h, dtype=np.float64)[:, None]
    v = 500 + 300 * np.sin(x * 0.0011) * np.cos(y * 0.0009) + 40 * np.sin(x * 0.013 + y * 0.007)
    v = v + 2 * rng.standard_normal((h, n))
    band.WriteArray(v.astype(np.float32), 0, y0)
"""

FULL = r"""
import sys
from osgeo import gdal
gdal.UseExceptions()
ds = gdal.Open(sys.argv[1])
assert len(ds.GetRasterBand(1).ReadRaster()) == ds.RasterXSize * ds.RasterYSize * 4
"""

WINDOWS = r"""
import random, sys, time
from osgeo import gdal
gdal.UseExceptions()
ds = gdal.Open(sys.argv[1])
band = ds.GetRasterBand(1)
rng = random.Random(7)
spots = [(rng.randrange(ds.RasterXSize - 512), rng.randrange(ds.RasterYSize - 512)) for _ in range(200)]
start = time.perf_counter()
for x, y in spots:
    band.ReadRaster(x, y, 512, 512, buf_type=gdal.GDT_Float32)
print(time.perf_counter() - start)
"""


def run(args, env=None, capture=False):
    r = subprocess.run(args, env=env, capture_output=True, text=True)
    if r.returncode != 0:
        sys.exit(f"{' '.join(args)}: exit {r.returncode}\n{r.stderr}")
    return r.stdout


def timed(args, env):
    start = time.perf_counter()
    run(args, env)
    return time.perf_counter() - start


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--size", type=int, default=20000)
    ap.add_argument("--work", default="/tmp/wavetile-bench-reads")
    ap.add_argument("--out", default=os.path.join(ROOT, "docs", "benchmarks", "gdal_reads.md"))
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    ap.add_argument("--repeat", type=int, default=1, help="runs per measurement (median)")
    a = ap.parse_args()

    tool = os.path.join(a.build, "tools", "wavetile", "wavetile")
    env = dict(os.environ, GDAL_DRIVER_PATH=os.path.join(a.build, "gdalplugins"), GDAL_PAM_ENABLED="NO")
    env.pop("GDAL_NUM_THREADS", None)
    os.makedirs(a.work, exist_ok=True)
    src = os.path.join(a.work, f"dem{a.size}.tif")
    if not os.path.exists(src):
        print(f"generating {src}", flush=True)
        run([sys.executable, "-c", GENERATE, str(a.size), src], env)

    all_cpus = dict(env, GDAL_NUM_THREADS="ALL_CPUS")
    inputs = [
        ("wavetile lossy (rel-err 0.01)", "lossy.wts", [tool, "encode", "-q", src, "{out}", "--name", "dem"]),
        ("wavetile loss-less", "lossless.wts", [tool, "encode", "-q", src, "{out}", "--name", "dem", "--mode", "lossless"]),
        ("COG DEFLATE, overviews", "deflate.tif",
         ["gdal_translate", "-q", "-of", "COG", "-co", "COMPRESS=DEFLATE", "-co", "PREDICTOR=YES",
          "-co", "NUM_THREADS=ALL_CPUS", src, "{out}"]),
        ("COG ZSTD, overviews", "zstd.tif",
         ["gdal_translate", "-q", "-of", "COG", "-co", "COMPRESS=ZSTD", "-co", "PREDICTOR=YES",
          "-co", "NUM_THREADS=ALL_CPUS", src, "{out}"]),
        ("COG DEFLATE, no overviews", "deflate-flat.tif",
         ["gdal_translate", "-q", "-of", "COG", "-co", "COMPRESS=DEFLATE", "-co", "PREDICTOR=YES",
          "-co", "OVERVIEWS=NONE", "-co", "NUM_THREADS=ALL_CPUS", src, "{out}"]),
    ]
    made = []
    for label, name, command in inputs:
        path = os.path.join(a.work, f"{a.size}-{name}")
        if not os.path.exists(path):
            print(f"writing {path}", flush=True)
            start = time.perf_counter()
            run([c.replace("{out}", path) for c in command], env)
            print(f"  {time.perf_counter() - start:.1f} s", flush=True)
        made.append((label, path, os.path.getsize(path)))

    thumb = os.path.join(a.work, "thumb.tif")
    measures = [
        ("open", lambda p, e: timed(["gdallocationinfo", "-valonly", p, "100", "100"], e)),
        ("full", lambda p, e: timed([sys.executable, "-c", FULL, p], e)),
        ("thumb", lambda p, e: timed(["gdal_translate", "-q", "-outsize", "1000", "1000", p, thumb], e)),
        ("windows", lambda p, e: float(run([sys.executable, "-c", WINDOWS, p], e))),
    ]
    results = {}
    for label, path, _ in made:
        for threads, e in (("1", env), ("ALL_CPUS", all_cpus)):
            for m, fn in measures:
                if m == "open" and threads != "1":
                    continue
                times = [fn(path, e) for _ in range(a.repeat)]
                results[(label, threads, m)] = statistics.median(times)
                print(f"{label:30s} {threads:8s} {m:8s} {results[(label, threads, m)]:8.3f} s", flush=True)

    reference = inputs[2][0]
    lines = [
        "# Reads through GDAL: a store against COGs",
        "",
        f"`bench/gdal_reads.py --size {a.size}`: a synthetic {a.size} x {a.size} Float32 elevation grid "
        f"({a.size * a.size * 4 / 1e9:.2f} GB raw), every measurement a fresh process, GDAL "
        f"{run(['gdal-config', '--version'], env).strip()}, {os.cpu_count()} cores ({platform.processor() or platform.machine()}), "
        f"median of {a.repeat} run(s). Ratios are against the COG DEFLATE with overviews in the same run "
        "(above 1: slower).",
        "",
        "- open: `gdallocationinfo` of one node; full: the whole raster in one `RasterIO`; thumb: "
        "`gdal_translate -outsize 1000 1000`; windows: 200 random 512 x 512 windows.",
        "- threads: `GDAL_NUM_THREADS` unset (one) or `ALL_CPUS`; the store's driver reads the tiles of one "
        "request on that many threads, GTiff decodes its blocks likewise.",
        "- The stores have no overview levels yet: their thumbnail decodes every tile.",
        "",
        "| raster | file | threads | open s | full s | thumb s | windows s | open x | full x | thumb x | windows x |",
        "|---|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|",
    ]
    for label, path, size in made:
        for threads in ("1", "ALL_CPUS"):
            row = [label, f"{size / 1e6:.0f} MB", threads]
            vals = []
            for m, _ in measures:
                key = (label, "1" if m == "open" else threads, m)
                ref = results[(reference, key[1], m)]
                vals.append((results[key], results[key] / ref if ref > 0 else float("nan")))
            row += [f"{v:.3f}" for v, _ in vals] + [f"{r:.2f}" for _, r in vals]
            lines.append("| " + " | ".join(row) + " |")
    os.makedirs(os.path.dirname(a.out), exist_ok=True)
    with open(a.out, "w") as f:
        f.write("\n".join(lines) + "\n")
    print(f"wrote {a.out}")


if __name__ == "__main__":
    main()
