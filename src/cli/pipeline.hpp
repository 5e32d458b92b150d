// The one place where a run's chain is put together: the source chain (the
// input's descriptor, the progress line's count, gzip detected and
// inflated), the walk, and the output chain (the ring of blocks and its
// writer thread, the gzip writer, the gathered writes to the output), or a
// sink that discards for a check walk. The runs are policies over
// it: what they open, whether they write, and what they tell.
#pragma once

#include "cli/console.hpp"
#include "files/file_policy.hpp"
#include "io/gather_writer.hpp"
#include "io/gzip_writer.hpp"
#include "io/input_format.hpp"
#include "io/threaded_sink.hpp"
#include "io/threads.hpp"
#include "walk/aref_split.hpp"
#include "walk/walk_result.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace strmfix {

// Whether an output named `path` is gzip-compressed: its name ends in .gz.
bool ends_with_gz(std::string_view path);

// Whether the output of `IN OUT`, OUT given as `output_path`, is deflated:
// by the name of the file written (a link's target, not the link's own
// name); never standard output.
bool compresses(std::string_view output_path, const OutputFile& output);

// Whether a stream of `size` bytes fits in one block of the output ring,
// with the headroom the walk keeps in front of it.
constexpr bool fits_in_a_block(std::uint64_t size) noexcept { return size + block_headroom <= ring_block_size; }

// The most a check walk keeps of the output of a file that fits in a block,
// splits and all, for it to be written from memory.
inline constexpr std::size_t small_output_limit = 2 * default_block_size;

// Counts what `inner` reads for the progress line and lets the console
// look at the clock once per read.
class ProgressSource final : public ByteSource {
public:
    ProgressSource(ByteSource& inner, ProgressLine& line, Console& console) noexcept
        : inner_(inner), line_(line), console_(console) {}
    IoResult read(std::span<std::byte> into) override;

private:
    ByteSource& inner_;
    ProgressLine& line_;
    Console& console_;
};

// The input side of a run: the file's bytes from where its descriptor
// stands, counted for a progress line when the console shows one, and
// inflated when they start with the gzip magic.
class SourceChain {
public:
    // With `shown_on`, the console is asked for a progress line.
    explicit SourceChain(const InputFile& input, Console* shown_on = nullptr);
    SourceChain(const SourceChain&) = delete;
    SourceChain& operator=(const SourceChain&) = delete;

    // The progress line, when one is shown.
    ProgressLine* progress() const noexcept { return progress_; }

    // Walks the whole input into `sink`, telling `listener` of each repair.
    RunResult walk_into(BlockSink& sink, RepairListener& listener, const SplitRules& rules);

    // Whether the input is gzip-compressed; known once the walk has started.
    bool compressed() const noexcept { return decoder_->compressed(); }

private:
    FdSource file_source_;
    std::optional<ProgressSource> counted_;
    ProgressLine* progress_ = nullptr;
    std::optional<InputSource> decoder_;
};

// The sink of a check walk, the walk that writes nothing: lends one block over and over, and
// keeps what the walk puts out only when asked, and only while it stays
// within a limit. A small file repaired in place is then written from what
// its check walk kept, not read and walked a second time.
class CheckSink final : public BlockSink {
public:
    CheckSink();
    // Forgets what was kept; the next check walk keeps up to `limit` bytes.
    void keep_up_to(std::size_t limit) noexcept;
    Block acquire() override { return {block_, default_block_size}; }
    int submit(std::span<const Piece> pieces) override;
    int finish() override { return 0; }
    // Nothing is kept: the check walk needs no output made away from its blocks.
    bool discards() const noexcept override { return keep_limit_ == 0; }
    // The whole output of the check walk, unless it went past the limit.
    std::optional<std::span<const std::byte>> kept() const noexcept;

private:
    std::unique_ptr<std::byte[]> storage_;
    std::byte* block_; // in storage_, block_headroom or more bytes in
    std::size_t keep_limit_ = 0;
    std::vector<std::byte> kept_;
    bool whole_ = true;
};

// Hands the writes on to the file, letting the output get ready first: an
// existing file written in place is emptied only when the input has given a
// first byte to write. A staging file that fills its file system moves to
// $TMPDIR and the write is made again there. `fd`: the descriptor `inner`
// writes to; `unopened`: the errno that kept the writer from a descriptor
// of its own, which every write then fails with.
class PreparingWriter final : public ByteWriter {
public:
    PreparingWriter(ByteWriter& inner, OutputFile& output, int fd, int unopened = 0) noexcept
        : inner_(inner), output_(output), fd_(fd), unopened_(unopened) {}
    int write(std::span<const std::byte> bytes) override;
    int write_pieces(std::span<const Piece> pieces) override;
    int close() override;

private:
    // Writes through `inner_` with `write`, once more after moving the
    // staging file when its file system is full.
    template <class Write>
    int write_with(Write write);

    ByteWriter& inner_;
    OutputFile& output_;
    int fd_;
    int unopened_;
};

// The output side of a run, or of a run over many files: the ring of blocks
// and its writer thread, built once, and for each output the writer behind
// them: to the descriptor as it stands, or deflated for a .gz output.
class OutputChain {
public:
    // Laid out as `plan` says: the writer thread, the compressing threads.
    explicit OutputChain(const ThreadPlan& plan);

    // The next output, deflated when `compress`. `size`: the bytes of the
    // stream, when known before it is written. A raw stream that fits in one
    // block is written on the walk's thread: handing it to the writer thread
    // would cost more than the write. Written through a descriptor of its
    // own, closed as the sink finishes, so that close errors reach the run;
    // with `output_closes`, through the output's own descriptor, for an
    // output whose file policy closes it and tells close errors itself (a
    // temporary that replaces a file).
    BlockSink& start(OutputFile& output, bool compress, std::optional<std::uint64_t> size = std::nullopt,
                     bool output_closes = false);

private:
    ThreadPlan plan_;
    std::optional<GatherWriter> file_writer_;
    std::optional<PreparingWriter> preparing_writer_;
    std::optional<ParallelGzipWriter> gzip_writer_;
    std::optional<ThreadedSink> sink_;
};

} // namespace strmfix
