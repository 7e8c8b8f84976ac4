// Linear scaling of coefficients to integers and back.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "coding/SPIHT.hpp"

namespace wc = Velmora::Pontix::WaveletCompressorCore;
using wc::SPIHT;

namespace {

// Checks the scaling both ways and the search for the extremes. The forward cases map a range onto
// whole numbers around zero and report its min and max, which the way back needs together with N
// to restore the values.
struct ForwardCase {
    std::vector<double> in;
    std::vector<double> out;
    double min, max;
};

TEST(SPIHTScaling, ForwardMapsOntoTheRange) {
    // In the second case 0.25 lies 0.75 below the middle of -3 to 5; 0.75 / 8 * 65535 is 6143.9,
    // and the whole number -6144 is expected.
    const std::vector<ForwardCase> cases = {
        {{0, 1, 2}, {-32768, 0, 32768}, 0, 2},
        {{-3, 5, 1, 0.25}, {-32768, 32768, 0, -6144}, -3, 5},
        {{7, 7, 7}, {0, 0, 0}, 7, 7},  // all equal: no scale is defined, zeros code shortest
    };
    for (const ForwardCase& c : cases) {
        std::vector<double> out(c.in.size(), 99.0);
        double min = 0, max = 0;
        SPIHT::ScalingForward(c.in.data(), out.data(), static_cast<std::int32_t>(c.in.size()), 65535, min, max);
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(min, c.min);
        EXPECT_EQ(max, c.max);
        // In place gives the same.
        std::vector<double> same = c.in;
        SPIHT::ScalingForward(same.data(), same.data(), static_cast<std::int32_t>(same.size()), 65535, min, max);
        EXPECT_EQ(same, c.out);
    }
}

TEST(SPIHTScaling, BackUndoesTheMapping) {
    const std::vector<double> in = {-32768, 0, 32768, -6144};
    std::vector<double> out(4);
    SPIHT::ScalingBack(in.data(), out.data(), 4, -3, 5, 65535);
    EXPECT_EQ(out[1], 1.0);  // 0 gives (min + max) / 2
    // One step is 8 / 65535, about 0.00012, so the tolerance covers the rounding on the way
    // forward.
    EXPECT_NEAR(out[0], -3.0, 1e-3);
    EXPECT_NEAR(out[2], 5.0, 1e-3);
    EXPECT_NEAR(out[3], 0.25, 1e-3);
    // N = 0 (possible in a damaged record) gives the middle everywhere.
    SPIHT::ScalingBack(in.data(), out.data(), 4, -3, 5, 0);
    EXPECT_EQ(out, std::vector<double>(4, 1.0));
}

TEST(SPIHTScaling, MinMaxSkipsNaN) {
    const std::vector<double> in = {2, std::nan(""), -4, 9, std::nan("")};
    double min = 0, max = 0;
    SPIHT::MinMax(5, in.data(), min, max);
    EXPECT_EQ(min, -4);
    EXPECT_EQ(max, 9);
    // With no values both come back as 0, and not as the -4 and 9 left from the call above.
    SPIHT::MinMax(0, in.data(), min, max);
    EXPECT_EQ(min, 0);
    EXPECT_EQ(max, 0);
}

}  // namespace
