#pragma once
// Small image fixtures of the image pipeline tests: deterministic synthetic
// planes and RGBA tiles, and the measures the tests compare.
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace wavetile::testing {

// A smooth pattern with some texture, values 1 .. 250 (no zeros, so every
// pixel counts in the error measure).
inline std::vector<std::uint8_t> Plane(int rows, int cols, unsigned seed = 1) {
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> noise(-6, 6);
    std::vector<std::uint8_t> p(static_cast<std::size_t>(rows) * cols);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            const double v = 125.0 + 80.0 * std::sin(0.11 * r + 0.05 * seed) * std::cos(0.07 * c) + noise(gen);
            p[static_cast<std::size_t>(r) * cols + c] =
                static_cast<std::uint8_t>(std::lround(std::fmin(250, std::fmax(1, v))));
        }
    }
    return p;
}

// RGBA pixels built from three shifted planes and an alpha ramp.
inline std::vector<std::uint8_t> RGBA(int rows, int cols, unsigned seed = 1) {
    const auto r = Plane(rows, cols, seed);
    const auto g = Plane(rows, cols, seed + 7);
    const auto b = Plane(rows, cols, seed + 13);
    std::vector<std::uint8_t> px(r.size() * 4);
    for (std::size_t i = 0; i < r.size(); ++i) {
        px[4 * i] = r[i];
        px[4 * i + 1] = g[i];
        px[4 * i + 2] = b[i];
        px[4 * i + 3] = static_cast<std::uint8_t>(255 - i % 64);
    }
    return px;
}

// Peak signal-to-noise ratio of two byte buffers of the same size, in dB.
inline double PSNR(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    double sum = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const double d = static_cast<double>(a[i]) - static_cast<double>(b[i]);
        sum += d * d;
    }
    const double mse = sum / static_cast<double>(a.size());
    return mse == 0.0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace wavetile::testing
