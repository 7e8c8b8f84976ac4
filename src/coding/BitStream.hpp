#pragma once
// Bit packing, most significant bit first, into a caller-provided byte buffer
// of fixed size. Writing stops cleanly when the buffer is full; reading
// reports when the data is exhausted. Nothing is ever stored at or past `end`.
//
// The operations take the stream they work on as an explicit first argument;
// they are static, so `s.WriteBit(&s, 1)` and `BitStream::WriteBit(&s, 1)`
// are the same call.
#include <cstdint>

#include "coding/CodingStatus.hpp"

namespace Velmora::Pontix::WaveletCompressorCore {

class BitStream {
public:
    std::uint8_t* start = nullptr;    // first byte of the buffer (not owned); set by the owner
    std::uint8_t* end = nullptr;      // one past the last usable byte; set by the Init operations
    std::uint8_t* current = nullptr;  // next byte to be stored or loaded
    std::int32_t size = 0;            // usable bytes; set by the owner
    std::int32_t byte_buffer = 0;     // byte being assembled or taken apart
    std::int32_t bit_mask = 0;        // bit the next bit goes to / comes from; 0 when reading = no byte loaded

    // Prepares writing: end = start + size, current = start, mask 0x80.
    static void InitWriteBits(BitStream* bs) {
        bs->end = bs->start + (bs->size > 0 ? bs->size : 0);
        bs->current = bs->start;
        bs->byte_buffer = 0;
        bs->bit_mask = 0x80;
    }

    // Prepares reading: as InitWriteBits, with no byte loaded yet.
    static void InitReadBits(BitStream* bs) {
        InitWriteBits(bs);
        bs->bit_mask = 0;
    }

    // Appends one bit (non-zero writes 1). BufferFull, with nothing changed,
    // once every byte of the buffer has been stored.
    static CodingStatus WriteBit(BitStream* bs, std::int32_t bit) {
        if (bs->current >= bs->end) return BufferFull;
        if (bit != 0) bs->byte_buffer |= bs->bit_mask;
        bs->bit_mask >>= 1;
        if (bs->bit_mask == 0) {
            *bs->current++ = static_cast<std::uint8_t>(bs->byte_buffer);
            bs->byte_buffer = 0;
            bs->bit_mask = 0x80;
        }
        return Ok;
    }

    // Reads one bit into `bit` (0 or 1). EndOfData with bit 0 past the end.
    static CodingStatus ReadBit(BitStream* bs, std::int32_t& bit) {
        bit = 0;
        if (bs->bit_mask == 0) {
            if (bs->current >= bs->end) return EndOfData;
            bs->byte_buffer = *bs->current++;
            bs->bit_mask = 0x80;
        }
        bit = (bs->byte_buffer & bs->bit_mask) != 0 ? 1 : 0;
        bs->bit_mask >>= 1;
        return Ok;
    }

    // Stores a partly filled byte (low bits zero). BadArgument without a
    // stream; BufferFull whenever the buffer is exactly full.
    static CodingStatus FlushBits(BitStream* bs) {
        if (bs == nullptr) return BadArgument;
        if (bs->current >= bs->end) return BufferFull;
        if (bs->bit_mask != 0x80) *bs->current++ = static_cast<std::uint8_t>(bs->byte_buffer);
        return Ok;
    }
};

}  // namespace Velmora::Pontix::WaveletCompressorCore
