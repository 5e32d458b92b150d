// Output written into a sink's blocks one after another, each submitted
// full but the last: for output made away from the blocks the walk works
// in (the pieces of split arrays, a stream kept in memory).
#pragma once

#include "io/byte_io.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <span>

namespace strmfix {

class DenseOutput {
public:
    explicit DenseOutput(BlockSink& sink) noexcept : sink_(sink) {}

    // Calls `write` with the free bytes of the current block until it
    // returns 0 (all written); returns errno or 0.
    template <class Write> int put(Write&& write) {
        for (;;) {
            if (filled_ == block_.capacity) {
                if (const int error = flush()) return error;
                block_ = sink_.acquire();
            }
            const std::size_t count = write(std::span<std::byte>(block_.data + filled_, block_.capacity - filled_));
            if (count == 0) return 0;
            filled_ += count;
        }
    }

    // Copies `bytes` in; returns errno or 0.
    int put_bytes(std::span<const std::byte> bytes) {
        return put([&bytes](std::span<std::byte> into) {
            const std::size_t count = std::min(into.size(), bytes.size());
            std::memcpy(into.data(), bytes.data(), count);
            bytes = bytes.subspan(count);
            return count;
        });
    }

    // Submits the block being filled, if one is; returns errno or 0.
    int flush() {
        if (block_.data == nullptr) return 0;
        const Piece piece{block_.data, filled_};
        const int error = sink_.submit({&piece, filled_ == 0 ? 0U : 1U});
        block_ = {nullptr, 0};
        filled_ = 0;
        return error;
    }

private:
    BlockSink& sink_;
    Block block_{nullptr, 0};
    std::size_t filled_ = 0;
};

} // namespace strmfix
