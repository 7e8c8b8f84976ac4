#include "codec/WaveletCompressor.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "pipelines/WaveletCompressor2D.hpp"
#include "platform/MessageBox.hpp"
#include "store/TileRecord.hpp"

namespace Velmora::Pontix::Core::SpatialAPI {

using VLSystem::Dimension2D;
using VLSystem::ObjectsEnum;
using WaveletCompressorCore::WaveletCompressor2D;
namespace record = WaveletCompressorCore::record;

namespace {

constexpr std::int32_t kParamSize = static_cast<std::int32_t>(sizeof(WaveletCompressorParams));

// Copies the bytes instead of casting the pointer, because the host's block may sit at an address
// not aligned for its double field. The caller must have ruled out null, and all 32 bytes must be
// readable.
WaveletCompressorParams ReadBlock(const void* params) {
    WaveletCompressorParams block;
    std::memcpy(&block, params, sizeof block);
    return block;
}

void ApplyBlock(WaveletCompressor2D& engine, const WaveletCompressorParams& b) {
    engine.SetCompressionParams(b.CompressionMode, b.InitMaxNumTileRow, b.InitMaxNumTileColumn, b.NoValue, b.rel_err,
                                b.LayerType);
}

bool IsCodecLayerType(ObjectsEnum t) { return record::BytesPerNode(t) != 0; }

// Nodes a host dimension describes; 0 for negative sides.
std::uint64_t NodesOf(const Dimension2D& dim) {
    if (dim.width < 0 || dim.height < 0) return 0;
    // Both sides are widened before multiplying: 65536 x 65536 is 4294967296, which 32 bits cannot
    // hold.
    return static_cast<std::uint64_t>(dim.width) * static_cast<std::uint64_t>(dim.height);
}

bool HasValidSides(const Dimension2D& dim) {
    // A negative side becomes 0 before the unsigned cast, so it is judged as an empty side and not
    // as a huge number.
    return record::IsValidTileSide(static_cast<std::uint64_t>(std::max(dim.width, 0))) &&
           record::IsValidTileSide(static_cast<std::uint64_t>(std::max(dim.height, 0)));
}

// A codec serves one thread at a time. Every codec inside a call is marked
// in use, with the thread that calls it, in one table of the process (the
// class keeps its layout), so that a second thread's call on the same codec
// fails at once, with a message, instead of racing on the engine; a call
// made from inside a call on the same thread (Decode in DecodeValue) goes on.
class InUse {
public:
    explicit InUse(const WaveletCompressor* codec) {
        // Mark has released the mutex by the time the message is shown, so an open message does
        // not block calls on other codecs.
        if (!Mark(codec)) {
            wavetile::platform::ShowModalMessage(
                "The codec is in use by another thread: a codec serves one thread at a time");
        }
    }
    ~InUse() {
        // Only the guard that added the entry removes it. When DecodeValue calls Decode, the inner
        // guard finds the entry of its own thread and leaves codec_ null, so its end changes
        // nothing and the codec stays marked until DecodeValue returns.
        if (codec_ == nullptr) return;
        std::lock_guard lock(Mutex());
        auto& calls = Calls();
        // The search needs no check for a miss: this guard added the entry, and no other guard
        // erases it.
        calls.erase(std::find_if(calls.begin(), calls.end(), [&](const Call& c) { return c.codec == codec_; }));
    }
    InUse(const InUse&) = delete;
    InUse& operator=(const InUse&) = delete;
    // The call may go on.
    bool entered() const { return entered_; }

private:
    struct Call {
        const WaveletCompressor* codec;
        std::thread::id thread;
    };
    static std::mutex& Mutex() {
        static std::mutex mutex;
        return mutex;
    }
    // Use the list only while holding Mutex(). It has at most one entry per codec, since Mark adds
    // one only after finding none.
    static std::vector<Call>& Calls() {
        static std::vector<Call> calls;
        return calls;
    }
    // False when another thread is inside a call on `codec`.
    bool Mark(const WaveletCompressor* codec) {
        std::lock_guard lock(Mutex());
        for (const Call& c : Calls()) {
            if (c.codec == codec) {
                // An entry of the same thread lets the nested call go on; one of another thread
                // makes Mark return false, which brings up the message.
                entered_ = c.thread == std::this_thread::get_id();
                return entered_;
            }
        }
        try {
            Calls().push_back({codec, std::this_thread::get_id()});
        } catch (...) {
            // Here true only suppresses the message. entered_ is still false, so the caller sees
            // that it may not go on, and codec_ is null, so the destructor has nothing to erase.
            return true;  // out of memory: the call fails without a message of this kind
        }
        codec_ = codec;
        entered_ = true;
        return true;
    }

    const WaveletCompressor* codec_ = nullptr;  // marked by this guard
    bool entered_ = false;
};

}  // namespace

WaveletCompressor::WaveletCompressor(const void* params) {
    // engine_ stays null, a state the other methods test for before they use it.
    if (params == nullptr) return;
    const WaveletCompressorParams block = ReadBlock(params);
    engine_ = std::make_unique<WaveletCompressor2D>();
    // Only the two tile sides are taken from the block. Its mode, marker, error and layer type
    // have no effect until SetParameters applies them.
    engine_->SetCompressionParams(0, block.InitMaxNumTileRow, block.InitMaxNumTileColumn, 0.0f, 1.0,
                                  ObjectsEnum::Attribute);
}

WaveletCompressor::WaveletCompressor(const WaveletCompressor& other) : BaseCodec(other) {
    if (other.engine_) {
        engine_ = std::make_unique<WaveletCompressor2D>();
        const WaveletCompressor2D& src = *other.engine_;
        engine_->SetCompressionParams(src.CompressionMode, src.NumTileRow, src.NumTileColumn, src.NoValue, src.rel_err,
                                      src.LayerType);
        engine_->rel_err = src.rel_err;
        engine_->IsLossLess = src.IsLossLess;
        engine_->MaxAbsError = src.MaxAbsError;
        engine_->QuantizedRecords = src.QuantizedRecords;
    }
}

WaveletCompressor& WaveletCompressor::operator=(const WaveletCompressor& other) {
    if (this != &other) {
        // The copy is built first, so if allocating its engine throws, this codec still has its
        // old engine and settings. Assigning from a codec without an engine leaves this one
        // without an engine too.
        WaveletCompressor copy(other);
        BaseCodec::operator=(other);
        engine_ = std::move(copy.engine_);
    }
    return *this;
}

WaveletCompressor::~WaveletCompressor() = default;

std::int32_t WaveletCompressor::SetMaxAbsError(double bound) {
    // The finiteness test also catches NaN, which the comparison with 0 would let through.
    if (!engine_ || !std::isfinite(bound) || bound < 0.0) return 1;
    engine_->MaxAbsError = bound;
    return 0;
}

double WaveletCompressor::GetMaxAbsError() const { return engine_ ? engine_->MaxAbsError : 0.0; }

void WaveletCompressor::SetParameters(const void* params) {
    if (params == nullptr || !engine_) return;
    try {
        ApplyBlock(*engine_, ReadBlock(params));
    } catch (...) {
        // Settings failures are reported by the engine itself.
    }
}

std::int32_t WaveletCompressor::SetParameters(const void* params, std::int32_t size) {
    // The status is 0 whether or not the block was applied, so a caller should compare its size
    // with GetParamSize beforehand.
    if (size == kParamSize) SetParameters(params);
    return 0;
}

std::int32_t WaveletCompressor::GetParamSize() { return kParamSize; }

std::int32_t WaveletCompressor::GetParameters(void* params) {
    if (params == nullptr || !engine_) return 0;
    std::uint8_t mode = 0;
    std::uint32_t rows = 0;
    std::uint32_t cols = 0;
    float noValue = 0.0f;
    double relErr = 0.0;
    ObjectsEnum layerType{};
    engine_->GetCompressionParams(mode, rows, cols, noValue, relErr, layerType);
    auto* out = static_cast<std::uint8_t*>(params);
    // Each field is copied to its own offset, such as the mode to byte 0 and rel_err to byte 16.
    // Writing a whole struct would overwrite the host's padding and need an aligned address.
    std::memcpy(out + offsetof(WaveletCompressorParams, CompressionMode), &mode, sizeof mode);
    std::memcpy(out + offsetof(WaveletCompressorParams, InitMaxNumTileRow), &rows, sizeof rows);
    std::memcpy(out + offsetof(WaveletCompressorParams, InitMaxNumTileColumn), &cols, sizeof cols);
    std::memcpy(out + offsetof(WaveletCompressorParams, NoValue), &noValue, sizeof noValue);
    std::memcpy(out + offsetof(WaveletCompressorParams, rel_err), &relErr, sizeof relErr);
    std::memcpy(out + offsetof(WaveletCompressorParams, LayerType), &layerType, sizeof layerType);
    return 0;
}

std::int32_t WaveletCompressor::GetBufferSize(const Dimension2D* dim) {
    if (!engine_ || dim == nullptr || !HasValidSides(*dim)) return 0;
    return static_cast<std::int32_t>(
        engine_->GetBufSize(static_cast<std::uint32_t>(dim->width), static_cast<std::uint32_t>(dim->height)));
}

std::int32_t WaveletCompressor::Code(const void* buffer, std::int32_t size, const Dimension2D* dim, void* packedBuffer,
                                     std::int32_t& packedSize) {
    if (!engine_ || buffer == nullptr || packedBuffer == nullptr || dim == nullptr) {
        packedSize = 0;
        return 1;
    }
    const InUse inUse(this);
    if (!inUse.entered()) {
        packedSize = 0;
        return 1;
    }
    WaveletCompressor2D& engine = *engine_;
    try {
        if (!HasValidSides(*dim)) return 1;
        const auto rows = static_cast<std::uint32_t>(dim->height);
        const auto cols = static_cast<std::uint32_t>(dim->width);
        engine.NumTileRow = rows;
        engine.NumTileColumn = cols;
        const ObjectsEnum layerType = engine.LayerType;
        if (!IsCodecLayerType(layerType)) return 1;

        const std::uint64_t tileBytes = std::uint64_t{rows} * cols * record::BytesPerNode(layerType);
        if (layerType == ObjectsEnum::Attribute) {
            if (size < 0 || static_cast<std::uint64_t>(size) != tileBytes) return 1;
            if (engine.IsNaN(static_cast<const float*>(buffer), dim->height, dim->width)) return 1;
        } else if (size < 0 || static_cast<std::uint64_t>(size) < tileBytes) {
            return 1;
        }

        engine.ResetCallState();
        if (!engine.CreateBuffer()) {
            engine.ReleaseBuffers();  // a failure keeps no buffers
            packedSize = 0;
            return 1;
        }
        std::uint32_t actual = 0;
        double ratio = 0.0;
        double error = 0.0;
        auto* out = static_cast<std::uint8_t*>(packedBuffer);
        switch (layerType) {
            case ObjectsEnum::Attribute:
                engine.PackTile_Attribute(static_cast<const float*>(buffer), out, rows, cols, actual, ratio, error);
                break;
            case ObjectsEnum::GrayScale:
                engine.PackTile_GrayScale(static_cast<const std::uint8_t*>(buffer), out, rows, cols, actual, ratio,
                                          error);
                break;
            case ObjectsEnum::ImageRGBA:
                engine.PackTile_ImageRGBA(static_cast<const std::uint8_t*>(buffer), out, rows, cols, actual, ratio,
                                          error);
                break;
            case ObjectsEnum::SemanticByte:
                engine.PackTile_SemanticByte(static_cast<const std::uint8_t*>(buffer), out, rows, cols, actual, ratio,
                                             error);
                break;
        }
        engine.FinishCall();
        if (engine.FailureReported() || actual == 0) {
            packedSize = 0;
            return 1;
        }
        packedSize = static_cast<std::int32_t>(actual);
        return 0;
    } catch (...) {
        engine.ReleaseBuffers();
        packedSize = 0;
        return 1;
    }
}

std::int32_t WaveletCompressor::Decode(const void* packedBuffer, std::int32_t packedSize, const Dimension2D* dim,
                                       void* buffer) {
    if (!engine_ || packedBuffer == nullptr || buffer == nullptr) return 1;
    // This also refuses negative sizes, which the later cast to size_t would turn into huge ones.
    if (packedSize < static_cast<std::int32_t>(record::kCommonHeaderSize)) return 1;
    const InUse inUse(this);
    if (!inUse.entered()) return 1;
    WaveletCompressor2D& engine = *engine_;
    try {
        const auto* in = static_cast<const std::uint8_t*>(packedBuffer);
        const auto recordSize = static_cast<std::size_t>(packedSize);
        engine.ResetCallState();
        std::uint32_t rows = 0;
        std::uint32_t cols = 0;
        std::uint8_t kind = 0;
        ObjectsEnum layerType{};
        std::int32_t levels = 0;
        if (engine.GetTileParams(in, recordSize, rows, cols, kind, layerType, levels) == 0) return 1;
        if (!IsCodecLayerType(layerType)) return 1;
        // Node counts are compared, not shapes: a 64 x 256 dimension accepts a 128 x 128 record,
        // both being 16384 nodes. The test comes before any unpacking because the engine is not
        // told how large the host's buffer is.
        if (dim != nullptr && NodesOf(*dim) < std::uint64_t{rows} * cols) return 1;

        if (!engine.CreateBuffer()) {
            engine.ReleaseBuffers();  // a failure keeps no buffers
            return 1;
        }
        switch (layerType) {
            case ObjectsEnum::Attribute:
                engine.UnpackTile_Attribute(in, recordSize, static_cast<float*>(buffer));
                break;
            case ObjectsEnum::GrayScale:
                engine.UnpackTile_GrayScale(in, recordSize, static_cast<std::uint8_t*>(buffer));
                break;
            case ObjectsEnum::ImageRGBA:
                engine.UnpackTile_ImageRGBA(in, recordSize, static_cast<std::uint8_t*>(buffer));
                break;
            case ObjectsEnum::SemanticByte:
                engine.UnpackTile_SemanticByte(in, recordSize, static_cast<std::uint8_t*>(buffer));
                break;
        }
        engine.FinishCall();
        return engine.FailureReported() || engine.RecordRejected() ? 1 : 0;
    } catch (...) {
        engine.ReleaseBuffers();
        return 1;
    }
}

std::int32_t WaveletCompressor::DecodeValue(const void* packedBuffer, std::int32_t packedSize, const Dimension2D* dim,
                                            const Dimension2D* pos, void* value) {
    if (!engine_ || packedBuffer == nullptr || pos == nullptr || value == nullptr) return 1;
    if (packedSize < static_cast<std::int32_t>(record::kCommonHeaderSize)) return 1;
    const InUse inUse(this);
    if (!inUse.entered()) return 1;
    try {
        std::uint32_t rows = 0;
        std::uint32_t cols = 0;
        std::uint8_t kind = 0;
        ObjectsEnum layerType{};
        std::int32_t levels = 0;
        engine_->ResetCallState();
        if (engine_->GetTileParams(static_cast<const std::uint8_t*>(packedBuffer), static_cast<std::size_t>(packedSize),
                                   rows, cols, kind, layerType, levels) == 0) {
            return 1;
        }
        const std::uint32_t bytesPerNode = record::BytesPerNode(layerType);
        if (bytesPerNode == 0 || pos->width < 0 || pos->height < 0 || static_cast<std::uint32_t>(pos->width) >= cols ||
            static_cast<std::uint32_t>(pos->height) >= rows) {
            return 1;
        }
        std::vector<std::uint8_t> tile(std::size_t{rows} * cols * bytesPerNode);
        if (Decode(packedBuffer, packedSize, dim, tile.data()) != 0) return 1;
        const std::size_t node =
            std::size_t{static_cast<std::uint32_t>(pos->height)} * cols + static_cast<std::uint32_t>(pos->width);
        std::memcpy(value, tile.data() + node * bytesPerNode, bytesPerNode);
        return 0;
    } catch (...) {
        return 1;
    }
}

}  // namespace Velmora::Pontix::Core::SpatialAPI
