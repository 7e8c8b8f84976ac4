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
