#pragma once
// Status codes of the embedded coding layer (bit stream, arithmetic coder,
// lists, trees and passes). Plain 32-bit signed values returned by value.
#include <cstdint>

namespace Velmora::Pontix::WaveletCompressorCore {

enum CodingStatus : std::int32_t {
    Ok = 0,           // success
    NoMemory = 1,     // an allocation failed
    BadArgument = 2,  // missing object, empty list, node without the needed descendants,
                      // byte buffer shorter than 2 bytes, grid outside the coder's limits
    EndOfData = 3,    // a read needed a byte past the end of the coded data
    BufferFull = 4,   // a write found no room left in the output buffer
    Yes = 5,          // answer of a test operation
    No = 6,           // answer of a test operation
};

}  // namespace Velmora::Pontix::WaveletCompressorCore
