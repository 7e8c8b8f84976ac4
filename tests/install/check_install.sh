#!/usr/bin/env bash
# Installs the library into a temporary prefix, checks that only the host API
# headers came with it and that each compiles on its own from there, then
# builds the host example against it twice: through pkg-config and through
# find_package(wavetile); and that the tool and the map server went to bin/
# side by side.
set -euo pipefail
build_dir=$1
source_dir=$2
with_server=${3:-0}  # 1: the build has the map server
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build_dir" --prefix "$prefix" >/dev/null
libdir=$(ls -d "$prefix"/lib*/pkgconfig | head -n1); libdir=${libdir%/pkgconfig}
include_dir="$prefix/include/wavetile"
test -f "$include_dir/wavetile.hpp"
ls "$libdir"/libwavetile.so.* >/dev/null

# The engine, the coders, the transforms and the test hooks are internal.
internal=$(cd "$include_dir" && find . -type f | grep -E \
  '^\./(base|coding|lossless|pipelines|shell|transforms)/|SPIHT|Compressor_?2D|WaveletCompressorBase|TileRecord|TestHooks|Allocation|ByteIO' || true)
if [ -n "$internal" ]; then
  echo "internal headers installed:" $internal >&2
  exit 1
fi
# Each installed header compiles from the installed tree alone: none of them
# reaches for a header that was not installed.
for header in $(cd "$include_dir" && find . -name '*.hpp' | sort); do
  echo "#include \"${header#./}\"" | c++ -std=c++20 -fsyntax-only -Wall -Wextra -Werror -I"$include_dir" -x c++ - ||
    { echo "installed header ${header#./} is not self-contained" >&2; exit 1; }
done

# The tool, with the map server beside it where it was built: the installed
# `wavetile serve` runs the installed server.
if [ -f "$build_dir/tools/wavetile/wavetile" ]; then
  test -x "$prefix/bin/wavetile"
  if [ "$with_server" = 1 ]; then
    test -x "$prefix/bin/wavetile-serve"
    "$prefix/bin/wavetile" serve --help | grep -q '^Usage: wavetile serve '
  elif "$prefix/bin/wavetile" serve --help 2>"$prefix/serve.err" ||
       ! grep -q 'the map server is not installed' "$prefix/serve.err"; then
    echo "wavetile serve without the map server did not say it is not installed" >&2
    exit 1
  fi
fi

export PKG_CONFIG_PATH="$libdir/pkgconfig"
# shellcheck disable=SC2046
c++ -std=c++20 "$source_dir/examples/host_example.cpp" -o "$prefix/host_pc" \
    $(pkg-config --cflags --libs wavetile) -Wl,-rpath,"$libdir"
"$prefix/host_pc"

mkdir -p "$prefix/cmake-host"
cat > "$prefix/cmake-host/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(host CXX)
find_package(wavetile REQUIRED)
add_executable(host "$source_dir/examples/host_example.cpp")
set_target_properties(host PROPERTIES CXX_STANDARD 20 BUILD_RPATH "$libdir")
target_link_libraries(host PRIVATE wavetile::wavetile)
CMAKE
cmake -S "$prefix/cmake-host" -B "$prefix/cmake-host/build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$prefix/cmake-host/build" >/dev/null
"$prefix/cmake-host/build/host"

# The Python package, when it was built: importable from the prefix, with
# the library's version and its metadata (the xarray engine's entry point
# resolves to the installed module).
if [ -f "$build_dir/python/wavetile/__init__.py" ]; then
  PYTHONPATH="$prefix/lib/python3/dist-packages" /usr/bin/python3 -c '
import importlib.metadata, sys, numpy as np, wavetile
assert wavetile.__file__.startswith(sys.argv[1]), wavetile.__file__
assert wavetile.__version__ == sys.argv[2] == importlib.metadata.version("wavetile"), wavetile.__version__
c = wavetile.Codec("gray", mode="lossless")
t = np.arange(64, dtype=np.uint8).reshape(8, 8)
assert (c.decode(c.encode(t)) == t).all()
engine = [e for e in importlib.metadata.entry_points(group="xarray.backends") if e.name == "wavetile"]
assert len(engine) == 1 and engine[0].value == "wavetile.xarray:WavetileBackendEntrypoint", engine
assert engine[0].dist.locate_file("wavetile/xarray.py").exists()
' "$prefix" "$(pkg-config --modversion wavetile)"
fi
