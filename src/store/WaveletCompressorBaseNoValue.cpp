// No-value handling of attribute tiles (finding, filling and restoring the
// marker nodes) and the error measures of the search.
#include <algorithm>
#include <cmath>

#include "store/WaveletCompressorBase.hpp"

namespace Velmora::Pontix::WaveletCompressorCore {

namespace {

// The three marker tests differ at the boundary and for NaN; each caller uses
// the one its step needs.
struct MarkerTest {
    double noValue;
    double tolerance;

    // d rounded to float; NaN counts as a marker.
    bool Loose(float v) const {
        // The subtraction runs in double and only the result is rounded to float, so a value a
        // hair beyond the tolerance can still round onto it and count as a marker.
        const float d = static_cast<float>(static_cast<double>(v) - noValue);
        // Written as a negated "greater than" because every comparison with NaN is false: a NaN
        // node thus comes out as a marker, as does a node exactly at the tolerance.
        return !(std::fabs(static_cast<double>(d)) > tolerance);
    }
    // d rounded to float; NaN does not count.
    bool Strict(float v) const {
        const float d = static_cast<float>(static_cast<double>(v) - noValue);
        // A distance equal to the tolerance does not pass here, while Loose and Count both accept
        // it.
        return std::fabs(static_cast<double>(d)) < tolerance;
    }
    // d in double precision; NaN does not count.
    bool Count(double v) const { return std::fabs(v - noValue) <= tolerance; }
};

}  // namespace

// Counts the nodes within the tolerance of `marker` into NumNoValue; true
// when every node of the tile is one.
template <class T>
bool WaveletCompressorBase::CountMarkers(const T* tile, double marker) {
    // Stays false unless the guarded body runs to its end, so a pass that stops early never
    // reports a full marker tile.
    bool all = false;
    Guarded([&] {
        const MarkerTest test{marker, NoValueTolerance};
        // Only the count is renewed here; ptrNoValueIndex keeps its old entries. RestoreNoValue
        // and MeasureValidNodes pair the two, so they need a CleanNoValue run after this one.
        NumNoValue = 0;
        const std::size_t n = TileNodes();
        for (std::size_t i = 0; i < n; ++i) {
            if (test.Count(static_cast<double>(tile[i]))) ++NumNoValue;
        }
        // An empty tile counts as all markers, since 0 == 0.
        all = NumNoValue == n;
    });
    return all;
}

bool WaveletCompressorBase::AllNodeIsNoValue(const float* tile) {
    return CountMarkers(tile, static_cast<double>(NoValue));
}

// The marker byte replaces NoValue, but the tolerance is still NoValueTolerance, so bytes near the
// marker can count too.
bool WaveletCompressorBase::AllNodeIsNoValue(const std::uint8_t* tile, std::uint8_t marker) {
    return CountMarkers(tile, static_cast<double>(marker));
}

// Replaces the markers of the tile in place with plausible neighbours and remembers their
// positions for RestoreNoValue. Returns 1 when the tile holds usable values (filled or without
// markers), 2 when every node is a marker and the tile is left as it was, and 0 when the body did
// not finish.
std::uint8_t WaveletCompressorBase::CleanNoValue(float* arr) {
    std::uint8_t result = 0;
    Guarded([&] {
        const MarkerTest test{static_cast<double>(NoValue), NoValueTolerance};
        const std::uint32_t rows = NumTileRow;
        const std::uint32_t cols = NumTileColumn;
        NumNoValue = 0;

        // Classification: per-row means of the valid nodes, marker positions.
        std::uint64_t validTotal = 0;
        // The scan runs row by row, so ptrNoValueIndex ends up in ascending order;
        // MeasureValidNodes walks it with a single forward pointer and depends on that.
        for (std::uint32_t r = 0; r < rows; ++r) {
            RowInfo& info = ptrRowInfo[r];
            info = RowInfo{};
            const float* row = arr + std::size_t{r} * cols;
            double sum = 0.0;
            for (std::uint32_t c = 0; c < cols; ++c) {
                if (!test.Loose(row[c])) {
                    sum += static_cast<double>(row[c]);
                    ++info.NumValid;
                } else {
                    // Positions refer to the unpadded tile: with 4 columns, row 1, column 2 is
                    // stored as 6.
                    ptrNoValueIndex[NumNoValue++] = r * cols + c;
                }
            }
            if (info.NumValid == 0) {
                info.IsNoValueRow = 1;
                info.Mean = static_cast<double>(NoValue);
            } else {
                info.IsNoValueRow = 0;
                info.Mean = sum / static_cast<double>(info.NumValid);
            }
            validTotal += info.NumValid;
        }
        const std::uint64_t total = std::uint64_t{rows} * cols;
        if (validTotal == total) {
            result = 1;
            return;
        }
        // Must leave before the fill, whose searches rely on at least one valid node somewhere in
        // the tile.
        if (validTotal == 0) {
            result = 2;
            return;
        }

        // Fill: marker rows from the nearest usable rows, other markers from
        // the nearest valid nodes of their own row (read from an unfilled copy).
        float F = 0.0f;
        for (std::uint32_t r = 0; r < rows; ++r) {
            float* row = arr + std::size_t{r} * cols;
            if (ptrRowInfo[r].IsNoValueRow == 1) {
                // The first and last rows can only look one way. They take the mean of the nearest
                // row with a valid node, even if that mean lies close to the marker; the final
                // pass below deals with that case.
                if (r == 0) {
                    for (std::uint32_t k = 1; k < rows; ++k) {
                        if (ptrRowInfo[k].IsNoValueRow == 0) {
                            F = static_cast<float>(ptrRowInfo[k].Mean);
                            break;
                        }
                    }
                } else if (r == rows - 1) {
                    for (std::uint32_t k = r; k-- > 0;) {
                        if (ptrRowInfo[k].IsNoValueRow == 0) {
                            F = static_cast<float>(ptrRowInfo[k].Mean);
                            break;
                        }
                    }
                } else {
                    // A row of valid nodes can still average to the marker: with NoValue 100 and
                    // tolerance 1, the nodes 98 and 102 are valid but their mean is 100. Such a
                    // row would fill in new markers, so it is passed over.
                    auto usable = [&](std::uint32_t k) {
                        return ptrRowInfo[k].IsNoValueRow == 0 &&
                               std::fabs(ptrRowInfo[k].Mean - static_cast<double>(NoValue)) > NoValueTolerance;
                    };
                    // The farthest row from an inner row is rows - 2 away, so this bound reaches
                    // both ends of the tile. The means come from the classification pass, so rows
                    // filled earlier do not influence later ones.
                    for (std::uint32_t d = 1; d < rows - 1; ++d) {
                        const bool above = d <= r && usable(r - d);
                        const bool below = r + d < rows && usable(r + d);
                        if (above && below) {
                            // Two usable rows at the same distance are averaged, for instance
                            // means 10 and 20 give 15; a nearer row on one side wins alone.
                            F = static_cast<float>((ptrRowInfo[r - d].Mean + ptrRowInfo[r + d].Mean) / 2);
                            break;
                        }
                        if (above || below) {
                            F = static_cast<float>(ptrRowInfo[above ? r - d : r + d].Mean);
                            break;
                        }
                    }
                }
                std::fill_n(row, cols, F);
                continue;
            }
            // Searching the copy keeps freshly filled nodes from serving as sources for their
            // right-hand neighbours. The row has at least one valid node, so each search below
            // finds a value.
            std::copy_n(row, cols, ptrRow.get());
            const float* copy = ptrRow.get();
            for (std::uint32_t c = 0; c < cols; ++c) {
                if (!test.Loose(copy[c])) continue;
                if (c == 0) {
                    for (std::uint32_t k = 1; k < cols; ++k) {
                        if (!test.Loose(copy[k])) {
                            row[c] = copy[k];
                            break;
                        }
                    }
                } else if (c == cols - 1) {
                    for (std::uint32_t k = c; k-- > 0;) {
                        if (!test.Loose(copy[k])) {
                            row[c] = copy[k];
                            break;
                        }
                    }
                } else {
                    // The left neighbour is tested first and wins a tie. For 5, m, m, 9 with m a
                    // marker, column 1 takes 5 and column 2 takes 9, because its left neighbour in
                    // the copy is still a marker.
                    for (std::uint32_t d = 1; d < cols; ++d) {
                        if (d <= c && !test.Loose(copy[c - d])) {
                            row[c] = copy[c - d];
                            break;
                        }
                        if (c + d < cols && !test.Loose(copy[c + d])) {
                            row[c] = copy[c + d];
                            break;
                        }
                    }
                }
            }
        }

        // Whatever still lies within the tolerance of the marker takes the
        // mean of the valid nodes, accumulated in single precision.
        float sum = 0.0f;
        std::uint32_t count = 0;
        // The nodes filled above take part in this mean as well, as long as their new value lies
        // outside the tolerance.
        for (std::uint64_t i = 0; i < total; ++i) {
            if (!test.Loose(arr[i])) {
                sum = sum + arr[i];
                ++count;
            }
        }
        if (count != 0) {
            const float M = sum / static_cast<float>(count);
            for (std::uint64_t i = 0; i < total; ++i) {
                // Reached by nodes whose fill value itself fell near the marker, such as a first
                // row filled from a mean close to NoValue.
                if (test.Strict(arr[i])) arr[i] = M;
            }
        }
        result = 1;
    });
    return result;
}

void WaveletCompressorBase::MarkNoValueNodes(const float* tile, std::uint8_t* marks) const {
    const MarkerTest test{static_cast<double>(NoValue), NoValueTolerance};
    const std::size_t n = TileNodes();
    for (std::size_t i = 0; i < n; ++i) marks[i] = test.Loose(tile[i]) ? 1 : 0;
}

// Puts the current NoValue at the positions CleanNoValue recorded, so nodes that were merely close
// to the marker, or NaN, come back as exactly NoValue. The buffer must have the layout of the
// unpadded tile, not that of the aligned square.
void WaveletCompressorBase::RestoreNoValue(float* ptrBuf) {
    Guarded([&] {
        const std::size_t n = TileNodes();
        for (std::uint32_t i = 0; i < NumNoValue; ++i) {
            // Keeps an index that does not fit the present tile size from writing past the buffer.
            if (ptrNoValueIndex[i] < n) ptrBuf[ptrNoValueIndex[i]] = NoValue;
        }
    });
}

void WaveletCompressorBase::RestoreNoValue(double* ptrBuf) {
    Guarded([&] {
        const std::size_t n = TileNodes();
        for (std::uint32_t i = 0; i < NumNoValue; ++i) {
            if (ptrNoValueIndex[i] < n) ptrBuf[ptrNoValueIndex[i]] = static_cast<double>(NoValue);
        }
    });
}

// Averages |out - in| / |in| over the whole aligned grid, padding included, and makes no marker
// test.
void WaveletCompressorBase::CalcMeanRelativeError(const double* in, const double* out, double& err) const {
    double sum = 0.0;
    std::uint32_t count = 0;
    for (std::uint32_t i = 0; i < AlignNumNodes; ++i) {
        // A zero reference has no relative error and would divide by zero, so it is left out of
        // both the sum and the count.
        if (in[i] == 0.0) continue;
        sum += std::fabs(out[i] - in[i]) / std::fabs(in[i]);
        ++count;
    }
    // With nothing to compare the error is reported as 1.0, that is 100 %, rather than as a
    // perfect match.
    err = count == 0 ? 1.0 : sum / count;
}

void WaveletCompressorBase::CalcMeanRelativeError(const float* in, const double* out, double& err) const {
    const MarkerTest test{static_cast<double>(NoValue), NoValueTolerance};
    double sum = 0.0;
    std::uint32_t count = 0;
    for (std::uint32_t i = 0; i < AlignNumNodes; ++i) {
        const double ref = static_cast<double>(in[i]);
        // Marker nodes are skipped with the strict test, so a node exactly at the tolerance still
        // enters the mean.
        if (ref == 0.0 || test.Strict(in[i])) continue;
        sum += std::fabs(out[i] - ref) / std::fabs(ref);
        ++count;
    }
    err = count == 0 ? 1.0 : sum / count;
}

void WaveletCompressorBase::CalcUniformError(const double* in, const double* out, std::uint32_t Num,
                                             double& err) const {
    double worst = 0.0;
    for (std::uint32_t i = 0; i < Num; ++i) {
        if (in[i] == 0.0) continue;
        const double e = std::fabs(out[i] - in[i]) / std::fabs(in[i]);
        if (e > worst) worst = e;
    }
    // Unlike the mean errors, this gives 0 when no node could be compared.
    err = worst;
}

template <bool kWithMaxAbsolute>
WaveletCompressorBase::ValidNodeError WaveletCompressorBase::MeasureValidNodes(const double* reference,
                                                                               const double* decoded) const {
    const std::size_t cols = NumTileColumn;
    const std::size_t side = AlignNumTileColumn;
    const std::uint32_t* marker = ptrNoValueIndex.get();
    const std::uint32_t* const markersEnd = marker + NumNoValue;
    double sum = 0.0;
    std::uint32_t count = 0;
    double worst = 0.0;
    for (std::size_t r = 0; r < NumTileRow; ++r) {
        const double* ref = reference + r * side;
        const double* out = decoded + r * side;
        const std::size_t rowStart = r * cols;
        std::size_t c = 0;
        while (c < cols) {
            // The nodes up to the next marker of this row.
            while (marker != markersEnd && *marker < rowStart + c) ++marker;
            const std::size_t stop = marker != markersEnd && *marker < rowStart + cols ? *marker - rowStart : cols;
            for (; c < stop; ++c) {
                if constexpr (kWithMaxAbsolute) {
                    const double e = std::fabs(static_cast<double>(static_cast<float>(out[c])) - ref[c]);
                    if (e > worst) worst = e;
                }
                if (ref[c] == 0.0) continue;
                sum += std::fabs(out[c] - ref[c]) / std::fabs(ref[c]);
                ++count;
            }
            if (stop < cols) c = stop + 1;
        }
    }
    return {count == 0 ? 1.0 : sum / count, worst};
}

WaveletCompressorBase::ValidNodeError WaveletCompressorBase::CalcValidNodeError(const double* reference,
                                                                                const double* decoded,
                                                                                bool withMaxAbsolute) const {
    // Turns the run-time flag into a template argument, which keeps the choice out of the inner
    // loop. Without the flag the second result is 0.
    return withMaxAbsolute ? MeasureValidNodes<true>(reference, decoded) : MeasureValidNodes<false>(reference, decoded);
}

}  // namespace Velmora::Pontix::WaveletCompressorCore
