// A host packs one 64 x 64 elevation tile loss-less, reads the record's
// header and unpacks it again.
#include <wavetile/wavetile.hpp>

#include <cstddef>
#include <cstdio>
#include <vector>

int main() {
    using namespace Velmora::Pontix::Core::SpatialAPI;
    WaveletCompressorParams params;  // loss-less, NoValue -10000
    params.LayerType = VLSystem::ObjectsEnum::Attribute;
    WaveletCompressor codec(&params);
    codec.SetParameters(&params, sizeof params);

    VLSystem::Dimension2D dim{64, 64};  // width, height
    std::vector<float> tile(64 * 64), back(64 * 64);
    for (int i = 0; i < 64 * 64; ++i) tile[i] = 300.0f + (i % 64) * 0.5f;
    std::vector<unsigned char> record(codec.GetBufferSize(&dim));
    int packed = 0;
    if (codec.Code(tile.data(), 64 * 64 * 4, &dim, record.data(), packed) != 0) return 1;

    // A host can look at a record before decoding it: its kind, layer and tile size.
    namespace rec = Velmora::Pontix::WaveletCompressorCore::record;
    rec::RecordHeader header;
    if (rec::ReadRecordHeader(record.data(), static_cast<std::size_t>(packed), header) !=
            rec::RecordHeaderStatus::Valid ||
        header.rows != 64 || header.columns != 64 || header.layerType != VLSystem::ObjectsEnum::Attribute) {
        return 1;
    }
    if (codec.Decode(record.data(), packed, &dim, back.data()) != 0) return 1;
    std::printf("%d bytes -> %d bytes, %s\n", 64 * 64 * 4, packed, back == tile ? "exact" : "MISMATCH");
    return back == tile ? 0 : 1;
}
