#!/usr/bin/python3
"""Reads of a large store through GDAL against Cloud Optimized GeoTIFFs of the same raster.

Generates a synthetic SIZE x SIZE Float32 elevation grid (smooth relief, some
texture and noise; cached in the work folder), packs it into wavetile stores
with their overview levels (lossy at the tool's default target, loss-less, and
loss-less twice over as two layers of one store, a file of about twice the
size, for the open) and into COGs (DEFLATE and ZSTD with the floating-point
predictor, with their overviews, and DEFLATE without overviews), building every
input on at most --build-threads threads, then times in one run, every
measurement a fresh process:

  open     gdallocationinfo of one node (open, read one block, close)
  full     the whole raster read into memory (one RasterIO)
  thumb    gdal_translate -outsize 1000 1000 (GDAL's nearest resampling)
  warp     gdalwarp -tr to a grid 20 times coarser (SIZE / 20 nodes a side)
  windows  200 random 512 x 512 windows at full resolution (seeded)

with GDAL_NUM_THREADS unset (one thread, GDAL's default) and ALL_CPUS, and the
largest memory each process took (its peak resident set). Writes a Markdown
table with the times and their ratio to the COG DEFLATE with overviews. Not
part of ctest: it takes several minutes.

  bench/gdal_reads.py [--size 20000] [--work DIR] [--out docs/benchmarks/gdal_reads.md] [--build-threads 6]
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
    """Seconds and peak resident megabytes of one run of `args`."""
    start = time.perf_counter()
    p = subprocess.Popen(args, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    _, status, usage = os.wait4(p.pid, 0)
    seconds = time.perf_counter() - start
    out, err = p.communicate()
    p.returncode = os.waitstatus_to_exitcode(status)
    if p.returncode != 0:
        sys.exit(f"{' '.join(args)}: exit {p.returncode}\n{err}")
    return seconds, usage.ru_maxrss / 1024, out


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--size", type=int, default=20000)
    ap.add_argument("--work", default="/tmp/wavetile-bench-reads")
    ap.add_argument("--out", default=os.path.join(ROOT, "docs", "benchmarks", "gdal_reads.md"))
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    ap.add_argument("--repeat", type=int, default=1, help="runs per measurement (median)")
    ap.add_argument("--build-threads", type=int, default=6, help="threads for building the inputs")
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
    threads = str(a.build_threads)
    encode = [tool, "encode", "-q", src, "{out}", "--threads", threads]
    cog = ["gdal_translate", "-q", "-of", "COG", "-co", "PREDICTOR=YES", "-co", f"NUM_THREADS={threads}"]
    inputs = [
        # label, file, commands that write it, the dataset read from it
        ("wavetile lossy (rel-err 0.01)", "lossy.wts", [encode + ["--name", "dem"]], "{out}"),
        ("wavetile loss-less", "lossless.wts", [encode + ["--name", "dem", "--mode", "lossless"]], "{out}"),
        ("wavetile loss-less, 2 layers", "lossless2.wts",
         [encode + ["--name", "dem", "--mode", "lossless"], encode + ["--name", "dem2", "--mode", "lossless"]],
         "WAVETILE:{out}:dem2"),
        ("COG DEFLATE, overviews", "deflate.tif", [cog + ["-co", "COMPRESS=DEFLATE", src, "{out}"]], "{out}"),
        ("COG ZSTD, overviews", "zstd.tif", [cog + ["-co", "COMPRESS=ZSTD", src, "{out}"]], "{out}"),
        ("COG DEFLATE, no overviews", "deflate-flat.tif",
         [cog + ["-co", "COMPRESS=DEFLATE", "-co", "OVERVIEWS=NONE", src, "{out}"]], "{out}"),
    ]
    made = []
    for label, name, commands, dataset in inputs:
        path = os.path.join(a.work, f"{a.size}-{name}")
        if not os.path.exists(path):
            print(f"writing {path}", flush=True)
            start = time.perf_counter()
            for command in commands:
                run([c.replace("{out}", path) for c in command], env)
            print(f"  {time.perf_counter() - start:.1f} s", flush=True)
        made.append((label, dataset.replace("{out}", path), os.path.getsize(path)))

    thumb, warped = os.path.join(a.work, "thumb.tif"), os.path.join(a.work, "warped.tif")
    coarse = str(5 * 20)  # the source's nodes are 5 m
    measures = [
        ("open", lambda p, e: timed(["gdallocationinfo", "-valonly", p, "100", "100"], e)[:2]),
        ("full", lambda p, e: timed([sys.executable, "-c", FULL, p], e)[:2]),
        ("thumb", lambda p, e: timed(["gdal_translate", "-q", "-outsize", "1000", "1000", p, thumb], e)[:2]),
        ("warp", lambda p, e: timed(["gdalwarp", "-q", "-overwrite", "-tr", coarse, coarse, p, warped], e)[:2]),
        ("windows", lambda p, e: (lambda r: (float(r[2]), r[1]))(timed([sys.executable, "-c", WINDOWS, p], e))),
    ]
    # The 2-layer store is there for its open; the rest reads as its first layer's store does.
    only_open = {inputs[2][0]}
    results, memory = {}, {}
    for label, path, _ in made:
        for threads, e in (("1", env), ("ALL_CPUS", all_cpus)):
            for m, fn in measures:
                if (m == "open" and threads != "1") or (label in only_open and m != "open"):
                    continue
                runs = [fn(path, e) for _ in range(a.repeat)]
                results[(label, threads, m)] = statistics.median(t for t, _ in runs)
                memory[(label, threads, m)] = max(mb for _, mb in runs)
                print(f"{label:30s} {threads:8s} {m:8s} {results[(label, threads, m)]:8.3f} s "
                      f"{memory[(label, threads, m)]:8.0f} MB", flush=True)

    reference = inputs[3][0]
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
        "`gdal_translate -outsize 1000 1000`; warp: `gdalwarp -tr` to a grid 20 times coarser "
        f"({a.size // 20} x {a.size // 20}); windows: 200 random 512 x 512 windows.",
        "- threads: `GDAL_NUM_THREADS` unset (one) or `ALL_CPUS`; the store's driver reads the tiles of one "
        "request on that many threads, GTiff decodes its blocks likewise.",
        "- The stores carry the overview levels `wavetile encode` builds by default (2x, 4x, ... until a level "
        "fits one tile), which GDAL reads for the thumbnail and the warp as it reads a COG's overviews; "
        "`file` counts them.",
        "- `wavetile loss-less, 2 layers`: the loss-less layer twice in one store (the file about twice the "
        "size), opened as `WAVETILE:STORE:dem2`: the open reads layer rows only, whatever the file's size.",
        "- MB: the largest resident memory of the process (all threads).",
        "",
        "| raster | file | threads | open s | full s | thumb s | warp s | windows s "
        "| open x | full x | thumb x | warp x | windows x | full MB | thumb MB | warp MB |",
        "|---|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|",
    ]
    for label, path, size in made:
        for threads in ("1", "ALL_CPUS"):
            if label in only_open and threads != "1":
                continue
            row = [label, f"{size / 1e6:.0f} MB", threads]
            vals = []
            for m, _ in measures:
                key = (label, "1" if m == "open" else threads, m)
                if key not in results:
                    vals.append(None)
                    continue
                ref = results[(reference, key[1], m)]
                vals.append((results[key], results[key] / ref if ref > 0 else float("nan")))
            row += ["-" if v is None else f"{v[0]:.3f}" for v in vals]
            row += ["-" if v is None else f"{v[1]:.2f}" for v in vals]
            row += [f"{memory[(label, threads, m)]:.0f}" if (label, threads, m) in memory else "-"
                    for m in ("full", "thumb", "warp")]
            lines.append("| " + " | ".join(row) + " |")
    os.makedirs(os.path.dirname(a.out), exist_ok=True)
    with open(a.out, "w") as f:
        f.write("\n".join(lines) + "\n")
    print(f"wrote {a.out}")


if __name__ == "__main__":
    main()
