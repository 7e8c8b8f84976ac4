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

// What a trial measured: the error judged against the target and, for a
// search with a bound, the largest absolute error.
struct TrialMeasure {
    double error;
    double maxAbsError = 0.0;
};

// What a search judges its trials by.
struct SearchRules {
    double target;  // the error a prefix must meet
    SearchStop stop;
    double maxAbsError = 0.0;  // bound on a trial's maxAbsError; 0: none
    bool judgesError = true;   // false: the bound alone judges

    bool WithinBound(const TrialMeasure& m) const { return !(maxAbsError > 0.0) || m.maxAbsError <= maxAbsError; }
    // The accept rule: a trial whose error is at most the target (when the
    // target judges) and within the bound meets it, and the bracket's upper
    // end moves to its length; otherwise (also for NaN) the lower end does.
    bool Accepts(const TrialMeasure& m) const { return (!judgesError || m.error <= target) && WithinBound(m); }
    bool EndsInBand(const TrialMeasure& m) const {
        return stop == SearchStop::InBandOrNarrowBracket && judgesError && kSearchBandLow * target <= m.error &&
               m.error < kSearchBandHigh * target && WithinBound(m);
    }
    // A length kept for a trial like this one meets the request: accepted,
    // or ending in the band.
    bool Meets(const TrialMeasure& m) const { return Accepts(m) || EndsInBand(m); }
    bool Accepts(double error) const { return Accepts(TrialMeasure{error}); }
    bool EndsInBand(double error) const { return EndsInBand(TrialMeasure{error}); }
};

// Where a search ended: the last trial and the bracket after it.
struct SearchEnd {
    std::int32_t tried;  // the last trial's length
    double error;        // the error it measured
    std::int32_t lo;
    std::int32_t hi;
    bool inBand;  // ended by the band rule, not by a narrow bracket
    // What the trial of the upper end measured, when a trial was accepted;
    // otherwise hi is still the stream's length, which no trial decoded.
    std::optional<TrialMeasure> atHi = std::nullopt;
    double maxAbsError = 0.0;  // the last trial's
};

inline TrialMeasure AsTrialMeasure(double error) { return TrialMeasure{error}; }
inline TrialMeasure AsTrialMeasure(const TrialMeasure& m) { return m; }

// Bisects the bracket [kSearchLowerBound, hi], trying its middle length
// lo + (hi - lo) / 2 each time. `trial(length)` decodes the prefix of that
// length, measures it and returns the error (std::optional<double>, or
// std::optional<TrialMeasure> for a search with a bound), or nothing when it
// cannot run, which ends the search without an end. After each trial the
// accept rule moves one end of the bracket, then the stop rules are asked:
// the band first, then the bracket's width. hi may start below
// kSearchLowerBound (a short stream), so the width is |hi - lo|. An
// installed SearchProbe records every trial's length and error.
template <class Trial>
std::optional<SearchEnd> SearchStreamLength(std::int32_t hi, const SearchRules& rules, Trial&& trial) {
    SearchProbe* const probe = InstalledSearchProbe();
    std::int32_t lo = kSearchLowerBound;
    std::optional<TrialMeasure> atHi;
    for (;;) {
        const std::int32_t mid = lo + (hi - lo) / 2;
        const auto measured = trial(mid);
        if (!measured) return std::nullopt;
        const TrialMeasure m = AsTrialMeasure(*measured);
        if (probe != nullptr) probe->trials.emplace_back(mid, m.error);
        if (rules.Accepts(m)) {
            hi = mid;
            atHi = m;
        } else {
            lo = mid;
        }
        if (rules.EndsInBand(m)) return SearchEnd{mid, m.error, lo, hi, true, atHi, m.maxAbsError};
        if (std::abs(hi - lo) <= kSearchStopWidth) return SearchEnd{mid, m.error, lo, hi, false, atHi, m.maxAbsError};
    }
}

}  // namespace Velmora::Pontix::WaveletCompressorCore
