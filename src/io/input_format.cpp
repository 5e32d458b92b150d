#include "io/input_format.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "io/gzip_header.hpp"
#include "io/gzip_inflater.hpp"
#include "io/messages.hpp"

namespace strmfix {

namespace {

// Compressed formats that a GDSII stream (which starts 0x00 0x06 0x00 0x02)
// cannot be taken for, named so that the user knows what to decompress with.
struct OtherFormat {
    std::span<const unsigned char> magic;
    const char* what;
    // Bits of the first byte that may take any value: the magic is a range.
    unsigned char free_low_bits = 0;
};
constexpr unsigned char zstd_magic[] = {0x28, 0xB5, 0x2F, 0xFD};
// A zstd skippable frame, 0x184D2A50 to 0x184D2A5F little-endian: pzstd
// starts its files with one, and zstd -d reads them.
constexpr unsigned char zstd_skippable_magic[] = {0x50, 0x2A, 0x4D, 0x18};
constexpr unsigned char xz_magic[] = {0xFD, '7', 'z', 'X', 'Z', 0x00};
constexpr unsigned char bzip2_magic[] = {'B', 'Z', 'h'};
constexpr unsigned char lzip_magic[] = {'L', 'Z', 'I', 'P'};
constexpr unsigned char zip_magic[] = {'P', 'K', 0x03, 0x04};
constexpr unsigned char compress_magic[] = {0x1F, 0x9D};
constexpr OtherFormat other_formats[] = {
    {zstd_magic, messages::zstd_data},
    {zstd_skippable_magic, messages::zstd_data, 0x0F},
    {xz_magic, messages::xz_data},
    {bzip2_magic, messages::bzip2_data},
    {lzip_magic, messages::lzip_data},
    {zip_magic, messages::zip_archive},
    {compress_magic, messages::compress_data},
};
constexpr std::size_t longest_magic = 6;
// The first read asks for this much: a small file then comes in the read
// that shows its format, not in one more.
constexpr std::size_t first_read_size = 16 * 1024;
static_assert(first_read_size <= gzip_buffer_size);

} // namespace

InputSource::InputSource(ByteSource& inner) : inner_(inner) {}

InputSource::~InputSource() = default;

IoResult InputSource::read(std::span<std::byte> into) {
    switch (mode_) {
    case Mode::undecided:
        return detect(into);
    case Mode::raw:
        return read_raw(into);
    case Mode::inflate:
        return inflater_->read(into);
    case Mode::refused:
        break;
    }
    return pending_failure_; // refused: the format named at the start, every time
}

IoResult InputSource::read_raw(std::span<std::byte> into) {
    if (input_empty()) {
        if (pending_failure_.error != 0) return std::exchange(pending_failure_, {});
        if (inner_ended_) return {};
        return inner_.read(into);
    }
    // The bytes read to look for the magic come first.
    std::size_t count = std::min(into.size(), in_end_ - in_begin_);
    std::memcpy(into.data(), in_.get() + in_begin_, count);
    in_begin_ += count;
    // The rest of the block in the same read: a small file is then one
    // block, and one write. A failure waits for the next read.
    if (input_empty() && count < into.size()) {
        const IoResult more = inner_.read(into.subspan(count));
        if (more.error != 0) pending_failure_ = more;
        // The end, seen here, is not asked for again.
        if (more.error == 0 && more.count == 0) inner_ended_ = true;
        count += more.count;
    }
    return {count, 0};
}

IoResult InputSource::start() {
    if (mode_ != Mode::undecided) return {};
    return detect({});
}

IoResult InputSource::detect(std::span<std::byte> into) {
    // The first bytes tell the format: a raw input, the common case, never
    // pays for the large buffer (its pages cost a short run dearly).
    if (!in_) in_ = std::make_unique_for_overwrite<std::byte[]>(first_read_size);
    while (in_end_ < longest_magic) {
        const IoResult got = inner_.read({in_.get() + in_end_, first_read_size - in_end_});
        if (got.error != 0) return got;
        if (got.count == 0) {
            inner_ended_ = true;
            break;
        }
        in_end_ += got.count;
    }
    if (in_end_ >= 2 && in_[0] == gzip_magic_0 && (in_[1] == gzip_magic_1 || in_[1] == old_gzip_magic_1)) {
        // Only a gzip input pays for the inflater's buffer and state; the
        // first bytes go on to it.
        const std::span<const std::byte> first{in_.get(), in_end_};
        inflater_ = std::make_unique<GzipInflater>(inner_, first, inner_ended_);
        in_.reset();
        in_end_ = 0;
        mode_ = Mode::inflate;
    } else {
        for (const OtherFormat& format : other_formats) {
            const auto first = static_cast<unsigned char>(in_[0]) & ~format.free_low_bits;
            if (in_end_ >= format.magic.size() && first == format.magic[0] &&
                std::memcmp(in_.get() + 1, format.magic.data() + 1, format.magic.size() - 1) == 0) {
                mode_ = Mode::refused;
                pending_failure_ = {0, EBADMSG, {format.what, 0, false, DataFaultKind::other_format}};
                return pending_failure_;
            }
        }
        mode_ = Mode::raw;
    }
    // start() only looks: nothing to hand on yet.
    if (into.empty()) return {};
    return read(into);
}

} // namespace strmfix
