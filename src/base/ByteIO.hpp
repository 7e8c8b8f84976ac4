#pragma once
// Little-endian, unaligned field access to record bytes. Both sides know the
// end of their buffer: a read past the end yields zeros and sets a sticky
// failure flag (so a parser checks `ok()` at a few points, not at every
// field); a write past the end throws, because writers are sized by
// GetBufSize and running past it is a programming error.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace Velmora::Pontix::WaveletCompressorCore {

class ByteReader {
public:
    ByteReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    bool ok() const { return ok_; }
    std::size_t position() const { return pos_; }
    std::size_t size() const { return size_; }
    std::size_t remaining() const { return pos_ <= size_ ? size_ - pos_ : 0; }
    const std::uint8_t* data() const { return data_; }
    // Pointer to the current position; valid for `remaining()` bytes.
    const std::uint8_t* current() const { return data_ + (pos_ <= size_ ? pos_ : size_); }

    // Moves to an absolute offset; past the end fails.
    void Seek(std::size_t offset) {
        if (offset > size_) {
            ok_ = false;
            pos_ = size_;
        } else {
            pos_ = offset;
        }
    }
    // Consumes `n` bytes and returns where they start, or null when fewer remain.
    const std::uint8_t* Take(std::size_t n) {
        if (!ok_ || n > remaining()) {
            ok_ = false;
            return nullptr;
        }
        const std::uint8_t* p = data_ + pos_;
        pos_ += n;
        return p;
    }
    // Consumes `n` bytes and returns a reader of just them, for a field whose
    // length came before it; when fewer remain both readers fail.
    ByteReader TakeReader(std::size_t n) {
        const std::uint8_t* p = Take(n);
        ByteReader part(p, ok_ ? n : 0);
        part.ok_ = ok_;
        return part;
    }
    // No read failed and every byte was read: the check that nothing follows
    // the last field.
    bool AtEnd() const { return ok_ && pos_ == size_; }

    std::uint8_t U8() { return Read<std::uint8_t>(); }
    std::uint32_t U32() { return Read<std::uint32_t>(); }
    std::int32_t I32() { return Read<std::int32_t>(); }
    float F32() { return Read<float>(); }
    double F64() { return Read<double>(); }

private:
    template <class T>
    T Read() {
        T value{};
        if (const std::uint8_t* p = Take(sizeof(T))) {
            if constexpr (sizeof(T) == 1) {
                value = static_cast<T>(*p);
            } else {
                std::uint8_t bytes[sizeof(T)];
                for (std::size_t i = 0; i < sizeof(T); ++i) bytes[i] = p[i];  // little-endian host
                std::memcpy(&value, bytes, sizeof(T));
            }
        }
        return value;
    }

    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
    bool ok_ = true;
};

class ByteWriter {
public:
    ByteWriter(std::uint8_t* data, std::size_t capacity) : data_(data), capacity_(capacity) {}

    std::size_t position() const { return pos_; }
    std::size_t capacity() const { return capacity_; }
    std::uint8_t* data() const { return data_; }
    std::size_t remaining() const { return capacity_ - pos_; }

    // Reserves `n` bytes at the current position and returns them for the
    // caller to fill.
    std::uint8_t* Reserve(std::size_t n) {
        Require(pos_, n);
        std::uint8_t* p = data_ + pos_;
        pos_ += n;
        return p;
    }
    void Bytes(const void* src, std::size_t n) {
        if (n != 0) std::memcpy(Reserve(n), src, n);
    }

    void U8(std::uint8_t v) { Write(v); }
    void U32(std::uint32_t v) { Write(v); }
    void I32(std::int32_t v) { Write(v); }
    void F32(float v) { Write(v); }
    void F64(double v) { Write(v); }

    // Overwrites a field that lies before the current position.
    void PutU32At(std::size_t offset, std::uint32_t v) { WriteAt(offset, v); }
    void PutI32At(std::size_t offset, std::int32_t v) { WriteAt(offset, v); }

private:
    void Require(std::size_t offset, std::size_t n) const {
        if (offset > capacity_ || n > capacity_ - offset) {
            throw std::length_error("record larger than its output buffer");
        }
    }
    template <class T>
    void Write(T v) {
        std::memcpy(Reserve(sizeof(T)), &v, sizeof(T));
    }
    template <class T>
    void WriteAt(std::size_t offset, T v) {
        Require(offset, sizeof(T));
        std::memcpy(data_ + offset, &v, sizeof(T));
    }

    std::uint8_t* data_;
    std::size_t capacity_;
    std::size_t pos_ = 0;
};

static_assert(sizeof(float) == 4 && sizeof(double) == 8);

}  // namespace Velmora::Pontix::WaveletCompressorCore
