#pragma once
// Butterworth wavelet: a lifting transform whose predict and update operators
// are recursive filters run forward and backward along the line. Image
// records of wavelet type 0 are decoded with it. Same pyramid layout as
// Daub97; note the argument order width (columns) before height (rows).
#include <cstdint>

class Butterwort {
public:
    static constexpr double NORM_FACTOR = 1.4142135623730951;
    static constexpr double ALPHA = -1.58615986717275;  // recursion of filter_r3
    static constexpr double GAMMA = 0.88293362717904;   // recursion of filter_r2

    // The filters read x[0 .. len-1], write y[0 .. len-1] and use t[0 .. len-1]
    // as work space; the three areas are distinct. len < 1 does nothing.
    void filter_r3(const double* x, double* y, double* t, std::int32_t len) const;
    void filter_r2(const double* x, double* y, double* t, std::int32_t len) const;
    // Predict operator: filter_r2.
    void F2(const double* x, double* y, double* t, std::int32_t len) const;
    // Update operator: filter_r3, delayed by one sample and halved.
    void PHI3(const double* x, double* y, double* t, std::int32_t len) const;

    // One forward level: y receives len/2 low-pass then len/2 high-pass
    // values; x is used as work space. len < 2 does nothing.
    void decompose(double* x, double* y, std::int32_t len) const;
    // One inverse level: x (low half, then high half) is modified, y receives
    // the len samples. len < 2 does nothing.
    void reconstruct(double* x, double* y, std::int32_t len) const;

    // Forward transform of a grid of `height` rows of `width` values: shift
    // by -128, `levels` levels of rows then columns, coefficients rounded to
    // whole numbers (saturating at the signed 32-bit range, 0 for values that
    // are not finite; long lines overflow). Returns 0, or 1 with the grid
    // untouched when the line buffers cannot be allocated or the sides are
    // not multiples of 2^levels.
    std::int32_t Analysis2D(double* grayScale, std::int32_t width, std::int32_t height, std::int32_t levels) const;
    // Inverse of Analysis2D: coarsest level first, rows then columns, then
    // +128, rounded and clamped to 0 .. 255.
    std::int32_t Synthesis2D(double* grayScale, std::int32_t width, std::int32_t height, std::int32_t levels) const;
};
