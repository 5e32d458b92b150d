// The sink that writes on its own thread, or on the walk's: many blocks
// through a small ring, at block sizes small enough that records and repairs
// straddle every boundary, and write errors that surface alike either way;
// and gathered writes to descriptors.
#include "io/file_io.hpp"
#include "io/gather_writer.hpp"
#include "gds_bytes.hpp"
#include "memory_io.hpp"
#include "walk/record_copier.hpp"
#include "io/threaded_sink.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <string>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace strmfix::testing {
namespace {

// A library with hundreds of defective AREFs, and its repaired form.
struct Library {
    Bytes defective;
    Bytes sound;
    std::size_t arefs = 0;
};

Library library_with_arefs(std::uint32_t count) {
    Library library{header, header, 0};
    for (std::uint32_t i = 0; i < count; ++i) {
        const auto columns = static_cast<std::uint16_t>(i % 1000 + 1);
        const auto rows = static_cast<std::uint16_t>(i % 7 + 1);
        // Appended in place: a copy of the whole library per element would
        // take minutes for thousands of them under ThreadSanitizer.
        for (const Bytes& part : {boundary, aref(colrow12(columns, rows))})
            library.defective.insert(library.defective.end(), part.begin(), part.end());
        for (const Bytes& part : {boundary, aref(colrow8(columns, rows))})
            library.sound.insert(library.sound.end(), part.begin(), part.end());
        ++library.arefs;
    }
    library.defective = concat({library.defective, endlib, zeros(6)});
    library.sound = concat({library.sound, endlib, zeros(6)});
    return library;
}

// Writes `bytes` through `sink` a block at a time, each block as pieces of
// `piece_size` bytes: more pieces than one gathered write may take.
RunResult write_in_pieces(BlockSink& sink, const Bytes& bytes, std::size_t piece_size) {
    RunResult result;
    std::vector<Piece> pieces;
    for (std::size_t at = 0; at < bytes.size() && result.error == 0;) {
        const Block block = sink.acquire();
        const std::size_t count = std::min(block.capacity, bytes.size() - at);
        std::memcpy(block.data, bytes.data() + at, count);
        pieces.clear();
        for (std::size_t p = 0; p < count; p += piece_size)
            pieces.push_back({block.data + p, std::min(piece_size, count - p)});
        result.error = sink.submit(pieces);
        at += count;
    }
    const int finished = sink.finish();
    if (result.error == 0) result.error = finished;
    result.end = result.error == 0 ? RunEnd::clean : RunEnd::write_error;
    return result;
}

Bytes read_back(int fd) {
    Bytes bytes;
    std::uint8_t buffer[4096];
    ssize_t got;
    while ((got = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(bytes.size()))) > 0)
        bytes.insert(bytes.end(), buffer, buffer + got);
    return bytes;
}

const char* name_of(Threading threading) {
    return threading == Threading::writer_thread ? "writer thread" : "one thread";
}

// Hands on a block's pieces one write at a time, as a writer without
// gathered writes does.
class PieceByPiece final : public ByteWriter {
public:
    explicit PieceByPiece(ByteWriter& inner) : inner_(inner) {}
    int write(std::span<const std::byte> bytes) override { return inner_.write(bytes); }
    int close() override { return inner_.close(); }

private:
    ByteWriter& inner_;
};

struct RingShape {
    std::size_t block_size;
    std::size_t ring_blocks;
    std::size_t slice; // bytes per read
};

class ThreadedSinkRing : public ::testing::TestWithParam<RingShape> {};

TEST_P(ThreadedSinkRing, ManyBlocksComeOutInOrderWithEveryRepair) {
    const RingShape shape = GetParam();
    const Library library = library_with_arefs(300);
    SlicedSource source(library.defective, {shape.slice});
    MemoryWriter writer;
    RecordingListener listener;
    RunResult result;
    {
        ThreadedSink sink(writer, shape.block_size, shape.ring_blocks, Threading::writer_thread);
        result = run_copy(source, sink, listener, WalkShape{}, SplitRules{});
    }
    EXPECT_EQ(result.end, RunEnd::clean);
    EXPECT_EQ(writer.output, library.sound);
    EXPECT_EQ(result.colrow_count, library.arefs);
    ASSERT_EQ(listener.repairs.size(), library.arefs);
    for (std::size_t i = 0; i < listener.repairs.size(); ++i) EXPECT_EQ(listener.repairs[i].index, i);
    EXPECT_EQ(writer.close_calls, 1);
}

INSTANTIATE_TEST_SUITE_P(Shapes, ThreadedSinkRing,
                         ::testing::Values(RingShape{1, 1, 1}, RingShape{1, 2, 3}, RingShape{13, 2, 13},
                                           RingShape{13, 3, 5}, RingShape{64, 4, 7}, RingShape{4096, 4, 65536}),
                         [](const ::testing::TestParamInfo<RingShape>& info) {
                             return "block" + std::to_string(info.param.block_size) + "_ring" +
                                    std::to_string(info.param.ring_blocks) + "_slice" +
                                    std::to_string(info.param.slice);
                         });

// A pipe whose reader has gone: writes fail with EPIPE.
int pipe_without_reader() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return -1;
    ::close(ends[0]);
    return ends[1];
}

int full_device() { return ::open("/dev/full", O_WRONLY | O_CLOEXEC); }

// Write errors, on the writer thread or on the walk's, stop the run with
// that error: the first one sticks, nothing is written after it, what was
// written before it is the start of the output, the writer is closed once,
// and a close error is a write error. In memory after K bytes, and the
// descriptor errors the command line reports, through gathered writes and
// piece by piece.
TEST(ThreadedSinkErrors, EveryFailureOnEitherThreadingStopsTheRun) {
    const Library library = library_with_arefs(50);
    struct Failure {
        std::string name;
        int error;               // the run ends with it
        std::size_t fail_after;  // memory: bytes taken before ENOSPC
        int close_error;         // memory: the error of close
        int (*open)();           // a descriptor instead of memory, or null
        bool gathered;           // descriptor: one gathered write per batch, else piece by piece
    };
    const Failure failures[] = {
        {"memory full at once", ENOSPC, 0, 0, nullptr, false},
        {"memory full after 100 bytes", ENOSPC, 100, 0, nullptr, false},
        {"memory full one byte short", ENOSPC, library.sound.size() - 1, 0, nullptr, false},
        {"close fails", EIO, SIZE_MAX, EIO, nullptr, false},
        {"/dev/full, gathered", ENOSPC, 0, 0, full_device, true},
        {"/dev/full, piece by piece", ENOSPC, 0, 0, full_device, false},
        {"pipe without a reader, gathered", EPIPE, 0, 0, pipe_without_reader, true},
        {"pipe without a reader, piece by piece", EPIPE, 0, 0, pipe_without_reader, false},
    };
    std::signal(SIGPIPE, SIG_IGN);
    for (const Failure& c : failures) {
        for (const Threading threading : {Threading::writer_thread, Threading::one_thread}) {
            SCOPED_TRACE(c.name + ", " + name_of(threading));
            SlicedSource source(library.defective, {16});
            RecordingListener listener;
            RunResult result;
            if (c.open == nullptr) {
                MemoryWriter writer(c.fail_after, c.close_error);
                {
                    ThreadedSink sink(writer, 16, 3, threading);
                    result = run_copy(source, sink, listener, WalkShape{}, SplitRules{});
                }
                ASSERT_LE(writer.output.size(), c.fail_after);
                EXPECT_TRUE(std::equal(writer.output.begin(), writer.output.end(), library.sound.begin()));
                if (c.close_error != 0) {
                    EXPECT_EQ(writer.output, library.sound);
                }
                EXPECT_EQ(writer.writes_after_failure, 0);
                EXPECT_EQ(writer.close_calls, 1);
            } else {
                const int fd = c.open();
                ASSERT_GE(fd, 0);
                GatherWriter gather(fd);
                PieceByPiece plain(gather);
                ThreadedSink sink(c.gathered ? static_cast<ByteWriter&>(gather) : plain, 16, 3, threading);
                result = run_copy(source, sink, listener, WalkShape{}, SplitRules{});
            }
            EXPECT_EQ(result.end, RunEnd::write_error);
            EXPECT_EQ(result.error, c.error);
        }
    }
}

// A writer that throws (memory exhausted, or anything else) fails the run
// with an errno like any write error, on the writer thread as on the walk's:
// an exception must never end the process from a thread.
TEST(ThreadedSinkErrors, ExceptionFromTheWriterIsAWriteError) {
    const Library library = library_with_arefs(20);
    struct ThrowingWriter final : public ByteWriter {
        explicit ThrowingWriter(bool out_of_memory) : out_of_memory(out_of_memory) {}
        int write(std::span<const std::byte> bytes) override {
            if (inner.output.size() + bytes.size() > 100) {
                if (out_of_memory) throw std::bad_alloc();
                throw std::runtime_error("a writer's own failure");
            }
            return inner.write(bytes);
        }
        int close() override { return inner.close(); }
        bool out_of_memory;
        MemoryWriter inner;
    };
    for (const bool out_of_memory : {true, false}) {
        for (const Threading threading : {Threading::writer_thread, Threading::one_thread}) {
            SCOPED_TRACE(std::string(out_of_memory ? "bad_alloc, " : "runtime_error, ") + name_of(threading));
            SlicedSource source(library.defective, {16});
            ThrowingWriter writer(out_of_memory);
            RecordingListener listener;
            ThreadedSink sink(writer, 16, 3, threading);
            const RunResult result = run_copy(source, sink, listener, WalkShape{}, SplitRules{});
            EXPECT_EQ(result.end, RunEnd::write_error);
            EXPECT_EQ(result.error, out_of_memory ? ENOMEM : EIO);
            EXPECT_EQ(writer.inner.output,
                      Bytes(library.sound.begin(), library.sound.begin() + static_cast<std::ptrdiff_t>(writer.inner.output.size())));
            EXPECT_EQ(writer.inner.close_calls, 1);
        }
    }
}

// On one thread the walk writes each block itself, and nothing else runs.
TEST(ThreadedSinkThreads, WritesRunOnTheWriterThreadOnlyWhenAsked) {
    const Library library = library_with_arefs(10);
    for (const Threading threading : {Threading::writer_thread, Threading::one_thread}) {
        SCOPED_TRACE(name_of(threading));
        SlicedSource source(library.defective, {64});
        MemoryWriter writer;
        RecordingListener listener;
        ThreadedSink sink(writer, 64, 4, threading);
        EXPECT_EQ(sink.threaded(), threading == Threading::writer_thread);
        run_copy(source, sink, listener, WalkShape{}, SplitRules{});
        EXPECT_EQ(writer.output, library.sound);
        EXPECT_EQ(writer.last_write_thread == std::this_thread::get_id(), threading == Threading::one_thread);
    }
}

// One ring and one writer thread serve output after output, as they do for
// a run over many files: each output gets its whole stream and is closed
// once, an error stays with its own stream, and a stream asked to be written
// on the walk's thread is.
TEST(ThreadedSinkStreams, OneRingServesManyOutputsInTurn) {
    const Library large = library_with_arefs(50);
    const Library small = library_with_arefs(3);
    struct Stream {
        const Library* library;
        Threading threading;
        std::size_t fail_after;
    };
    const Stream streams[] = {
        {&large, Threading::writer_thread, SIZE_MAX},
        {&small, Threading::one_thread, SIZE_MAX},
        {&large, Threading::writer_thread, 100},
        {&large, Threading::writer_thread, SIZE_MAX},
        {&small, Threading::one_thread, 10},
        {&small, Threading::writer_thread, SIZE_MAX},
    };
    for (const Threading sink_threading : {Threading::writer_thread, Threading::one_thread}) {
        ThreadedSink sink(16, 3, sink_threading);
        for (std::size_t i = 0; i < std::size(streams); ++i) {
            const Stream& stream = streams[i];
            SCOPED_TRACE(std::string("sink ") + name_of(sink_threading) + ", stream " + std::to_string(i));
            SlicedSource source(stream.library->defective, {16});
            MemoryWriter writer(stream.fail_after);
            RecordingListener listener;
            sink.restart(writer, stream.threading);
            const RunResult result = run_copy(source, sink, listener, WalkShape{}, SplitRules{});
            if (stream.fail_after == SIZE_MAX) {
                EXPECT_EQ(result.end, RunEnd::clean);
                EXPECT_EQ(writer.output, stream.library->sound);
            } else {
                EXPECT_EQ(result.end, RunEnd::write_error);
                EXPECT_EQ(result.error, ENOSPC);
                EXPECT_EQ(writer.writes_after_failure, 0);
            }
            EXPECT_EQ(writer.close_calls, 1);
            const bool on_walk_thread =
                sink_threading == Threading::one_thread || stream.threading == Threading::one_thread;
            if (!writer.output.empty()) {
                EXPECT_EQ(writer.last_write_thread == std::this_thread::get_id(), on_walk_thread);
            }
        }
    }
}

TEST(GatherWriter, BlocksWithMorePiecesThanOneCallTakes) {
    const Library library = library_with_arefs(5000);
    for (const Threading threading : {Threading::writer_thread, Threading::one_thread}) {
        SCOPED_TRACE(name_of(threading));
        const int fd = ::memfd_create("gathered", MFD_CLOEXEC);
        ASSERT_GE(fd, 0);
        const int check = ::dup(fd);
        GatherWriter writer(fd);
        ThreadedSink sink(writer, default_block_size, 2, threading);
        const RunResult result = write_in_pieces(sink, library.sound, 7);

        EXPECT_EQ(result.end, RunEnd::clean);
        EXPECT_EQ(read_back(check), library.sound);
        ::close(check);
    }
}

extern "C" void interrupt_handler(int) {}

// A pipe holds less than a block: writev waits for the reader, and a signal
// then ends it after part of the pieces. Every byte must still come out once.
TEST(GatherWriter, WritesCutShortBySignalsLoseNothing) {
    const Library library = library_with_arefs(3000);
    struct sigaction interrupt = {}, saved = {};
    interrupt.sa_handler = interrupt_handler; // no SA_RESTART: the writev returns early
    ASSERT_EQ(::sigaction(SIGUSR1, &interrupt, &saved), 0);
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);

    const pthread_t walking = ::pthread_self();
    Bytes received;
    std::thread reader([&] {
        std::uint8_t buffer[1000];
        for (;;) {
            ::pthread_kill(walking, SIGUSR1);
            const ssize_t got = ::read(ends[0], buffer, sizeof buffer);
            if (got <= 0) break;
            received.insert(received.end(), buffer, buffer + got);
        }
    });
    GatherWriter writer(ends[1]);
    RunResult result;
    {
        ThreadedSink sink(writer, default_block_size, 1, Threading::one_thread);
        result = write_in_pieces(sink, library.sound, 7); // closes the pipe: the reader sees its end
    }
    reader.join();
    ::close(ends[0]);
    ::sigaction(SIGUSR1, &saved, nullptr);

    EXPECT_EQ(result.end, RunEnd::clean);
    EXPECT_EQ(received.size(), library.sound.size());
    EXPECT_TRUE(received == library.sound);
}

} // namespace
} // namespace strmfix::testing
