#pragma once
// Replaces the global operator new of the hardening tests with one that can
// be told to throw std::bad_alloc on the n-th call of this thread, so that
// allocation failures reach every std::vector and std::string inside the
// codec, not only the tile buffers of the allocation helper.
#include <cstdint>

namespace wavetile::testing {

// Makes the call to operator new `n` calls from now throw (1 = the next one);
// 0 turns the injection off. Per thread.
void FailNewAfter(std::uint64_t n);
// Calls of operator new made on this thread so far.
std::uint64_t NewCount();

}  // namespace wavetile::testing
