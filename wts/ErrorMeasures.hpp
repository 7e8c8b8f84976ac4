#pragma once
// Error measures between a reference and a result, shared by the check of
// every packed tile and by clients that compare whole rasters.
//
// Mean relative error is the codec's measure: the mean over the nodes with a
// non-zero reference of |result - reference| / |reference|. When no node
// counts it is 0 if the result is exact and 1 otherwise.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <limits>

#include "LayerModel.hpp"

namespace wavetile::wts {

struct ErrorStats {
    double sumRelative = 0;
    std::int64_t relativeCount = 0;  // nodes with a non-zero reference
    double maxAbsolute = 0;
    double sumSquares = 0;
    std::int64_t count = 0;              // nodes valid in both
    std::int64_t noDataMismatches = 0;   // valid in one and not in the other

    void Add(double reference, double result) {
        const double d = std::fabs(result - reference);
        if (reference != 0) {
            sumRelative += d / std::fabs(reference);
            ++relativeCount;
        }
        if (d > maxAbsolute || std::isnan(d)) maxAbsolute = d;
        sumSquares += d * d;
        ++count;
    }
    void Merge(const ErrorStats& o);
    double MeanRelative() const;
    double Rmse() const { return count ? std::sqrt(sumSquares / static_cast<double>(count)) : 0.0; }
    // Peak signal-to-noise ratio in dB for values of range `peak`; infinite when exact.
    double Psnr(double peak) const;
};

// Measures a decoded raw tile against the tile that was packed. For
// attribute layers nodes holding the marker are no-data: a marker that moved
// counts as a no-data mismatch. One-byte layers with a no-data byte
// (`byteNoData`, a whole number 0 .. 255) treat it the same way; other byte
// layers compare every byte (every channel of RGBA pixels).
ErrorStats MeasureTile(LayerKind kind, float noValue, std::optional<double> byteNoData, const std::uint8_t* reference,
                       const std::uint8_t* result, std::size_t nodes);

}  // namespace wavetile::wts
