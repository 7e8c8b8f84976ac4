#!/usr/bin/env python3
"""A chunked mean of a 20000 x 20000 store: wavetile.open_dataarray against rioxarray
reading the same store through the GDAL driver, in one run, on the same Dask cluster.

    PYTHONPATH=build/release/python GDAL_DRIVER_PATH=build/release/gdalplugins \\
        /usr/bin/python3 bench/python_xarray_mean.py [--size 20000] [--workers 4] [--threads 3] \\
        [--repeat 3] [--out docs/benchmarks/python_xarray_mean.md]

The raster is generated here: a smooth float field of several scales with a little noise
(a DEM-like 32-bit float grid), packed with rel_err 0.001 in 256 x 256 tiles. Every way of
reading takes its turn in each repetition; times are medians and the first run's. GDAL's
block cache is kept small (GDAL_CACHEMAX=64 MB per process) so that a repetition decodes
the tiles again instead of finding them in the cache, as wavetile's reads always do.
"""
import argparse
import os
import platform
import statistics
import subprocess
import sys
import tempfile
import time

os.environ["GDAL_CACHEMAX"] = "64"
os.environ.setdefault("GDAL_PAM_ENABLED", "NO")

import numpy as np  # noqa: E402

import wavetile  # noqa: E402
import wavetile.dask  # noqa: E402


def field(size, rows_per_band=1000):
    """size x size float32 heights: three scales of waves and Gaussian noise of sigma 2."""
    rng = np.random.default_rng(7)
    out = np.empty((size, size), np.float32)
    x = np.arange(size, dtype=np.float64)[None, :]
    for y0 in range(0, size, rows_per_band):
        y = np.arange(y0, min(size, y0 + rows_per_band), dtype=np.float64)[:, None]
        band = (600 + 300 * np.sin(x * 0.00031) * np.cos(y * 0.00027) + 40 * np.sin(x * 0.0031 + 1) *
                np.cos(y * 0.0023) + 8 * np.sin((x + y) * 0.021))
        out[y0:y0 + band.shape[0]] = band + 2 * rng.standard_normal(band.shape)
    return out


def version(module, debian_package):
    """The module's version; Debian's package version where the module does not know its own."""
    given = getattr(module, "__version__", "?")
    if given != "999":
        return given
    r = subprocess.run(["dpkg-query", "-W", "-f", "${Version}", debian_package], capture_output=True, text=True)
    return r.stdout.strip() or given


def readers(path, tile):
    import rioxarray
    import xarray as xr

    side = 2048
    return [
        ("wavetile.open_dataarray(path)", "about 2048, whole tiles",
         lambda: wavetile.open_dataarray(path)),
        ('xr.open_dataset(path, engine="wavetile", chunks={})', "preferred: the same",
         lambda: xr.open_dataset(path, engine="wavetile", chunks={})["field"]),
        ("rioxarray.open_rasterio(path, chunks=(1, 2048, 2048))", "2048",
         lambda: rioxarray.open_rasterio(path, chunks=(1, side, side))),
        ("rioxarray.open_rasterio(path, chunks=(1, 2048, 2048), lock=False)", "2048",
         lambda: rioxarray.open_rasterio(path, chunks=(1, side, side), lock=False)),
        (f"wavetile.open_dataarray(path, chunks={tile})", "one tile (the former to_dask_array)",
         lambda: wavetile.open_dataarray(path, chunks=tile)),
    ]


def measure(methods, compute, repeat):
    times = {name: [] for name, _, _ in methods}
    means, tasks = {}, {}
    for _ in range(repeat):
        for name, _, open_array in methods:
            start = time.perf_counter()
            array = open_array()
            means[name] = float(compute(array.mean()))
            times[name].append(time.perf_counter() - start)
            tasks[name] = int(np.prod(array.data.numblocks))
    return times, means, tasks


def table(methods, times, means, tasks, reference):
    ref = statistics.median(times[reference])
    lines = ["| reading | chunks | chunks in the graph | median s | first run s | rioxarray's time / this | mean |",
             "|---|---|---|---|---|---|---|"]
    for name, chunks, _ in methods:
        t = statistics.median(times[name])
        lines.append(f"| `{name}` | {chunks} | {tasks[name]} | {t:.2f} | {times[name][0]:.2f} | {ref / t:.2f}x | "
                     f"{means[name]:.6f} |")
    return lines


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--size", type=int, default=20000)
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--threads", type=int, default=3, help="threads per worker")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--out", default="", help="Markdown report (default: print only)")
    parser.add_argument("--store", default="", help="store to use or create (default: a temporary one)")
    args = parser.parse_args()

    from dask.distributed import Client, LocalCluster

    folder = None
    path = args.store
    if not path:
        folder = tempfile.TemporaryDirectory(prefix="wavetile-bench-")
        path = os.path.join(folder.name, "field.wts")
    if not os.path.exists(path):
        start = time.perf_counter()
        heights = field(args.size)
        generated = time.perf_counter() - start
        start = time.perf_counter()
        wavetile.Store(path, create=True).write("field", heights, geotransform=(400000, 5, 0, 5500000, 0, -5),
                                                crs="EPSG:32633", rel_err=0.001, tile_size=256)
        print(f"generated {args.size} x {args.size} in {generated:.1f} s, packed in {time.perf_counter() - start:.1f} s",
              file=sys.stderr)
        del heights
    layer = wavetile.Store(path).layer("field")
    stored = os.path.getsize(path)
    methods = readers(path, layer.tile_size)
    reference = methods[2][0]

    sections = []
    with LocalCluster(n_workers=args.workers, threads_per_worker=args.threads, processes=True,
                      dashboard_address=None) as cluster, Client(cluster) as client:
        times, means, tasks = measure(methods, lambda m: client.compute(m).result(), args.repeat)
        sections.append((f"Dask LocalCluster: {args.workers} worker processes x {args.threads} threads",
                         table(methods, times, means, tasks, reference)))
    import dask

    with dask.config.set(scheduler="threads", num_workers=args.workers * args.threads):
        times, means, tasks = measure(methods, lambda m: m.compute(), args.repeat)
        sections.append((f"Dask's threaded scheduler in this process, {args.workers * args.threads} threads",
                         table(methods, times, means, tasks, reference)))

    import rasterio
    import rioxarray
    import xarray

    report = [
        "# Chunked mean of a 20000 x 20000 store: wavetile.open_dataarray against rioxarray",
        "",
        "Generated by `bench/python_xarray_mean.py` (not by hand). One run: every way of reading takes its turn in",
        f"each of {args.repeat} repetitions; times are the median and the first run's, each from opening the layer to",
        "the mean's value. rioxarray reads the same store through the GDAL driver (`gdal_WAVETILE.so`).",
        "",
        f"- raster: {layer.width} x {layer.height} float32 (a smooth field of three scales of waves and noise of",
        f"  sigma 2), packed lossy with rel_err {layer.rel_err:g} in tiles of {layer.tile_size}: "
        f"{stored / 1e6:.1f} MB for {layer.width * layer.height * 4 / 1e9:.2f} GB of floats",
        f"- machine: {os.cpu_count()} hardware threads ({platform.processor() or platform.machine()}), shared with"
        " other work; GDAL_CACHEMAX=64 MB per process",
        f"- versions: wavetile {wavetile.__version__}, xarray {version(xarray, 'python3-xarray')}, rioxarray"
        f" {rioxarray.__version__},"
        f" rasterio {rasterio.__version__}, GDAL {rasterio.__gdal_version__}, dask {dask.__version__},"
        f" Python {platform.python_version()}",
        "",
    ]
    for title, lines in sections:
        report += [f"## {title}", ""] + lines + [""]
    text = "\n".join(report)
    print(text)
    if args.out:
        with open(args.out, "w") as f:
            f.write(text)
    if folder:
        folder.cleanup()


if __name__ == "__main__":
    main()
