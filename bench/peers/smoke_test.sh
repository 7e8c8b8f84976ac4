#!/usr/bin/env bash
# ctest Bench.PeersSmoke: runs bench_peers on one raster with one repetition
# and checks that it exits 0 (it fails when a codec fails or a loss-less one
# is not exact) and writes its tables, with wavetile's sweep in them and an
# exact JPEG-LS over the integer grid, its no-data nodes kept.
#   smoke_test.sh BENCH_PEERS OUT_DIR RASTER      exit 77: raster absent (skip)
set -euo pipefail
peers=$1 out=$2 raster=$3
if [ ! -f "$raster" ]; then echo "skipped: $raster is absent"; exit 77; fi
rm -rf "$out"
"$peers" --out "$out" --repeat 1 "$raster"
for table in peers_points.csv peers_equal_error.csv peers_max_error.csv peers_run.csv; do
  [ -s "$out/$table" ] || { echo "bench_peers wrote no $table" >&2; exit 1; }
done
rows=$(grep -c '^attribute,"all","wavetile","rel_err",' "$out/peers_points.csv" || true)
[ "$rows" -ge 2 ] || { echo "peers_points.csv holds $rows wavetile sweep rows over all tiles" >&2; exit 1; }
grep -q '^attribute,"all","wavetile",0.01,' "$out/peers_equal_error.csv" ||
  { echo "peers_equal_error.csv has no wavetile row at 0.01" >&2; exit 1; }
for codec in "wavetile max_abs_err" LERC ZFP; do
  grep -q "^attribute,\"all\",\"$codec\",0.001," "$out/peers_max_error.csv" ||
    { echo "peers_max_error.csv has no $codec row at 0.001" >&2; exit 1; }
done
grep -q '^attribute,"all","LERC 0","loss-less",0,1,.*,1,0$' "$out/peers_points.csv" ||
  { echo "peers_points.csv has no exact LERC 0 row" >&2; exit 1; }
grep -q '^attribute,"all integer grids","JPEG-LS","loss-less",0,1,.*,0,[^,]*,[^,]*,1,0$' "$out/peers_points.csv" ||
  { echo "peers_points.csv has no exact JPEG-LS row over the integer grids with every no-data node kept" >&2; exit 1; }
