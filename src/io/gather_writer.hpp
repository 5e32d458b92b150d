// Output to a descriptor that takes a block's pieces in gathered writes: a
// block with repairs goes out in one writev, not one write per piece.
#pragma once

#include "io/byte_io.hpp"

#include <cstddef>
#include <span>

namespace strmfix {

// Owns the descriptor and closes it (at the latest when destroyed), unless
// it is `borrowed`: then its owner closes it and hears of close errors, and
// close() only lets go of it. Short writes and EINTR are retried; a list
// longer than the system's limit on pieces per call is written in several
// calls.
class GatherWriter final : public ByteWriter {
public:
    explicit GatherWriter(int fd, bool borrowed = false) noexcept : fd_(fd), borrowed_(borrowed) {}
    ~GatherWriter();
    GatherWriter(const GatherWriter&) = delete;
    GatherWriter& operator=(const GatherWriter&) = delete;

    int write(std::span<const std::byte> bytes) override;
    int write_pieces(std::span<const Piece> pieces) override;
    int close() override;

private:
    int fd_;
    bool borrowed_;
};

} // namespace strmfix
