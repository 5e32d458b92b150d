// The input's format, told by its first bytes: a GDSII stream as it stands,
// gzip (inflated on the fly by GzipInflater), or another compressed format,
// refused by name so that the user knows what to decompress with.
//
// A GDSII stream starts with its HEADER record (0x00 0x06 0x00 0x02), so the
// magic bytes of gzip (0x1F 0x8B or 0x1F 0x9E) or of another format cannot be
// taken for one.
#pragma once

#include "io/byte_io.hpp"

#include <cstdint>
#include <memory>

namespace strmfix {

class GzipInflater;

// Serves `inner` as it stands, or inflated when it starts with the gzip
// magic. A fault of the compressed data fails the read with EBADMSG and a
// DataFault (see GzipInflater); so does an input in another compressed
// format, which no GDSII stream can start like.
class InputSource final : public ByteSource {
public:
    explicit InputSource(ByteSource& inner);
    ~InputSource();
    InputSource(const InputSource&) = delete;
    InputSource& operator=(const InputSource&) = delete;

    IoResult read(std::span<std::byte> into) override;
    // Looks at the first bytes of the input, so that compressed() is known
    // before the first read; fails as that read would.
    IoResult start();

    // Known once the first read has looked at the input.
    bool compressed() const noexcept { return mode_ == Mode::inflate; }

private:
    enum class Mode : std::uint8_t { undecided, raw, inflate, refused };

    IoResult detect(std::span<std::byte> into);
    IoResult read_raw(std::span<std::byte> into);
    bool input_empty() const noexcept { return in_begin_ == in_end_; }

    ByteSource& inner_;
    Mode mode_ = Mode::undecided;
    bool inner_ended_ = false;
    IoResult pending_failure_{}; // reported by the next read (raw), or by every read (refused)
    std::unique_ptr<std::byte[]> in_; // the first bytes, read to tell the format
    std::size_t in_begin_ = 0;        // unread first bytes are in_[in_begin_, in_end_)
    std::size_t in_end_ = 0;
    std::unique_ptr<GzipInflater> inflater_;
};

} // namespace strmfix
