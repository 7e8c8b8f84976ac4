#!/usr/bin/env bash
# Installs the library into a temporary prefix, then builds the host example
# against it twice: through pkg-config and through find_package(wavetile).
set -euo pipefail
build_dir=$1
source_dir=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build_dir" --prefix "$prefix" >/dev/null
libdir=$(ls -d "$prefix"/lib*/pkgconfig | head -n1); libdir=${libdir%/pkgconfig}
test -f "$prefix/include/wavetile/wavetile.hpp"
ls "$libdir"/libwavetile.so.* >/dev/null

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

# The Python package, when it was built: importable from the prefix.
if [ -f "$build_dir/python/wavetile/__init__.py" ]; then
  PYTHONPATH="$prefix/lib/python3/dist-packages" /usr/bin/python3 -c '
import sys, numpy as np, wavetile
assert wavetile.__file__.startswith(sys.argv[1]), wavetile.__file__
c = wavetile.Codec("gray", mode="lossless")
t = np.arange(64, dtype=np.uint8).reshape(8, 8)
assert (c.decode(c.encode(t)) == t).all()
' "$prefix"
fi
