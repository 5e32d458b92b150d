#include "io/threaded_sink.hpp"

#include "io/out_of_memory.hpp"

#include <cerrno>
#include <cstdlib>
#include <new>

#include <sys/mman.h>

#include <algorithm>
#include <system_error>

namespace strmfix {

namespace {

constexpr std::size_t block_alignment = 64;
static_assert(block_headroom <= block_alignment);

// The errno that tells an exception from a write: ENOMEM for an allocation
// that failed, the code of a system error, EIO for anything else. A write
// runs on the writer thread, where an exception would end the process.
int error_of_current_exception() noexcept {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    } catch (const std::system_error& error) {
        return error.code().value() != 0 ? error.code().value() : EIO;
    } catch (...) {
        return EIO;
    }
}

} // namespace

namespace {
constexpr std::size_t huge_page = 2 * 1024 * 1024;
} // namespace

ThreadedSink::ThreadedSink(ByteWriter& output, std::size_t block_size, std::size_t ring_blocks,
                           Threading threading)
    : ThreadedSink(block_size, ring_blocks, threading) {
    output_ = &output;
}

ThreadedSink::ThreadedSink(std::size_t block_size, std::size_t ring_blocks, Threading threading)
    : output_(nullptr), block_size_(block_size), resume_at_(ring_blocks / 2) {
    // Each block starts on a cache line: the kernel copies into and out of
    // aligned memory faster. Its headroom is the end of the line before.
    const std::size_t stride = block_alignment + (block_size + block_alignment - 1) / block_alignment * block_alignment;
    // The ring in huge pages where the system offers them: a few faults
    // instead of one per 4 KiB page, which a short run pays for dearly.
    const std::size_t room = (stride * ring_blocks + huge_page - 1) / huge_page * huge_page;
    storage_.reset(static_cast<std::byte*>(std::aligned_alloc(huge_page, room)));
    if (!storage_) throw_out_of_memory();
    ::madvise(storage_.get(), room, MADV_HUGEPAGE);
    void* first = storage_.get();
    for (std::size_t i = 0; i < ring_blocks; ++i)
        slots_.push_back({static_cast<std::byte*>(first) + i * stride + block_alignment});
    if (threading == Threading::writer_thread) {
        try {
            writer_ = std::thread([this] { run_writer(); });
        } catch (const std::system_error&) {
            // No thread to be had (a process limit): submit writes each block.
        }
    }
    // Written in submit, a block is free again at once: the first one serves
    // all, and the rest of the storage is never touched.
    if (!writer_.joinable()) {
        slots_.resize(1);
        write_in_submit_ = true;
    }
}

ThreadedSink::~ThreadedSink() { stop_writer(); }

void ThreadedSink::stop_writer() {
    if (!writer_.joinable()) return;
    {
        const std::lock_guard lock(mutex_);
        finishing_ = true;
    }
    submitted_wake_.notify_one();
    writer_.join();
}

void ThreadedSink::drain(std::unique_lock<std::mutex>& lock) {
    if (writer_.joinable()) written_wake_.wait(lock, [this] { return written_ == submitted_; });
}

void ThreadedSink::restart(ByteWriter& output, Threading threading) {
    std::unique_lock lock(mutex_);
    drain(lock);
    output_ = &output;
    write_error_ = 0;
    write_in_submit_ = threading == Threading::one_thread || !writer_.joinable();
}

void ThreadedSink::write_next(std::unique_lock<std::mutex>& lock) {
    // The blocks waiting, up to half the ring, go out in one gathered write:
    // fewer calls, and the other half stays free for the walk meanwhile.
    // An exception (a batch that cannot grow, a writer that throws) is
    // taken as the write's error, so that the blocks still count as written
    // and the walk is never left waiting for them.
    const std::uint64_t count = std::min<std::uint64_t>(submitted_ - written_, std::max<std::size_t>(resume_at_, 1));
    if (write_error_ == 0) {
        try {
            batch_.clear();
            for (std::uint64_t block = written_; block < written_ + count; ++block) {
                const std::vector<Piece>& pieces = slots_[block % slots_.size()].pieces;
                batch_.insert(batch_.end(), pieces.begin(), pieces.end());
            }
        } catch (...) {
            write_error_ = error_of_current_exception();
        }
    }
    if (write_error_ == 0) {
        ByteWriter& output = *output_;
        lock.unlock();
        int error = 0;
        try {
            error = output.write_pieces(batch_);
        } catch (...) {
            error = error_of_current_exception();
        }
        lock.lock();
        write_error_ = error;
    }
    written_ += count;
}

void ThreadedSink::run_writer() {
    std::unique_lock lock(mutex_);
    for (;;) {
        // Blocks of a stream written in submit are not the writer's.
        submitted_wake_.wait(lock, [this] { return finishing_ || (!write_in_submit_ && submitted_ > written_); });
        if (write_in_submit_ || submitted_ == written_) return; // finishing, and all is written
        write_next(lock);
        if (submitted_ - written_ <= resume_at_) written_wake_.notify_all();
    }
}

Block ThreadedSink::acquire() {
    std::unique_lock lock(mutex_);
    // A full ring is left to drain to half before the walk goes on: one
    // wakeup per half ring rather than one per block.
    if (submitted_ - written_ == slots_.size())
        written_wake_.wait(lock, [this] { return submitted_ - written_ <= resume_at_; });
    return {slots_[submitted_ % slots_.size()].data, block_size_};
}

int ThreadedSink::submit(std::span<const Piece> pieces) {
    std::unique_lock lock(mutex_);
    Slot& slot = slots_[submitted_ % slots_.size()];
    slot.pieces.assign(pieces.begin(), pieces.end());
    ++submitted_;
    if (write_in_submit_) {
        write_next(lock);
    } else {
        lock.unlock();
        submitted_wake_.notify_one();
        lock.lock();
    }
    return write_error_;
}

int ThreadedSink::finish() {
    std::unique_lock lock(mutex_);
    drain(lock);
    const int close_error = output_->close();
    return write_error_ != 0 ? write_error_ : close_error;
}

} // namespace strmfix
