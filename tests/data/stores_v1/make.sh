#!/usr/bin/env bash
# Writes the version-1 stores of this folder: one small store per layer type,
# packed by the wavetile tool of the last commit that wrote version 1
# (aff5eca), and the tool's decoding of each as the reference a reader of
# version 1 must give. Run from the repository root with that commit built:
#   tests/data/stores_v1/make.sh build/release/tools/wavetile/wavetile
# The rasters come from /usr/bin/python3 (numpy, GDAL's bindings) through
# tests/support/geotiff.py.
set -euo pipefail
tool=$(realpath "$1")
out=$(dirname "$0")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

PYTHONPATH="$(realpath "$out/../../support")" /usr/bin/python3 - "$work" <<'PY'
import sys
import numpy as np
from geotiff import CLASS_COLOURS, write_geotiff
from osgeo import gdal

work = sys.argv[1]
y, x = np.mgrid[0:40, 0:72].astype(np.float64)

def write(name, bands, dtype, nodata=None, palette=False):
    write_geotiff(f"{work}/{name}.tif", bands, dtype, (400000.0, 5.0, 0.0, 5500000.0, 0.0, -5.0), 32633, nodata,
                  CLASS_COLOURS if palette else None)

heights = 250 + 40 * np.sin(x * 0.11) * np.cos(y * 0.09) + 0.173 * ((x * 13 + y * 7) % 11)
heights.reshape(-1)[5::37] = -9999
heights[0:32, 32:64] = -9999  # one tile of no-data only
write("attribute", [heights], gdal.GDT_Float32, nodata=-9999)
write("gray", [120 + 60 * np.sin(x * 0.15) * np.cos(y * 0.12) + (x * 7 + y * 3) % 9], gdal.GDT_Byte)
write("rgba", [120 + 60 * np.sin(x * 0.05 * b) * np.cos(y * 0.04) + (x * 7 + y * 3) % 9 for b in (1, 2, 3)]
      + [np.where((x + y) % 13 == 0, 0, 255)], gdal.GDT_Byte)
write("semantic", [1 + ((x // 9) + (y // 7)) % 5], gdal.GDT_Byte, palette=True)
PY

pack() {  # NAME ENCODE-OPTIONS...
  local name=$1; shift
  rm -f "$out/$name.wts"
  "$tool" encode -q "$work/$name.tif" "$out/$name.wts" --name "$name" --threads 1 "$@"
  rm -f "$out/$name.tif"
  "$tool" decode -q "$out/$name.wts" "$out/$name.tif" --co COMPRESS=DEFLATE
}
pack attribute --tile 32 --rel-err 0.002
pack gray --tile 16 --rel-err 0.02
pack rgba --tile 32 --rel-err 0.02
pack semantic --tile 16
