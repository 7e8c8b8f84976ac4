/*
 * Wraps zstd's one-shot calls for single frames. Writing appends to the caller's vector behind
 * whatever it already holds; reading measures the frame first, compares its stated content size
 * with the expected one, and only then decompresses and moves the reader. Both directions use
 * contexts that belong to the calling thread, so threads share no zstd state.
 */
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

}  // namespace

void AppendZstdFrame(const std::uint8_t* data, std::size_t n, int level, std::vector<std::uint8_t>& out) {
    const std::size_t start = out.size();
    // Room for zstd's worst case, so the output cannot run out of space. Bytes before `start`,
    // such as a method byte, stay as they are.
    out.resize(start + ZSTD_compressBound(n));
    const std::size_t z =
        ZSTD_compressCCtx(CompressionContext(), out.data() + start, out.size() - start, data, n, level);
    if (ZSTD_isError(z)) throw std::bad_alloc();  // only a failed allocation inside zstd gets here
    out.resize(start + z);
}

bool ReadZstdFrame(ByteReader& in, std::uint8_t* dst, std::size_t n) {
    if (!in.ok()) return false;
    const std::uint8_t* src = in.current();
    // Finds where the first frame ends without decompressing it, since other data may follow.
    const std::size_t frame = ZSTD_findFrameCompressedSize(src, in.remaining());
    if (ZSTD_isError(frame) || frame > in.remaining()) return false;
    // Also refuses a frame that states no size: zstd reports that as a value near 2^64, which no
    // buffer length reaches.
    if (ZSTD_getFrameContentSize(src, frame) != n) return false;
    ZSTD_DCtx* ctx = DecompressionContext();
    if (ctx == nullptr) return false;
    // Gets only this frame's bytes, because ZSTD_decompressDCtx would go on to decode any frames
    // behind it.
    const std::size_t got = ZSTD_decompressDCtx(ctx, dst, n, src, frame);
    if (ZSTD_isError(got) || got != n) return false;
    in.Take(frame);
    return true;
}

bool ReadWholeZstdFrame(ByteReader& in, std::uint8_t* dst, std::size_t n) {
    return ReadZstdFrame(in, dst, n) && in.AtEnd();
}

bool ZstdFrameContentSize(const ByteReader& in, std::uint64_t& content) {
    if (!in.ok()) return false;
    // Stricter than ReadZstdFrame: the frame must end where the input does. The reader does not
    // move, so the caller can size a buffer and then decode the same frame.
    const std::size_t frame = ZSTD_findFrameCompressedSize(in.current(), in.remaining());
    if (ZSTD_isError(frame) || frame != in.remaining()) return false;
    const unsigned long long stated = ZSTD_getFrameContentSize(in.current(), frame);
    if (stated == ZSTD_CONTENTSIZE_UNKNOWN || stated == ZSTD_CONTENTSIZE_ERROR) return false;
    content = stated;
    return true;
}

}  // namespace Velmora::Pontix::WaveletCompressorCore::lossless
