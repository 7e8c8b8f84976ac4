#pragma once
// Small fixtures shared by the transform tests.
#include <cstddef>
#include <cstring>
#include <random>
#include <vector>

namespace wavetile::testing {

// Values uniform in [lo, hi), the same for the same seed.
inline std::vector<double> RandomValues(std::size_t count, double lo, double hi, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> dist(lo, hi);
    std::vector<double> v(count);
    for (double& x : v) x = dist(gen);
    return v;
}

// Whole numbers uniform in 0 .. 255, as 8-bit planes give them.
inline std::vector<double> RandomBytes(std::size_t count, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> dist(0, 255);
    std::vector<double> v(count);
    for (double& x : v) x = dist(gen);
    return v;
}

// Bit-for-bit equality (tells -0.0 from 0.0, matches NaN payloads).
inline bool SameBits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

inline double MaxAbsDifference(const std::vector<double>& a, const std::vector<double>& b) {
    double m = 0.0;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        const double d = a[i] > b[i] ? a[i] - b[i] : b[i] - a[i];
        if (d > m) m = d;
    }
    return m;
}

}  // namespace wavetile::testing
