// gzip input in the byte I/O layer: an input that starts with the gzip magic
// bytes is inflated on the fly (ISA-L), in memory that stays the same
// whatever the file size.
//
// A GDSII stream starts with its HEADER record (0x00 0x06 0x00 0x02), so the
// magic bytes 0x1F 0x8B (or 0x1F 0x9E) cannot be taken for one.
#pragma once

#include "io/byte_io.hpp"

#include <cstdint>
#include <memory>

namespace strmfix {

inline constexpr std::size_t gzip_buffer_size = 256 * 1024;

// Serves `inner` as it stands, or inflated when it starts with the gzip
// magic. Concatenated members are read through; zero bytes after the last
// member (padding to a block size) are ignored, as gzip does. A fault of
// the compressed data fails the read with EBADMSG and a DataFault saying
// what, where, and whether the data read before it can be trusted (a cut)
// or not (a failed check); so does an input in another compressed format,
// which no GDSII stream can start like.
class GzipSource final : public ByteSource {
public:
    explicit GzipSource(ByteSource& inner);
    ~GzipSource();
    GzipSource(const GzipSource&) = delete;
    GzipSource& operator=(const GzipSource&) = delete;

    IoResult read(std::span<std::byte> into) override;
    // Looks at the first bytes of the input, so that compressed() is known
    // before the first read; fails as that read would.
    IoResult start();

    // Known once the first read has looked at the input.
    bool compressed() const noexcept { return mode_ == Mode::inflate; }

private:
    enum class Mode : std::uint8_t { undecided, raw, inflate, refused };
    // Where in the gzip stream the next input byte is.
    enum class Place : std::uint8_t {
        member_boundary, // before the first member or after one: a member, zero padding, or the end
        member_header,   // inside a member's header, read by Header
        deflate_data,    // inside a member's deflate data or trailer, inflated by ISA-L
        zero_padding,    // zero bytes after the last member, up to the end
    };
    // The output of one read, filled by the inflate loop.
    struct Output {
        std::span<std::byte> into;
        std::uint32_t size;         // of `into`, as ISA-L counts it
        std::uint32_t produced = 0;
    };

    // A member's header read as it comes, a few bytes per read at worst:
    // ISA-L's own header reading goes wrong when optional fields straddle
    // its input buffers, so it is given the deflate data and trailer only.
    class Header {
    public:
        enum class Step : std::uint8_t { more, done, bad };
        void reset() { *this = Header{}; }
        // Takes bytes of [data, data + size) up to the header's end.
        Step take(const std::byte* data, std::size_t size, std::size_t& consumed);
        // Where in the header the fault is.
        std::uint32_t position() const noexcept { return position_; }

    private:
        enum class Field : std::uint8_t { fixed, extra_length, extra, name, comment, header_crc };
        Step next_field();

        Field field_ = Field::fixed;
        std::uint8_t flags_ = 0;
        std::uint32_t position_ = 0; // bytes of the header taken so far
        std::uint32_t left_ = 0;     // bytes left in a field of known length
        std::uint32_t value_ = 0;    // extra length or header CRC, as it builds up
        std::uint32_t crc_ = 0;      // of the header bytes before the header CRC
    };

    IoResult detect(std::span<std::byte> into);
    IoResult read_raw(std::span<std::byte> into);
    IoResult inflate_into(std::span<std::byte> into);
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
    Mode mode_ = Mode::undecided;
    Place place_ = Place::member_boundary;
    Header header_;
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
