#pragma once
// Codes a coefficient grid once and then rebuilds, for any prefix length of
// the stream, the grid SPIHT::SPIHTDecodeDWT would decode from that prefix,
// without decoding: the encoding records every coefficient event (sign or
// refinement bit) and how many of them a decoder of each prefix completes,
// and the decoded grid moves from one prefix length to the next by replaying
// or undoing only the events between them. A bisection over prefix lengths
// so touches about one decoding's worth of events in all its trials.
#include <cstdint>

#include "coding/CodingStatus.hpp"
#include "coding/GrowArray.hpp"
#include "coding/SPIHTArrayPasses.hpp"

namespace Velmora::Pontix::WaveletCompressorCore {

class SPIHTPrefixDecoder {
public:
    SPIHTPrefixDecoder();

    // As SPIHT::SPIHTEncodeDWT, recording the events. NoMemory also when the
    // records cannot be held; the stream bytes written are then still those
    // of the plain encoder, and the object decodes nothing.
    CodingStatus Encode(const double* dwt_data, std::int32_t rows, std::int32_t cols, std::int32_t levels,
                        std::uint8_t* buffer, std::int32_t buffer_size, std::int32_t& stream_size);

    // What SPIHT::SPIHTDecodeDWT(dwt_data, rows, cols, levels, buffer,
    // buffer_size) gives for the first buffer_size bytes of the encoded
    // stream: BadArgument with dwt_data untouched for buffer_size below 2
    // (or before a successful Encode), otherwise Ok and the decoded grid.
    // Lengths past the end of the stream decode as the whole stream, which
    // is what the decoder does when the stream was not cut by its budget.
    CodingStatus DecodePrefix(double* dwt_data, std::int32_t buffer_size);
    // The grid DecodePrefix would copy out, held by this object until the
    // next call; null where DecodePrefix gives BadArgument.
    const double* PrefixGrid(std::int32_t buffer_size);

    // The object keeps its memory from one Encode to the next: its size, and
    // giving it back (the object then decodes nothing until the next Encode).
    std::size_t bytes() const;
    void Release();

private:
    // Events a decoder completes with `coded` bytes behind the count byte.
    std::uint32_t EventsAt(std::int64_t coded) const;
    void MoveTo(std::uint32_t events);
    double ValueAt(std::uint32_t index, std::uint32_t stage) const;

    std::size_t count_ = 0;
    bool ready_ = false;
    // The recorder's arrays: after an Encode its records, which the trials
    // replay, and the memory of its lists for the next Encode.
    RecorderStorage records_;
    // The grid after the first `applied_` events, and per coefficient how
    // many of its events that includes.
    GrowArray<double> grid_;
    GrowArray<std::uint8_t> stages_;
    std::uint32_t applied_ = 0;
};

}  // namespace Velmora::Pontix::WaveletCompressorCore
