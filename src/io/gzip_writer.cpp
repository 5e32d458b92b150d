#include "io/gzip_writer.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <libdeflate.h>

namespace strmfix {

// One compressor per thread: libdeflate's state is not shared.
struct ParallelGzipWriter::Compressor {
    libdeflate_compressor* state;
    explicit Compressor(int level) : state(libdeflate_alloc_compressor(level)) {}
    ~Compressor() { libdeflate_free_compressor(state); }
    Compressor(const Compressor&) = delete;
    Compressor& operator=(const Compressor&) = delete;
};

struct ParallelGzipWriter::Chunk {
    std::unique_ptr<std::byte[]> in;
    std::unique_ptr<std::byte[]> out;
    std::size_t in_size = 0;
    std::size_t out_size = 0;
    bool compressed = false; // guarded by mutex_ when workers run

    void compress(libdeflate_compressor* compressor, std::size_t out_capacity) {
        out_size = libdeflate_gzip_compress(compressor, in.get(), in_size, out.get(), out_capacity);
    }
};

ParallelGzipWriter::ParallelGzipWriter(ByteWriter& inner, unsigned threads, int level, std::size_t chunk_size,
                                       std::size_t chunks_in_flight)
    : inner_(inner), chunk_size_(std::max<std::size_t>(chunk_size, 1)) {
    // The thread plan's chunks per thread; within the bounds, whatever the
    // thread count asked.
    std::size_t chunk_count = threads <= 1 ? 1 : gzip_chunks_per_thread * std::size_t{threads};
    if (chunks_in_flight != 0) chunk_count = std::min(chunk_count, chunks_in_flight);
    threads = chunk_count == 1 ? 1 : static_cast<unsigned>(std::min<std::size_t>(threads, chunk_count));
    compressors_.push_back(std::make_unique<Compressor>(level));
    if (compressors_[0]->state == nullptr) {
        error_ = ENOMEM; // a level libdeflate does not have, or no memory
        return;
    }
    const std::size_t out_capacity = libdeflate_gzip_compress_bound(compressors_[0]->state, chunk_size_);
    for (std::size_t i = 0; i < chunk_count; ++i) {
        auto chunk = std::make_unique<Chunk>();
        // Pages are touched only as chunks are used: a short stream stays small.
        chunk->in = std::make_unique_for_overwrite<std::byte[]>(chunk_size_);
        chunk->out = std::make_unique_for_overwrite<std::byte[]>(out_capacity);
        chunks_.push_back(std::move(chunk));
    }
    if (threads == 1) return;
    for (unsigned i = 1; i < threads; ++i) {
        compressors_.push_back(std::make_unique<Compressor>(level));
        if (compressors_.back()->state == nullptr) {
            compressors_.pop_back();
            break;
        }
    }
    for (const std::unique_ptr<Compressor>& compressor : compressors_) {
        try {
            workers_.emplace_back([this, &compressor = *compressor] { run_worker(compressor); });
        } catch (const std::system_error&) {
            break; // the threads started share the work; none: the caller compresses
        }
    }
}

ParallelGzipWriter::~ParallelGzipWriter() { stop_workers(); }

void ParallelGzipWriter::stop_workers() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    work_wake_.notify_all();
    for (std::thread& worker : workers_) worker.join();
    workers_.clear();
}

// Nothing here throws, so nothing can end the process from this thread:
// libdeflate is C, and the waits and locks of a std::mutex in use do not.
void ParallelGzipWriter::run_worker(Compressor& compressor) noexcept {
    const std::size_t out_capacity = libdeflate_gzip_compress_bound(compressor.state, chunk_size_);
    std::unique_lock lock(mutex_);
    for (;;) {
        work_wake_.wait(lock, [this] { return stopping_ || taken_ < filled_; });
        if (taken_ == filled_) return;
        Chunk& chunk = *chunks_[taken_++ % chunks_.size()];
        lock.unlock();
        chunk.compress(compressor.state, out_capacity);
        lock.lock();
        chunk.compressed = true;
        done_wake_.notify_all();
    }
}

void ParallelGzipWriter::write_member(Chunk& chunk) {
    // Chunks are still compressed after an error, but never written.
    if (error_ != 0) return;
    if (chunk.out_size == 0) {
        error_ = ENOMEM; // libdeflate found the output bound too small: cannot happen
    } else {
        error_ = inner_.write({chunk.out.get(), chunk.out_size});
    }
}

bool ParallelGzipWriter::write_oldest(std::unique_lock<std::mutex>& lock, bool wait) {
    if (written_ == filled_) return false;
    Chunk& chunk = *chunks_[written_ % chunks_.size()];
    if (wait) {
        done_wake_.wait(lock, [&chunk] { return chunk.compressed; });
    } else if (!chunk.compressed) {
        return false;
    }
    // The chunk is no worker's until it is handed over again, which only
    // this thread does: it is written unlocked.
    lock.unlock();
    write_member(chunk);
    lock.lock();
    chunk.compressed = false;
    ++written_;
    return true;
}

int ParallelGzipWriter::submit_chunk() {
    Chunk& chunk = *chunks_[filled_ % chunks_.size()];
    chunk.in_size = fill_;
    fill_ = 0;
    if (workers_.empty()) {
        const std::size_t out_capacity = libdeflate_gzip_compress_bound(compressors_[0]->state, chunk_size_);
        chunk.compress(compressors_[0]->state, out_capacity);
        ++filled_;
        write_member(chunk);
        ++written_;
        return error_;
    }
    std::unique_lock lock(mutex_);
    ++filled_;
    work_wake_.notify_one();
    // Members written as soon as they are ready keep the output flowing;
    // the wait is only for a chunk to fill next.
    while (write_oldest(lock, false)) {
    }
    if (filled_ - written_ == chunks_.size()) write_oldest(lock, true);
    return error_;
}

int ParallelGzipWriter::write(std::span<const std::byte> bytes) {
    if (closed_) return EBADF;
    while (error_ == 0 && !bytes.empty()) {
        Chunk& chunk = *chunks_[filled_ % chunks_.size()];
        const std::size_t take = std::min(bytes.size(), chunk_size_ - fill_);
        std::memcpy(chunk.in.get() + fill_, bytes.data(), take);
        fill_ += take;
        bytes = bytes.subspan(take);
        if (fill_ == chunk_size_) submit_chunk();
    }
    return error_;
}

int ParallelGzipWriter::close() {
    if (closed_) return EBADF;
    closed_ = true;
    // An empty stream is still a gzip file: one empty member.
    if (error_ == 0 && (fill_ > 0 || filled_ == 0)) submit_chunk();
    if (!workers_.empty()) {
        std::unique_lock lock(mutex_);
        while (write_oldest(lock, true)) {
        }
    }
    stop_workers();
    const int close_error = inner_.close();
    if (error_ == 0) error_ = close_error;
    return error_;
}

} // namespace strmfix
