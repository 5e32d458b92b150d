/*
 * Reads input that may be gzip-compressed, and writes gzip output, through zlib. On its first read
 * or start(), GzipSource peeks at the opening bytes. The gzip magic switches it to inflating,
 * another compressed format's magic refuses the input with a message naming that format, and
 * anything else passes through raw, the peeked bytes first. Inflating follows concatenated members
 * and zero padding, and reports bad data as EBADMSG with a compressed offset. GzipWriter deflates
 * each write through its own buffer into the wrapped writer and finishes the stream on close.
 */
#include "gzip_io.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <unistd.h>
#include <zlib.h>

namespace strmfix {

namespace {

// windowBits 15 with 16 added: a gzip wrapper, not a zlib one.
constexpr int gzip_window_bits = 15 + 16;
constexpr std::byte gzip_magic_0{0x1F};
constexpr std::byte gzip_magic_1{0x8B};

// Compressed formats that a GDSII stream (which starts 0x00 0x06 0x00 0x02)
// cannot be taken for, named so that the user knows what to decompress with.
struct OtherFormat {
    std::span<const unsigned char> magic;
    const char* what;
};
constexpr unsigned char zstd_magic[] = {0x28, 0xB5, 0x2F, 0xFD};
constexpr unsigned char xz_magic[] = {0xFD, '7', 'z', 'X', 'Z', 0x00};
constexpr unsigned char bzip2_magic[] = {'B', 'Z', 'h'};
constexpr unsigned char lzip_magic[] = {'L', 'Z', 'I', 'P'};
constexpr unsigned char zip_magic[] = {'P', 'K', 0x03, 0x04};
// Checked only when the gzip magic is absent; a format matches only if its whole magic was peeked.
constexpr OtherFormat other_formats[] = {
    {zstd_magic, "zstd data, not a GDSII stream"},
    {xz_magic, "xz data, not a GDSII stream"},
    {bzip2_magic, "bzip2 data, not a GDSII stream"},
    {lzip_magic, "lzip data, not a GDSII stream"},
    {zip_magic, "zip archive, not a GDSII stream"},
};
// The xz magic's length, the longest above; detect reads at least this many bytes unless the input
// ends first.
constexpr std::size_t longest_magic = 6;
// Raw data after a member: reported where the last member ends, since the
// zero padding that may come between is no part of the stream.
constexpr const char* trailing_data = "data after the end of the gzip stream";

Bytef* bytes(std::byte* p) noexcept { return reinterpret_cast<Bytef*>(p); }
// zlib's next_in is not const before 1.2.9's ZLIB_CONST; it is only read.
Bytef* bytes(const std::byte* p) noexcept { return reinterpret_cast<Bytef*>(const_cast<std::byte*>(p)); }

} // namespace

struct GzipSource::Stream {
    z_stream z = {};
    // Set once inflateInit2 succeeded, so that inflateEnd runs only for an initialised stream.
    bool ready = false;
    ~Stream() {
        if (ready) inflateEnd(&z);
    }
};

GzipSource::GzipSource(ByteSource& inner) : inner_(inner), stream_(std::make_unique<Stream>()) {}

GzipSource::~GzipSource() = default;

IoResult GzipSource::read(std::span<std::byte> into) {
    switch (mode_) {
    case Mode::undecided:
        return detect(into);
    case Mode::raw:
        if (in_begin_ != in_end_) {
            // The bytes read to look for the magic come first.
            const std::size_t count = std::min(into.size(), in_end_ - in_begin_);
            std::memcpy(into.data(), in_.get() + in_begin_, count);
            in_begin_ += count;
            return {count, 0};
        }
        return inner_.read(into);
    case Mode::inflate:
        return inflate_into(into);
    case Mode::refused:
        return pending_failure_;
    }
    // Reached only by a mode value outside the enum.
    return {0, EINVAL};
}

IoResult GzipSource::start() {
    // Detection runs once; the empty span lets start trigger it early without consuming any
    // output.
    if (mode_ != Mode::undecided) return {};
    return detect({});
}

IoResult GzipSource::detect(std::span<std::byte> into) {
    in_ = std::make_unique_for_overwrite<std::byte[]>(gzip_buffer_size);
    // One inner read may return fewer bytes than asked, so reading repeats until the magic can be
    // compared or the input ends.
    while (in_end_ < longest_magic) {
        const IoResult got = inner_.read({in_.get() + in_end_, gzip_buffer_size - in_end_});
        if (got.error != 0) return got;
        if (got.count == 0) break;
        in_end_ += got.count;
    }
    // Two bytes suffice here, so a short input such as 1F 8B 08 is inflated and then fails with
    // "gzip stream ends early".
    if (in_end_ >= 2 && in_[0] == gzip_magic_0 && in_[1] == gzip_magic_1) {
        if (inflateInit2(&stream_->z, gzip_window_bits) != Z_OK) return {0, ENOMEM};
        stream_->ready = true;
        mode_ = Mode::inflate;
        between_ = Between::after_member; // the first member starts here
    } else {
        for (const OtherFormat& format : other_formats) {
            if (in_end_ >= format.magic.size() &&
                std::memcmp(in_.get(), format.magic.data(), format.magic.size()) == 0) {
                mode_ = Mode::refused;
                // Kept so that every later read in refused mode returns the same failure.
                pending_failure_ = {0, EBADMSG, {format.what, 0, false}};
                return pending_failure_;
            }
        }
        mode_ = Mode::raw;
    }
    // Hands the caller's span to the mode just chosen, so the first read already yields data.
    return read(into);
}

int GzipSource::refill() {
    in_begin_ = in_end_ = 0;
    const IoResult got = inner_.read({in_.get(), gzip_buffer_size});
    in_end_ = got.count;
    // Zero bytes without an error mark the end; an error leaves inner_ended_ unset, so a later
    // read tries again.
    if (got.error == 0 && got.count == 0) inner_ended_ = true;
    return got.error;
}

IoResult GzipSource::fail(const char* what, std::uint64_t offset) {
    pending_failure_ = {0, EBADMSG, {what, offset, true}};
    return pending_failure_;
}

IoResult GzipSource::inflate_into(std::span<std::byte> into) {
    // A fault that follows already-delivered output is returned here, on the next call.
    if (pending_failure_.error != 0) return pending_failure_;
    z_stream& z = stream_->z;
    z.next_out = bytes(into.data());
    // zlib counts output in 32 bits, so a larger span is filled only in part.
    z.avail_out = static_cast<uInt>(std::min<std::size_t>(into.size(), UINT32_MAX));
    const uInt out_size = z.avail_out;
    IoResult stop = {};
    while (z.avail_out > 0) {
        if (in_begin_ == in_end_) {
            if (!inner_ended_) {
                if (const int error = refill()) {
                    stop = {0, error};
                    break;
                }
            }
            // At the end of the input, a stream between members or in padding ends cleanly; only
            // one inside a member is cut short.
            if (inner_ended_) {
                if (between_ == Between::in_member) stop = fail("gzip stream ends early", compressed_offset_);
                break;
            }
        }
        // Only the first byte decides: 0x1F opens another member (inflate rejects a wrong second
        // byte as corrupt), zero opens padding.
        if (between_ == Between::after_member) {
            if (in_[in_begin_] == gzip_magic_0) {
                inflateReset(&z);
                between_ = Between::in_member;
            } else if (in_[in_begin_] == std::byte{0}) {
                between_ = Between::zero_padding;
            } else {
                stop = fail(trailing_data, member_end_);
                break;
            }
        }
        // Padding may span several buffers; an all-zero buffer continues the loop to refill. A
        // nonzero byte after it, even 0x1F, is trailing data: a member ending at 100, then five
        // zeros and a byte 'X', fails at offset 100.
        if (between_ == Between::zero_padding) {
            const std::byte* begin = in_.get() + in_begin_;
            const std::byte* end = in_.get() + in_end_;
            const std::byte* nonzero = std::find_if(begin, end, [](std::byte b) { return b != std::byte{0}; });
            in_begin_ += static_cast<std::size_t>(nonzero - begin);
            compressed_offset_ += static_cast<std::uint64_t>(nonzero - begin);
            if (nonzero != end) {
                stop = fail(trailing_data, member_end_);
                break;
            }
            continue;
        }
        z.next_in = bytes(in_.get() + in_begin_);
        z.avail_in = static_cast<uInt>(in_end_ - in_begin_);
        const int rc = inflate(&z, Z_NO_FLUSH);
        // Whatever zlib did not read stays in the buffer for the next inflate call.
        const std::size_t consumed = in_end_ - in_begin_ - z.avail_in;
        in_begin_ += consumed;
        compressed_offset_ += consumed;
        if (rc == Z_STREAM_END) {
            // The next member, padding or the end may follow in the same buffer.
            between_ = Between::after_member;
            member_end_ = compressed_offset_;
        } else if (rc == Z_MEM_ERROR) {
            stop = pending_failure_ = {0, ENOMEM, {}};
            break;
        } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
            stop = fail("corrupt gzip data", compressed_offset_);
            break;
        }
    }
    // Output already made is returned with no error; the stop, if any, waits in pending_failure_.
    const std::size_t produced = out_size - z.avail_out;
    if (produced > 0) {
        // What was inflated before a fault reaches the output; the fault is
        // reported by the next read.
        if (stop.error != 0) pending_failure_ = stop;
        return {produced, 0};
    }
    return stop;
}

struct GzipWriter::Stream {
    z_stream z = {};
    bool ready = false;
    void end() {
        if (ready) deflateEnd(&z);
        ready = false;
    }
    ~Stream() { end(); }
};

// A failed init is kept in error_, so every write and close returns it.
GzipWriter::GzipWriter(ByteWriter& inner)
    : inner_(inner), out_(std::make_unique_for_overwrite<std::byte[]>(gzip_buffer_size)),
      stream_(std::make_unique<Stream>()) {
    if (deflateInit2(&stream_->z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, gzip_window_bits, 8,
                     Z_DEFAULT_STRATEGY) == Z_OK) {
        stream_->ready = true;
    } else {
        error_ = ENOMEM;
    }
}

GzipWriter::~GzipWriter() = default;

// Feeds the bytes through the fixed output buffer, passing each filled part to inner_.
int GzipWriter::deflate_all(const std::byte* begin, std::size_t size, int flush) {
    z_stream& z = stream_->z;
    z.next_in = bytes(begin);
    z.avail_in = static_cast<uInt>(size);
    int rc = Z_OK;
    do {
        z.next_out = bytes(out_.get());
        z.avail_out = static_cast<uInt>(gzip_buffer_size);
        rc = deflate(&z, flush);
        if (rc == Z_STREAM_ERROR) return EINVAL;
        const std::size_t have = gzip_buffer_size - z.avail_out;
        if (have > 0) {
            if (const int error = inner_.write({out_.get(), have})) return error;
        }
    } while (z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    return 0;
}

int GzipWriter::write(std::span<const std::byte> bytes) {
    // After the first error, writes deflate nothing and return that error.
    if (error_ == 0) error_ = deflate_all(bytes.data(), bytes.size(), Z_NO_FLUSH);
    return error_;
}

int GzipWriter::close() {
    if (error_ == 0) error_ = deflate_all(nullptr, 0, Z_FINISH);
    // inner_ is closed even after a deflate error; the first error found is the one returned.
    stream_->end();
    const int close_error = inner_.close();
    if (error_ == 0) error_ = close_error;
    return error_;
}

} // namespace strmfix
