#include "cli/pipeline.hpp"

#include "files/stop_signals.hpp"
#include "walk/record_copier.hpp"

#include <cctype>
#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace strmfix {

namespace {

// The input size from where its descriptor stands, when known, for the
// progress line; 0 otherwise.
std::uint64_t size_to_read(const InputFile& input) {
    if (!S_ISREG(input.status.st_mode)) return 0;
    const off_t position = ::lseek(input.fd, 0, SEEK_CUR);
    if (position < 0 || position > input.status.st_size) return 0;
    return static_cast<std::uint64_t>(input.status.st_size - position);
}

} // namespace

bool ends_with_gz(std::string_view path) {
    return path.size() >= 3 && path[path.size() - 3] == '.' && std::tolower(path[path.size() - 2]) == 'g' &&
           std::tolower(path[path.size() - 1]) == 'z';
}

bool compresses(std::string_view output_path, const OutputFile& output) {
    return output_path != standard_stream_name && ends_with_gz(output.file_name());
}

IoResult ProgressSource::read(std::span<std::byte> into) {
    const IoResult got = inner_.read(into);
    line_.add_read(got.count);
    console_.tick();
    return got;
}

SourceChain::SourceChain(const InputFile& input, Console* shown_on) : file_source_(input.fd) {
    ByteSource* source = &file_source_;
    if (shown_on != nullptr) {
        progress_ = shown_on->start_progress(size_to_read(input));
        if (progress_ != nullptr) source = &counted_.emplace(file_source_, *progress_, *shown_on);
    }
    decoder_.emplace(*source);
}

RunResult SourceChain::walk_into(BlockSink& sink, RepairListener& listener, const SplitRules& rules) {
    const IoResult first = decoder_->start();
    if (progress_ != nullptr) progress_->set_compressed(decoder_->compressed());
    if (first.error == 0) return run_copy(*decoder_, sink, listener, WalkShape{}, rules);
    RunResult result;
    result.end = RunEnd::read_error;
    result.error = first.error;
    result.fault = first.fault;
    return result;
}

namespace {
// Where in a cache line the check walk's block starts: halfway along one,
// where the kernel's string copy (rep movsb on CPUs with fast short copies)
// reads the page cache at full speed; into a block that starts on a cache
// line it is slower on some CPUs (bench/results.md).
constexpr std::size_t check_block_line_offset = 32;
constexpr std::size_t cache_line = 64;
} // namespace

CheckSink::CheckSink()
    : storage_(std::make_unique_for_overwrite<std::byte[]>(block_headroom + 2 * cache_line + default_block_size)) {
    const auto headroom_end = reinterpret_cast<std::uintptr_t>(storage_.get() + block_headroom);
    const std::uintptr_t line = (headroom_end + cache_line - 1) / cache_line * cache_line;
    block_ = storage_.get() + (line + check_block_line_offset - reinterpret_cast<std::uintptr_t>(storage_.get()));
}

void CheckSink::keep_up_to(std::size_t limit) noexcept {
    kept_.clear();
    keep_limit_ = limit;
    whole_ = true;
}

int CheckSink::submit(std::span<const Piece> pieces) {
    for (const Piece piece : pieces) {
        if (!whole_) break;
        if (piece.size() > keep_limit_ - kept_.size()) {
            whole_ = false;
            kept_.clear();
            break;
        }
        kept_.insert(kept_.end(), piece.begin(), piece.end());
    }
    return 0;
}

std::optional<std::span<const std::byte>> CheckSink::kept() const noexcept {
    if (!whole_) return std::nullopt;
    return std::span<const std::byte>(kept_);
}

// The writer reports errno alone: the run names the output in its message.
template <class Write>
int PreparingWriter::write_with(Write write) {
    if (unopened_ != 0) return unopened_;
    if (const Outcome<void> prepared = output_.prepare_to_write(); !prepared) return prepared.failure().error;
    if (!output_.may_stage_elsewhere()) return write();
    // Where the bytes before this write end: a write cut short by a full
    // disk is made again from there in the new file.
    const off_t start = ::lseek(fd_, 0, SEEK_CUR);
    const int error = write();
    if ((error != ENOSPC && error != EDQUOT) || start < 0 || !output_.stage_elsewhere(fd_, start)) return error;
    return write();
}

int PreparingWriter::write(std::span<const std::byte> bytes) {
    return write_with([&] { return inner_.write(bytes); });
}

int PreparingWriter::write_pieces(std::span<const Piece> pieces) {
    return write_with([&] { return inner_.write_pieces(pieces); });
}

int PreparingWriter::close() {
    const int error = inner_.close();
    return unopened_ != 0 ? unopened_ : error;
}

OutputChain::OutputChain(const ThreadPlan& plan) : plan_(plan) {
    // Threads get none of the stop signals: the handler runs on the thread
    // that owns the console.
    const StopSignalsHeld held;
    sink_.emplace(ring_block_size, default_ring_blocks, plan.output(/*one_block=*/false));
}

BlockSink& OutputChain::start(OutputFile& output, bool compress, std::optional<std::uint64_t> size,
                              bool output_closes) {
    gzip_writer_.reset();
    preparing_writer_.reset();
    // The writer closes a descriptor of its own, so that close errors reach
    // the run, while the file policy keeps the output's to put the file in
    // place.
    // Without a descriptor for it (EMFILE), the first write fails with the
    // reason, before an existing file written in place is emptied.
    const int fd = output_closes ? output.fd() : ::fcntl(output.fd(), F_DUPFD_CLOEXEC, 0);
    const int unopened = fd < 0 ? errno : 0;
    file_writer_.emplace(fd, output_closes);
    ByteWriter* writer = &preparing_writer_.emplace(*file_writer_, output, fd, unopened);
    if (compress) {
        // Its compressing threads, too, get none of the stop signals.
        const StopSignalsHeld held;
        writer = &gzip_writer_.emplace(*writer, plan_.compressors, default_gzip_level, default_gzip_chunk,
                                       plan_.gzip_chunks);
    }
    const bool one_block = !compress && size && fits_in_a_block(*size);
    sink_->restart(*writer, plan_.output(one_block));
    return *sink_;
}

} // namespace strmfix
