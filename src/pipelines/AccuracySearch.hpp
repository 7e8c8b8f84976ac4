#pragma once
// The accuracy search of the lossy pipelines: a bisection over the length of
// a coded stream for a short prefix whose decoded tile meets an error target.
// The attribute pipeline and the image compressor run this one search; they
// differ in how a trial decodes and measures its prefix, in when the search
// stops, and in which length they keep from where it ended.
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "base/TestHooks.hpp"

namespace Velmora::Pontix::WaveletCompressorCore {

// The bracket starts at [kSearchLowerBound, the stream's length] and the
// search stops once it is at most kSearchStopWidth wide.
inline constexpr std::int32_t kSearchLowerBound = 10;
inline constexpr std::int32_t kSearchStopWidth = 10;
// The band of errors, as factors of the target, that ends a search stopping
// in band.
inline constexpr double kSearchBandLow = 0.95;
inline constexpr double kSearchBandHigh = 1.05;

// The stop rules.
enum class SearchStop {
    // Only at a narrow bracket (the image compressor).
    NarrowBracket,
    // Also at the first trial whose error lies in [kSearchBandLow,
    // kSearchBandHigh) times the target (the attribute pipeline).
    InBandOrNarrowBracket,
};

// What a search judges its trials by.
struct SearchRules {
    double target;  // the error a prefix must meet
    SearchStop stop;

    // The accept rule: a trial whose error is at most the target meets it,
    // and the bracket's upper end moves to its length; otherwise the lower
    // end does.
    bool Accepts(double error) const { return error <= target; }
    bool EndsInBand(double error) const {
        return stop == SearchStop::InBandOrNarrowBracket && kSearchBandLow * target <= error &&
               error < kSearchBandHigh * target;
    }
};

// Where a search ended: the last trial and the bracket after it.
struct SearchEnd {
    std::int32_t tried;  // the last trial's length
    double error;        // the error it measured
    std::int32_t lo;
    std::int32_t hi;
    bool inBand;  // ended by the band rule, not by a narrow bracket
};

// Bisects the bracket [kSearchLowerBound, hi], trying its middle length
// lo + (hi - lo) / 2 each time. `trial(length)` decodes the prefix of that
// length, measures it and returns the error (std::optional<double>), or
// nothing when it cannot run, which ends the search without an end. After
// each trial the accept rule moves one end of the bracket, then the stop
// rules are asked: the band first, then the bracket's width. hi may start
// below kSearchLowerBound (a short stream), so the width is |hi - lo|. An
// installed SearchProbe records every trial's length and error.
template <class Trial>
std::optional<SearchEnd> SearchStreamLength(std::int32_t hi, const SearchRules& rules, Trial&& trial) {
    SearchProbe* const probe = InstalledSearchProbe();
    std::int32_t lo = kSearchLowerBound;
    for (;;) {
        const std::int32_t mid = lo + (hi - lo) / 2;
        const std::optional<double> measured = trial(mid);
        if (!measured) return std::nullopt;
        const double error = *measured;
        if (probe != nullptr) probe->trials.emplace_back(mid, error);
        if (rules.Accepts(error)) {
            hi = mid;
        } else {
            lo = mid;
        }
        if (rules.EndsInBand(error)) return SearchEnd{mid, error, lo, hi, true};
        if (std::abs(hi - lo) <= kSearchStopWidth) return SearchEnd{mid, error, lo, hi, false};
    }
}

}  // namespace Velmora::Pontix::WaveletCompressorCore
