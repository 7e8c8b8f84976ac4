// Entry points of the SPIHT coder: argument checks, working state, the count
// byte, the pass loop and the termination of the coded stream.
#include <algorithm>
#include <cmath>
#include <memory>
#include <new>

#include "base/Allocation.hpp"
#include "coding/AdaptiveSymbol.hpp"
#include "coding/SPIHT.hpp"
#include "coding/SPIHTArrayPasses.hpp"
#include "coding/SPIHTLimits.hpp"
#include "coding/SPIHTVariants.hpp"

namespace Velmora::Pontix::WaveletCompressorCore {

namespace {

// Row pointers over a row-major grid, for the operations that address it as dwt[r][c].
template <class T>
Buffer<T*> MakeRowTable(T* data, std::int32_t rows, std::int32_t cols) {
    // The table only points into the caller's grid: row r begins at data + r * cols, so the grid
    // has to outlive it. A null table tells the caller that memory ran out, as the allocation
    // exception is caught here.
    Buffer<T*> table;
    try {
        table = AllocateUninitialized<T*>(static_cast<std::size_t>(rows));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    for (std::int32_t r = 0; r < rows; ++r) table[r] = data + static_cast<std::size_t>(r) * cols;
    return table;
}

// The three lists of the list-based passes, released on every path.
struct Lists {
    // Null until Create runs, because the destructor also runs when Create was never called, as in
    // the array variants.
    NodeList* lip = nullptr;
    NodeList* lsp = nullptr;
    NodeList* lis = nullptr;
    bool Create() {
        lip = NodeList::AllocNodeList();
        lsp = NodeList::AllocNodeList();
        lis = NodeList::AllocNodeList();
        // All three allocations are attempted before the test, so a partial failure leaves the
        // lists that were obtained to the destructor.
        return lip != nullptr && lsp != nullptr && lis != nullptr;
    }
    ~Lists() {
        NodeList::FreeNodeList(lip);
        NodeList::FreeNodeList(lsp);
        NodeList::FreeNodeList(lis);
    }
};

}  // namespace

CodingStatus SPIHTEncodeWith(SPIHTVariant variant, const double* dwt_data, std::int32_t rows, std::int32_t cols,
                             std::int32_t levels, std::uint8_t* buffer, std::int32_t buffer_size,
                             std::int32_t& stream_size, std::int64_t* symbols) {
    stream_size = 0;
    if (symbols != nullptr) *symbols = -1;
    if (dwt_data == nullptr || buffer == nullptr || buffer_size < 2 || !ValidGrid(rows, cols, levels)) {
        return BadArgument;
    }
    const SPIHTGeometry g(rows, cols, levels);
    std::uint32_t largest;
    if (!LargestMagnitude(dwt_data, g.count, largest)) return BadArgument;

    const bool linked = variant == SPIHTVariant::LinkedLists;
    Buffer<const double*> dwt;
    if (variant != SPIHTVariant::Fast && !(dwt = MakeRowTable(dwt_data, rows, cols))) return NoMemory;
    Lists lists;
    if (linked && !lists.Create()) return NoMemory;
    ArraySPIHTEncoder arrays(dwt_data, g, variant == SPIHTVariant::Fast, dwt.get());
    if (!linked && arrays.Create() != Ok) return NoMemory;

    SymbolChannel channel;
    channel.StartWriting(buffer + 1, buffer_size - 1);
    BitStream* const bs = &channel.bs;
    ArithmeticCoder* const ac = &channel.ac;

    std::int32_t threshold =
        linked ? SPIHT::InitialThreshold(dwt.get(), rows, cols) : (largest == 0 ? 0 : ThresholdOf(largest));
    buffer[0] = static_cast<std::uint8_t>(PlaneCount(static_cast<std::uint32_t>(threshold)));

    CodingStatus status;
    if (linked) {
        status = SPIHT::SPIHTInit(rows, cols, levels, lists.lip, lists.lis);
        for (; status == Ok && threshold > 0; threshold >>= 1) {
            status = SPIHT::SPIHTEncodeSignificancePass(dwt.get(), rows, cols, levels, threshold, lists.lip, lists.lsp,
                                                        lists.lis, bs, ac);
            if (status == Ok) status = SPIHT::SPIHTEncodeRefinementPass(dwt.get(), threshold >> 1, lists.lsp, bs, ac);
        }
    } else {
        status = arrays.Run(threshold, bs, ac);
        if (symbols != nullptr) *symbols = arrays.symbols();
    }

    if (status == Ok || status == BufferFull) {
        // A stream cut by the budget carries no termination: the buffer is
        // full and nothing more is stored.
        stream_size = channel.Finish() + 1;
    }
    return status == BufferFull ? Ok : status;
}

// Rebuilds the grid from a whole stream or a shortened one. The dimensions and levels are not in
// the stream, so they must be those given to the encoder.
CodingStatus SPIHTDecodeWith(SPIHTVariant variant, double* dwt_data, std::int32_t rows, std::int32_t cols,
                             std::int32_t levels, const std::uint8_t* buffer, std::int32_t buffer_size,
                             std::int64_t* symbols) {
    if (symbols != nullptr) *symbols = -1;
    // A count above 31 is refused because the threshold below is 1 << (count - 1): 32 would shift
    // into the sign bit.
    if (dwt_data == nullptr || buffer == nullptr || buffer_size < 2 || !ValidGrid(rows, cols, levels) ||
        buffer[0] > kMaxPlaneCount) {
        return BadArgument;
    }
    const SPIHTGeometry g(rows, cols, levels);
    // Decoding only tells linked lists from arrays. The two array variants differ in the encoder's
    // set tests, which a decoder replaces by reading symbols.
    const bool linked = variant == SPIHTVariant::LinkedLists;
    Buffer<double*> dwt;
    Lists lists;
    ArraySPIHTDecoder arrays(dwt_data, g);
    if (linked) {
        if (!(dwt = MakeRowTable(dwt_data, rows, cols)) || !lists.Create()) return NoMemory;
        // Clearing is required, since the passes write a coefficient only once it is found
        // significant; the others must already read as zero.
        SPIHT::ResetDWT(dwt.get(), rows, cols);
    } else {
        if (arrays.Create() != Ok) return NoMemory;
        std::fill(dwt_data, dwt_data + g.count, 0.0);
    }

    SymbolChannel channel;
    // If the data ends already here, the passes are skipped and the cleared grid is returned with
    // Ok.
    CodingStatus status = channel.StartReading(buffer + 1, buffer_size - 1);
    BitStream* const bs = &channel.bs;
    ArithmeticCoder* const ac = &channel.ac;

    if (status == Ok) {
        // The inverse of the encoder's count byte: 6 gives 32, and 0 gives threshold 0, which runs
        // no pass.
        std::int32_t threshold = buffer[0] > 0 ? std::int32_t{1} << (buffer[0] - 1) : 0;
        if (linked) {
            status = SPIHT::SPIHTInit(rows, cols, levels, lists.lip, lists.lis);
            // Same alternation of sorting at T and refinement at T/2 as in the encoder; another
            // order would assign symbols to the wrong coefficients.
            for (; status == Ok && threshold > 0; threshold >>= 1) {
                status = SPIHT::SPIHTDecodeSignificancePass(dwt.get(), rows, cols, levels, threshold, lists.lip,
                                                            lists.lsp, lists.lis, bs, ac);
                if (status == Ok) {
                    status = SPIHT::SPIHTDecodeRefinementPass(dwt.get(), threshold >> 1, lists.lsp, bs, ac);
                }
            }
        } else {
            status = arrays.Run(threshold, bs, ac);
            if (symbols != nullptr) *symbols = arrays.symbols();
        }
    }
    // A shortened stream is valid input: what was decoded before the end stays in the grid as an
    // approximation.
    return status == EndOfData ? Ok : status;
}

CodingStatus SPIHT::SPIHTEncodeDWT(const double* dwt_data, std::int32_t rows, std::int32_t cols, std::int32_t levels,
                                   std::uint8_t* buffer, std::int32_t buffer_size, std::int32_t& stream_size) {
    return SPIHTEncodeWith(SPIHTVariant::Fast, dwt_data, rows, cols, levels, buffer, buffer_size, stream_size);
}

CodingStatus SPIHT::SPIHTDecodeDWT(double* dwt_data, std::int32_t rows, std::int32_t cols, std::int32_t levels,
                                   const std::uint8_t* buffer, std::int32_t buffer_size) {
    return SPIHTDecodeWith(SPIHTVariant::Fast, dwt_data, rows, cols, levels, buffer, buffer_size);
}

}  // namespace Velmora::Pontix::WaveletCompressorCore
