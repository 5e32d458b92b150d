// The byte I/O interfaces between the record walk and the files: a source
// of input bytes, a sink that lends blocks for the walk to work in, and a
// writer that takes whole spans. Files, gzip streams, threads and test
// doubles all sit behind these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace strmfix {

inline constexpr std::size_t default_block_size = 256 * 1024;
// Bytes a block must have free in front of its data, for the few bytes of a
// record that the walk holds back from the previous block.
inline constexpr std::size_t block_headroom = 16;

// How much of an input with a fault in its data can be trusted.
enum class DataFaultKind : std::uint8_t {
    ends_early,    // the data stops short: what came before it is as it was written
    known_wrong,   // a check of the data failed (a CRC, a length, data no inflater
                   // can read, a bad header): what came before may be wrong too
    trailing_data, // the stream ended whole and bytes that are no part of it follow
    other_format,  // the input is another kind of data altogether
};

// What is wrong with the data of an input, as opposed to the system's
// errno: the text says what was seen, `offset` where.
struct DataFault {
    const char* what = nullptr; // static text; null when there is no fault
    std::uint64_t offset = 0;
    bool compressed = false; // `offset` counts bytes of the compressed file
    DataFaultKind kind = DataFaultKind::ends_early;
};

struct IoResult {
    std::size_t count = 0;
    int error = 0;     // errno, 0 on success; EBADMSG with `fault` set
    DataFault fault{}; // a read that failed on the data itself
};

class ByteSource {
public:
    // Reads up to `into.size()` bytes; a count of 0 means the end of input.
    virtual IoResult read(std::span<std::byte> into) = 0;

protected:
    ~ByteSource() = default;
};

// Input that can be read at any offset from its start, as a regular file
// can: what a walk in stretches side by side reads.
class PositionalSource {
public:
    // Reads up to `into.size()` bytes at `offset`; a count of 0 means the end.
    virtual IoResult read_at(std::span<std::byte> into, std::uint64_t offset) = 0;

protected:
    ~PositionalSource() = default;
};

// A writable block with block_headroom bytes free in front of `data`.
struct Block {
    std::byte* data;
    std::size_t capacity;
};

// One stretch of output. A block's output is a list of them: a repair
// leaves the 4 bytes it drops out of the list instead of moving what
// follows, so the list goes to the file as one gathered write; a block of
// repairs close together is closed up and goes as one piece.
using Piece = std::span<const std::byte>;

// Output in blocks that the sink lends: the walk works in them in place.
class BlockSink {
public:
    virtual Block acquire() = 0;
    // Writes the pieces, in order, all within the block last acquired (its
    // headroom included); returns errno or 0. The list itself need not
    // outlive the call.
    virtual int submit(std::span<const Piece> pieces) = 0;
    // Flushes and closes; returns errno or 0.
    virtual int finish() = 0;
    // Whether the sink throws away everything submitted to it (a walk that
    // only looks): output the walk makes away from its blocks, the pieces
    // of split arrays, is then not made at all. Asked once, before the walk.
    virtual bool discards() const noexcept { return false; }

protected:
    ~BlockSink() = default;
};

// Output written in whole spans, then closed: where a ThreadedSink writes.
class ByteWriter {
public:
    // Writes all of `bytes`; returns errno or 0.
    virtual int write(std::span<const std::byte> bytes) = 0;
    // Writes all the pieces in order; returns errno or 0. Writers that can
    // gather them into one system call override this.
    virtual int write_pieces(std::span<const Piece> pieces) {
        for (const Piece piece : pieces)
            if (const int error = write(piece)) return error;
        return 0;
    }
    // Returns errno or 0; called once, after the last write.
    virtual int close() = 0;

protected:
    ~ByteWriter() = default;
};

} // namespace strmfix
