#!/usr/bin/env bash
# Writes the version-1 stores of this folder: one small store per layer type,
# packed by the wavetile tool of the last commit that wrote version 1
# (aff5eca), and the tool's decoding of each as the reference a reader of
# version 1 must give. Run from the repository root with that commit built:
#   tests/data/stores_v1/make.sh build/release/tools/wavetile/wavetile
# The rasters come from /usr/bin/python3 (numpy, GDAL's bindings).
set -euo pipefail
tool=$(realpath "$1")
out=$(dirname "$0")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

/usr/bin/python3 - "$work" <<'PY'
import sys
import numpy as np
from osgeo import gdal, osr

work = sys.argv[1]
srs = osr.SpatialReference()
srs.ImportFromEPSG(32633)
y, x = np.mgrid[0:40, 0:72].astype(np.float64)

def write(name, bands, dtype, nodata=None, palette=False):
    ds = gdal.GetDriverByName("GTiff").Create(f"{work}/{name}.tif", 72, 40, len(bands), dtype)
    ds.SetGeoTransform((400000.0, 5.0, 0.0, 5500000.0, 0.0, -5.0))
    ds.SetSpatialRef(srs)
    for i, values in enumerate(bands, 1):
        band = ds.GetRasterBand(i)
        if nodata is not None:
            band.SetNoDataValue(nodata)
        band.WriteArray(values)
    if palette:
        table = gdal.ColorTable()
        for i in range(6):
            table.SetColorEntry(i, (40 * i, 200 - 30 * i, 90, 255))
        ds.GetRasterBand(1).SetColorTable(table)
    ds = None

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
