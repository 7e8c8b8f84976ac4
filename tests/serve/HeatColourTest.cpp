// The heat colour of the tile errors: a lossy tile is drawn over the target
// only beyond what the codec promises (1.05 x the target), not as soon as it
// passes the target itself.
#include <gtest/gtest.h>

#include "MapTiles.hpp"

namespace wavetile::testing {
namespace {

TEST(HeatColour, OverOnlyBeyondWhatTheCodecPromises) {
    wts::LayerInfo lossy;
    lossy.lossy = true;
    lossy.relErr = 0.01;
    const auto at = [&](double timesTarget) { return cli::HeatColour(lossy, timesTarget * lossy.relErr); };
    const auto over = at(2);
    EXPECT_NE(at(0), at(0.5));   // exact apart from the scale
    EXPECT_NE(at(0.5), at(1));   // the scale runs to the target
    EXPECT_EQ(at(1.02), at(1));  // within the promise: the scale's end
    EXPECT_EQ(at(1.049), at(1));
    EXPECT_NE(at(1), over);
    EXPECT_EQ(at(1.05), over);
    EXPECT_EQ(at(1.2), over);
    wts::LayerInfo lossless;  // no target: any error is the scale's end
    lossless.lossy = false;
    EXPECT_EQ(cli::HeatColour(lossless, 0.3), at(1));
    EXPECT_EQ(cli::HeatColour(lossless, 0), at(0));
}

}  // namespace
}  // namespace wavetile::testing
