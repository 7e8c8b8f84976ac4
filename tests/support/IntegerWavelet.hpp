#pragma once
// Coefficient grids for the coder's tests and benchmarks: a reversible 5/3
// integer lifting into the dyadic pyramid layout, and real image windows
// through it. Stands in for the image transforms, which live elsewhere.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/SampleData.hpp"

namespace wavetile::testing {

// One line of n (even) values in place: low-pass half, then high-pass half.
inline void Lift53(int* x, int n, std::vector<int>& tmp) {
    const int h = n / 2;
    tmp.resize(static_cast<std::size_t>(n));
    int* s = tmp.data();
    int* d = tmp.data() + h;
    for (int i = 0; i < h; ++i) {
        const int right = 2 * i + 2 < n ? x[2 * i + 2] : x[2 * i];
        d[i] = x[2 * i + 1] - ((x[2 * i] + right) >> 1);
    }
    for (int i = 0; i < h; ++i) s[i] = x[2 * i] + (((i > 0 ? d[i - 1] : d[0]) + d[i] + 2) >> 2);
    for (int i = 0; i < n; ++i) x[i] = tmp[static_cast<std::size_t>(i)];
}

// `levels` steps over the top-left blocks of a rows x cols plane.
inline std::vector<double> Pyramid(std::vector<int> plane, int rows, int cols, int levels) {
    std::vector<int> line, tmp;
    for (int k = 0; k < levels; ++k) {
        const int rk = rows >> k, ck = cols >> k;
        for (int r = 0; r < rk; ++r) Lift53(&plane[static_cast<std::size_t>(r * cols)], ck, tmp);
        line.resize(static_cast<std::size_t>(rk));
        for (int c = 0; c < ck; ++c) {
            for (int r = 0; r < rk; ++r)
                line[static_cast<std::size_t>(r)] = plane[static_cast<std::size_t>(r * cols + c)];
            Lift53(line.data(), rk, tmp);
            for (int r = 0; r < rk; ++r)
                plane[static_cast<std::size_t>(r * cols + c)] = line[static_cast<std::size_t>(r)];
        }
    }
    return std::vector<double>(plane.begin(), plane.end());
}

// A side x side window of band 1 of a shared raster, from (x0, y0),
// level-shifted by 128 and transformed; beyond the raster's edges the image
// is mirrored, so larger windows have no seams. Nothing when the raster is
// absent.
inline std::optional<std::vector<double>> ImageGrid(const std::string& file, int side, int levels, int x0 = 0,
                                                    int y0 = 0) {
    const std::string path = wavetile::testing::SharedRaster(file);
    if (path.empty()) return std::nullopt;
    auto raster = wavetile::testing::ReadByteRaster(path);
    if (!raster || raster->width < 1 || raster->height < 1) return std::nullopt;
    auto mirror = [](int p, int n) {
        p %= 2 * n;
        return p < n ? p : 2 * n - 1 - p;
    };
    std::vector<int> plane(static_cast<std::size_t>(side) * static_cast<std::size_t>(side));
    for (int r = 0; r < side; ++r) {
        for (int c = 0; c < side; ++c) {
            const std::size_t at =
                (static_cast<std::size_t>(mirror(y0 + r, raster->height)) * static_cast<std::size_t>(raster->width) +
                 static_cast<std::size_t>(mirror(x0 + c, raster->width))) *
                static_cast<std::size_t>(raster->bands);
            plane[static_cast<std::size_t>(r * side + c)] = static_cast<int>(raster->pixels[at]) - 128;
        }
    }
    return Pyramid(std::move(plane), side, side, levels);
}

}  // namespace wavetile::testing
