// gzip output in the byte I/O layer: what is written is deflated into
// members on several threads (libdeflate) on its way to the file, in memory
// that stays the same whatever the file size.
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

// Input of one gzip member. Each member starts with an empty 32 KiB window
// and adds 18 bytes, so larger members compress a little better; this size
// keeps the output close to `gzip -6`'s (bench/results.md), and two per
// thread in flight keep the memory near 2 MiB a thread.
inline constexpr std::size_t default_gzip_chunk = 512 * 1024;
inline constexpr int default_gzip_level = 6;

// Deflates what it is given into gzip members of `chunk_size` input bytes
// each, compressed independently by `threads` threads (libdeflate) and
// written to `inner` in order: gzip, zcat and every gzip reader take
// concatenated members as one stream. gzip_chunks_per_thread chunks per
// thread are in flight, no more than `chunks_in_flight` when it is given (0:
// no bound of its own); threads beyond the chunks in flight are not started, as they would
// find nothing to compress. With one thread, or when no thread can be
// started, each member is compressed on the calling thread as it fills. The
// first write error of `inner` sticks: nothing after it is written, and write and close return it. Closing compresses and writes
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
