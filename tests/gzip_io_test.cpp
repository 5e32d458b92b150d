// The gzip layer on its own: InputSource over inputs served in slices of
// chosen sizes (so headers, members and trailers straddle reads), read in
// chunks of chosen sizes; ParallelGzipWriter read back through InputSource,
// zlib and gzip.
#include "io/gather_writer.hpp"
#include "io/gzip_header.hpp"
#include "io/gzip_writer.hpp"
#include "io/input_format.hpp"
#include "gds_bytes.hpp"
#include "gzip_model.hpp"
#include "run_tool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

namespace strmfix::testing {
namespace {

// One gzip member of `data`, made by zlib itself, with `header` fields if given.
Bytes gzip_member(const Bytes& data, int level = Z_DEFAULT_COMPRESSION, gz_header* header = nullptr) {
    z_stream z = {};
    EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
    if (header != nullptr) {
        EXPECT_EQ(deflateSetHeader(&z, header), Z_OK);
    }
    Bytes out(deflateBound(&z, data.size()) + 64);
    z.next_in = const_cast<Bytef*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Bytes that compress somewhat, like a layout: words with a pattern and noise.
Bytes sample(std::size_t size, std::uint32_t seed) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        seed = seed * 1103515245 + 12345;
        bytes[i] = static_cast<std::uint8_t>(i % 7 == 0 ? (seed >> 16) : i / 64);
    }
    return bytes;
}

const Bytes first = sample(300000, 1);
const Bytes second = sample(70000, 2);
const Bytes first_gz = gzip_member(first);
const Bytes second_gz = gzip_member(second, 1);
const Bytes stored_gz = gzip_member(second, 0);

// A member whose header has every optional field: as `gzip -N` and other
// tools write, the file name at least.
Bytes member_with_header_fields(const Bytes& data) {
    std::string extra = std::string("SX\x04", 4) + "abcd"; // one subfield: id, length 4, data
    std::string name = "layout.gds";
    std::string comment = "from a test";
    gz_header header = {};
    header.extra = reinterpret_cast<Bytef*>(extra.data());
    header.extra_len = static_cast<uInt>(extra.size());
    header.name = reinterpret_cast<Bytef*>(name.data());
    header.comment = reinterpret_cast<Bytef*>(comment.data());
    header.hcrc = 1;
    return gzip_member(data, Z_DEFAULT_COMPRESSION, &header);
}

Bytes flipped(Bytes bytes, std::size_t at) {
    bytes[at] ^= 0x55;
    return bytes;
}

struct SourceCase {
    std::string name;
    Bytes input;
    Bytes expected;      // all that comes out, or what must come out before the fault
    bool compressed;
    std::string fault;    // what the failed read says; empty when there is no fault
    std::size_t fault_at; // compressed offset of the fault, when it is sure
};

const std::vector<SourceCase> source_cases = {
    {"raw input passes unchanged", first, first, false, "", 0},
    {"empty input", {}, {}, false, "", 0},
    {"lone first magic byte is raw", {0x1F}, {0x1F}, false, "", 0},
    {"magic start then other byte is raw", {0x1F, 0x00, 0x06}, {0x1F, 0x00, 0x06}, false, "", 0},
    {"one member", first_gz, first, true, "", 0},
    {"members are read through", concat({first_gz, second_gz, stored_gz}), concat({first, second, second}),
     true, "", 0},
    {"header with name, comment, extra field and CRC", concat({member_with_header_fields(first), second_gz}),
     concat({first, second}), true, "", 0},
    {"bad header CRC", flipped(member_with_header_fields(first), 21), {}, true, "corrupt gzip data", 0},
    {"empty member between", concat({first_gz, gzip_member({}), second_gz}), concat({first, second}), true,
     "", 0},
    {"zero padding after the last member", concat({first_gz, zeros(5000)}), first, true, "", 0},
    {"cut inside the data", without_last(first_gz, first_gz.size() / 2), {}, true, "gzip stream ends early",
     first_gz.size() - first_gz.size() / 2},
    {"cut inside the trailer", without_last(concat({first_gz, second_gz}), 3), concat({first, second}), true,
     "gzip stream ends early", first_gz.size() + second_gz.size() - 3},
    {"cut inside the second header", concat({first_gz, {0x1F, 0x8B, 0x08}}), first, true, "gzip stream ends early",
     first_gz.size() + 3},
    {"bad CRC", flipped(first_gz, first_gz.size() - 6), first, true, "corrupt gzip data", 0},
    {"bad compression method", flipped(concat({first_gz, second_gz}), first_gz.size() + 2), first, true,
     "corrupt gzip data", first_gz.size() + 2},
    {"garbage after a member", concat({first_gz, {'G', 'D', 'S'}}), first, true, "data after the end of the gzip stream",
     first_gz.size()},
    // Reported where the member ends: the zeros before the garbage are no padding after all.
    {"garbage after zero padding", concat({first_gz, zeros(10), {0x01}}), first, true,
     "data after the end of the gzip stream", first_gz.size()},
};

void PrintTo(const SourceCase& c, std::ostream* os) { *os << c.name; }

class InputSourceCases : public ::testing::TestWithParam<SourceCase> {};

TEST_P(InputSourceCases, InflatesWhatIsThereAndNamesTheFault) {
    const SourceCase& c = GetParam();
    for (const std::vector<std::size_t>& slices : std::vector<std::vector<std::size_t>>{
             {1}, {2, 5, 3}, {10, 4093}, {1 << 20}}) {
        for (const std::size_t chunk : {std::size_t{1}, std::size_t{777}, std::size_t{1} << 18}) {
            SCOPED_TRACE("first slice " + std::to_string(slices[0]) + ", chunk " + std::to_string(chunk));
            if (slices[0] == 1 && chunk == 1 && c.input.size() > 100000) continue; // slow, adds nothing
            SlicedSource sliced(c.input, slices);
            InputSource source(sliced);
            const ReaderRead drained = drain_source(source, {chunk});
            EXPECT_EQ(source.compressed(), c.compressed);
            EXPECT_EQ(drained.fault.what ? drained.fault.what : "", c.fault);
            if (c.fault.empty()) {
                EXPECT_EQ(drained.error, 0);
                EXPECT_EQ(drained.data, c.expected);
                continue;
            }
            EXPECT_EQ(drained.error, EBADMSG);
            // All that inflate gave before the fault comes out, and only real data.
            ASSERT_LE(c.expected.size(), drained.data.size());
            EXPECT_TRUE(std::equal(c.expected.begin(), c.expected.end(), drained.data.begin()));
            const Bytes whole = concat({first, second});
            ASSERT_LE(drained.data.size(), whole.size());
            EXPECT_TRUE(std::equal(drained.data.begin(), drained.data.end(), whole.begin()));
            if (c.fault_at != 0) {
                // inflate takes header fields a few bytes at a time, so it
                // stops a little past a bad byte, never before it.
                EXPECT_TRUE(drained.fault.compressed);
                EXPECT_GE(drained.fault.offset, c.fault_at);
                EXPECT_LE(drained.fault.offset, c.fault_at + 4);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Inputs, InputSourceCases, ::testing::ValuesIn(source_cases),
                         [](const ::testing::TestParamInfo<SourceCase>& info) { return test_name(info.param.name); });

TEST(InputSource, ReadErrorOfTheInnerSourceComesThrough) {
    SlicedSource sliced(first_gz, {4096}, first_gz.size() / 2);
    InputSource source(sliced);
    const ReaderRead drained = drain_source(source, {65536});
    EXPECT_EQ(drained.error, EIO);
    EXPECT_EQ(drained.fault.what, nullptr);
    EXPECT_GT(drained.data.size(), 0u);
    EXPECT_TRUE(std::equal(drained.data.begin(), drained.data.end(), first.begin()));
}

// A raw input: the bytes looked at for the magic and the rest of the first
// read come out together, so that a small file is one block; a read error
// right after them still comes through, after the bytes before it.
TEST(InputSource, RawInputFirstReadHoldsTheBytesAfterTheMagic) {
    const Bytes raw = sample(1000, 3);
    struct Case {
        std::string name;
        std::size_t fail_after;
        std::size_t first_count; // of a read of 4096 after start()
        int later_error;
    };
    for (const Case& c : {Case{"whole input", SIZE_MAX, 1000, 0}, Case{"error after 700 bytes", 700, 700, EIO},
                          Case{"error right after the magic", 6, 6, EIO}}) {
        SCOPED_TRACE(c.name);
        SlicedSource sliced(raw, {4096}, c.fail_after);
        InputSource source(sliced);
        ASSERT_EQ(source.start().error, 0);
        Bytes into(4096);
        const IoResult first = source.read({reinterpret_cast<std::byte*>(into.data()), into.size()});
        EXPECT_EQ(first.error, 0);
        ASSERT_EQ(first.count, c.first_count);
        EXPECT_TRUE(std::equal(into.begin(), into.begin() + static_cast<std::ptrdiff_t>(first.count), raw.begin()));
        const IoResult next = source.read({reinterpret_cast<std::byte*>(into.data()), into.size()});
        EXPECT_EQ(next.count, 0u);
        EXPECT_EQ(next.error, c.later_error);
    }
}

TEST(InputSource, OtherCompressedFormatsAreNamedBeforeAnyByteComesOut) {
    struct Case {
        Bytes start;
        std::string what;
    };
    for (const Case& c : {Case{{0x28, 0xB5, 0x2F, 0xFD, 0x24, 0x00}, "zstd data, not a GDSII stream"},
                          // zstd skippable frames, the first and the last of their magic numbers
                          Case{{0x50, 0x2A, 0x4D, 0x18, 0x04, 0x00}, "zstd data, not a GDSII stream"},
                          Case{{0x5F, 0x2A, 0x4D, 0x18, 0x04, 0x00}, "zstd data, not a GDSII stream"},
                          Case{{0xFD, '7', 'z', 'X', 'Z', 0x00, 0x00}, "xz data, not a GDSII stream"},
                          Case{{'B', 'Z', 'h', '9', '1', 'A', 'Y'}, "bzip2 data, not a GDSII stream"},
                          Case{{0x1F, 0x9D, 0x90, 'G', 0x00}, "compress data, not a GDSII stream"}}) {
        SCOPED_TRACE(c.what);
        const Bytes input = concat({c.start, first});
        SlicedSource sliced(input, {1});
        InputSource source(sliced);
        const ReaderRead drained = drain_source(source, {4096});
        EXPECT_EQ(drained.error, EBADMSG);
        EXPECT_EQ(drained.fault.what ? drained.fault.what : "", c.what);
        EXPECT_EQ(drained.fault.offset, 0u);
        EXPECT_TRUE(drained.data.empty());
    }
}

// Damaged and odd gzip inputs, read by the reader in slices and chunks down
// to single bytes, and by zlib: the two agree on the data, on the kind of
// fault (cut short, known wrong, trailing data) and on where a sure fault
// is; no offset lies past the input.
struct AgainstZlibCase {
    std::string name;
    Bytes input;
    ModelEnd end; // as zlib reads it: the model is checked too
};

Bytes with_byte(Bytes bytes, std::size_t at, std::uint8_t value) {
    bytes.at(at) = value;
    return bytes;
}

const std::vector<AgainstZlibCase> against_zlib_cases = {
    {"sound members", concat({first_gz, second_gz}), ModelEnd::sound},
    {"old magic 1F 9E, first and later member", concat({with_byte(first_gz, 1, 0x9E), with_byte(second_gz, 1, 0x9E)}),
     ModelEnd::sound},
    {"cut inside a member", without_last(first_gz, 1000), ModelEnd::ends_early},
    {"lone 0x1F after a member", concat({first_gz, {0x1F}}), ModelEnd::ends_early},
    {"bad CRC", flipped(first_gz, first_gz.size() - 6), ModelEnd::known_wrong},
    {"bad length", flipped(concat({first_gz, second_gz}), first_gz.size() - 2), ModelEnd::known_wrong},
    {"invalid deflate data", flipped(first_gz, first_gz.size() / 2), ModelEnd::known_wrong},
    {"member with no final block", invalid_member_without_final_block(second), ModelEnd::known_wrong},
    {"bad method in a later member", concat({first_gz, with_byte(second_gz, 2, 7)}), ModelEnd::known_wrong},
    {"reserved flag in a later member", concat({first_gz, with_byte(second_gz, 3, 0x20)}), ModelEnd::known_wrong},
    {"damaged data that ISA-L miscounts", damaged_member_isal_miscounts(), ModelEnd::known_wrong},
    {"0x1F 0x8C after the last member", concat({first_gz, {0x1F, 0x8C, 0x08, 0x00}}), ModelEnd::trailing_data},
    {"0x1F 0x9D after the last member", concat({first_gz, {0x1F, 0x9D, 0x90}}), ModelEnd::trailing_data},
};

void PrintTo(const AgainstZlibCase& c, std::ostream* os) { *os << c.name; }

class InputSourceAgainstZlib : public ::testing::TestWithParam<AgainstZlibCase> {};

TEST_P(InputSourceAgainstZlib, AgreesOnDataFaultAndOffset) {
    const AgainstZlibCase& c = GetParam();
    ASSERT_EQ(zlib_read_gzip(c.input).end, c.end);
    for (const std::vector<std::size_t>& slices : std::vector<std::vector<std::size_t>>{
             {1}, {2, 5, 3}, {7, 4093}, {1 << 20}}) {
        for (const std::vector<std::size_t>& chunks : std::vector<std::vector<std::size_t>>{
                 {1}, {3, 1, 777}, {std::size_t{1} << 18}}) {
            if (slices[0] == 1 && chunks[0] == 1 && c.input.size() > 100000) continue; // slow, adds nothing
            SCOPED_TRACE("first slice " + std::to_string(slices[0]) + ", first chunk " + std::to_string(chunks[0]));
            SlicedSource sliced(c.input, slices);
            InputSource source(sliced);
            const ReaderRead got = drain_source(source, chunks);
            EXPECT_EQ(compare_with_zlib(c.input, got), "");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Inputs, InputSourceAgainstZlib, ::testing::ValuesIn(against_zlib_cases),
                         [](const ::testing::TestParamInfo<AgainstZlibCase>& info) {
                             return test_name(info.param.name);
                         });

std::span<const std::byte> as_bytes(const Bytes& bytes, std::size_t at = 0, std::size_t size = SIZE_MAX) {
    return {reinterpret_cast<const std::byte*>(bytes.data()) + at, std::min(size, bytes.size() - at)};
}

// Writes `data` in pieces of pseudo-random sizes from 0 to 3 chunks (empty
// ones included, so that pieces end inside, at and across chunk edges);
// returns the first error of a write, then of close.
int write_in_pieces(ByteWriter& writer, const Bytes& data, std::size_t chunk, std::uint32_t seed) {
    std::size_t at = 0;
    while (at < data.size()) {
        seed = seed * 1103515245 + 12345;
        const std::size_t size = (seed >> 8) % (3 * chunk + 1);
        if (const int error = writer.write(as_bytes(data, at, size))) {
            writer.close();
            return error;
        }
        at += std::min(size, data.size() - at);
    }
    return writer.close();
}

struct WriterCase {
    std::string name;
    std::size_t chunk;
    std::size_t size; // of the input
};

const std::vector<WriterCase> writer_cases = {
    {"empty", 4096, 0},
    {"smaller than a chunk", 4096, 1000},
    {"exactly one chunk", 4096, 4096},
    {"one byte over a chunk", 4096, 4097},
    {"many chunks", 4096, 100 * 4096 + 17},
    {"many small chunks", 1000, 300000},
    {"default chunk, a few", default_gzip_chunk, 3 * default_gzip_chunk + 5},
};

void PrintTo(const WriterCase& c, std::ostream* os) { *os << c.name; }

class ParallelGzipWriterCases : public ::testing::TestWithParam<WriterCase> {};

TEST_P(ParallelGzipWriterCases, MembersOfOneChunkEachInflateToTheInput) {
    const WriterCase& c = GetParam();
    const Bytes input = sample(c.size, static_cast<std::uint32_t>(c.size));
    // One member per chunk, the last one short; an empty stream is one empty member.
    std::vector<std::size_t> expected_sizes(c.size / c.chunk, c.chunk);
    if (c.size % c.chunk != 0 || c.size == 0) expected_sizes.push_back(c.size % c.chunk);
    Bytes single_thread_output;
    for (const unsigned threads : {1u, 2u, 4u}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        MemoryWriter inner;
        ParallelGzipWriter writer(inner, threads, default_gzip_level, c.chunk);
        EXPECT_EQ(writer.helper_threads(), threads == 1 ? 0u : threads);
        ASSERT_EQ(write_in_pieces(writer, input, c.chunk, threads), 0);
        EXPECT_EQ(inner.close_calls, 1);

        const Members members = inflate_members(inner.output);
        EXPECT_TRUE(members.sound);
        EXPECT_EQ(members.sizes, expected_sizes);
        EXPECT_EQ(members.data, input);
        SlicedSource sliced(inner.output, {4093});
        InputSource source(sliced);
        const ReaderRead drained = drain_source(source, {65536});
        EXPECT_EQ(drained.error, 0);
        EXPECT_EQ(drained.data, input);
        EXPECT_TRUE(source.compressed());
        // The members do not depend on how many threads made them.
        if (threads == 1) single_thread_output = inner.output;
        EXPECT_EQ(inner.output, single_thread_output);
    }
    // gzip itself reads the concatenated members as one file.
    TempDir dir;
    write_file(dir / "out.gz", single_thread_output);
    ToolOptions gzip;
    gzip.program = "/bin/gzip";
    const ToolRun run = run_tool({"-dc", dir / "out.gz"}, gzip);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(Bytes(run.out.begin(), run.out.end()) == input);
}

INSTANTIATE_TEST_SUITE_P(Inputs, ParallelGzipWriterCases, ::testing::ValuesIn(writer_cases),
                         [](const ::testing::TestParamInfo<WriterCase>& info) { return test_name(info.param.name); });

TEST(ParallelGzipWriter, CompressesAtTheLevelAsked) {
    const Bytes input = sample(200000, 3);
    Bytes sizes[2];
    for (const int level : {1, 9}) {
        MemoryWriter inner;
        ParallelGzipWriter writer(inner, 2, level, 65536);
        ASSERT_EQ(write_in_pieces(writer, input, 65536, 1), 0);
        EXPECT_EQ(inflate_members(inner.output).data, input);
        sizes[level == 9] = inner.output;
    }
    EXPECT_LT(sizes[1].size(), sizes[0].size());
    MemoryWriter inner;
    ParallelGzipWriter writer(inner, 2, 13); // no such level
    EXPECT_EQ(writer.write(as_bytes(input)), ENOMEM);
    EXPECT_EQ(writer.close(), ENOMEM);
    EXPECT_EQ(inner.close_calls, 1);
    EXPECT_TRUE(inner.output.empty());
}

// The inner writer fails once K bytes are in: the error comes back from a
// write or from close, nothing is tried after it, close still closes the
// inner writer, and no thread is left waiting.
TEST(ParallelGzipWriter, FirstWriteErrorSticksAndNothingFollowsIt) {
    const Bytes input = sample(400000, 5);
    MemoryWriter whole;
    ParallelGzipWriter reference(whole, 1, default_gzip_level, 8192);
    ASSERT_EQ(write_in_pieces(reference, input, 8192, 1), 0);
    const std::size_t size = whole.output.size();
    for (const unsigned threads : {1u, 2u, 4u}) {
        for (const std::size_t fail_after : {std::size_t{0}, std::size_t{10}, size / 2, size - 1}) {
            SCOPED_TRACE("threads " + std::to_string(threads) + ", fails after " + std::to_string(fail_after));
            MemoryWriter inner(fail_after);
            ParallelGzipWriter writer(inner, threads, default_gzip_level, 8192);
            int error = 0;
            std::size_t at = 0;
            for (; at < input.size() && error == 0; at += 5000) error = writer.write(as_bytes(input, at, 5000));
            if (error != 0) {
                // Later writes return the same error at once.
                EXPECT_EQ(writer.write(as_bytes(input, 0, 100000)), error);
            }
            const int close_error = writer.close();
            EXPECT_EQ(error != 0 ? error : close_error, ENOSPC);
            EXPECT_EQ(close_error, ENOSPC);
            EXPECT_EQ(inner.writes_after_failure, 0);
            EXPECT_EQ(inner.close_calls, 1);
            EXPECT_LE(inner.output.size(), fail_after);
            // What was written is whole members, in order, of the input's start.
            const Members members = inflate_members(inner.output);
            EXPECT_TRUE(members.sound);
            ASSERT_LE(members.data.size(), input.size());
            EXPECT_TRUE(std::equal(members.data.begin(), members.data.end(), input.begin()));
        }
    }
}

TEST(ParallelGzipWriter, FullDeviceIsReported) {
    const int fd = ::open("/dev/full", O_WRONLY);
    ASSERT_GE(fd, 0);
    GatherWriter file(fd);
    ParallelGzipWriter writer(file, 2);
    EXPECT_EQ(write_in_pieces(writer, first, 65536, 9), ENOSPC);
}

// In a child: exits 0 when, allowed no new thread, a writer asked for four
// compresses on the caller to `reference`.
[[noreturn]] void compress_without_threads(const Bytes& reference) {
    // No process or thread more for this user; root is exempt, so the child
    // becomes nobody first.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(2);
    const rlimit none = {0, 0};
    if (::setrlimit(RLIMIT_NPROC, &none) != 0) std::_Exit(3);
    MemoryWriter inner;
    ParallelGzipWriter writer(inner, 4, default_gzip_level, 4096);
    if (writer.helper_threads() != 0) std::_Exit(4);
    if (write_in_pieces(writer, first, 4096, 2) != 0) std::_Exit(5);
    std::_Exit(inner.output == reference ? 0 : 6);
}

// Where no thread can be started, the writer compresses on the caller's
// thread, and the output is the same.
TEST(ParallelGzipWriter, CompressesOnTheCallerWhenNoThreadStarts) {
    MemoryWriter reference;
    ParallelGzipWriter one_thread(reference, 1, default_gzip_level, 4096);
    ASSERT_EQ(write_in_pieces(one_thread, first, 4096, 2), 0);
    EXPECT_EXIT(compress_without_threads(reference.output), ::testing::ExitedWithCode(0), "");
}

// A member's header as zlib writes it, with the optional fields given, and
// its length counted from them.
struct HeaderFields {
    std::string name;
    std::optional<std::string> extra, file_name, comment;
    bool header_crc = false;
};

std::pair<Bytes, std::size_t> zlib_header(HeaderFields fields) {
    gz_header header = {};
    std::size_t length = 10; // ID1 ID2 CM FLG MTIME XFL OS
    if (fields.extra) {
        header.extra = reinterpret_cast<Bytef*>(fields.extra->data());
        header.extra_len = static_cast<uInt>(fields.extra->size());
        length += 2 + fields.extra->size();
    }
    if (fields.file_name) {
        header.name = reinterpret_cast<Bytef*>(fields.file_name->data());
        length += fields.file_name->size() + 1;
    }
    if (fields.comment) {
        header.comment = reinterpret_cast<Bytef*>(fields.comment->data());
        length += fields.comment->size() + 1;
    }
    if (fields.header_crc) {
        header.hcrc = 1;
        length += 2;
    }
    return {gzip_member(second, Z_DEFAULT_COMPRESSION, &header), length};
}

std::span<const std::byte> byte_span(const Bytes& bytes) { return std::as_bytes(std::span(bytes)); }

// An extra field longer than 255 bytes (its length's two bytes both count),
// with zero bytes in it (it ends by its length, not at a zero).
const std::string long_extra = std::string("SX\x2A\x01", 4) + std::string(298, '\0');

// Each header is read whole (with the member's data behind it), cut before
// each of its bytes, and fed one byte at a time: it ends exactly where its
// fields do, and no cut is taken for its end.
TEST(GzipHeader, EndsWhereItsFieldsEnd) {
    const HeaderFields cases[] = {
        {"no optional field", {}, {}, {}, false},
        {"extra field", long_extra, {}, {}, false},
        {"empty extra field", "", {}, {}, false},
        {"file name", {}, "layout.gds", {}, false},
        {"comment", {}, {}, "from a test", false},
        {"header CRC", {}, {}, {}, true},
        {"every field", long_extra, "layout.gds", "from a test", true},
    };
    for (const HeaderFields& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [member, length] = zlib_header(c);
        const std::span<const std::byte> bytes = byte_span(member);
        const GzipHeaderStep whole = parse_gzip_header(bytes);
        EXPECT_EQ(whole.status, GzipHeaderStatus::done);
        EXPECT_EQ(whole.consumed, length);
        EXPECT_EQ(whole.position, length);
        for (std::size_t cut = 0; cut < length; ++cut) {
            const GzipHeaderStep part = parse_gzip_header(bytes.first(cut));
            ASSERT_EQ(part.status, GzipHeaderStatus::more) << "cut after " << cut << " bytes";
            ASSERT_EQ(part.consumed, cut);
        }
        GzipHeaderParser parser;
        for (std::size_t at = 0; at < length; ++at) {
            const GzipHeaderStep step = parser.take(bytes.subspan(at, 1));
            ASSERT_EQ(step.status, at + 1 == length ? GzipHeaderStatus::done : GzipHeaderStatus::more)
                << "byte " << at;
            ASSERT_EQ(step.position, at + 1);
        }
    }
}

// One byte changed in a header: the fault is named where the byte lies, or
// for a header CRC at its last byte, where it is known not to match.
TEST(GzipHeader, NamesTheFaultAtItsByte) {
    const auto [plain, plain_length] = zlib_header({"no optional field", {}, {}, {}, false});
    const auto [every, every_length] = zlib_header({"every field", long_extra, "layout.gds", "from a test", true});
    const std::size_t every_name = 10 + 2 + long_extra.size();
    struct Case {
        std::string name;
        Bytes input;
        GzipHeaderStatus status;
        GzipHeaderFault fault;
        std::size_t position;
    };
    const auto changed = [](Bytes bytes, std::size_t at, std::uint8_t value) {
        bytes[at] = value;
        return bytes;
    };
    using enum GzipHeaderStatus;
    using enum GzipHeaderFault;
    const Case cases[] = {
        {"first magic byte", changed(plain, 0, 0x1E), malformed, not_gzip, 0},
        {"second magic byte", changed(plain, 1, 0x8C), malformed, not_gzip, 1},
        {"gzip's old magic", changed(plain, 1, 0x9E), done, none, plain_length},
        {"method other than deflate", changed(plain, 2, 7), malformed, unknown_method, 2},
        {"reserved flag 0x20", changed(plain, 3, 0x20), malformed, reserved_flags, 3},
        {"reserved flag 0x40", changed(plain, 3, 0x40), malformed, reserved_flags, 3},
        {"reserved flag 0x80 beside FNAME", changed(plain, 3, 0x88), malformed, reserved_flags, 3},
        {"file name under the header CRC", flipped(every, every_name), malformed, header_crc, every_length - 1},
        {"header CRC's low byte", flipped(every, every_length - 2), malformed, header_crc, every_length - 1},
        {"header CRC's high byte", flipped(every, every_length - 1), malformed, header_crc, every_length - 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const GzipHeaderStep step = parse_gzip_header(byte_span(c.input));
        EXPECT_EQ(step.status, c.status);
        EXPECT_EQ(step.fault, c.fault);
        EXPECT_EQ(step.position, c.position);
        EXPECT_EQ(step.consumed, c.position);
    }
}

} // namespace
} // namespace strmfix::testing
