#include "io/gzip_inflater.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <isa-l/igzip_lib.h>

#include "io/messages.hpp"

namespace strmfix {

namespace {

// Raw data after a member: reported where the last member ends, since the
// zero padding that may come between is no part of the stream.
constexpr const char* trailing_data = messages::after_gzip_stream;
constexpr const char* corrupt = messages::corrupt_gzip;
constexpr const char* ends_early = messages::gzip_ends_early;

std::uint8_t* bytes(std::byte* p) noexcept { return reinterpret_cast<std::uint8_t*>(p); }

} // namespace

// ISA-L's inflate state: about 100 KiB, most of it its output history.
struct GzipInflater::Stream {
    inflate_state state;
    // Ready for the deflate data after a member's header; ISA-L checks the
    // trailer (CRC and length) that follows it.
    void start_data() {
        isal_inflate_reset(&state);
        state.crc_flag = ISAL_GZIP_NO_HDR_VER;
    }
};

GzipInflater::GzipInflater(ByteSource& inner, std::span<const std::byte> first, bool inner_ended)
    : inner_(inner), inner_ended_(inner_ended), in_(std::make_unique_for_overwrite<std::byte[]>(gzip_buffer_size)),
      in_end_(first.size()), stream_(std::make_unique<Stream>()) {
    std::memcpy(in_.get(), first.data(), first.size());
    isal_inflate_init(&stream_->state);
}

GzipInflater::~GzipInflater() = default;

int GzipInflater::refill() {
    in_begin_ = in_end_ = 0;
    const IoResult got = inner_.read({in_.get(), gzip_buffer_size});
    in_end_ = got.count;
    if (got.error == 0 && got.count == 0) inner_ended_ = true;
    return got.error;
}

IoResult GzipInflater::fail(const char* what, std::uint64_t offset, DataFaultKind kind) {
    pending_failure_ = {0, EBADMSG, {what, offset, true, kind}};
    return pending_failure_;
}

IoResult GzipInflater::read(std::span<std::byte> into) {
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

bool GzipInflater::at_member_boundary(IoResult& stop) {
    if (input_empty()) return false; // the end of the stream
    const std::byte next = in_[in_begin_];
    if (next == gzip_magic_0) {
        header_ = {};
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

bool GzipInflater::in_member_header(IoResult& stop) {
    if (input_empty()) {
        stop = fail(ends_early, compressed_offset_, DataFaultKind::ends_early);
        return false;
    }
    const GzipHeaderStep step = header_.take({in_.get() + in_begin_, in_end_ - in_begin_});
    in_begin_ += step.consumed;
    compressed_offset_ += step.consumed;
    if (step.status == GzipHeaderStatus::malformed) {
        // Bytes after a member that do not even start like one are no
        // member: trailing data, as gzip has it.
        stop = step.fault == GzipHeaderFault::not_gzip
                   ? fail(trailing_data, member_end_, DataFaultKind::trailing_data)
                   : fail(corrupt, member_start_ + step.position, DataFaultKind::known_wrong);
        return false;
    }
    if (step.status == GzipHeaderStatus::done) {
        stream_->start_data();
        place_ = Place::deflate_data;
    }
    return true;
}

bool GzipInflater::in_deflate_data(Output& output, IoResult& stop) {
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

bool GzipInflater::in_zero_padding(IoResult& stop) {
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
