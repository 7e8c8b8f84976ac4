#include "lossless/ZstdFrames.hpp"

#include <zstd.h>

#include <memory>
#include <new>

namespace Velmora::Pontix::WaveletCompressorCore::lossless {

namespace {

struct CCtxDeleter {
    void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DCtxDeleter {
    void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

// One context per thread, reused across tiles: creating a context costs more
// than compressing a small tile. ZSTD_compressCCtx resets every parameter but
// the level, so the output depends only on level and input.
ZSTD_CCtx* CompressionContext() {
    thread_local std::unique_ptr<ZSTD_CCtx, CCtxDeleter> ctx(ZSTD_createCCtx());
    if (!ctx) throw std::bad_alloc();
    return ctx.get();
}
ZSTD_DCtx* DecompressionContext() {
    thread_local std::unique_ptr<ZSTD_DCtx, DCtxDeleter> ctx(ZSTD_createDCtx());
    return ctx.get();
}

// Decodes the zstd frame at the start of `src` (at most `size` bytes) into
// exactly `n` bytes at `dst`. Returns the frame length, or 0 when the bytes
// do not start with one frame stating exactly `n` bytes of content.
std::size_t ReadZstdFrame(const std::uint8_t* src, std::size_t size, std::uint8_t* dst, std::size_t n) {
    const std::size_t frame = ZSTD_findFrameCompressedSize(src, size);
    if (ZSTD_isError(frame) || frame > size) return 0;
    if (ZSTD_getFrameContentSize(src, frame) != n) return 0;
    ZSTD_DCtx* ctx = DecompressionContext();
    if (ctx == nullptr) return 0;
    const std::size_t got = ZSTD_decompressDCtx(ctx, dst, n, src, frame);
    return !ZSTD_isError(got) && got == n ? frame : 0;
}

}  // namespace

void AppendZstdFrame(const std::uint8_t* data, std::size_t n, int level, std::vector<std::uint8_t>& out) {
    const std::size_t start = out.size();
    out.resize(start + ZSTD_compressBound(n));
    const std::size_t z =
        ZSTD_compressCCtx(CompressionContext(), out.data() + start, out.size() - start, data, n, level);
    if (ZSTD_isError(z)) throw std::bad_alloc();  // only a failed allocation inside zstd gets here
    out.resize(start + z);
}

bool ReadZstdFrames(const std::uint8_t* src, std::size_t size, std::uint8_t* dst, std::size_t n,
                    std::size_t frames) {
    for (std::size_t k = 0; k < frames; ++k) {
        const std::size_t used = ReadZstdFrame(src, size, dst + k * n, n);
        if (used == 0) return false;
        src += used;
        size -= used;
    }
    return size == 0;
}

bool ZstdFrameContentSize(const std::uint8_t* src, std::size_t size, std::uint64_t& content) {
    const std::size_t frame = ZSTD_findFrameCompressedSize(src, size);
    if (ZSTD_isError(frame) || frame != size) return false;
    const unsigned long long stated = ZSTD_getFrameContentSize(src, frame);
    if (stated == ZSTD_CONTENTSIZE_UNKNOWN || stated == ZSTD_CONTENTSIZE_ERROR) return false;
    content = stated;
    return true;
}

}  // namespace Velmora::Pontix::WaveletCompressorCore::lossless
