#pragma once
// Tiles of the four layer types for the hardening tests: windows of the real
// rasters in the shared data folder, or synthetic stand-ins when the folder
// is absent (the tests then say so in their output).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "support/Records.hpp"
#include "support/SampleData.hpp"

namespace wavetile::testing {

using testing::ObjectsEnum;

struct LayerKind {
    ObjectsEnum type;
    int bytesPerNode;
    const char* name;
};

inline const std::vector<LayerKind>& AllLayers() {
    static const std::vector<LayerKind> layers = {{ObjectsEnum::Attribute, 4, "attribute"},
                                                  {ObjectsEnum::GrayScale, 1, "gray"},
                                                  {ObjectsEnum::ImageRGBA, 4, "rgba"},
                                                  {ObjectsEnum::SemanticByte, 1, "semantic"}};
    return layers;
}

// Marker of the attribute tiles below.
inline constexpr float kNoValue = -10000.0f;

struct Tile {
    std::vector<std::uint8_t> bytes;  // raw tile as Code takes it
    bool real = false;                // cut from a shared raster
};

namespace detail {

inline std::vector<std::uint8_t> FloatsToBytes(const std::vector<float>& v) {
    std::vector<std::uint8_t> b(v.size() * 4);
    if (!v.empty()) std::memcpy(b.data(), v.data(), b.size());
    return b;
}

inline Tile Synthetic(ObjectsEnum type, int rows, int cols, int x0, int y0) {
    const std::size_t n = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
    std::vector<float> f(n);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            const double x = c + x0, y = r + y0;
            f[static_cast<std::size_t>(r) * cols + c] =
                static_cast<float>(300.0 + 120.0 * std::sin(0.05 * x) * std::cos(0.037 * y) + 0.01 * x * y);
        }
    }
    if (type == ObjectsEnum::Attribute) {
        for (std::size_t i = 0; i < n; i += 37) f[i] = kNoValue;
        return {FloatsToBytes(f), false};
    }
    const int channels = type == ObjectsEnum::ImageRGBA ? 4 : 1;
    std::vector<std::uint8_t> b(n * static_cast<std::size_t>(channels));
    for (std::size_t i = 0; i < n; ++i) {
        for (int ch = 0; ch < channels; ++ch) {
            const double v = type == ObjectsEnum::SemanticByte ? std::floor(f[i] / 40.0) : f[i] * 0.6 - 40.0 * ch;
            b[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(ch)] =
                static_cast<std::uint8_t>(std::clamp(v, 1.0, 255.0));
        }
    }
    return {b, false};
}

}  // namespace detail

// Node (x, y) of a raster of w x h nodes, the raster repeated in both
// directions, so that any tile can be cut from a small raster.
inline std::size_t Wrapped(int x, int y, int w, int h) {
    return static_cast<std::size_t>(y % h) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x % w);
}

// A rows x cols tile of the layer type whose top-left node is (x0, y0) of
// the raster (x0, y0 >= 0; the raster repeats past its edges).
inline Tile RealTile(ObjectsEnum type, int rows, int cols, int x0 = 0, int y0 = 0) {
    namespace td = wavetile::testing;
    const std::size_t n = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
    if (type == ObjectsEnum::Attribute) {
        const std::string path = td::SharedRaster("dem_pysheds_bilinear_float32.tif");
        auto r = path.empty() ? std::nullopt : td::ReadFloatBand(path);
        if (!r) return detail::Synthetic(type, rows, cols, x0, y0);
        std::vector<float> t(n);
        for (int y = 0; y < rows; ++y) {
            for (int x = 0; x < cols; ++x) {
                float v = r->values[Wrapped(x0 + x, y0 + y, r->width, r->height)];
                if (std::isnan(v) || (r->hasNoData && v == static_cast<float>(r->noData))) v = kNoValue;
                t[static_cast<std::size_t>(y) * static_cast<std::size_t>(cols) + static_cast<std::size_t>(x)] = v;
            }
        }
        return {detail::FloatsToBytes(t), true};
    }
    const char* file = type == ObjectsEnum::ImageRGBA   ? "landsat_rgb_byte.tif"
                       : type == ObjectsEnum::GrayScale ? "hillshade_gray_byte.tif"
                                                        : "landcover_classes_byte.tif";
    const std::string path = td::SharedRaster(file);
    auto r = path.empty()                     ? std::nullopt
             : type == ObjectsEnum::ImageRGBA ? td::ReadRGBA(path)
                                              : td::ReadByteRaster(path);
    const int channels = type == ObjectsEnum::ImageRGBA ? 4 : 1;
    if (!r || r->bands != channels) return detail::Synthetic(type, rows, cols, x0, y0);
    std::vector<std::uint8_t> t(n * static_cast<std::size_t>(channels));
    for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < cols; ++x) {
            const std::size_t from = Wrapped(x0 + x, y0 + y, r->width, r->height) * static_cast<std::size_t>(channels);
            std::memcpy(
                &t[(static_cast<std::size_t>(y) * static_cast<std::size_t>(cols) + static_cast<std::size_t>(x)) *
                   static_cast<std::size_t>(channels)],
                &r->pixels[from], static_cast<std::size_t>(channels));
        }
    }
    return {t, true};
}

}  // namespace wavetile::testing
