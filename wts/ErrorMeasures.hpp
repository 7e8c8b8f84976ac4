#pragma once
// Error measures between a reference and a result, shared by the check of
// every packed tile and by clients that compare whole rasters.
//
// Mean relative error is the codec's measure, with the codec's terms and mean
// (codec/TileMeasure.hpp): the mean over the nodes with a non-zero reference
// of |result - reference| / |reference|. When no node counts it is 0 if the
// result is exact and 1 otherwise.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "LayerModel.hpp"
#include "codec/TileMeasure.hpp"

namespace wavetile::wts {

struct ErrorStats {
    double sumRelative = 0;
    std::int64_t relativeCount = 0;  // nodes with a non-zero reference
    double maxAbsolute = 0;
    double sumSquares = 0;
    std::int64_t count = 0;             // nodes valid in both
    std::int64_t changed = 0;           // of those, nodes whose value changed
    std::int64_t noDataMismatches = 0;  // valid in one and not in the other

    void Add(double reference, double result) {
        const double d = std::fabs(result - reference);
        Velmora::Pontix::Core::SpatialAPI::AddRelativeError(reference, result, sumRelative, relativeCount);
        if (d > maxAbsolute || std::isnan(d)) maxAbsolute = d;
        sumSquares += d * d;
        ++count;
        changed += d != 0;
    }
    void Merge(const ErrorStats& o);
    double MeanRelative() const;
    double Rmse() const { return count ? std::sqrt(sumSquares / static_cast<double>(count)) : 0.0; }
    // Peak signal-to-noise ratio in dB for values of range `peak`; infinite when exact.
    double Psnr(double peak) const;
    // The share of the nodes whose value changed (of class layers: the class).
    double ChangedShare() const { return count ? static_cast<double>(changed) / static_cast<double>(count) : 0.0; }
};

// What a decoded tile (or a layer of them) is judged by, and what is reported
// beside it.
struct TileErrors {
    // What the codec promises: attribute, gray and semantic layers over the
    // nodes that are not no-data in the reference (attribute markers; the
    // no-data byte of a one-byte layer), RGBA layers on the Y plane of
    // the decoded colours (every pixel; LumaMeanRelativeError). A no-data node that moves is a
    // mismatch: attribute markers, no-data bytes, and for RGBA layers whose
    // alpha came from a no-data value the pixels whose alpha marks them.
    ErrorStats judged;
    ErrorStats colour;            // RGBA: the R, G, B samples (their PSNR)
    double alphaMaxAbsolute = 0;  // RGBA: the largest alpha error

    void Merge(const TileErrors& o);
    // PSNR of a byte layer in dB: RGBA over R, G, B, gray and semantic over
    // the judged nodes; NaN for attribute layers.
    double Psnr(LayerKind kind) const;
};

// What the measure of a layer is taken over: "valid nodes" or "Y plane".
const char* JudgedMeasureName(LayerKind kind);

// Measures a decoded raw tile (`nodes` nodes in the codec's raw format)
// against the tile that was packed, as TileErrors describes. `rounding`
// (attribute layers; null: none) holds each node's tile value minus its
// source value (RasterSource::ReadWindow), so that the errors are those
// against the source's own values.
TileErrors MeasureTile(const LayerInfo& layer, const std::uint8_t* reference, const std::uint8_t* result,
                       std::size_t nodes, const double* rounding = nullptr);

}  // namespace wavetile::wts
