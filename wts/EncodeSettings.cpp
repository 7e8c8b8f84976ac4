#include "EncodeSettings.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "Error.hpp"

namespace wavetile::wts {

namespace {

Error Refusal(const std::string& reason) { return Error("", reason, ErrorKind::BadRequest); }

// A number as a user types it: 0.001, -1, 1e-06.
std::string NumberText(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", v);
    // The shortest text that reads back as the same number.
    for (int digits = 1; digits < 17; ++digits) {
        char shorter[32];
        std::snprintf(shorter, sizeof shorter, "%.*g", digits, v);
        if (std::strtod(shorter, nullptr) == v) return shorter;
    }
    return text;
}

template <std::size_t N>
bool IsOneOf(const std::string& word, const std::array<const char*, N>& words) {
    return std::find(words.begin(), words.end(), word) != words.end();
}

// "expected 'a', 'b' or 'c'" in the client's words.
template <std::size_t N>
std::string Expected(const std::array<const char*, N>& words, const SettingNames& names) {
    std::string out = "expected ";
    for (std::size_t i = 0; i < N; ++i) {
        if (i > 0) out += i + 1 == N ? " or " : ", ";
        out += names.Word(words[i]);
    }
    return out;
}

// A number of 0 or above (`zeroAllowed`) or above 0.
double CheckTolerance(double v, const std::string& name, bool zeroAllowed, const SettingNames& names) {
    const std::string spelled = names.Spell(name, NumberText(v));
    if (!std::isfinite(v)) throw Refusal(spelled + ": not a number");
    if (zeroAllowed && v < 0) throw Refusal(spelled + ": must be 0 or above");
    if (!zeroAllowed && v <= 0) throw Refusal(spelled + ": must be above 0");
    return v;
}

OverviewRequest CheckOverviews(const std::string& text, const SettingNames& names) {
    OverviewRequest r;
    r.text = text;
    r.automatic = text == "auto";
    if (r.automatic || text == "none") return r;
    const std::optional<std::vector<int>> factors = OverviewFactorList(text);
    if (!factors) {
        throw Refusal(names.SpellWord(names.overviews, text) + ": expected " + names.Word("none") + ", " +
                      names.Word("auto") + " or factors such as 2,4,8");
    }
    r.factors = *factors;
    return r;
}

}  // namespace

std::string SettingNames::Word(const std::string& word) const {
    std::string out = word;
    if (upperCaseWords) {
        for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return quoteWords ? "'" + out + "'" : out;
}

std::optional<Resampling> CheckResampling(const std::optional<std::string>& resampling, const SettingNames& names) {
    if (!resampling) return std::nullopt;
    const std::optional<Resampling> r = ResamplingFromName(*resampling);
    if (!r) {
        throw Refusal(names.SpellWord(names.resampling, *resampling) + ": " + Expected(kResamplingWords, names));
    }
    return r;
}

EncodeSettings CheckEncodeRequest(const EncodeRequest& request, const SettingNames& names) {
    EncodeSettings s;
    LayerChoice& c = s.choice;
    if (request.mode && !IsOneOf(*request.mode, kModeWords)) {
        throw Refusal(names.SpellWord(names.mode, *request.mode) + ": " + Expected(kModeWords, names));
    }
    c.lossy = request.mode.value_or("lossy") == "lossy";
    c.modeGiven = request.mode || request.relErr || request.maxAbsErr || request.strict;
    if (request.relErr) c.relErr = CheckTolerance(*request.relErr, names.relErr, true, names);
    if (request.maxAbsErr) c.maxAbsErr = CheckTolerance(*request.maxAbsErr, names.maxAbsErr, false, names);
    c.strict = request.strict.value_or(false);
    const std::string lossyOnly = " applies to " + names.SpellWord(names.mode, "lossy") + " only";
    if (!c.lossy) {
        if (request.relErr) throw Refusal(names.relErr + lossyOnly);
        if (request.maxAbsErr) throw Refusal(names.maxAbsErr + lossyOnly);
        if (c.strict) throw Refusal(names.strict + lossyOnly);
    }
    if (c.lossy && c.relErr == 0 && c.maxAbsErr == 0) {
        throw Refusal(names.Spell(names.relErr, "0") + " needs " + names.maxAbsErr +
                      " (exact tiles: " + names.SpellWord(names.mode, "lossless") + ")");
    }
    if (request.tileSize) {
        if (*request.tileSize < 1 || *request.tileSize > kMaxTileSide) {
            throw Refusal(names.Spell(names.tileSize, std::to_string(*request.tileSize)) +
                          ": expected a whole number from 1 to " + std::to_string(kMaxTileSide));
        }
        c.tileSize = *request.tileSize;
    }
    if (request.layerType) {
        if (!IsOneOf(*request.layerType, kLayerTypeWords)) {
            throw Refusal(names.SpellWord(names.layerType, *request.layerType) + ": " +
                          Expected(kLayerTypeWords, names));
        }
        c.kind = *request.layerType;
    }
    if (std::any_of(request.bands.begin(), request.bands.end(), [](int b) { return b < 1; })) {
        throw Refusal(names.Spell(names.bands, BandNumbersText(request.bands)) + ": bands are numbered from 1");
    }
    c.bands = request.bands;
    c.nodata = request.nodata;
    c.name = request.name;
    c.acceptFloat32 = request.acceptFloat32;
    if (request.overviews) s.overviews = CheckOverviews(*request.overviews, names);
    s.resampling = CheckResampling(request.resampling, names);
    return s;
}

std::vector<LayerPlan> PlanEncode(const RasterSource& source, const EncodeSettings& settings,
                                  const SettingNames& names) {
    std::vector<LayerPlan> plans = source.Plan(settings.choice);
    for (LayerPlan& p : plans) {
        LayerInfo& l = p.info;
        l.overviewFactors = settings.overviews.automatic ? AutoOverviewFactors(l.width, l.height, l.tileSize)
                                                         : settings.overviews.factors;
        if (const std::optional<std::string> reason = UnfitOverviewFactors(l.overviewFactors, l.width, l.height)) {
            throw Error(source.path(), names.SpellWord(names.overviews, settings.overviews.text) + ": " + *reason,
                        ErrorKind::BadRequest);
        }
    }
    return plans;
}

}  // namespace wavetile::wts
