#include "io/gzip_source.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>

#include "io/messages.hpp"

namespace strmfix {

namespace {

constexpr std::byte gzip_magic_0{0x1F};
constexpr std::byte gzip_magic_1{0x8B};
// The magic of gzip's first versions, which gzip still reads as its own.
constexpr std::byte old_gzip_magic_1{0x9E};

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
// Raw data after a member: reported where the last member ends, since the
// zero padding that may come between is no part of the stream.
constexpr const char* trailing_data = messages::after_gzip_stream;
constexpr const char* corrupt = messages::corrupt_gzip;
constexpr const char* ends_early = messages::gzip_ends_early;

std::uint8_t* bytes(std::byte* p) noexcept { return reinterpret_cast<std::uint8_t*>(p); }

} // namespace

// ISA-L's inflate state: about 100 KiB, most of it its output history.
struct GzipSource::Stream {
    inflate_state state;
    // Ready for the deflate data after a member's header; ISA-L checks the
    // trailer (CRC and length) that follows it.
    void start_data() {
        isal_inflate_reset(&state);
        state.crc_flag = ISAL_GZIP_NO_HDR_VER;
    }
};

namespace {
constexpr std::uint8_t flag_header_crc = 0x02;
constexpr std::uint8_t flag_extra = 0x04;
constexpr std::uint8_t flag_name = 0x08;
constexpr std::uint8_t flag_comment = 0x10;
constexpr std::uint8_t flags_reserved = 0xE0;
constexpr std::uint32_t fixed_header_size = 10;
constexpr std::uint8_t method_deflate = 8;
} // namespace

GzipSource::Header::Step GzipSource::Header::next_field() {
    // The optional fields come in this order, each when its flag is set.
    if (field_ < Field::extra_length && (flags_ & flag_extra)) {
        field_ = Field::extra_length;
        left_ = 2;
    } else if (field_ < Field::name && (flags_ & flag_name)) {
        field_ = Field::name;
    } else if (field_ < Field::comment && (flags_ & flag_comment)) {
        field_ = Field::comment;
    } else if (field_ < Field::header_crc && (flags_ & flag_header_crc)) {
        field_ = Field::header_crc;
        left_ = 2;
    } else {
        return Step::done;
    }
    value_ = 0;
    return Step::more;
}

GzipSource::Header::Step GzipSource::Header::take(const std::byte* data, std::size_t size, std::size_t& consumed) {
    Step step = Step::more;
    for (consumed = 0; consumed < size && step == Step::more;) {
        const auto byte = static_cast<std::uint8_t>(data[consumed]);
        if (field_ == Field::header_crc) {
            value_ |= std::uint32_t{byte} << (8 * (2 - left_));
            if (--left_ == 0 && value_ != (crc_ & 0xFFFF)) return Step::bad; // position_ is the CRC's
        } else {
            crc_ = crc32_gzip_refl(crc_, &byte, 1);
        }
        switch (field_) {
        case Field::fixed:
            // The magic, the method (deflate, the only one) and flags whose
            // reserved bits are clear; the time, extra flags and OS are free.
            if ((position_ == 0 && byte != 0x1F) || (position_ == 1 && byte != 0x8B && byte != 0x9E) ||
                (position_ == 2 && byte != method_deflate) || (position_ == 3 && (byte & flags_reserved)))
                return Step::bad;
            if (position_ == 3) flags_ = byte;
            if (position_ + 1 == fixed_header_size) step = next_field();
            break;
        case Field::extra_length:
            value_ |= std::uint32_t{byte} << (8 * (2 - left_));
            if (--left_ == 0) {
                left_ = value_;
                field_ = Field::extra;
                if (left_ == 0) step = next_field();
            }
            break;
        case Field::extra:
            if (--left_ == 0) step = next_field();
            break;
        case Field::name:
        case Field::comment:
            if (byte == 0) step = next_field();
            break;
        case Field::header_crc:
            if (left_ == 0) step = Step::done;
            break;
        }
        ++position_;
        ++consumed;
    }
    return step;
}

GzipSource::GzipSource(ByteSource& inner) : inner_(inner) {}

GzipSource::~GzipSource() = default;

IoResult GzipSource::read(std::span<std::byte> into) {
    switch (mode_) {
    case Mode::undecided:
        return detect(into);
    case Mode::raw:
        return read_raw(into);
    case Mode::inflate:
        return inflate_into(into);
    case Mode::refused:
        break;
    }
    return pending_failure_; // refused: the format named at the start, every time
}

IoResult GzipSource::read_raw(std::span<std::byte> into) {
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

IoResult GzipSource::start() {
    if (mode_ != Mode::undecided) return {};
    return detect({});
}

IoResult GzipSource::detect(std::span<std::byte> into) {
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
        auto buffer = std::make_unique_for_overwrite<std::byte[]>(gzip_buffer_size);
        std::memcpy(buffer.get(), in_.get(), in_end_);
        in_ = std::move(buffer);
        // Only a gzip input pays for the inflate state.
        stream_ = std::make_unique<Stream>();
        isal_inflate_init(&stream_->state);
        mode_ = Mode::inflate;
        place_ = Place::member_boundary; // the first member starts here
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

int GzipSource::refill() {
    in_begin_ = in_end_ = 0;
    const IoResult got = inner_.read({in_.get(), gzip_buffer_size});
    in_end_ = got.count;
    if (got.error == 0 && got.count == 0) inner_ended_ = true;
    return got.error;
}

IoResult GzipSource::fail(const char* what, std::uint64_t offset, DataFaultKind kind) {
    pending_failure_ = {0, EBADMSG, {what, offset, true, kind}};
    return pending_failure_;
}

IoResult GzipSource::inflate_into(std::span<std::byte> into) {
    if (pending_failure_.error != 0) return pending_failure_;
    Output output{into, static_cast<std::uint32_t>(std::min<std::size_t>(into.size(), UINT32_MAX))};
    IoResult stop = {};
    for (bool going = true; going && output.produced < output.size;) {
        if (input_empty() && !inner_ended_) {
            if (const int error = refill()) {
                stop = {0, error};
                break;
            }
        }
        switch (place_) {
        case Place::member_boundary:
            going = at_member_boundary(stop);
            break;
        case Place::member_header:
            going = in_member_header(stop);
            break;
        case Place::deflate_data:
            going = in_deflate_data(output, stop);
            break;
        case Place::zero_padding:
            going = in_zero_padding(stop);
            break;
        }
    }
    if (output.produced > 0) {
        // What was inflated before a fault reaches the output; the fault is
        // reported by the next read.
        if (stop.error != 0) pending_failure_ = stop;
        return {output.produced, 0};
    }
    return stop;
}

bool GzipSource::at_member_boundary(IoResult& stop) {
    if (input_empty()) return false; // the end of the stream
    const std::byte next = in_[in_begin_];
    if (next == gzip_magic_0) {
        header_.reset();
        member_start_ = compressed_offset_;
        place_ = Place::member_header;
    } else if (next == std::byte{0}) {
        place_ = Place::zero_padding;
    } else {
        stop = fail(trailing_data, member_end_, DataFaultKind::trailing_data);
        return false;
    }
    return true;
}

bool GzipSource::in_member_header(IoResult& stop) {
    if (input_empty()) {
        stop = fail(ends_early, compressed_offset_, DataFaultKind::ends_early);
        return false;
    }
    std::size_t consumed = 0;
    const Header::Step step = header_.take(in_.get() + in_begin_, in_end_ - in_begin_, consumed);
    in_begin_ += consumed;
    compressed_offset_ += consumed;
    if (step == Header::Step::bad) {
        // Bytes after a member that do not even start like one are no
        // member: trailing data, as gzip has it.
        stop = header_.position() <= 1
                   ? fail(trailing_data, member_end_, DataFaultKind::trailing_data)
                   : fail(corrupt, member_start_ + header_.position(), DataFaultKind::known_wrong);
        return false;
    }
    if (step == Header::Step::done) {
        stream_->start_data();
        place_ = Place::deflate_data;
    }
    return true;
}

bool GzipSource::in_deflate_data(Output& output, IoResult& stop) {
    // With no input left, ISA-L is still called: it may hold inflated bytes
    // that a small output could not take.
    inflate_state& state = stream_->state;
    const bool input_left = !input_empty();
    const auto handed = static_cast<std::uint32_t>(in_end_ - in_begin_);
    const std::uint32_t room = output.size - output.produced;
    state.next_in = bytes(in_.get() + in_begin_);
    state.avail_in = handed;
    state.next_out = bytes(output.into.data()) + output.produced;
    state.avail_out = room;
    const int rc = isal_inflate(&state);
    // The bytes inflated before a fault (a CRC that does not match comes
    // after all of them) are kept, within the room given.
    const std::uint32_t made = state.avail_out <= room ? room - state.avail_out : 0;
    output.produced += made;
    if (rc < 0) {
        // On an error ISA-L's count of input left is not to be trusted (it
        // has been seen far past what it was handed): the fault lies in the
        // bytes handed so far, so their end is where it showed.
        stop = fail(corrupt, compressed_offset_ + handed, DataFaultKind::known_wrong);
        return false;
    }
    // At the end of a member ISA-L gives back the bytes it read ahead, so
    // the next member, padding or garbage is seen where it starts.
    const std::size_t consumed = handed - state.avail_in;
    in_begin_ += consumed;
    compressed_offset_ += consumed;
    if (state.block_state == ISAL_BLOCK_FINISH) {
        place_ = Place::member_boundary;
        member_end_ = compressed_offset_;
    } else if (consumed == 0 && made == 0) {
        // Nothing more to be had: the input ended inside the member, or
        // (never seen) ISA-L is stuck, which must not spin.
        stop = input_left ? fail(corrupt, compressed_offset_, DataFaultKind::known_wrong)
                          : fail(ends_early, compressed_offset_, DataFaultKind::ends_early);
        return false;
    }
    return true;
}

bool GzipSource::in_zero_padding(IoResult& stop) {
    if (input_empty()) return false; // the end of the stream
    const std::byte* begin = in_.get() + in_begin_;
    const std::byte* end = in_.get() + in_end_;
    const std::byte* nonzero = std::find_if(begin, end, [](std::byte b) { return b != std::byte{0}; });
    in_begin_ += static_cast<std::size_t>(nonzero - begin);
    compressed_offset_ += static_cast<std::uint64_t>(nonzero - begin);
    if (nonzero == end) return true;
    // Reported where the last member ends: the zeros were no padding after all.
    stop = fail(trailing_data, member_end_, DataFaultKind::trailing_data);
    return false;
}

} // namespace strmfix
