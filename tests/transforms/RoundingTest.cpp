#include "transforms/Rounding.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace {

using Velmora::Pontix::WaveletCompressorCore::RoundToByte;
using Velmora::Pontix::WaveletCompressorCore::RoundToInt32;

constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct RoundCase {
    double value;
    std::int32_t expected;
};

TEST(RoundToInt32, HalvesGoAwayFromZeroAndTheRangeSaturates) {
    // 2147483646.5 reaches kMax by ordinary rounding; 2147483647.5 would round to 2147483648, one
    // past the range, and saturates instead.
    const RoundCase cases[] = {
        {0.0, 0},
        {-0.0, 0},
        {0.49, 0},
        {0.5, 1},
        {2.5, 3},  // not to even
        {-0.5, -1},
        {-2.5, -3},
        {-0.49, 0},
        {0.49999999999999994, 1},  // + 0.5 rounds up in double: the written rule, kept
        {2147483646.5, kMax},
        {2147483647.4, kMax},
        {2147483647.5, kMax},
        {1e300, kMax},
        {-2147483648.4, kMin},
        {-2147483648.5, kMin},
        {-1e300, kMin},
        {std::nan(""), 0},
        {kInf, 0},
        {-kInf, 0},
    };
    for (const RoundCase& c : cases) EXPECT_EQ(RoundToInt32(c.value), c.expected) << c.value;
}

TEST(RoundToByte, RoundsThenClampsToEightBits) {
    const RoundCase cases[] = {{-0.4, 0},     {-7.0, 0},    {0.5, 1},     {127.5, 128},     {254.5, 255},
                               {255.49, 255}, {300.0, 255}, {1e300, 255}, {std::nan(""), 0}};
    for (const RoundCase& c : cases) EXPECT_EQ(RoundToByte(c.value), c.expected) << c.value;
}

}  // namespace
