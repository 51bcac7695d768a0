#pragma once
// The buffer a coroutine copies a body through. It is allocated on first use, sized to the
// body when its length is known and small, and otherwise starts small and grows while reads
// fill it: most bodies here are a few hundred bytes, and a fixed 32 KiB array would make the
// frame of every request that coroutine serves 32 KiB larger.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace platform::http {

class CopyBuffer {
public:
    static constexpr size_t kStart = 4096;
    static constexpr size_t kMax = 32768;

    // expected: the body's length when known, negative otherwise.
    explicit CopyBuffer(int64_t expected = -1)
        : size_(expected >= 0 ? std::clamp<size_t>(static_cast<size_t>(expected) + 1, 512, kMax) : kStart) {}

    // Where the next read goes.
    std::span<char> Span() {
        if (!data_) data_ = std::make_unique_for_overwrite<char[]>(size_);
        return {data_.get(), size_};
    }
    const char* data() const { return data_.get(); }

    // Called once what a read put in the buffer has been used: a read that filled the buffer
    // makes it twice as large for the next one, up to kMax.
    void Used(size_t n) {
        if (n < size_ || size_ >= kMax) return;
        size_ = std::min(size_ * 2, kMax);
        data_.reset();
    }

private:
    std::unique_ptr<char[]> data_;
    size_t size_;
};

}  // namespace platform::http
