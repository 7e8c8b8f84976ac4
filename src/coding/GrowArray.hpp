#pragma once
// Array of trivially copyable entries that grows by doubling up to a fixed
// limit, through the project's allocation helper (internal to src/coding).
// Growth failures are reported as false, never thrown.
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "base/Allocation.hpp"

namespace Velmora::Pontix::WaveletCompressorCore {

template <class T>
class GrowArray {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    explicit GrowArray(std::size_t limit) : limit_(limit) {}
    // A moved-from array is empty and holds no memory.
    GrowArray(GrowArray&& other) noexcept
        : data_(std::move(other.data_)), size_(other.size_), capacity_(other.capacity_), limit_(other.limit_) {
        other.size_ = 0;
        other.capacity_ = 0;
    }
    GrowArray& operator=(GrowArray&& other) noexcept {
        if (this != &other) {
            data_ = std::move(other.data_);
            size_ = other.size_;
            capacity_ = other.capacity_;
            limit_ = other.limit_;
            other.size_ = 0;
            other.capacity_ = 0;
        }
        return *this;
    }

    // Makes room for at least `n` entries (clamped to the limit).
    bool Reserve(std::size_t n) {
        if (n > limit_) n = limit_;
        if (n <= capacity_) return true;
        Buffer<T> grown;
        try {
            grown = AllocateUninitialized<T>(n);
        } catch (const std::bad_alloc&) {
            return false;
        }
        if (size_ != 0) std::memcpy(grown.get(), data_.get(), size_ * sizeof(T));
        data_ = std::move(grown);
        capacity_ = n;
        return true;
    }

    bool Push(const T& v) {
        if (size_ == capacity_ && !Reserve(capacity_ < 512 ? 1024 : 2 * capacity_)) return false;
        if (size_ == capacity_) return false;
        data_[size_++] = v;
        return true;
    }

    // Empties the array for another use with `limit`, keeping its memory
    // unless that holds more than the new limit.
    void Reuse(std::size_t limit) {
        limit_ = limit;
        if (capacity_ > limit_) Release();
        size_ = 0;
    }
    // Gives its memory back.
    void Release() {
        data_.reset();
        size_ = 0;
        capacity_ = 0;
    }
    std::size_t bytes() const { return capacity_ * sizeof(T); }
    std::size_t limit() const { return limit_; }

    T& operator[](std::size_t i) { return data_[i]; }
    const T& operator[](std::size_t i) const { return data_[i]; }
    std::size_t size() const { return size_; }
    void Truncate(std::size_t n) { size_ = n; }
    T* begin() { return data_.get(); }
    T* end() { return data_.get() + size_; }

private:
    Buffer<T> data_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    std::size_t limit_;
};

}  // namespace Velmora::Pontix::WaveletCompressorCore
