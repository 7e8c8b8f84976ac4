#include "TileCoder.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include <sys/resource.h>
#include <unistd.h>

#include "codec/TileMeasure.hpp"
#include "platform/MessageBox.hpp"
#include "store/RecordHeader.hpp"

namespace wavetile::wts {

using Velmora::Pontix::Core::SpatialAPI::WaveletCompressor;
using Velmora::Pontix::Core::SpatialAPI::WaveletCompressorParams;
namespace record = Velmora::Pontix::WaveletCompressorCore::record;

namespace {

thread_local std::string lastCodecMessage;
// The codec showed a message since the call began (its text may be empty).
thread_local bool codecReported = false;

std::string TakeCodecMessage() {
    std::string m = std::move(lastCodecMessage);
    lastCodecMessage.clear();
    return m.empty() ? std::string() : " (" + m + ")";
}

WaveletCompressorParams ParamsFor(const LayerInfo& l, bool lossy, double relErr) {
    WaveletCompressorParams p;
    p.CompressionMode = lossy ? 1 : 0;
    p.InitMaxNumTileRow = static_cast<std::uint32_t>(l.tileSize);
    p.InitMaxNumTileColumn = static_cast<std::uint32_t>(l.tileSize);
    p.NoValue = l.noValue;
    p.rel_err = relErr;
    p.LayerType = CodecLayerType(l.kind);
    return p;
}

// The codec's work buffers for a tile whose larger side rounds up to `side`
// (a power of two): about 56 bytes per node of the square for the attribute
// pipeline, plus the output buffer (8 per node), the tile and its unpacking
// (up to 4 each) and their copies; the image pipelines need less.
constexpr std::uint64_t kWorkerBytesPerNode = 80;

std::uint64_t PowerOfTwoAtLeast(std::uint64_t v) {
    std::uint64_t p = 1;
    while (p < v) p <<= 1;
    return p;
}

// After the codec failed on a tile of w x h: whether memory for its work
// buffers is short, which makes the failure one of memory and not of the
// tile or record.
bool MemoryShort(int w, int h) {
    void* probe = ::operator new(CodecWorkingBytes(std::max(w, h)), std::nothrow);
    // The pointer escapes, so that no compiler leaves the allocation out.
    __asm__ __volatile__("" : : "r"(probe) : "memory");
    ::operator delete(probe);
    return probe == nullptr;
}

// Clears what the codec reported, before a call.
void ForgetCodecMessage() {
    lastCodecMessage.clear();
    codecReported = false;
}

// After the codec failed on a tile of w x h: whether the failure is one of
// memory. Inside a call the codec shows a message only for what was thrown
// in it (its code 4), and nothing in it throws but a failed allocation:
// damaged records are refused without one. Where no handler captures the
// messages, memory a probe for the codec's buffers cannot have says so.
bool CodecRanOutOfMemory(int w, int h) { return codecReported || MemoryShort(w, h); }

// A codec with the block applied and, for lossy settings, the bound.
void Configure(WaveletCompressor& codec, const WaveletCompressorParams& p, double maxAbsErr) {
    codec.SetParameters(&p, static_cast<std::int32_t>(sizeof p));
    if (p.CompressionMode != 0 && maxAbsErr > 0 && codec.SetMaxAbsError(maxAbsErr) != 0) {
        throw Error("", "the codec refuses the bound " + std::to_string(maxAbsErr), ErrorKind::BadRequest);
    }
}

}  // namespace

void CaptureCodecMessages() {
    wavetile::platform::SetMessageHandler([](const std::string& text) {
        lastCodecMessage = text;
        codecReported = true;
        std::replace(lastCodecMessage.begin(), lastCodecMessage.end(), '\n', ' ');
    });
}

TileCoder::TileCoder(const LayerInfo& layer)
    : layer_(layer),
      modeParams_(ParamsFor(layer, layer.lossy, layer.relErr)),
      exactParams_(ParamsFor(layer, false, layer.relErr)),
      codec_(&modeParams_),
      lossless_(&exactParams_) {
    Configure(codec_, modeParams_, layer_.maxAbsErr);
    Configure(lossless_, exactParams_, 0);
}

TileCoder::Codec& TileCoder::Tighter(std::size_t step) {
    if (tighter_.size() <= step) tighter_.resize(step + 1);
    if (!tighter_[step]) {
        const double divisor = kTighterSteps[step] * Velmora::Pontix::Core::SpatialAPI::AcceptedRelErrFactor();
        const WaveletCompressorParams p = ParamsFor(layer_, true, layer_.relErr / divisor);
        tighter_[step] = std::make_unique<Codec>(&p);
        Configure(*tighter_[step], p, layer_.maxAbsErr / divisor);
    }
    return *tighter_[step];
}

std::string TileCoder::Label(int row, int column) const {
    return LayerLabel(layer_.name) + " " + TileLabel(row, column);
}

std::vector<std::uint8_t> TileCoder::Code(WaveletCompressor& codec, const std::uint8_t* raw, int w, int h, int row,
                                          int column) {
    VLSystem::Dimension2D dim{w, h};
    const std::int32_t capacity = codec.GetBufferSize(&dim);
    if (capacity <= 0) {
        throw TileError(Label(row, column) + ": the codec refuses tiles of this size", ErrorKind::Failed);
    }
    std::vector<std::uint8_t> record(static_cast<std::size_t>(capacity));
    const std::size_t bytes =
        static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * static_cast<std::size_t>(BytesPerNode(layer_.kind));
    std::int32_t packed = 0;
    ForgetCodecMessage();
    if (codec.Code(raw, static_cast<std::int32_t>(bytes), &dim, record.data(), packed) != 0 || packed <= 0 ||
        packed > capacity) {
        if (CodecRanOutOfMemory(w, h)) throw TileError(Label(row, column) + ": out of memory", ErrorKind::Failed);
        throw TileError(Label(row, column) + ": the codec could not pack it" + TakeCodecMessage(), ErrorKind::Failed);
    }
    record.resize(static_cast<std::size_t>(packed));
    return record;
}

bool TileCoder::PackWith(Codec& codec, const std::uint8_t* raw, int w, int h, StoredTile& t, TileErrors& error,
                         const double* rounding) {
    t.record = Code(codec, raw, w, h, t.row, t.column);
    record::RecordHeader header;
    t.kind = record::ReadRecordHeader(t.record.data(), t.record.size(), header) == record::RecordHeaderStatus::TooShort
                 ? -1
                 : header.kind;
    Unpack(t, w, h, decoded_);
    const std::size_t nodes = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
    error = MeasureTile(layer_, raw, decoded_.data(), nodes, rounding);
    const bool exact = std::memcmp(raw, decoded_.data(), static_cast<std::size_t>(t.rawBytes)) == 0;
    // An exact record of rounded values still differs from the source by the rounding.
    const bool exactToSource = exact && rounding == nullptr;
    t.relErr = exactToSource ? 0.0 : error.judged.MeanRelative();
    t.maxAbsErr = exactToSource ? 0.0 : error.judged.maxAbsolute;
    return exact;
}

bool TileCoder::Allowed(const StoredTile& t, const TileErrors& error) const {
    return layer_.Allows(t.relErr, t.maxAbsErr) && error.judged.noDataMismatches == 0;
}

StoredTile TileCoder::Pack(const std::uint8_t* raw, int w, int h, int row, int column, TileErrors& error,
                           const double* rounding) {
    StoredTile t;
    t.row = row;
    t.column = column;
    t.rawBytes = static_cast<std::int64_t>(w) * h * BytesPerNode(layer_.kind);
    if (!PackWith(codec_, raw, w, h, t, error, rounding) && !layer_.lossy) {
        throw TileError(Label(row, column) + ": the loss-less record does not decode to the tile", ErrorKind::Failed);
    }
    // A lossy tile is kept only as the layer promises it (LayerInfo::Allows:
    // within 1.05 x the request, or the request itself with strict settings,
    // within the bound, and its no-data nodes in place). The codec keeps the
    // mean relative error itself (RGBA: on the Y plane of the decoded
    // colours), so this guards strict settings, bounds and no-data nodes:
    // a tile that misses is re-packed at tighter targets, and loss-less when
    // those miss as well.
    if (!layer_.lossy || Allowed(t, error)) return t;
    t.repacked = true;
    for (std::size_t step = 0; step < std::size(kTighterSteps); ++step) {
        PackWith(Tighter(step), raw, w, h, t, error, rounding);
        if (Allowed(t, error)) return t;
    }
    if (!PackWith(lossless_, raw, w, h, t, error, rounding)) {
        throw TileError(Label(row, column) + ": the loss-less record does not decode to the tile", ErrorKind::Failed);
    }
    return t;
}

void TileCoder::CheckRecord(const StoredTile& t, int w, int h) const {
    const std::string label = Label(t.row, t.column);
    // The header's tile size and layer type must be this tile's before the
    // codec is given a buffer for it.
    record::RecordHeader header;
    if (record::ReadRecordHeader(t.record.data(), t.record.size(), header) == record::RecordHeaderStatus::TooShort) {
        throw TileError(label + ": damaged record (too short)");
    }
    const std::uint32_t rows = header.rows, cols = header.columns;
    if (header.layerType != CodecLayerType(layer_.kind)) {
        throw TileError(label + ": damaged record (its layer type is not " + KindName(layer_.kind) + ")");
    }
    if (rows != static_cast<std::uint32_t>(h) || cols != static_cast<std::uint32_t>(w)) {
        throw TileError(label + ": damaged record (it holds " + std::to_string(cols) + " x " + std::to_string(rows) +
                        " nodes, the tile is " + std::to_string(w) + " x " + std::to_string(h) + ")");
    }
    if (t.record.size() > static_cast<std::size_t>(INT32_MAX)) throw TileError(label + ": damaged record (too long)");
}

void TileCoder::Unpack(const StoredTile& t, int w, int h, std::vector<std::uint8_t>& out) {
    CheckRecord(t, w, h);
    out.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) *
               static_cast<std::size_t>(BytesPerNode(layer_.kind)));
    VLSystem::Dimension2D dim{w, h};
    ForgetCodecMessage();
    if (codec_.Decode(t.record.data(), static_cast<std::int32_t>(t.record.size()), &dim, out.data()) != 0) {
        if (CodecRanOutOfMemory(w, h)) {
            throw TileError(Label(t.row, t.column) + ": out of memory", ErrorKind::Failed);
        }
        throw TileError(Label(t.row, t.column) + ": damaged record (the codec refused it)" + TakeCodecMessage());
    }
}

void TileCoder::UnpackNode(const StoredTile& t, int w, int h, int x, int y, std::uint8_t* value) {
    CheckRecord(t, w, h);
    if (x < 0 || y < 0 || x >= w || y >= h) {
        throw TileError(Label(t.row, t.column) + ": no node (" + std::to_string(x) + ", " + std::to_string(y) +
                            ") in a tile of " + std::to_string(w) + " x " + std::to_string(h) + " nodes",
                        ErrorKind::BadRequest);
    }
    VLSystem::Dimension2D dim{w, h};
    VLSystem::Dimension2D pos{x, y};
    ForgetCodecMessage();
    if (codec_.DecodeValue(t.record.data(), static_cast<std::int32_t>(t.record.size()), &dim, &pos, value) != 0) {
        if (CodecRanOutOfMemory(w, h)) {
            throw TileError(Label(t.row, t.column) + ": out of memory", ErrorKind::Failed);
        }
        throw TileError(Label(t.row, t.column) + ": damaged record (the codec refused it)" + TakeCodecMessage());
    }
}

std::size_t CodecWorkingBytes(int side) {
    const std::uint64_t p = PowerOfTwoAtLeast(static_cast<std::uint64_t>(std::max(side, 1)));
    return static_cast<std::size_t>(kWorkerBytesPerNode * p * p);
}

std::int64_t RecordCapacity(int width, int height) {
    // The codec's own rule, asked of one codec kept for it (GetBufferSize
    // only reads its settings).
    static WaveletCompressorParams params;
    static WaveletCompressor codec(&params);
    VLSystem::Dimension2D dim{width, height};
    return codec.GetBufferSize(&dim);
}

std::size_t MemoryForWorkers() {
    std::uint64_t total =
        static_cast<std::uint64_t>(sysconf(_SC_PHYS_PAGES)) * static_cast<std::uint64_t>(sysconf(_SC_PAGE_SIZE));
    struct rlimit limit {};
    if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        total = std::min<std::uint64_t>(total, limit.rlim_cur);
    }
    // A control group's limit (containers, systemd units) when there is one.
    if (std::FILE* f = std::fopen("/sys/fs/cgroup/memory.max", "r")) {
        unsigned long long v = 0;
        if (std::fscanf(f, "%llu", &v) == 1 && v > 0) total = std::min<std::uint64_t>(total, v);
        std::fclose(f);
    }
    return static_cast<std::size_t>(total / 2);
}

int ResolveThreads(int requested) {
    if (requested > 0) return requested;
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

int WorkerThreads(int requested, const LayerInfo& layer, std::size_t otherBytes) {
    const int wanted = ResolveThreads(requested);
    const std::size_t budget = MemoryForWorkers();
    const std::size_t left = budget > otherBytes ? budget - otherBytes : 0;
    const std::size_t perWorker = CodecWorkingBytes(std::min(layer.tileSize, std::max(layer.width, layer.height)));
    const std::size_t affordable = std::max<std::size_t>(1, left / perWorker);
    return static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(wanted), affordable));
}

void RunParallel(int threads, std::size_t count, const std::function<void(int, std::size_t)>& fn) {
    threads = std::max(1, std::min<int>(threads, static_cast<int>(std::min<std::size_t>(count, 1024))));
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::exception_ptr first;
    std::mutex m;
    auto work = [&](int worker) {
        for (;;) {
            if (failed.load()) return;
            const std::size_t i = next.fetch_add(1);
            if (i >= count) return;
            try {
                fn(worker, i);
            } catch (...) {
                std::lock_guard<std::mutex> lock(m);
                if (!first) first = std::current_exception();
                failed.store(true);
            }
        }
    };
    {
        // The calling thread is worker 0. When the system has no more
        // threads to give, the work runs on those it gave.
        std::vector<std::jthread> pool;
        pool.reserve(static_cast<std::size_t>(threads - 1));
        try {
            for (int t = 1; t < threads; ++t) pool.emplace_back(work, t);
        } catch (const std::system_error&) {
        }
        work(0);
    }
    if (first) std::rethrow_exception(first);
}

int TileRowsPerBatch(const LayerInfo& layer, int threads, int tileColumns) {
    constexpr std::size_t kBudget = std::size_t{128} << 20;  // up to three batches are in memory
    const std::size_t rowBytes = static_cast<std::size_t>(layer.width) * static_cast<std::size_t>(layer.tileSize) *
                                 static_cast<std::size_t>(BytesPerNode(layer.kind));
    const int wanted = std::max(1, (4 * threads + tileColumns - 1) / std::max(1, tileColumns));
    const int affordable = static_cast<int>(std::max<std::size_t>(1, kBudget / std::max<std::size_t>(1, rowBytes)));
    return std::max(1, std::min(wanted, affordable));
}

}  // namespace wavetile::wts
