// Single nodes unpacked through the codec's one-node read: the same bytes
// the whole tile unpacks to, with the same record checks.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "WtsFixtures.hpp"
#include "base/TestHooks.hpp"
#include "wts/Error.hpp"
#include "wts/TileCoder.hpp"

namespace wavetile::testing {
namespace {

// A tile of 23 x 17 nodes (sides that are no power of two) cut from the
// fixture's nodes, packed by the layer's own coder.
struct PackedTile {
    wts::LayerInfo layer;
    wts::StoredTile stored;
};

PackedTile Pack(wts::LayerKind kind) {
    PackedTile p{TestLayer("l", kind, 23, 17, 32), {}};
    const std::vector<std::uint8_t> nodes = LayerNodes(p.layer);
    wts::TileCoder coder(p.layer);
    wts::TileErrors error;
    p.stored = coder.Pack(nodes.data(), 23, 17, 0, 0, error);
    return p;
}

TEST(WtsTileCoder, OneNodeReadsWhatTheWholeTileUnpacksTo) {
    for (const wts::LayerKind kind :
         {wts::LayerKind::Attribute, wts::LayerKind::Gray, wts::LayerKind::Rgba, wts::LayerKind::Semantic}) {
        SCOPED_TRACE(wts::KindName(kind));
        const PackedTile p = Pack(kind);
        wts::TileCoder coder(p.layer);
        std::vector<std::uint8_t> whole;
        coder.Unpack(p.stored, 23, 17, whole);
        const auto bpn = static_cast<std::size_t>(wts::BytesPerNode(kind));
        int differing = 0;
        for (int y = 0; y < 17; ++y) {
            for (int x = 0; x < 23; ++x) {
                std::uint8_t value[4] = {};
                coder.UnpackNode(p.stored, 23, 17, x, y, value);
                const std::size_t at = (static_cast<std::size_t>(y) * 23 + static_cast<std::size_t>(x)) * bpn;
                differing += std::memcmp(value, &whole[at], bpn) != 0;
            }
        }
        EXPECT_EQ(differing, 0);
    }
}

TEST(WtsTileCoder, OneNodeReadRefusesNodesOutsideAndDamagedRecords) {
    const PackedTile p = Pack(wts::LayerKind::Attribute);
    wts::TileCoder coder(p.layer);
    std::uint8_t value[4] = {};
    const struct {
        const char* what;
        int x, y;
        wts::ErrorKind kind;
    } outside[] = {{"column past the edge", 23, 0, wts::ErrorKind::BadRequest},
                   {"row past the edge", 0, 17, wts::ErrorKind::BadRequest},
                   {"negative column", -1, 3, wts::ErrorKind::BadRequest}};
    for (const auto& c : outside) {
        SCOPED_TRACE(c.what);
        try {
            coder.UnpackNode(p.stored, 23, 17, c.x, c.y, value);
            ADD_FAILURE() << "no error";
        } catch (const wts::Error& e) {
            EXPECT_EQ(e.kind(), c.kind);
        }
    }
    // (A record's checksum is the store's to check, before a coder gets it.)
    wts::StoredTile damaged = p.stored;
    damaged.record.resize(30);
    try {
        coder.UnpackNode(damaged, 23, 17, 0, 0, value);
        ADD_FAILURE() << "no error";
    } catch (const wts::Error& e) {
        EXPECT_EQ(e.kind(), wts::ErrorKind::BadData);
        EXPECT_NE(std::string(e.what()).find("damaged record (the codec refused it)"), std::string::npos) << e.what();
    }
}

// An allocation of the codec that fails makes it report an exception; the
// coder names memory, which a probe for the codec's buffers alone would not
// when memory runs short elsewhere in the call (a payload, a copy).
TEST(WtsTileCoder, AnAllocationTheCodecCannotHaveIsOutOfMemory) {
    namespace hooks = Velmora::Pontix::WaveletCompressorCore::testing;
    wts::CaptureCodecMessages();
    for (const wts::LayerKind kind :
         {wts::LayerKind::Attribute, wts::LayerKind::Gray, wts::LayerKind::Rgba, wts::LayerKind::Semantic}) {
        SCOPED_TRACE(wts::KindName(kind));
        const PackedTile p = Pack(kind);
        const std::vector<std::uint8_t> nodes = LayerNodes(p.layer);
        const auto expectOutOfMemory = [](const std::function<void()>& call) {
            hooks::FailAllocationAfter(1);
            try {
                call();
                ADD_FAILURE() << "no error";
            } catch (const wts::Error& e) {
                EXPECT_EQ(e.kind(), wts::ErrorKind::Failed);
                EXPECT_EQ(std::string(e.what()), "layer 'l' tile (row 0, column 0): out of memory");
            }
            hooks::FailAllocationAfter(0);
        };
        wts::TileCoder coder(p.layer);
        wts::TileErrors error;
        expectOutOfMemory([&] { coder.Pack(nodes.data(), 23, 17, 0, 0, error); });
        std::vector<std::uint8_t> out;
        expectOutOfMemory([&] { coder.Unpack(p.stored, 23, 17, out); });
        // And the coder works on once memory is there.
        EXPECT_NO_THROW(coder.Unpack(p.stored, 23, 17, out));
    }
}

}  // namespace
}  // namespace wavetile::testing
