#!/usr/bin/env bash
# Installs the build twice into a staging folder: for the prefix /usr the
# plug-in must land in the system GDAL's plug-in folder (beside libgdal), for
# another prefix in PREFIX/lib/gdalplugins. The installed plug-in must load
# into the system's gdalinfo from there and need no installed libwavetile.
set -euo pipefail
build_dir=$1
gdal_libdir=$2   # the folder of libgdal, whose gdalplugins/ the system GDAL searches
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

DESTDIR="$stage/system" cmake --install "$build_dir" --prefix /usr >/dev/null
test -f "$stage/system$gdal_libdir/gdalplugins/gdal_WAVETILE.so"

cmake --install "$build_dir" --prefix "$stage/opt" >/dev/null
plugin="$stage/opt/lib/gdalplugins/gdal_WAVETILE.so"
test -f "$plugin"
if [[ $(ldd "$plugin") == *libwavetile* ]]; then
  echo "the plug-in needs libwavetile.so" >&2
  exit 1
fi
formats=$(GDAL_DRIVER_PATH="$stage/opt/lib/gdalplugins" gdalinfo --formats)
if [[ $formats != *"WAVETILE -raster- (rws)"* ]]; then
  echo "gdalinfo does not list the installed plug-in" >&2
  exit 1
fi
