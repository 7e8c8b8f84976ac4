// The attribute pipeline: which record a tile gets, the padded grid, the
// search over the stream length, markers, and tiles that push the limits.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "coding/SPIHT.hpp"
#include "store/RecordHeader.hpp"
#include "support/NodeErrors.hpp"
#include "support/Records.hpp"
#include "support/SampleData.hpp"
#include "support/TestEngine.hpp"
#include "transforms/WaveLet2D.hpp"

namespace {

using namespace wavetile::testing;
namespace core = Velmora::Pontix::WaveletCompressorCore;
namespace data = wavetile::testing;
// Terrain yields values from 340 to just under 461, so no generated node can equal this marker by
// accident; a node holds it only where a test puts it there.
constexpr float kNV = -10000.0f;

// Builds a row-major tile of smooth relief, 400 plus or minus 60, with noise of 0 to 0.99 in steps
// of 0.01. The generator is drawn once per node in row order, so the same size and seed give the
// same tile again, while another column count shifts the noise of later rows.
std::vector<float> Terrain(int rows, int cols, unsigned seed = 1) {
    std::mt19937 rng(seed);
    std::vector<float> v(static_cast<std::size_t>(rows) * cols);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            v[static_cast<std::size_t>(r) * cols + c] =
                400.0f + 60.0f * std::sin(0.11f * static_cast<float>(c)) * std::cos(0.07f * static_cast<float>(r)) +
                static_cast<float>(rng() % 100) * 0.01f;
        }
    }
    return v;
}

// What the pipeline works on for a tile: its padded grid, the transformed
// grid and the whole coded stream, rebuilt from the public pieces.
struct Reference {
    std::uint32_t side = 0;
    std::int32_t levels = 0;
    std::vector<double> padded;
    std::vector<std::uint8_t> stream;  // the whole stream, F bytes
    // Kept after construction because ErrorOf borrows its two line buffers and its error measure.
    TestEngine engine;

    // Runs the pipeline's steps one at a time, in an order that matters: the buffers must exist
    // before the tile is copied in, and the grid is filled from that cleaned copy. The checks here
    // are EXPECT because a gtest ASSERT returns from the function, which a constructor does not
    // allow.
    Reference(const std::vector<float>& tile, std::uint32_t rows, std::uint32_t cols, float noValue) {
        engine.Configure(rows, cols, noValue, ObjectsEnum::Attribute, 1, 0.01);
        EXPECT_TRUE(engine.CreateBuffer());
        // Both aligned sizes land in the one variable, so everything after this treats the grid as
        // square.
        core::WaveletCompressorBase::AlignSize(rows, cols, side, side, levels);
        engine.AlignNumNodes = side * side;
        std::copy(tile.begin(), tile.end(), engine.ptrTile.get());
        EXPECT_EQ(engine.CleanNoValue(engine.ptrTile.get()), 1);
        engine.FillAlignedGrid();
        padded.assign(engine.ptrGrid.get(), engine.ptrGrid.get() + side * side);
        // The transform works in place, so it gets a copy; padded must stay untransformed, as
        // ErrorOf measures against it.
        std::vector<double> coefficients = padded;
        core::WaveLet2D wavelet(coefficients.data(), side, side, 0.0, engine.ptrTmp1.get(), engine.ptrTmp2.get());
        wavelet.Analysis2D(coefficients.data(), false);
        // Room for eight bytes per node, 32768 for a side of 64. The coder reports the length it
        // used in F, and the vector is cut to that below so that its size can stand for F in the
        // tests.
        stream.assign(8 * side * side, 0);
        std::int32_t F = 0;
        EXPECT_EQ(core::SPIHT::SPIHTEncodeDWT(coefficients.data(), static_cast<std::int32_t>(side),
                                              static_cast<std::int32_t>(side), levels, stream.data(),
                                              static_cast<std::int32_t>(stream.size()), F),
                  core::Ok);
        stream.resize(static_cast<std::size_t>(F));
    }

    // The pipeline's error of a stream prefix: decoded, inverse-transformed
    // and measured against the padded grid.
    double ErrorOf(const std::uint8_t* prefix, std::int32_t length) {
        // Each call starts from a zeroed grid of its own, so prefixes of different lengths can be
        // measured one after another without leftovers from an earlier call.
        std::vector<double> grid(side * side, 0.0);
        core::SPIHT::SPIHTDecodeDWT(grid.data(), static_cast<std::int32_t>(side), static_cast<std::int32_t>(side),
                                    levels, prefix, length);
        core::WaveLet2D wavelet(grid.data(), side, side, 0.0, engine.ptrTmp1.get(), engine.ptrTmp2.get());
        wavelet.Synthesis2D(grid.data());
        double e = 0.0;
        engine.CalcMeanRelativeError(padded.data(), grid.data(), e);
        return e;
    }
};

// The four bytes at 55 are followed directly by the stream at 59. This holds for records whose
// byte 13 is 2; the other kinds are not read this way here.
std::uint32_t StreamSizeOf(const std::vector<std::uint8_t>& rec) { return ReadU32(rec, 55); }

// The coefficient scaling a compressed record states: useScale, and the step
// (max - min) / N and mid point (min + max) / 2 the reader's ScalingBack uses.
struct RecordScaling {
    bool scaled;
    double step, mid;
};

// Copies the fields out with memcpy because offsets such as 34 and 42 are not aligned for a
// double. The division is done in double, so an N of 0 does not trap, but step then means nothing;
// read step and mid only when scaled is true.
RecordScaling ScalingOf(const std::vector<std::uint8_t>& rec) {
    double min = 0.0, max = 0.0;
    std::int32_t N = 0;
    std::memcpy(&min, &rec[34], 8);
    std::memcpy(&max, &rec[42], 8);
    std::memcpy(&N, &rec[50], 4);
    return {rec[54] != 0, (max - min) / N, (min + max) / 2};
}

// Decodes with a new codec that is told only the object type, so nothing set on the packing codec
// can help. The output starts at 12345, a value outside Terrain's range, so a node the decoder
// skips shows up as a mismatch.
std::vector<float> Unpack(const std::vector<std::uint8_t>& rec, int rows, int cols) {
    Codec codec = MakeCodec(MakeParams(ObjectsEnum::Attribute));
    std::vector<float> out(static_cast<std::size_t>(rows) * cols, 12345.0f);
    // The width comes first here, while Pack and this function take rows first.
    Dimension2D dim{cols, rows};
    EXPECT_EQ(codec.Decode(rec.data(), static_cast<std::int32_t>(rec.size()), &dim, out.data()), 0);
    return out;
}

// Tiles below 32 rows or columns take no wavelet record: loss-less in
// loss-less mode, and in lossy mode the quantized tile's loss-less record
// when it is smaller, within the target.
TEST(AttributePipeline, SmallTilesAndLossLessModeTakeTheLossLessPath) {
    const struct {
        int rows, cols;
        std::uint8_t mode;
    } cases[] = {{31, 40, 1}, {40, 31, 1}, {64, 64, 0}, {1, 1, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.rows) + "x" + std::to_string(c.cols));
        const auto tile = Terrain(c.rows, c.cols);
        Codec codec = MakeCodec(MakeParams(ObjectsEnum::Attribute, c.mode, 64, 64, kNV, 0.01));
        const auto rec = Pack(codec, tile.data(), tile.size() * 4, c.rows, c.cols);
        ASSERT_FALSE(rec.empty());
        EXPECT_TRUE(rec[13] == 3 || rec[13] == 0);
        if (c.mode == 0 || !core::record::IsQuantizedRecord(rec.data(), rec.size())) {
            EXPECT_EQ(Unpack(rec, c.rows, c.cols), tile);
            continue;
        }
        Codec exact = MakeCodec(MakeParams(ObjectsEnum::Attribute, 0, 64, 64, kNV, 0.0));
        EXPECT_LT(rec.size(), Pack(exact, tile.data(), tile.size() * 4, c.rows, c.cols).size());
        EXPECT_LE(ErrorsOverValidNodes(tile, Unpack(rec, c.rows, c.cols), kNV).meanRelative, 0.01);
    }
}

TEST(AttributePipeline, PaddedGridRepeatsTheLastRowZerosIncluded) {
    std::vector<float> tile(40 * 50);
    // Values run from 1 to 2000, so no node is 0 and a 0 in the grid can only be margin.
    for (std::size_t i = 0; i < tile.size(); ++i) tile[i] = 1.0f + static_cast<float>(i);
    TestEngine e;
    e.Configure(40, 50, kNV, ObjectsEnum::Attribute, 1);
    ASSERT_TRUE(e.CreateBuffer());
    ASSERT_EQ(e.AlignNumTileRow, 64u);
    std::copy(tile.begin(), tile.end(), e.ptrTile.get());
    // The margin is zeros also in a grid that held something else.
    std::fill_n(e.ptrGrid.get(), 2 * 64 * 64, -3.5);
    e.FillAlignedGrid();
    for (int r = 0; r < 64; ++r) {
        for (int c = 0; c < 64; ++c) {
            // Rows past 39 repeat row 39: row 50, column 3 reads index 39 * 50 + 3 = 1953, which
            // holds 1954. Columns from 50 on are 0 in every row.
            const double expected = c >= 50 ? 0.0 : tile[static_cast<std::size_t>(std::min(r, 39)) * 50 + c];
            ASSERT_EQ(e.ptrGrid[static_cast<std::size_t>(r) * 64 + c], expected) << r << "," << c;
        }
    }
    // Through the codec: exactly 40 x 50 values come back.
    const auto terrain = Terrain(40, 50);
    Codec codec = MakeCodec(MakeParams(ObjectsEnum::Attribute, 1, 40, 50, kNV, 0.01));
    const auto rec = Pack(codec, terrain.data(), terrain.size() * 4, 40, 50);
    ASSERT_EQ(rec[13], 2);
    // One float more than the tile needs; it must still be 777 after decoding, which shows that
    // the decoder stops at 2000 values.
    std::vector<float> out(40 * 50 + 1, 777.0f);
    Dimension2D dim{50, 40};
    ASSERT_EQ(codec.Decode(rec.data(), static_cast<std::int32_t>(rec.size()), &dim, out.data()), 0);
    EXPECT_EQ(out.back(), 777.0f);
}

// An engine whose buffers hold anything (left by a larger tile, or filled
// here with bytes that read as NaN, as huge values or as zeros) packs a tile
// into the record a fresh engine writes, and decodes it to the same floats.
TEST(AttributePipeline, HeldBuffersOfAnyContentGiveTheFreshRecord) {
    const struct { int rows, cols; } sizes[] = {{64, 64}, {40, 50}, {100, 37}};
    for (const std::uint8_t fill : {0x00, 0xFF, 0x7F}) {
        TestEngine held;
        held.Configure(128, 128, kNV, ObjectsEnum::Attribute, 1, 0.01);
        ASSERT_TRUE(held.CreateBuffer());
        const std::size_t heldBytes = held.StoreBufferBytes();
        const std::size_t M = 2 * 128 * 128;
        std::memset(held.ptrTile.get(), fill, M * sizeof(float));
        std::memset(held.ptrGrid.get(), fill, M * sizeof(double));
        std::memset(held.ptrOrigGrid.get(), fill, M * sizeof(double));
        std::memset(held.ptrNoValueIndex.get(), fill, M * sizeof(std::uint32_t));
        std::memset(held.ptrStream.get(), fill, 8 * 128 * 128);
        for (auto* line : {held.ptrLine.get(), held.ptrTmp1.get(), held.ptrTmp2.get()}) {
            std::memset(line, fill, 256 * sizeof(double));
        }
        std::memset(held.ptrRow.get(), fill, 256 * sizeof(float));
        std::memset(static_cast<void*>(held.ptrRowInfo.get()), fill, 256 * sizeof(core::RowInfo));
        for (const auto& s : sizes) {
            SCOPED_TRACE(std::to_string(s.rows) + "x" + std::to_string(s.cols) + ", buffers of " +
                         std::to_string(fill));
            auto tile = Terrain(s.rows, s.cols, static_cast<unsigned>(s.cols));
            for (int k = 0; k < 9; ++k) tile[static_cast<std::size_t>(k) * 3] = kNV;
            const auto run = [&](TestEngine& e, std::vector<std::uint8_t>& record, std::vector<float>& back) {
                e.Configure(static_cast<std::uint32_t>(s.rows), static_cast<std::uint32_t>(s.cols), kNV,
                            ObjectsEnum::Attribute, 1, 0.01);
                e.QuantizedRecords = false;  // the wavelet path's buffers are under test
                ASSERT_TRUE(e.CreateBuffer());
                record.assign(e.GetBufSize(static_cast<std::uint32_t>(s.cols), static_cast<std::uint32_t>(s.rows)), 0);
                std::uint32_t size = 0;
                double ratio = 0.0, error = 0.0;
                e.PackTile_Attribute(tile.data(), record.data(), static_cast<std::uint32_t>(s.rows),
                                     static_cast<std::uint32_t>(s.cols), size, ratio, error);
                ASSERT_FALSE(e.FailureReported());
                record.resize(size);
                ASSERT_EQ(record[13], 2);
                back.assign(tile.size(), 0.0f);
                e.UnpackTile_Attribute(record.data(), record.size(), back.data());
                ASSERT_FALSE(e.RecordRejected());
            };
            std::vector<std::uint8_t> expected, record;
            std::vector<float> expectedBack, back;
            TestEngine fresh;
            run(fresh, expected, expectedBack);
            run(held, record, back);
            EXPECT_EQ(held.StoreBufferBytes(), heldBytes);  // the tile ran in the filled buffers
            EXPECT_EQ(record, expected);
            EXPECT_EQ(std::memcmp(back.data(), expectedBack.data(), back.size() * sizeof(float)), 0);
        }
    }
}

TEST(AttributePipeline, StoredStreamIsAPrefixOfTheWholeStream) {
    const auto tile = Terrain(64, 64, 3);
    Reference ref(tile, 64, 64, kNV);
    for (double relErr : {0.0, 1e-5, 1e-3, 0.05}) {
        Codec codec = MakeCodec(MakeParams(ObjectsEnum::Attribute, 1, 64, 64, kNV, relErr));
        codec.Engine()->QuantizedRecords = false;  // the wavelet record's stream is under test
        const auto rec = Pack(codec, tile.data(), tile.size() * 4, 64, 64);
        ASSERT_EQ(rec[13], 2) << relErr;
        if (ScalingOf(rec).scaled) {
            // Below the whole stream's error: scaled coefficients, checked
            // by the scaled-record tests.
            EXPECT_LT(relErr, 1e-4);
            continue;
        }
        const std::uint32_t S = StreamSizeOf(rec);
        ASSERT_LE(S, ref.stream.size());
        EXPECT_EQ(std::memcmp(&rec[59], ref.stream.data(), S), 0) << relErr;
        if (relErr == 0.0) {
            EXPECT_EQ(S, ref.stream.size()) << "rel_err 0 keeps the whole stream";
        }
    }
}

TEST(AttributePipeline, FirstTrialInTheBandKeepsHalfTheStreamPlusFive) {
    const auto tile = Terrain(64, 64, 5);
    Reference ref(tile, 64, 64, kNV);
    const auto F = static_cast<std::int32_t>(ref.stream.size());
    // The search's first trial, midway between its lower bound 10 and F: for F = 2010 it is 10 +
    // 1000 = 1010, half the stream plus five.
    const std::int32_t mid = 10 + (F - 10) / 2;
    const double e = ref.ErrorOf(ref.stream.data(), mid);
    ASSERT_GT(e, 0.0);
    // The target is the very error measured at mid, so the first trial hits it exactly, lies
    // inside the band and ends the search. That is why the error must be above 0: a target of 0
    // keeps the whole stream instead.
    Codec codec = MakeCodec(MakeParams(ObjectsEnum::Attribute, 1, 64, 64, kNV, e));
    const auto rec = Pack(codec, tile.data(), tile.size() * 4, 64, 64);
    ASSERT_EQ(rec[13], 2);
    EXPECT_EQ(StreamSizeOf(rec), static_cast<std::uint32_t>(mid));
}

TEST(AttributePipeline, MarkersComeBackAtExactlyTheirPositions) {
    auto tile = Terrain(64, 64, 9);
    std::mt19937 rng(2);
    std::vector<std::size_t> holes;
    // Draws may repeat, so there can be fewer than 300 distinct holes; setting a marker twice does
    // no harm.
    for (int i = 0; i < 300; ++i) holes.push_back(rng() % tile.size());
    for (int c = 0; c < 64; ++c) holes.push_back(17 * 64 + c);  // a whole row
    for (std::size_t h : holes) tile[h] = kNV;
    Codec codec = MakeCodec(MakeParams(ObjectsEnum::Attribute, 1, 64, 64, kNV, 0.001));
    const auto rec = Pack(codec, tile.data(), tile.size() * 4, 64, 64);
    ASSERT_EQ(rec[13], 2);
    const auto out = Unpack(rec, 64, 64);
    for (std::size_t i = 0; i < tile.size(); ++i) {
        if (tile[i] == kNV) {
            ASSERT_EQ(out[i], kNV) << i;
        } else {
            ASSERT_NE(out[i], kNV) << i;
            // The target of 0.001 limits the mean, not a single node, hence the wider 5 percent
            // here, at least 17 for values from 340 up.
            ASSERT_NEAR(out[i], tile[i], 0.05f * std::fabs(tile[i])) << i;
        }
    }
}

TEST(AttributePipeline, AllMarkerTileGivesTheAllNoValueRecord) {
    const std::vector<float> tile(64 * 64, kNV);
    Codec codec = MakeCodec(MakeParams(ObjectsEnum::Attribute, 1, 64, 64, kNV, 0.01));
    const auto rec = Pack(codec, tile.data(), tile.size() * 4, 64, 64);
    ASSERT_EQ(rec.size(), 26u);
    EXPECT_EQ(rec[13], 1);
    EXPECT_EQ(Unpack(rec, 64, 64), tile);
}

// Tiles that push the limits: every one gives a record within the buffer
// size that decodes; those the coder cannot represent come back exactly.
TEST(AttributePipeline, HostileTilesAlwaysGiveARecordThatDecodes) {
    const float big = std::numeric_limits<float>::max();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        std::string name;
        std::vector<float> tile;
        float noValue;
        // False only means that exactness is not asserted; such a tile may still come back
        // unchanged.
        bool exact;  // the tile must come back bit for bit
    };
    std::vector<Case> cases;
    auto terrain = Terrain(64, 64);
    {
        auto t = terrain;
        // Neighbours at opposite float limits differ by about 6.8e38, more than a float can hold.
        t[100] = big;
        t[101] = -big;
        cases.push_back({"float limits", t, kNV, true});
    }
    {
        auto t = terrain;
        t[7] = inf;
        cases.push_back({"infinity", t, kNV, true});
        // The case above already holds its own copy, so this adds to the infinity at index 7 and
        // puts both signs side by side.
        t[8] = -inf;
        cases.push_back({"both infinities", t, kNV, true});
    }
    cases.push_back({"all equal", std::vector<float>(64 * 64, 3.25f), kNV, false});
    {
        std::vector<float> t(64 * 64, kNV);
        // One valid node keeps the tile just short of the all-marker case, which has its own
        // record kind.
        t[2000] = 17.0f;
        cases.push_back({"single valid node", t, kNV, false});
    }
    {
        auto t = terrain;
        for (std::size_t i = 0; i < t.size(); i += 3) t[i] = 0.0f;
        cases.push_back({"marker 0", t, 0.0f, false});
    }
    cases.push_back({"zeros", std::vector<float>(64 * 64, 0.0f), kNV, false});
    {
        std::vector<float> t(64 * 64);
        std::mt19937 rng(4);
        // The full 32-bit range, read as signed and scaled, gives values of both signs up to about
        // 2.1 million with no smoothness to exploit.
        for (auto& v : t) v = static_cast<float>(static_cast<std::int32_t>(rng())) * 1e-3f;
        cases.push_back({"noise", t, kNV, false});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (double relErr : {0.0, 0.01, 0.5}) {
            Codec codec = MakeCodec(MakeParams(ObjectsEnum::Attribute, 1, 64, 64, c.noValue, relErr));
            Dimension2D dim{64, 64};
            const auto rec = Pack(codec, c.tile.data(), c.tile.size() * 4, 64, 64);
            ASSERT_FALSE(rec.empty());
            EXPECT_LE(rec.size(), static_cast<std::size_t>(codec.GetBufferSize(&dim)));
            const auto out = Unpack(rec, 64, 64);
            if (c.exact) {
                EXPECT_EQ(std::memcmp(out.data(), c.tile.data(), c.tile.size() * 4), 0);
            }
            for (std::size_t i = 0; i < c.tile.size(); ++i) {
                // With marker 0 this check is skipped; that case asserts only the record's size
                // and that it decodes.
                if (c.tile[i] == c.noValue && c.noValue != 0.0f) {
                    ASSERT_EQ(out[i], c.noValue) << i;
                }
            }
        }
    }
}

// Real elevation tiles: the record decodes, markers come back, and the
// decoded tile meets the search's acceptance (1.05 x the target) on its
// valid nodes; an unscaled record keeps a prefix of the whole stream.
TEST(AttributePipeline, RealElevationTilesMeetTheAcceptanceRule) {
    const auto path = data::SharedRaster("dem_pysheds_bilinear_float32.tif");
    const auto lux = data::SharedRaster("dem_luxembourg_int16.tif");
    if (path.empty() || lux.empty()) GTEST_SKIP() << "no shared rasters";
    const auto dem = data::ReadFloatBand(path);
    const auto holes = data::ReadFloatBand(lux);
    ASSERT_TRUE(dem && holes);
    struct Window {
        const data::FloatRaster* raster;
        int x, y, w, h;
    };
    const Window windows[] = {{&*dem, 100, 120, 256, 256},
                              {&*dem, 0, 0, 100, 60},
                              {&*dem, 400, 200, 37, 300},
                              {&*holes, 0, 0, 95, 90},
                              {&*holes, 30, 20, 64, 64}};
    int compressed = 0;
    for (const auto& win : windows) {
        const float noValue = win.raster->hasNoData ? static_cast<float>(win.raster->noData) : kNV;
        const auto tile = data::CutTile(*win.raster, win.x, win.y, win.w, win.h);
        for (double relErr : {1e-2, 1e-3, 1e-4}) {
            SCOPED_TRACE(std::to_string(win.w) + "x" + std::to_string(win.h) + " rel_err " + std::to_string(relErr));
            Codec codec = MakeCodec(MakeParams(ObjectsEnum::Attribute, 1, 256, 256, noValue, relErr));
            const auto rec = Pack(codec, tile.data(), tile.size() * 4, win.h, win.w);
            ASSERT_FALSE(rec.empty());
            const auto out = Unpack(rec, win.h, win.w);
            for (std::size_t i = 0; i < tile.size(); ++i) {
                if (tile[i] == noValue) {
                    ASSERT_EQ(out[i], noValue) << i;
                }
            }
            const NodeErrors e = ErrorsOverValidNodes(tile, out, noValue);
            EXPECT_TRUE(e.markersExact);
            EXPECT_LE(e.meanRelative, 1.05 * relErr);
            if (rec[13] != 2) continue;
            ++compressed;
            if (ScalingOf(rec).scaled) continue;
            Reference ref(tile, static_cast<std::uint32_t>(win.h), static_cast<std::uint32_t>(win.w), noValue);
            const std::uint32_t S = StreamSizeOf(rec);
            EXPECT_EQ(std::memcmp(&rec[59], ref.stream.data(), std::min<std::size_t>(S, ref.stream.size())), 0);
        }
    }
    EXPECT_GT(compressed, 0);
}

}  // namespace
