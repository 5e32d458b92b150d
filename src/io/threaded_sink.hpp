// Output written on a second thread, so that writing overlaps reading and
// the record walk: a copy then costs about the longer of the two, not their
// sum.
#pragma once

#include "io/file_io.hpp"
#include "io/byte_io.hpp"
#include "io/threads.hpp"

#include <condition_variable>
#include <cstdlib>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace strmfix {

inline constexpr std::size_t default_ring_blocks = 8;
// Each block is preceded by a cache line for its headroom; a block this size
// makes a stride of 256 KiB, and the ring of 8 exactly one 2 MiB huge page.
inline constexpr std::size_t ring_block_size = default_block_size - 64;

// Lends the blocks of a small ring in turn; a writer thread writes each
// submitted block while the walk goes on in the next ones. The first write
// error sticks: nothing after it is written, what was written before stays,
// and submit and finish return it. On one thread, or if no thread can be
// started, each block is written in submit, and one block is lent over and
// over, so that it stays in the cache.
//
// finish() ends a stream but keeps the ring and the thread: restart() points
// the sink at the next output, so that a run over many files builds them
// once.
class ThreadedSink final : public BlockSink {
public:
    ThreadedSink(ByteWriter& output, std::size_t block_size, std::size_t ring_blocks, Threading threading);
    // A sink with no output yet: restart() gives it one.
    ThreadedSink(std::size_t block_size, std::size_t ring_blocks, Threading threading);
    ~ThreadedSink();
    ThreadedSink(const ThreadedSink&) = delete;
    ThreadedSink& operator=(const ThreadedSink&) = delete;

    Block acquire() override;
    int submit(std::span<const Piece> pieces) override;
    // Waits until every block is written, then closes the output.
    int finish() override;

    // The next stream goes to `output`, with no error carried over. Blocks
    // of the last stream still unwritten are written first. With
    // Threading::one_thread the blocks of this stream are written in submit
    // even where a writer thread runs: for a stream that fits in a block,
    // handing it over would cost more than the write.
    void restart(ByteWriter& output, Threading threading);

    // Whether a writer thread runs: false on one thread or when none could start.
    bool threaded() const noexcept { return writer_.joinable(); }

private:
    struct Slot {
        std::byte* data;
        std::vector<Piece> pieces{}; // the output of the block, once submitted
    };

    void run_writer();
    // Writes the oldest submitted blocks, unlocking around the write.
    void write_next(std::unique_lock<std::mutex>& lock);
    void stop_writer();
    // Waits until the writer thread has written every submitted block.
    void drain(std::unique_lock<std::mutex>& lock);

    ByteWriter* output_;
    std::size_t block_size_;
    std::size_t resume_at_; // blocks still to write when a waiting walk resumes
    struct FreeStorage {
        void operator()(std::byte* p) const noexcept { std::free(p); }
    };
    std::unique_ptr<std::byte, FreeStorage> storage_;
    std::vector<Slot> slots_;
    std::vector<Piece> batch_; // the pieces of the blocks being written

    std::mutex mutex_;
    std::condition_variable submitted_wake_; // a block for the writer, or the end
    std::condition_variable written_wake_;   // a block free again
    // Blocks counted since the start; slot i % ring size holds block i.
    std::uint64_t submitted_ = 0;
    std::uint64_t written_ = 0;
    bool finishing_ = false;
    bool write_in_submit_ = false; // this stream's blocks are written on the walk's thread
    int write_error_ = 0;
    std::thread writer_;
};

} // namespace strmfix
