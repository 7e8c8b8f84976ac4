#pragma once
// The one place that allocates tile-sized memory. Sizes are checked against a
// limit before anything is requested, and tests can make the n-th allocation
// fail to exercise every failure path (base/TestHooks.hpp).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <type_traits>

namespace Velmora::Pontix::WaveletCompressorCore {

// Largest single allocation in bytes (an 8192 x 8192 tile needs 2 x 8 bytes
// per node of its aligned square for the double grids).
inline constexpr std::size_t kMaxAllocationBytes = std::size_t{1} << 31;

// Throws std::bad_alloc when `count` elements of `elementSize` bytes exceed
// the limit, or when a test asked for this allocation to fail.
void CheckAllocation(std::size_t count, std::size_t elementSize);

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

// Owned array of plain values, released with free().
template <class T>
using Buffer = std::unique_ptr<T[], FreeDeleter>;

// Zero-filled array of `count` elements. Large blocks come from calloc, so
// pages that a call never touches cost nothing.
template <class T>
Buffer<T> AllocateZeroed(std::size_t count) {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);
    CheckAllocation(count, sizeof(T));
    void* p = std::calloc(count == 0 ? 1 : count, sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    return Buffer<T>(static_cast<T*>(p));
}

// Array of `count` elements, not cleared.
template <class T>
Buffer<T> AllocateUninitialized(std::size_t count) {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);
    CheckAllocation(count, sizeof(T));
    void* p = std::malloc((count == 0 ? 1 : count) * sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    return Buffer<T>(static_cast<T*>(p));
}

// Array that a caller keeps between calls, grown to the largest count asked
// for and never shrunk. Its contents are whatever the last call left: users
// write every element they read. Each Reserve passes the allocation check,
// whether it grows the array or not, so that the failure injection of tests
// reaches the same paths for a caller that holds its buffers already.
template <class T>
class KeptBuffer {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

public:
    // At least `count` elements; throws std::bad_alloc (holding nothing then).
    T* Reserve(std::size_t count) {
        CheckAllocation(count, sizeof(T));
        if (count > capacity_ || !data_) {
            // The old block goes first: growing never holds both.
            Release();
            void* p = std::malloc((count == 0 ? 1 : count) * sizeof(T));
            if (p == nullptr) throw std::bad_alloc();
            data_.reset(static_cast<T*>(p));
            capacity_ = count;
        }
        return data_.get();
    }
    void Release() {
        data_.reset();
        capacity_ = 0;
    }
    T* get() const { return data_.get(); }
    std::size_t capacity() const { return capacity_; }
    std::size_t bytes() const { return capacity_ * sizeof(T); }

private:
    Buffer<T> data_;
    std::size_t capacity_ = 0;
};

}  // namespace Velmora::Pontix::WaveletCompressorCore
