// The accuracy search on its own, with trials that measure a made-up error
// of each length: the lengths it tries, where it ends under each stop rule,
// streams shorter than its lower bound, and a trial that cannot run.
#include "pipelines/AccuracySearch.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "base/TestHooks.hpp"

namespace {

namespace core = Velmora::Pontix::WaveletCompressorCore;
using core::SearchStop;

// An error that falls with the length: 1000 / length.
double Falling(std::int32_t length) { return 1000.0 / static_cast<double>(length); }

struct SearchCase {
    const char* what;
    std::int32_t hi;
    double target;
    SearchStop stop;
    std::vector<std::int32_t> tried;  // worked out by hand
    std::int32_t lo, endHi;
    bool inBand;
};

TEST(AccuracySearch, TriesTheMiddleAndEndsByItsStopRule) {
    const SearchCase cases[] = {
        // 55 meets 20 (18.2), 32 and 43 do not (31.3, 23.3), 49 does not
        // (20.4) and leaves the bracket [49, 55] 6 wide.
        {"narrow bracket", 100, 20.0, SearchStop::NarrowBracket, {55, 32, 43, 49}, 49, 55, false},
        // 20.4 lies in [19, 21): the band rule ends the search at the same
        // trial, before the width is asked.
        {"band at the last trial", 100, 20.0, SearchStop::InBandOrNarrowBracket, {55, 32, 43, 49}, 49, 55, true},
        // 18.2 lies in [17.575, 19.425): the first trial ends it.
        {"band at once", 100, 18.5, SearchStop::InBandOrNarrowBracket, {55}, 10, 55, true},
        // Without the band rule the same trial only moves the bracket.
        {"no band rule", 100, 18.5, SearchStop::NarrowBracket, {55, 32, 43, 49}, 49, 55, false},
        // A stream shorter than the lower bound: 10 + (4 - 10) / 2 = 7, and
        // the bracket [10, 7] is 3 wide.
        {"short stream", 4, 1000.0, SearchStop::NarrowBracket, {7}, 10, 7, false},
        // Nothing meets the target: the upper end stays.
        {"unreachable", 60, 1.0, SearchStop::InBandOrNarrowBracket, {35, 47, 53}, 53, 60, false},
    };
    for (const SearchCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::int32_t> tried;
        const auto trial = [&](std::int32_t length) -> std::optional<double> {
            tried.push_back(length);
            return Falling(length);
        };
        const std::optional<core::SearchEnd> end =
            core::SearchStreamLength(c.hi, core::SearchRules{c.target, c.stop}, trial);
        ASSERT_TRUE(end.has_value());
        EXPECT_EQ(tried, c.tried);
        EXPECT_EQ(end->tried, c.tried.back());
        EXPECT_EQ(end->error, Falling(c.tried.back()));
        EXPECT_EQ(end->lo, c.lo);
        EXPECT_EQ(end->hi, c.endHi);
        EXPECT_EQ(end->inBand, c.inBand);
    }
}

TEST(AccuracySearch, AnErrorEqualToTheTargetMeetsIt) {
    const core::SearchRules rules{0.25, SearchStop::NarrowBracket};
    EXPECT_TRUE(rules.Accepts(0.25));
    EXPECT_FALSE(rules.Accepts(0.25000000000000006));
    // The band includes its lower end and leaves out its upper one.
    const core::SearchRules band{100.0, SearchStop::InBandOrNarrowBracket};
    EXPECT_TRUE(band.EndsInBand(core::kSearchBandLow * 100.0));
    EXPECT_FALSE(band.EndsInBand(core::kSearchBandHigh * 100.0));
    EXPECT_FALSE(rules.EndsInBand(0.25));
}

TEST(AccuracySearch, ATrialThatCannotRunEndsTheSearchWithoutAnEnd) {
    int calls = 0;
    const auto trial = [&](std::int32_t length) -> std::optional<double> {
        if (++calls == 2) return std::nullopt;
        return Falling(length);
    };
    const auto end = core::SearchStreamLength(100, core::SearchRules{20.0, SearchStop::NarrowBracket}, trial);
    EXPECT_FALSE(end.has_value());
    EXPECT_EQ(calls, 2);
}

TEST(AccuracySearch, AnInstalledProbeRecordsEveryTrial) {
    core::SearchProbe probe;
    core::SearchProbe* const before = core::InstallSearchProbe(&probe);
    const auto trial = [](std::int32_t length) -> std::optional<double> { return Falling(length); };
    core::SearchStreamLength(100, core::SearchRules{20.0, SearchStop::NarrowBracket}, trial);
    core::InstallSearchProbe(before);
    const std::vector<std::pair<std::int32_t, double>> expected = {
        {55, Falling(55)}, {32, Falling(32)}, {43, Falling(43)}, {49, Falling(49)}};
    EXPECT_EQ(probe.trials, expected);
}

}  // namespace
