#pragma once
// CDF 9/7 lifting wavelet of the image compressor: in-place transform of a
// grid of doubles into the pyramid sub-band layout, and back.
#include <cstdint>

class Daub97 {
public:
    // Lifting constants. They differ slightly from the published CDF 9/7
    // values; coded tiles depend on exactly these.
    static constexpr double ALPHA = -1.58615986717275;
    static constexpr double BETA = -0.05297864003258;
    static constexpr double GAMMA = 0.88293362717904;
    static constexpr double DELTA = 0.44350482244527;
    static constexpr double EPSILON = 1.14960430535816;

    // One forward level of a line of `signal_length` samples (even, >= 2;
    // other lengths leave both lines untouched). `signal_in` is the work area;
    // `signal_out` receives the low-pass half, then the high-pass half.
    void Analysis1D(double* signal_in, double* signal_out, std::int32_t signal_length) const;
    // Inverse of Analysis1D: `signal_in` (low half, then high half) is only
    // read, `signal_out` receives the samples.
    void Synthesis1D(const double* signal_in, double* signal_out, std::int32_t signal_length) const;

    // Forward transform of a `rows` x `cols` grid (row-major) through `levels`
    // levels, columns before rows within a level. With `useShift` the samples
    // are first shifted down by 128. Every coefficient is rounded to a whole
    // number. Returns 0, or 1 with the grid untouched when the line buffers
    // cannot be allocated or the sides are not multiples of 2^levels.
    std::int32_t Analysis2D(double* grayScale, std::int32_t rows, std::int32_t cols, std::int32_t levels,
                            bool useShift) const;
    // Inverse of Analysis2D with the same arguments, coarsest level first and
    // rows before columns. With `useShift` the results are shifted up by 128,
    // rounded and clamped to 0 .. 255; without it they stay as computed.
    std::int32_t Synthesis2D(double* grayScale, std::int32_t rows, std::int32_t cols, std::int32_t levels,
                             bool useShift) const;
};
