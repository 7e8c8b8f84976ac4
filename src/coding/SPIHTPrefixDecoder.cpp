#include "coding/SPIHTPrefixDecoder.hpp"

#include <algorithm>
#include <memory>

#include "coding/AdaptiveSymbol.hpp"
#include "coding/SPIHT.hpp"
#include "coding/SPIHTArrayPasses.hpp"
#include "coding/SPIHTLimits.hpp"

namespace Velmora::Pontix::WaveletCompressorCore {

SPIHTPrefixDecoder::SPIHTPrefixDecoder() : grid_(0), stages_(0) {}

CodingStatus SPIHTPrefixDecoder::Encode(const double* dwt_data, std::int32_t rows, std::int32_t cols,
                                        std::int32_t levels, std::uint8_t* buffer, std::int32_t buffer_size,
                                        std::int32_t& stream_size) {
    // Cleared first, so after a failed encoding prefix requests are refused instead of using
    // incomplete records.
    ready_ = false;
    stream_size = 0;
    if (dwt_data == nullptr || buffer == nullptr || buffer_size < 2 || !ValidGrid(rows, cols, levels)) {
        return BadArgument;
    }
    const SPIHTGeometry g(rows, cols, levels);
    std::uint32_t largest = 0;
    if (!LargestMagnitude(dwt_data, g.count, largest)) return BadArgument;
    // The arrays of the last encoding serve this one.
    auto recorder = std::make_unique<RecordingSPIHTEncoder>(dwt_data, g, records_);
    if (recorder->Create() != Ok) return NoMemory;
    grid_.Reuse(g.count);
    stages_.Reuse(g.count);
    // Reserved before coding starts, so a shortage of memory is reported before the buffer is
    // written.
    if (!grid_.Reserve(g.count) || !stages_.Reserve(g.count)) return NoMemory;

    SymbolChannel channel;
    channel.StartWriting(buffer + 1, buffer_size - 1);
    const std::int32_t threshold = largest == 0 ? 0 : ThresholdOf(largest);
    buffer[0] = static_cast<std::uint8_t>(PlaneCount(static_cast<std::uint32_t>(threshold)));
    const CodingStatus status = recorder->Run(threshold, &channel.bs, &channel.ac);
    // A full buffer is a normal end here too; the records then cover what was coded up to it.
    if (status != Ok && status != BufferFull) return status;
    stream_size = channel.Finish() + 1;

    count_ = g.count;
    // The lookups below read records_, which the recorder held during the run.
    recorder->ReturnStorage(records_);
    grid_.Truncate(count_);
    stages_.Truncate(count_);
    // The position before the first event: zero values, stage 0 and no events applied.
    std::fill(grid_.begin(), grid_.end(), 0.0);
    std::fill(stages_.begin(), stages_.end(), std::uint8_t{0});
    applied_ = 0;
    ready_ = true;
    return Ok;
}

std::size_t SPIHTPrefixDecoder::bytes() const { return records_.bytes() + grid_.bytes() + stages_.bytes(); }

void SPIHTPrefixDecoder::Release() { *this = SPIHTPrefixDecoder(); }

std::uint32_t SPIHTPrefixDecoder::EventsAt(std::int64_t coded) const {
    // The decoder starts with 16 bits; with fewer it decodes nothing.
    if (coded < 2) return 0;
    const GrowArray<std::uint32_t>& atBytes = records_.eventsAtBytes;
    // Byte counts past the end of the table complete every recorded event.
    if (static_cast<std::uint64_t>(coded) < atBytes.size()) return atBytes[static_cast<std::size_t>(coded)];
    return static_cast<std::uint32_t>(records_.events.size());
}

// Decoder value of a coefficient after `stage` >= 1 of its events: found
// significant at T it starts at T + T/2, and each refinement bit at t moves
// it to the middle of the half it selects. After the events down to t the
// magnitude is T + (the bits of m between T and t) + t/2.
double SPIHTPrefixDecoder::ValueAt(std::uint32_t index, std::uint32_t stage) const {
    const std::uint32_t entry = records_.entries[index];
    const std::uint32_t m = entry & ~ArraySPIHTEncoder::kNegative;
    const std::uint32_t T = std::uint32_t{1} << records_.planes[index];
    // For magnitude 37, found at T = 32, stage 1 gives t = 32 and value 48. Stage 3 gives t = 8
    // and 32 + 0 + 4 = 36, stage 4 gives t = 4 and 32 + 4 + 2 = 38. At t = 1 the half step is 0
    // and the value is exactly 37.
    const std::uint32_t t = T >> (stage - 1);
    const auto magnitude = static_cast<std::int32_t>(T + (m & (T - 1) & ~(t - 1)) + (t >> 1));
    return static_cast<double>((entry & ArraySPIHTEncoder::kNegative) != 0 ? -magnitude : magnitude);
}

void SPIHTPrefixDecoder::MoveTo(std::uint32_t events) {
    double* grid = grid_.begin();
    std::uint8_t* stages = stages_.begin();
    // The stage is raised before the value is computed, so a coefficient's first event uses stage
    // 1, the least that ValueAt accepts.
    while (applied_ < events) {
        const std::uint32_t i = records_.events[applied_++];
        grid[i] = ValueAt(i, ++stages[i]);
    }
    // Undoes the latest event first. No old values are stored: the previous one is recomputed from
    // the lowered stage, and stage 0 means not yet found, hence zero.
    while (applied_ > events) {
        const std::uint32_t i = records_.events[--applied_];
        const std::uint32_t stage = --stages[i];
        grid[i] = stage == 0 ? 0.0 : ValueAt(i, stage);
    }
}

CodingStatus SPIHTPrefixDecoder::DecodePrefix(double* dwt_data, std::int32_t buffer_size) {
    if (dwt_data == nullptr) return BadArgument;
    const double* grid = PrefixGrid(buffer_size);
    if (grid == nullptr) return BadArgument;
    std::copy_n(grid, count_, dwt_data);
    return Ok;
}

// Returns the kept grid itself, so a later request or encoding changes what the pointer shows;
// DecodePrefix makes a copy.
const double* SPIHTPrefixDecoder::PrefixGrid(std::int32_t buffer_size) {
    if (!ready_ || buffer_size < 2) return nullptr;
    // The size includes the count byte, which holds no coded bits: a prefix of 2 bytes has 1 coded
    // byte and yields the zero grid.
    MoveTo(EventsAt(std::int64_t{buffer_size} - 1));
    return grid_.begin();
}

}  // namespace Velmora::Pontix::WaveletCompressorCore
