/*
 * Translates layer kinds, alpha sources and record kinds to text, and layer kinds to the codec's
 * own layer types and node sizes. The functions keep no changing state and can be called in any
 * order. Layer kinds and alpha sources can also be read back from text.
 */
#include "LayerModel.hpp"

namespace wavetile::store {

const char* KindName(LayerKind kind) {
    switch (kind) {
        case LayerKind::Attribute: return "attribute";
        case LayerKind::Gray: return "gray";
        case LayerKind::Rgba: return "rgba";
        case LayerKind::Semantic: return "semantic";
    }
    return "?";
}

// Compares against KindName, so the spellings live in one place. The match is exact and
// case-sensitive; other text, "?" included, gives nullopt. A new kind must also join this list to
// be readable.
std::optional<LayerKind> KindFromName(const std::string& name) {
    for (LayerKind k : {LayerKind::Attribute, LayerKind::Gray, LayerKind::Rgba, LayerKind::Semantic}) {
        if (name == KindName(k)) return k;
    }
    return std::nullopt;
}

VLSystem::ObjectsEnum CodecLayerType(LayerKind kind) {
    switch (kind) {
        case LayerKind::Attribute: return VLSystem::ObjectsEnum::Attribute;
        case LayerKind::Gray: return VLSystem::ObjectsEnum::GrayScale;
        case LayerKind::Rgba: return VLSystem::ObjectsEnum::ImageRGBA;
        case LayerKind::Semantic: return VLSystem::ObjectsEnum::SemanticByte;
    }
    return VLSystem::ObjectsEnum::Attribute;
}

int BytesPerNode(LayerKind kind) { return kind == LayerKind::Attribute || kind == LayerKind::Rgba ? 4 : 1; }

// The number is the array index, so the order of the names matters.
const char* RecordKindName(int kind) {
    static const char* const names[kRecordKinds] = {"NonCompression", "AllNoValue", "Compression", "LossLess",
                                                    "LossLessAllNoValue"};
    return kind >= 0 && kind < kRecordKinds ? names[kind] : "unknown";
}

const char* AlphaName(AlphaSource a) {
    switch (a) {
        case AlphaSource::None: return "none";
        case AlphaSource::Band: return "band";
        case AlphaSource::NoData: return "nodata";
        case AlphaSource::Mask: return "mask";
    }
    return "none";
}

// Unlike KindFromName, unknown text is not reported: it yields None, just as "none" does.
AlphaSource AlphaFromName(const std::string& name) {
    if (name == "band") return AlphaSource::Band;
    if (name == "nodata") return AlphaSource::NoData;
    if (name == "mask") return AlphaSource::Mask;
    return AlphaSource::None;
}

}  // namespace wavetile::store
