// A model of how a gzip input reads, made with zlib (an implementation
// independent of the reader's ISA-L), and a comparison of the reader with it:
// the gzip layer's unit tests and its fuzz target both judge the reader so.
//
// The model follows gzip: members one after the other, each header, deflate
// data and trailer checked by zlib; zero bytes after a member are padding to
// the end; bytes after a member that do not start a member (the magic
// 1F 8B, or 1F 9E as gzip still reads) are trailing data; an input that ends
// inside a member is cut short.
#pragma once

#include "io/byte_io.hpp"
#include "memory_io.hpp"

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include <zlib.h>

namespace strmfix::testing {

enum class ModelEnd : std::uint8_t { sound, ends_early, known_wrong, trailing_data };

struct ModelRead {
    Bytes data;          // what zlib inflated, up to where it stopped
    ModelEnd end = ModelEnd::sound;
    std::uint64_t at = 0; // ends_early: the input's size; otherwise where the last whole member ends
    std::vector<std::size_t> member_sizes; // of the whole members read
};

inline bool starts_member(const Bytes& input, std::size_t at) {
    return at + 1 < input.size() && input[at] == 0x1F && (input[at + 1] == 0x8B || input[at + 1] == 0x9E);
}

// Reads a gzip input (one that starts with a member's magic) as gzip does;
// without `old_magic`, as zlib alone does, a member of the old magic wrong.
inline ModelRead zlib_read_gzip(const Bytes& input, bool old_magic = true) {
    ModelRead model;
    struct Inflater {
        z_stream z = {};
        Inflater() {
            if (inflateInit2(&z, 15 + 16) != Z_OK) std::abort();
        }
        ~Inflater() { inflateEnd(&z); }
    } inflater;
    z_stream& z = inflater.z;
    std::size_t at = 0;
    Bytes out(1 << 16);
    Bytes renamed; // zlib knows only 1F 8B: a member of the old magic is read as of the new
    for (bool first = true;; first = false) {
        if (!first) {
            if (at == input.size()) break;
            if (input[at] == 0) {
                if (std::all_of(input.begin() + static_cast<std::ptrdiff_t>(at), input.end(),
                                [](std::uint8_t b) { return b == 0; }))
                    break;
                model.end = ModelEnd::trailing_data;
                return model; // `at` set when the last member ended
            }
            if (input[at] != 0x1F || (at + 1 < input.size() && !starts_member(input, at))) {
                model.end = ModelEnd::trailing_data;
                return model;
            }
        }
        const std::uint8_t* member = input.data() + at;
        if (old_magic && input.size() - at > 1 && input[at + 1] == 0x9E) {
            renamed.assign(input.begin() + static_cast<std::ptrdiff_t>(at), input.end());
            renamed[1] = 0x8B;
            member = renamed.data();
        }
        inflateReset(&z);
        z.next_in = const_cast<Bytef*>(member);
        z.avail_in = static_cast<uInt>(input.size() - at);
        const std::size_t member_data = model.data.size();
        int rc = Z_OK;
        while (rc == Z_OK) {
            z.next_out = out.data();
            z.avail_out = static_cast<uInt>(out.size());
            rc = inflate(&z, Z_NO_FLUSH);
            model.data.insert(model.data.end(), out.begin(),
                              out.begin() + static_cast<std::ptrdiff_t>(out.size() - z.avail_out));
            if (rc == Z_BUF_ERROR && z.avail_in == 0) break; // wants input there is none of
        }
        if (rc == Z_STREAM_END) {
            model.member_sizes.push_back(model.data.size() - member_data);
            at = input.size() - z.avail_in;
            model.at = at;
            continue;
        }
        model.end = rc == Z_DATA_ERROR ? ModelEnd::known_wrong : ModelEnd::ends_early;
        if (model.end == ModelEnd::ends_early) model.at = input.size();
        break;
    }
    return model;
}

// The members of a gzip stream that a writer made, as zlib reads them: the
// size each inflates to, and all of their data. Sound when the stream is
// whole members that zlib reads and nothing else (no padding, no trailing
// data), or empty.
struct Members {
    std::vector<std::size_t> sizes;
    Bytes data;
    bool sound = true;
};

inline Members inflate_members(const Bytes& gz) {
    if (gz.empty()) return {};
    const ModelRead read = zlib_read_gzip(gz, false);
    return {read.member_sizes, read.data, read.end == ModelEnd::sound && read.at == gz.size()};
}

// A gzip member of `data` whose deflate data never says its last block
// has come (zlib's sync flush ends it).
inline Bytes member_without_final_block(const Bytes& data) {
    z_stream z = {};
    if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
    Bytes member = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 3};
    Bytes body(deflateBound(&z, data.size()) + 64);
    z.next_in = const_cast<Bytef*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = body.data();
    z.avail_out = static_cast<uInt>(body.size());
    if (deflate(&z, Z_SYNC_FLUSH) != Z_OK) std::abort();
    member.insert(member.end(), body.begin(), body.begin() + static_cast<std::ptrdiff_t>(z.total_out));
    deflateEnd(&z);
    const uLong crc = crc32(0, data.data(), static_cast<uInt>(data.size()));
    for (const uLong word : {crc, static_cast<uLong>(data.size())})
        for (int i = 0; i < 4; ++i) member.push_back(static_cast<std::uint8_t>(word >> (8 * i)));
    return member;
}

// 26 bytes on which ISA-L fails with its count of input left far past what
// it was handed (found by the reader's fuzz target): the start of a member,
// damaged, then the start of another.
inline Bytes damaged_member_isal_miscounts() {
    return {0x1F, 0x8B, 0x08, 0x00, 0x00, 0x00, 0x24, 0x04, 0x00, 0x00, 0x03, 0x55, 0xCB,
            0x69, 0x4C, 0xD3, 0x77, 0x1C, 0xC7, 0x71, 0x03, 0x4D, 0x1F, 0x8B, 0x08, 0x00};
}

// The same for the longest start of `data` (by steps of 997 bytes) whose
// member gzip finds invalid: the trailer is then read as deflate data, which
// for some data looks like the start of a block, and the member reads as cut
// short instead.
inline Bytes invalid_member_without_final_block(const Bytes& data) {
    for (std::size_t size = data.size(); size > 0; size -= std::min<std::size_t>(size, 997)) {
        Bytes member = member_without_final_block(Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(size)));
        if (zlib_read_gzip(member).end == ModelEnd::known_wrong) return member;
    }
    std::abort();
}

// Whether zlib finds a gzip input cut short wrong whatever follows the cut:
// each of a few continuations (zeros, ones, noise) draws a data error, and
// none inflates on for 64 KiB.
inline bool wrong_whatever_follows(const Bytes& input) {
    std::uint32_t seed = 1;
    for (const int fill : {0x00, 0xFF, -1}) {
        Bytes continued = input;
        for (int i = 0; i < 65536; ++i) {
            seed = seed * 1103515245 + 12345;
            continued.push_back(static_cast<std::uint8_t>(fill >= 0 ? fill : seed >> 16));
        }
        if (zlib_read_gzip(continued).end != ModelEnd::known_wrong) return false;
    }
    return true;
}

// ISA-L keeps the last bytes of its input (its 64-bit bit buffer) until it
// has more or the member ends: at a cut, what they hold is not inflated.
// What zlib inflates without them is the least a reader must give there.
inline std::size_t held_back_at_a_cut(const Bytes& input) {
    constexpr std::size_t bit_buffer = 8;
    if (input.size() <= bit_buffer) return 0;
    return zlib_read_gzip(Bytes(input.begin(), input.end() - bit_buffer)).data.size();
}

// What the reader made of an input.
struct ReaderRead {
    Bytes data;
    int error = 0;
    DataFault fault{};
};

// Drains `source`, reading into buffers of the sizes `chunks` cycles through.
inline ReaderRead drain_source(ByteSource& source, const std::vector<std::size_t>& chunks) {
    ReaderRead read;
    std::vector<std::byte> buffer(*std::max_element(chunks.begin(), chunks.end()));
    for (std::size_t i = 0;; ++i) {
        const IoResult got = source.read({buffer.data(), chunks[i % chunks.size()]});
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(buffer.data());
        read.data.insert(read.data.end(), bytes, bytes + got.count);
        if (got.error != 0 || got.count == 0) {
            read.error = got.error;
            read.fault = got.fault;
            if (got.count != 0) read.error = -1; // data and an error from one read: never
            return read;
        }
    }
}

// Where the reader and the model disagree on a gzip input, or "" when they
// do not. A sound input must come out whole; a fault must be of the model's
// kind; one that is sure where it is (a cut, trailing data) must say so
// exactly, and every offset lies within the input. On data known wrong the
// two inflaters may stop at different places, but what either made before
// is the same bytes.
inline std::string compare_with_zlib(const Bytes& input, const ReaderRead& got) {
    const ModelRead want = zlib_read_gzip(input);
    std::ostringstream diff;
    const auto kind_of = [](ModelEnd end) {
        switch (end) {
        case ModelEnd::sound: return "sound";
        case ModelEnd::ends_early: return "ends early";
        case ModelEnd::known_wrong: return "known wrong";
        case ModelEnd::trailing_data: return "trailing data";
        }
        return "";
    };
    const auto got_kind = [&]() -> ModelEnd {
        if (got.error == 0) return ModelEnd::sound;
        switch (got.fault.kind) {
        case DataFaultKind::ends_early: return ModelEnd::ends_early;
        case DataFaultKind::trailing_data: return ModelEnd::trailing_data;
        default: return ModelEnd::known_wrong;
        }
    }();
    if (got.error != 0 && (got.error != EBADMSG || got.fault.what == nullptr || !got.fault.compressed)) {
        diff << "error " << got.error << " without a compressed-data fault; ";
    }
    // ISA-L decodes the last bits of its input only once it has as many as
    // its widest read: damaged data in the last few bytes (a member's trailer
    // read as a block header, when it has no final block) then reads as cut
    // short, at the end of the input, where zlib sees the damage.
    const bool damage_at_the_end = want.end == ModelEnd::known_wrong && got_kind == ModelEnd::ends_early &&
                                   got.fault.offset == input.size();
    // The reader may also see data wrong before zlib does: a header's method
    // as soon as it comes (zlib waits for the flags too), a literal code
    // without the end-of-block symbol as soon as its lengths are read (ISA-L;
    // zlib waits for the distance code too). Where the input then ends, zlib
    // must find it wrong whatever follows.
    const bool damage_seen_first = want.end == ModelEnd::ends_early &&
                                   got_kind == ModelEnd::known_wrong && wrong_whatever_follows(input);
    if (got_kind != want.end && !damage_at_the_end && !damage_seen_first)
        diff << "reader: " << kind_of(got_kind) << ", zlib: " << kind_of(want.end) << "; ";
    if (got.error != 0 && got.fault.offset > input.size()) {
        diff << "fault at compressed byte " << got.fault.offset << " of " << input.size() << "; ";
    }
    if ((want.end == ModelEnd::ends_early || want.end == ModelEnd::trailing_data) && got_kind == want.end &&
        got.fault.offset != want.at) {
        diff << "fault at compressed byte " << got.fault.offset << ", zlib: " << want.at << "; ";
    }
    const std::size_t common = std::min(got.data.size(), want.data.size());
    if (!std::equal(got.data.begin(), got.data.begin() + static_cast<std::ptrdiff_t>(common), want.data.begin())) {
        diff << "data differs within the first " << common << " bytes; ";
    } else if (want.end != ModelEnd::known_wrong && got.data.size() != want.data.size() &&
               !(want.end == ModelEnd::ends_early && got.data.size() >= held_back_at_a_cut(input))) {
        diff << "reader made " << got.data.size() << " bytes, zlib " << want.data.size() << "; ";
    }
    return diff.str();
}

} // namespace strmfix::testing
