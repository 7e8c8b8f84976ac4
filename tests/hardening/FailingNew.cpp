/*
 * Sends the replaced forms of operator new through one function that counts the calls of the
 * current thread and throws at a chosen one. A test arms it with a distance from now, which is
 * stored as an absolute call number. Memory comes from the C allocator, so every operator delete
 * here is a plain free.
 */
#include "FailingNew.hpp"

#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

thread_local std::uint64_t tCalls = 0;
// Call number that throws; 0 means off and can never match, as tCalls is raised before the
// comparison.
thread_local std::uint64_t tFailAt = 0;

void* Allocate(std::size_t size, std::size_t alignment) {
    ++tCalls;
    if (tFailAt != 0 && tCalls == tFailAt) {
        // Fires once: after 40 calls, FailNewAfter(3) stores 43, call 43 throws, and call 44
        // succeeds again, so error handling can allocate.
        tFailAt = 0;
        throw std::bad_alloc();
    }
    // malloc(0) may return null, which would be taken for a failure.
    if (size == 0) size = 1;
    void* p = nullptr;
    if (alignment <= alignof(std::max_align_t)) {
        p = std::malloc(size);
    } else {
        // The size is rounded up to a multiple of the alignment, as aligned_alloc expects: 100
        // bytes at 64 become 128.
        p = std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
    }
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

// Injected failures reach the nothrow forms too, as a null pointer.
void* AllocateNoThrow(std::size_t size, std::size_t alignment) noexcept {
    try {
        return Allocate(size, alignment);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

}  // namespace

namespace wavetile::testing {

void FailNewAfter(std::uint64_t n) { tFailAt = n == 0 ? 0 : tCalls + n; }
std::uint64_t NewCount() { return tCalls; }

}  // namespace wavetile::testing

// Alignment 0 selects the malloc branch.
void* operator new(std::size_t size) { return Allocate(size, 0); }
void* operator new[](std::size_t size) { return Allocate(size, 0); }
void* operator new(std::size_t size, std::align_val_t a) { return Allocate(size, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t size, std::align_val_t a) { return Allocate(size, static_cast<std::size_t>(a)); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return AllocateNoThrow(size, 0); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return AllocateNoThrow(size, 0); }
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
    return AllocateNoThrow(size, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
    return AllocateNoThrow(size, static_cast<std::size_t>(a));
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
