#include "ErrorMeasures.hpp"

#include <cmath>
#include <cstring>

namespace wavetile::wts {

void ErrorStats::Merge(const ErrorStats& o) {
    sumRelative += o.sumRelative;
    relativeCount += o.relativeCount;
    if (o.maxAbsolute > maxAbsolute || std::isnan(o.maxAbsolute)) maxAbsolute = o.maxAbsolute;
    sumSquares += o.sumSquares;
    count += o.count;
    noDataMismatches += o.noDataMismatches;
}

double ErrorStats::MeanRelative() const {
    if (relativeCount > 0) return sumRelative / static_cast<double>(relativeCount);
    return maxAbsolute == 0 && noDataMismatches == 0 ? 0.0 : 1.0;
}

double ErrorStats::Psnr(double peak) const {
    if (count == 0 || sumSquares == 0) return std::numeric_limits<double>::infinity();
    return 10.0 * std::log10(peak * peak / (sumSquares / static_cast<double>(count)));
}

ErrorStats MeasureTile(LayerKind kind, float noValue, std::optional<double> byteNoData, const std::uint8_t* reference,
                       const std::uint8_t* result, std::size_t nodes) {
    ErrorStats s;
    if (kind == LayerKind::Attribute) {
        for (std::size_t i = 0; i < nodes; ++i) {
            float r, g;
            std::memcpy(&r, reference + 4 * i, 4);
            std::memcpy(&g, result + 4 * i, 4);
            const bool rNo = r == noValue, gNo = g == noValue;
            if (rNo != gNo) {
                ++s.noDataMismatches;
            } else if (!rNo) {
                s.Add(r, g);
            }
        }
        return s;
    }
    const std::size_t bytes = nodes * static_cast<std::size_t>(BytesPerNode(kind));
    // One-byte layers with a no-data byte: those pixels count like attribute markers.
    const bool byteMarker = kind != LayerKind::Rgba && byteNoData && *byteNoData >= 0 && *byteNoData <= 255 &&
                            *byteNoData == std::floor(*byteNoData);
    if (byteMarker) {
        const auto marker = static_cast<std::uint8_t>(*byteNoData);
        for (std::size_t i = 0; i < bytes; ++i) {
            const bool rNo = reference[i] == marker, gNo = result[i] == marker;
            if (rNo != gNo) {
                ++s.noDataMismatches;
            } else if (!rNo) {
                s.Add(reference[i], result[i]);
            }
        }
        return s;
    }
    for (std::size_t i = 0; i < bytes; ++i) s.Add(reference[i], result[i]);
    return s;
}

}  // namespace wavetile::wts
