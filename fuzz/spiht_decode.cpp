// Feeds arbitrary streams and small arbitrary grid sizes to SPIHTDecodeDWT
// and aborts when one of the properties in SPIHTDecodeProperties.hpp breaks.
#include <cstdlib>

#include "../tests/coding/SPIHTDecodeProperties.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!wavetile::fuzzing::SPIHTDecodeHoldsProperties(data, size)) std::abort();
    return 0;
}
