// gzip streams in the byte I/O layer: an input that starts with the gzip
// magic bytes is inflated on the fly (ISA-L), and an output can be deflated
// on its way to its descriptor (libdeflate, in parallel). Both keep memory
// constant whatever the file size.
//
// A GDSII stream starts with its HEADER record (0x00 0x06 0x00 0x02), so the
// magic bytes 0x1F 0x8B cannot be taken for one.
#pragma once

#include "io/byte_io.hpp"
#include "io/threads.hpp"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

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
    enum class Between : std::uint8_t { in_header, in_member, after_member, zero_padding };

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
    IoResult inflate_into(std::span<std::byte> into);
    int refill();
    IoResult fail(const char* what, std::uint64_t offset, DataFaultKind kind);

    ByteSource& inner_;
    Mode mode_ = Mode::undecided;
    Between between_ = Between::in_member;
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

// Input of one gzip member. Each member starts with an empty 32 KiB window
// and adds 18 bytes: on a 128 MiB layout at level 6, 512 KiB members come
// to 1.006 times `gzip -6`'s size (1 MiB: 1.0056, 128 KiB: 1.008), and two
// per thread in flight keep the memory near 2 MiB a thread.
inline constexpr std::size_t default_gzip_chunk = 512 * 1024;
inline constexpr int default_gzip_level = 6;

// Deflates what it is given into gzip members of `chunk_size` input bytes
// each, compressed independently by `threads` threads (libdeflate) and
// written to `inner` in order: gzip, zcat and every gzip reader take
// concatenated members as one stream. Two chunks per thread are in flight,
// no more than `chunks_in_flight` when it is given (0: no bound of its own)
// nor than max_gzip_chunks_in_flight; threads beyond the chunks in flight
// are not started, as they would find nothing to compress. With one thread,
// or when no thread can be started, each member is compressed on the
// calling thread as it fills. The first write error of `inner` sticks: nothing after it is
// written, and write and close return it. Closing compresses and writes
// what is left, then closes `inner`; an empty stream is one empty member.
class ParallelGzipWriter final : public ByteWriter {
public:
    ParallelGzipWriter(ByteWriter& inner, unsigned threads, int level = default_gzip_level,
                       std::size_t chunk_size = default_gzip_chunk, std::size_t chunks_in_flight = 0);
    ~ParallelGzipWriter();
    ParallelGzipWriter(const ParallelGzipWriter&) = delete;
    ParallelGzipWriter& operator=(const ParallelGzipWriter&) = delete;

    int write(std::span<const std::byte> bytes) override;
    int close() override;

    // Threads compressing beside the caller: 0 when it compresses itself.
    unsigned helper_threads() const noexcept { return static_cast<unsigned>(workers_.size()); }

private:
    struct Chunk;
    struct Compressor;

    // Hands the chunk being filled to the compressors (or compresses it),
    // then makes the next one free, writing finished members on the way.
    int submit_chunk();
    // Writes the oldest chunk once compressed; `wait` false only takes one
    // that is ready. Returns false when there was none to write.
    bool write_oldest(std::unique_lock<std::mutex>& lock, bool wait);
    void write_member(Chunk& chunk);
    void run_worker(Compressor& compressor) noexcept;
    void stop_workers();

    ByteWriter& inner_;
    std::size_t chunk_size_;
    std::vector<std::unique_ptr<Compressor>> compressors_;
    std::vector<std::unique_ptr<Chunk>> chunks_; // chunk i of the stream is chunks_[i % size]
    std::uint64_t filled_ = 0;  // chunks handed over
    std::uint64_t taken_ = 0;   // chunks a worker has started on
    std::uint64_t written_ = 0; // chunks written to inner_
    std::size_t fill_ = 0;      // bytes in the chunk being filled
    bool closed_ = false;
    int error_ = 0; // compressor allocation failure or first write error, sticky

    std::mutex mutex_;
    std::condition_variable work_wake_; // a chunk to compress, or the end
    std::condition_variable done_wake_; // a chunk compressed
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

} // namespace strmfix
