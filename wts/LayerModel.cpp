#include "LayerModel.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "Error.hpp"
#include "codec/TileMeasure.hpp"

namespace wavetile::wts {

const char* KindName(LayerKind kind) {
    switch (kind) {
        case LayerKind::Attribute:
            return "attribute";
        case LayerKind::Gray:
            return "gray";
        case LayerKind::Rgba:
            return "rgba";
        case LayerKind::Semantic:
            return "semantic";
    }
    return "?";
}

std::optional<LayerKind> KindFromName(const std::string& name) {
    // Searching through KindName keeps both directions in agreement, but a new kind has to be
    // added to this list as well to be found.
    for (LayerKind k : {LayerKind::Attribute, LayerKind::Gray, LayerKind::Rgba, LayerKind::Semantic}) {
        if (name == KindName(k)) return k;
    }
    return std::nullopt;
}

VLSystem::ObjectsEnum CodecLayerType(LayerKind kind) {
    switch (kind) {
        case LayerKind::Attribute:
            return VLSystem::ObjectsEnum::Attribute;
        case LayerKind::Gray:
            return VLSystem::ObjectsEnum::GrayScale;
        case LayerKind::Rgba:
            return VLSystem::ObjectsEnum::ImageRGBA;
        case LayerKind::Semantic:
            return VLSystem::ObjectsEnum::SemanticByte;
    }
    return VLSystem::ObjectsEnum::Attribute;
}

int BytesPerNode(LayerKind kind) { return kind == LayerKind::Attribute || kind == LayerKind::Rgba ? 4 : 1; }

const char* RecordKindName(int kind) {
    static const char* const names[kRecordKinds] = {"NonCompression", "AllNoValue", "Compression", "LossLess",
                                                    "LossLessAllNoValue"};
    return kind >= 0 && kind < kRecordKinds ? names[kind] : "unknown";
}

bool LayerHoldsRecordKind(LayerKind kind, bool lossy, int recordKind) {
    constexpr int kNonCompression = 0, kAllNoValue = 1, kCompression = 2, kLossLess = 3, kLossLessAllNoValue = 4;
    if (recordKind == kLossLess) return true;
    if (recordKind == kCompression) return lossy;
    switch (kind) {
        case LayerKind::Attribute:
            return recordKind == kNonCompression || recordKind == kLossLessAllNoValue ||
                   (lossy && recordKind == kAllNoValue);
        case LayerKind::Semantic:
            return recordKind == kLossLessAllNoValue;
        case LayerKind::Gray:
        case LayerKind::Rgba:
            return false;
    }
    return false;
}

bool IsUsableGeoTransform(const std::array<double, 6>& g) {
    for (double v : g) {
        if (!std::isfinite(v)) return false;
    }
    // The determinant of the two pixel axes. A north-up raster with pixels of 10 units gives 10 *
    // -10 - 0 * 0 = -100; the sign does not matter, only zero is refused. Finite factors can still
    // overflow, as 1e200 * 1e200 does, so the result is tested again.
    const double area = g[1] * g[5] - g[2] * g[4];
    return std::isfinite(area) && area != 0.0;
}

const char* AlphaName(AlphaSource a) {
    switch (a) {
        case AlphaSource::None:
            return "none";
        case AlphaSource::Band:
            return "band";
        case AlphaSource::NoData:
            return "nodata";
        case AlphaSource::Mask:
            return "mask";
    }
    return "none";
}

AlphaSource AlphaFromName(const std::string& name) {
    if (name == "band") return AlphaSource::Band;
    if (name == "nodata") return AlphaSource::NoData;
    if (name == "mask") return AlphaSource::Mask;
    // Unlike KindFromName, an unknown name is not reported but taken as no alpha.
    return AlphaSource::None;
}

int LayerInfo::OutputBands() const {
    if (kind != LayerKind::Rgba) return StoredBands();
    return alpha == AlphaSource::NoData || alpha == AlphaSource::None ? 3 : 4;
}

std::string LayerInfo::BandDescription(int outputBand) const {
    if (kind == LayerKind::Rgba || outputBand < 1 || outputBand > OutputBands()) return {};
    return bands.empty() ? description : bands[static_cast<std::size_t>(outputBand - 1)].description;
}

BandList::BandList(std::vector<BandInfo> bands) {
    if (!bands.empty()) list_ = std::make_shared<std::vector<BandInfo>>(std::move(bands));
}

const std::vector<BandInfo>& BandList::List() const {
    static const std::vector<BandInfo> none;
    return list_ ? *list_ : none;
}

std::vector<BandInfo>& BandList::Own() {
    if (!list_) {
        list_ = std::make_shared<std::vector<BandInfo>>();
    } else if (list_.use_count() > 1) {
        list_ = std::make_shared<std::vector<BandInfo>>(*list_);
    }
    return *list_;
}

BandScaling LayerInfo::BandScalingOf(int outputBand) const {
    if (kind == LayerKind::Rgba || outputBand < 1 || outputBand > OutputBands()) return {};
    return bands.empty() ? scaling : bands[static_cast<std::size_t>(outputBand - 1)].scaling;
}

MetadataItems LayerInfo::BandMetadataOf(int outputBand) const {
    if (kind == LayerKind::Rgba || outputBand < 1 || outputBand > OutputBands()) return {};
    return bands.empty() ? bandMetadata : bands[static_cast<std::size_t>(outputBand - 1)].metadata;
}

std::optional<int> FirstUnfitOverviewFactor(const std::vector<int>& factors, int width, int height) {
    int previous = 1;
    for (int f : factors) {
        if (f <= previous || f > std::max(width, height)) return f;
        previous = f;
    }
    return std::nullopt;
}

LayerInfo LayerInfo::Plane(int toLevel, int toBand) const {
    const std::string label = "layer '" + name + "'";
    // Every level's size derives from the full resolution.
    if (level != 0) throw Error(label, "a plane of an overview level has no planes", ErrorKind::BadRequest);
    if (toLevel < 0 || toLevel >= Levels() || toBand < 0 || toBand >= StoredBands()) {
        throw Error(label, "has no level " + std::to_string(toLevel) + " band " + std::to_string(toBand + 1),
                    ErrorKind::BadRequest);
    }
    LayerInfo p = *this;
    p.level = toLevel;
    p.band = toBand;
    if (toLevel > 0) {
        const int f = overviewFactors[static_cast<std::size_t>(toLevel - 1)];
        p.width = (width + f - 1) / f;
        p.height = (height + f - 1) / f;
        if (p.geoTransform) {
            // Node (x, y) of the level covers full-resolution node (x sx, y sy).
            auto& g = *p.geoTransform;
            const double sx = static_cast<double>(width) / p.width, sy = static_cast<double>(height) / p.height;
            g[1] *= sx;
            g[4] *= sx;
            g[2] *= sy;
            g[5] *= sy;
        }
    }
    return p;
}

LayerInfo LayerInfo::TileKey() const {
    LayerInfo key = *this;
    key.crsWkt.clear();
    key.description.clear();
    key.source.clear();
    key.palette.clear();
    key.attributeTable.clear();
    key.measured.clear();
    key.metadata.clear();
    key.bandMetadata.clear();
    return key;
}

double LayerInfo::AllowedRelErr() const {
    if (relErr <= 0) return std::numeric_limits<double>::infinity();
    return strict ? relErr : Velmora::Pontix::Core::SpatialAPI::AcceptedRelErrFactor() * relErr;
}

bool LayerInfo::Allows(double tileRelErr, double tileMaxAbsErr) const {
    // Both limits must hold. With relErr 0 and maxAbsErr 0.5 the first test passes for any number,
    // and a tile with an error of 0.6 is still refused. A NaN relative error fails even against
    // infinity.
    return tileRelErr <= AllowedRelErr() && (maxAbsErr <= 0 || tileMaxAbsErr <= maxAbsErr);
}

void LayerInfo::ToOutputValues(std::uint8_t* raw, std::size_t nodes) const {
    // Nothing needs rewriting when the no-data value equals the marker as a float. A NaN no-data
    // value differs from every marker and so gets written.
    if (kind == LayerKind::Attribute && nodata && static_cast<float>(*nodata) != noValue) {
        const float nd = static_cast<float>(*nodata);  // NaN for NaN no-data
        for (std::size_t i = 0; i < nodes; ++i) {
            float v;
            std::memcpy(&v, &raw[4 * i], 4);
            if (v == noValue) std::memcpy(&raw[4 * i], &nd, 4);
        }
    } else if (kind == LayerKind::Rgba && alpha == AlphaSource::NoData && nodata) {
        const auto nd = static_cast<std::uint8_t>(*nodata);
        for (std::size_t i = 0; i < nodes; ++i) {
            std::uint8_t* p = &raw[4 * i];
            if (AlphaMarksNoData(p[3])) p[0] = p[1] = p[2] = nd;
        }
    }
}

void CopyTileIntoRectangle(const LayerInfo& layer, int row, int column, const std::uint8_t* tile, int x, int y,
                           int width, int height, std::uint8_t* rectangle) {
    const auto bpn = static_cast<std::size_t>(BytesPerNode(layer.kind));
    const int w = layer.TileWidth(column), h = layer.TileHeight(row);
    const int tx0 = column * layer.tileSize, ty0 = row * layer.tileSize;
    const int x0 = std::max(x, tx0), x1 = std::min(x + width, tx0 + w);
    const int y0 = std::max(y, ty0), y1 = std::min(y + height, ty0 + h);
    if (x0 >= x1) return;
    const std::size_t n = static_cast<std::size_t>(x1 - x0) * bpn;
    for (int yy = y0; yy < y1; ++yy) {
        std::memcpy(rectangle + (static_cast<std::size_t>(yy - y) * static_cast<std::size_t>(width) +
                                 static_cast<std::size_t>(x0 - x)) *
                                    bpn,
                    tile + (static_cast<std::size_t>(yy - ty0) * static_cast<std::size_t>(w) +
                            static_cast<std::size_t>(x0 - tx0)) *
                               bpn,
                    n);
    }
}

}  // namespace wavetile::wts
