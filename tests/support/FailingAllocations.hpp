#pragma once
// One Code call with the n-th allocation inside it failing, for the tests
// that sweep n over every allocation a call makes.
#include <cstdint>
#include <string>
#include <vector>

#include "base/TestHooks.hpp"
#include "support/RecordingMessages.hpp"
#include "support/Records.hpp"

namespace wavetile::testing {

struct CodeRun {
    int status = 0;
    std::int32_t packed = 0;            // the length Code reported
    std::vector<std::uint8_t> record;   // the output buffer, cut to `packed` on success
    std::vector<std::string> messages;  // shown during the call
};

inline CodeRun CodeFailingAt(Codec& codec, const void* tile, std::size_t bytes, int rows, int cols, std::uint64_t n) {
    RecordingMessages messages;
    Dimension2D dim{cols, rows};
    CodeRun run;
    run.record.resize(static_cast<std::size_t>(codec.GetBufferSize(&dim)));
    Velmora::Pontix::WaveletCompressorCore::testing::FailAllocationAfter(n);
    run.status = codec.Code(tile, static_cast<std::int32_t>(bytes), &dim, run.record.data(), run.packed);
    Velmora::Pontix::WaveletCompressorCore::testing::FailAllocationAfter(0);
    if (run.status == 0) run.record.resize(static_cast<std::size_t>(run.packed));
    run.messages = messages.messages();
    return run;
}

}  // namespace wavetile::testing
