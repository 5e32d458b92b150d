// gzip input inflated on the fly (ISA-L), in memory that stays the same
// whatever the file size: member after member, each header read by
// GzipHeaderParser and its deflate data and trailer (CRC and length) by
// ISA-L, then zero padding or the end.
#pragma once

#include "io/byte_io.hpp"
#include "io/gzip_header.hpp"

#include <cstdint>
#include <memory>

namespace strmfix {

inline constexpr std::size_t gzip_buffer_size = 256 * 1024;

// Serves `inner` inflated. Concatenated members are read through; zero
// bytes after the last member (padding to a block size) are ignored, as
// gzip does. A fault of the compressed data fails the read with EBADMSG and
// a DataFault saying what, where, and whether the data read before it can
// be trusted (a cut) or not (a failed check).
class GzipInflater final : public ByteSource {
public:
    // `first` holds the bytes already read from `inner` (they start the
    // first member; at most gzip_buffer_size), and `inner_ended` whether
    // `inner` has said it ended.
    GzipInflater(ByteSource& inner, std::span<const std::byte> first, bool inner_ended);
    ~GzipInflater();
    GzipInflater(const GzipInflater&) = delete;
    GzipInflater& operator=(const GzipInflater&) = delete;

    IoResult read(std::span<std::byte> into) override;

private:
    // Where in the gzip stream the next input byte is.
    enum class Place : std::uint8_t {
        member_boundary, // before the first member or after one: a member, zero padding, or the end
        member_header,   // inside a member's header, read by GzipHeaderParser
        deflate_data,    // inside a member's deflate data or trailer, inflated by ISA-L
        zero_padding,    // zero bytes after the last member, up to the end
    };
    // The output of one read, filled by the inflate loop.
    struct Output {
        std::span<std::byte> into;
        std::uint32_t size;         // of `into`, as ISA-L counts it
        std::uint32_t produced = 0;
    };

    // One step of the inflate loop at each place; each returns false when
    // the read is to end, with `stop` set when it ends on a fault.
    bool at_member_boundary(IoResult& stop);
    bool in_member_header(IoResult& stop);
    bool in_deflate_data(Output& output, IoResult& stop);
    bool in_zero_padding(IoResult& stop);
    bool input_empty() const noexcept { return in_begin_ == in_end_; }
    int refill();
    IoResult fail(const char* what, std::uint64_t offset, DataFaultKind kind);

    ByteSource& inner_;
    Place place_ = Place::member_boundary; // the first member starts here
    GzipHeaderParser header_;
    bool inner_ended_ = false;
    IoResult pending_failure_{}; // reported by the read after the one that made output
    std::uint64_t compressed_offset_ = 0; // compressed bytes handed to inflate so far
    std::uint64_t member_start_ = 0;      // where the member being inflated started
    std::uint64_t member_end_ = 0;        // where the last whole member ended
    std::unique_ptr<std::byte[]> in_;
    std::size_t in_begin_ = 0; // unread input is in_[in_begin_, in_end_)
    std::size_t in_end_ = 0;
    struct Stream;
    std::unique_ptr<Stream> stream_;
};

} // namespace strmfix
