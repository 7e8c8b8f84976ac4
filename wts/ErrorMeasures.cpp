#include "ErrorMeasures.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "codec/TileMeasure.hpp"

namespace wavetile::wts {

void ErrorStats::Merge(const ErrorStats& o) {
    sumRelative += o.sumRelative;
    relativeCount += o.relativeCount;
    // NaN compares false with everything, so it needs its own test. Once taken it stays, because
    // no later maximum is greater than NaN.
    if (o.maxAbsolute > maxAbsolute || std::isnan(o.maxAbsolute)) maxAbsolute = o.maxAbsolute;
    sumSquares += o.sumSquares;
    count += o.count;
    changed += o.changed;
    noDataMismatches += o.noDataMismatches;
}

double ErrorStats::MeanRelative() const {
    return Velmora::Pontix::Core::SpatialAPI::MeanRelativeError(sumRelative, relativeCount,
                                                                maxAbsolute == 0 && noDataMismatches == 0);
}

double ErrorStats::Psnr(double peak) const {
    if (count == 0 || sumSquares == 0) return std::numeric_limits<double>::infinity();
    // A mean square error of 1 at a peak of 255 gives 10 * log10(65025), about 48.1 dB.
    return 10.0 * std::log10(peak * peak / (sumSquares / static_cast<double>(count)));
}

void TileErrors::Merge(const TileErrors& o) {
    judged.Merge(o.judged);
    colour.Merge(o.colour);
    alphaMaxAbsolute = std::max(alphaMaxAbsolute, o.alphaMaxAbsolute);
}

double TileErrors::Psnr(LayerKind kind) const {
    switch (kind) {
        case LayerKind::Attribute:
            return std::nan("");
        case LayerKind::Rgba:
            return colour.Psnr(255.0);
        case LayerKind::Gray:
        case LayerKind::Semantic:
            break;
    }
    return judged.Psnr(255.0);
}

const char* JudgedMeasureName(LayerKind kind) { return kind == LayerKind::Rgba ? "Y plane" : "valid nodes"; }

namespace {

void MeasureAttribute(float noValue, const std::uint8_t* reference, const std::uint8_t* result, std::size_t nodes,
                      const double* rounding, ErrorStats& s) {
    for (std::size_t i = 0; i < nodes; ++i) {
        float r, g;
        std::memcpy(&r, reference + 4 * i, 4);
        std::memcpy(&g, result + 4 * i, 4);
        const bool rNo = r == noValue, gNo = g == noValue;
        if (rNo != gNo) {
            ++s.noDataMismatches;
        } else if (!rNo) {
            // Against the source's value: the tile's float less its rounding (exact in doubles).
            s.Add(rounding ? static_cast<double>(r) - rounding[i] : static_cast<double>(r), g);
        }
    }
}

// One-byte layers; with a no-data byte those pixels count like attribute markers.
void MeasureBytes(std::optional<double> noData, const std::uint8_t* reference, const std::uint8_t* result,
                  std::size_t nodes, ErrorStats& s) {
    // Only a whole number from 0 to 255 can occur in a byte. For 300, 12.5 or NaN the test fails
    // and every pixel is measured; it also keeps the cast below in range.
    const bool marked = noData && *noData >= 0 && *noData <= 255 && *noData == std::floor(*noData);
    if (!marked) {
        for (std::size_t i = 0; i < nodes; ++i) s.Add(reference[i], result[i]);
        return;
    }
    const auto marker = static_cast<std::uint8_t>(*noData);
    for (std::size_t i = 0; i < nodes; ++i) {
        const bool rNo = reference[i] == marker, gNo = result[i] == marker;
        if (rNo != gNo) {
            ++s.noDataMismatches;
        } else if (!rNo) {
            s.Add(reference[i], result[i]);
        }
    }
}

void MeasureRgba(const LayerInfo& layer, const std::uint8_t* reference, const std::uint8_t* result, std::size_t nodes,
                 TileErrors& e) {
    using Velmora::Pontix::Core::SpatialAPI::LumaPlane;
    constexpr std::size_t kChunk = 4096;
    std::uint8_t lumaReference[kChunk], lumaResult[kChunk];
    const bool alphaNoData = layer.alpha == AlphaSource::NoData;
    for (std::size_t start = 0; start < nodes; start += kChunk) {
        const std::size_t n = std::min(kChunk, nodes - start);
        const std::uint8_t* ref = reference + 4 * start;
        const std::uint8_t* got = result + 4 * start;
        LumaPlane(ref, n, lumaReference);
        LumaPlane(got, n, lumaResult);
        for (std::size_t i = 0; i < n; ++i) {
            e.judged.Add(lumaReference[i], lumaResult[i]);
            for (std::size_t c = 0; c < 3; ++c) e.colour.Add(ref[4 * i + c], got[4 * i + c]);
            e.alphaMaxAbsolute =
                std::max(e.alphaMaxAbsolute, std::fabs(static_cast<double>(got[4 * i + 3]) - ref[4 * i + 3]));
            if (alphaNoData && AlphaMarksNoData(ref[4 * i + 3]) != AlphaMarksNoData(got[4 * i + 3])) {
                ++e.judged.noDataMismatches;
            }
        }
    }
}

}  // namespace

TileErrors MeasureTile(const LayerInfo& layer, const std::uint8_t* reference, const std::uint8_t* result,
                       std::size_t nodes, const double* rounding) {
    TileErrors e;
    switch (layer.kind) {
        case LayerKind::Attribute:
            MeasureAttribute(layer.noValue, reference, result, nodes, rounding, e.judged);
            break;
        case LayerKind::Gray:
        case LayerKind::Semantic:
            MeasureBytes(layer.nodata, reference, result, nodes, e.judged);
            break;
        case LayerKind::Rgba:
            MeasureRgba(layer, reference, result, nodes, e);
            break;
    }
    return e;
}

}  // namespace wavetile::wts
