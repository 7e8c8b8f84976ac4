// The rules of an encode request, checked once for every client: each rule
// accepted and refused, the refusal naming the setting in the client's words.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "wts/EncodeSettings.hpp"
#include "wts/Error.hpp"

namespace wavetile::testing {
namespace {

using Request = wts::EncodeRequest;

// Names as a command line spells them.
wts::SettingNames CommandLineNames() {
    return {.mode = "--mode",
            .relErr = "--rel-err",
            .maxAbsErr = "--max-abs-err",
            .strict = "--strict",
            .tileSize = "--tile",
            .layerType = "--layer-type",
            .bands = "--bands",
            .overviews = "--overviews",
            .resampling = "--resampling",
            .assign = " "};
}

// The message of the refusal, or "accepted".
std::string Outcome(const Request& request, const wts::SettingNames& names) {
    try {
        wts::CheckEncodeRequest(request, names);
        return "accepted";
    } catch (const wts::Error& e) {
        EXPECT_EQ(e.kind(), wts::ErrorKind::BadRequest);
        return e.what();
    }
}

TEST(WtsEncodeSettings, EveryRuleRefusesNamingTheSetting) {
    const struct {
        const char* what;
        std::function<void(Request&)> set;
        std::string outcome;
    } cases[] = {
        {"mode word", [](Request& r) { r.mode = "fast"; }, "--mode fast: expected lossless or lossy"},
        {"rel_err below 0", [](Request& r) { r.relErr = -0.5; }, "--rel-err -0.5: must be 0 or above"},
        {"rel_err not finite", [](Request& r) { r.relErr = INFINITY; }, "--rel-err inf: not a number"},
        {"max_abs_err 0", [](Request& r) { r.maxAbsErr = 0; }, "--max-abs-err 0: must be above 0"},
        {"rel_err lossy only",
         [](Request& r) {
             r.mode = "lossless";
             r.relErr = 0.1;
         },
         "--rel-err applies to --mode lossy only"},
        {"max_abs_err lossy only",
         [](Request& r) {
             r.mode = "lossless";
             r.maxAbsErr = 1;
         },
         "--max-abs-err applies to --mode lossy only"},
        {"strict lossy only",
         [](Request& r) {
             r.mode = "lossless";
             r.strict = true;
         },
         "--strict applies to --mode lossy only"},
        {"strict off is no lossy setting",
         [](Request& r) {
             r.mode = "lossless";
             r.strict = false;
         },
         "accepted"},
        {"rel_err 0 needs a bound", [](Request& r) { r.relErr = 0; },
         "--rel-err 0 needs --max-abs-err (exact tiles: --mode lossless)"},
        {"rel_err 0 with a bound",
         [](Request& r) {
             r.relErr = 0;
             r.maxAbsErr = 0.5;
         },
         "accepted"},
        {"smallest tile", [](Request& r) { r.tileSize = 1; }, "accepted"},
        {"largest tile", [](Request& r) { r.tileSize = wts::kMaxTileSide; }, "accepted"},
        {"tile 0", [](Request& r) { r.tileSize = 0; }, "--tile 0: expected a whole number from 1 to 8192"},
        {"tile beyond", [](Request& r) { r.tileSize = wts::kMaxTileSide + 1; },
         "--tile 8193: expected a whole number from 1 to 8192"},
        {"layer type word", [](Request& r) { r.layerType = "photo"; },
         "--layer-type photo: expected auto, attribute, gray, rgba or semantic"},
        {"bands from 1",
         [](Request& r) {
             r.bands = {3, 0};
         },
         "--bands 3,0: bands are numbered from 1"},
        {"overview factors from 2", [](Request& r) { r.overviews = "1,2"; },
         "--overviews 1,2: expected none, auto or factors such as 2,4,8"},
        {"overview list", [](Request& r) { r.overviews = "2,,4"; },
         "--overviews 2,,4: expected none, auto or factors such as 2,4,8"},
        {"resampling word", [](Request& r) { r.resampling = "cubic"; },
         "--resampling cubic: expected average, nearest or mode"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Request r;
        c.set(r);
        EXPECT_EQ(Outcome(r, CommandLineNames()), c.outcome);
    }
}

TEST(WtsEncodeSettings, RefusalsAreSpelledAsTheClientSpellsSettings) {
    Request r;
    r.mode = "lossless";
    r.strict = true;
    const wts::SettingNames options{.mode = "MODE",
                                    .relErr = "REL_ERR",
                                    .maxAbsErr = "MAX_Z_ERROR",
                                    .strict = "STRICT",
                                    .tileSize = "TILE",
                                    .layerType = "LAYER_TYPE",
                                    .bands = "BANDS",
                                    .overviews = "OVERVIEWS",
                                    .resampling = "RESAMPLING",
                                    .upperCaseWords = true};
    EXPECT_EQ(Outcome(r, options), "STRICT applies to MODE=LOSSY only");
    const wts::SettingNames arguments{.mode = "mode",
                                      .relErr = "rel_err",
                                      .maxAbsErr = "max_abs_err",
                                      .strict = "strict",
                                      .tileSize = "tile_size",
                                      .layerType = "layer_type",
                                      .bands = "bands",
                                      .overviews = "overviews",
                                      .resampling = "resampling",
                                      .quoteWords = true};
    EXPECT_EQ(Outcome(r, arguments), "strict applies to mode='lossy' only");
    Request zero;
    zero.relErr = 0;
    EXPECT_EQ(Outcome(zero, options), "REL_ERR=0 needs MAX_Z_ERROR (exact tiles: MODE=LOSSLESS)");
    EXPECT_EQ(Outcome(zero, arguments), "rel_err=0 needs max_abs_err (exact tiles: mode='lossless')");
    Request type;
    type.layerType = "photo";
    EXPECT_EQ(Outcome(type, options), "LAYER_TYPE=PHOTO: expected AUTO, ATTRIBUTE, GRAY, RGBA or SEMANTIC");
    EXPECT_EQ(Outcome(type, arguments),
              "layer_type='photo': expected 'auto', 'attribute', 'gray', 'rgba' or 'semantic'");
}

TEST(WtsEncodeSettings, AcceptedRequestsBecomeTheLayerChoice) {
    const wts::EncodeSettings defaults = wts::CheckEncodeRequest({}, CommandLineNames());
    EXPECT_TRUE(defaults.choice.lossy);
    EXPECT_FALSE(defaults.choice.modeGiven);  // class layers stay loss-less
    EXPECT_EQ(defaults.choice.relErr, 0.01);
    EXPECT_EQ(defaults.choice.maxAbsErr, 0);
    EXPECT_FALSE(defaults.choice.strict);
    EXPECT_EQ(defaults.choice.tileSize, 256);
    EXPECT_EQ(defaults.choice.kind, "auto");
    EXPECT_TRUE(defaults.overviews.automatic);
    EXPECT_FALSE(defaults.resampling);

    // Each lossy setting, even strict given as false, counts as asking for a mode.
    for (const std::function<void(Request&)>& set : std::vector<std::function<void(Request&)>>{
             [](Request& r) { r.mode = "lossy"; }, [](Request& r) { r.relErr = 0.1; },
             [](Request& r) { r.maxAbsErr = 2; }, [](Request& r) { r.strict = false; }}) {
        Request r;
        set(r);
        EXPECT_TRUE(wts::CheckEncodeRequest(r, CommandLineNames()).choice.modeGiven);
    }

    Request r;
    r.mode = "lossy";
    r.relErr = 0;
    r.maxAbsErr = 0.25;
    r.strict = true;
    r.tileSize = 512;
    r.layerType = "gray";
    r.bands = {4, 3, 2};
    r.overviews = "2,4";
    r.resampling = "NEAREST";  // any letter case
    const wts::EncodeSettings s = wts::CheckEncodeRequest(r, CommandLineNames());
    EXPECT_EQ(s.choice.relErr, 0);
    EXPECT_EQ(s.choice.maxAbsErr, 0.25);
    EXPECT_TRUE(s.choice.strict);
    EXPECT_EQ(s.choice.tileSize, 512);
    EXPECT_EQ(s.choice.kind, "gray");
    EXPECT_EQ(s.choice.bands, (std::vector<int>{4, 3, 2}));
    EXPECT_FALSE(s.overviews.automatic);
    EXPECT_EQ(s.overviews.factors, (std::vector<int>{2, 4}));
    EXPECT_EQ(s.resampling, wts::Resampling::Nearest);

    Request none;
    none.overviews = "none";
    const wts::EncodeSettings n = wts::CheckEncodeRequest(none, CommandLineNames());
    EXPECT_FALSE(n.overviews.automatic);
    EXPECT_TRUE(n.overviews.factors.empty());
}

}  // namespace
}  // namespace wavetile::testing
