#!/usr/bin/python3
"""What reading a store over HTTP costs against a COG of the same raster.

Generates a SIZE x SIZE Float32 elevation grid (the relief of gdal_reads.py),
packs it into a store with its default overview levels (`wavetile encode
--tile 256`, lossy within --max-z-error of every node) and into a COG (LERC_ZSTD with
MAX_Z_ERROR, with overviews), serves both from a range-capable HTTP server on
127.0.0.1 and counts the requests and bytes of gdalinfo, a 500 x 500
thumbnail and a 512 x 512 window read through /vsicurl/ (by gdal_translate,
and alone: open and read, without the metadata gdal_translate copies). Writes a Markdown
table. Not part of ctest.

  bench/remote_reads.py [--size 4000] [--work DIR] [--tool build/release/tools/wavetile/wavetile]
"""
import argparse
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
sys.path.insert(0, HERE)

from gdal_reads import GENERATE  # noqa: E402
from range_http import RangeServer, remote_reads  # noqa: E402


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--size", type=int, default=4000)
    p.add_argument("--work", default=None)
    p.add_argument("--tool", default=os.path.join(ROOT, "build", "release", "tools", "wavetile", "wavetile"))
    p.add_argument("--max-z-error", default="0.5")
    a = p.parse_args()
    work = a.work or tempfile.mkdtemp(prefix="wavetile-remote-")
    os.makedirs(work, exist_ok=True)
    tif = os.path.join(work, f"dem{a.size}.tif")
    if not os.path.exists(tif):
        subprocess.run([sys.executable, "-c", GENERATE, str(a.size), tif], check=True)
    store, cog = os.path.join(work, "dem.wts"), os.path.join(work, "dem_cog.tif")
    if os.path.exists(store):
        os.remove(store)
    subprocess.run([a.tool, "encode", "-q", tif, store, "--tile", "256", "--rel-err", "0",
                    "--max-abs-err", a.max_z_error], check=True)
    if not os.path.exists(cog):
        subprocess.run(["gdal_translate", "-q", "-of", "COG", "-co", "COMPRESS=LERC_ZSTD", "-co",
                        f"MAX_Z_ERROR={a.max_z_error}", tif, cog], check=True)
    window = (a.size // 3, a.size // 3, 512, 512)
    with RangeServer(work) as server:
        rows = [(name, os.path.getsize(os.path.join(work, name)), remote_reads(server, name, 500, window))
                for name in ("dem.wts", "dem_cog.tif")]
    print(f"{a.size} x {a.size} Float32, window at {window[0]},{window[1]}\n")
    print("| file | bytes | gdalinfo | 500² thumbnail | 512² window | the window alone |")
    print("|---|---:|---:|---:|---:|---:|")
    for name, size, costs in rows:
        cells = [f"{r} / {b:,}" for r, b in (costs[k] for k in ("gdalinfo", "thumbnail", "window", "window_only"))]
        print(f"| {name} | {size:,} | " + " | ".join(cells) + " |")


if __name__ == "__main__":
    main()
