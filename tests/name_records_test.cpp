// The SNAMEs and STRNAMEs of a block handed to the rules together, as the
// walk hands them over, against a plain reading of each record: a name is
// its data with the NUL padding at its end dropped, and a NUL before the
// data's last byte is a finding. The data take every form that the common
// path for names of 8 to 16 bytes must leave to the general one (a NUL
// inside, two NULs of padding, a name of 7 bytes in 8) and forms on both
// sides of its bounds, in spans of every size and in stretches that consult
// the ones before them.
#include "walk/stream_rules.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <shared_mutex>
#include <string>
#include <vector>

namespace strmfix {
namespace {

struct Record {
    bool defines;
    std::string data; // as the record holds it, padding and all
    std::uint64_t offset;
};

// The forms of a name's data, from a base name of `size` bytes.
std::string data_of(std::uint32_t form, std::uint32_t size, std::uint32_t pick) {
    std::string name("N");
    name += std::to_string(pick);
    name.resize(std::max<std::size_t>(size, name.size()), static_cast<char>('a' + pick % 26));
    switch (form) {
    case 0: break;                                     // as it is, if of even length
    case 1: name[name.size() / 2] = '\0'; break;       // a NUL inside
    case 2: name[0] = '\0'; break;                     // a NUL first
    case 3: name.back() = '\0'; break;                 // a NUL last, inside the base name
    case 4: name += std::string(2, '\0'); break;       // two NULs of padding
    case 5: name = std::string(name.size(), '\0'); break; // nothing but NULs
    }
    if (name.size() % 2 != 0) name.push_back('\0');
    return name;
}

TEST(NameRecords, HandedOverTogetherAsReadOneByOne) {
    std::mt19937 random(5);
    std::vector<Record> records;
    std::uint64_t offset = 64;
    for (std::uint32_t k = 0; k < 6000; ++k) {
        // Sizes around the common path's bounds of 8 and 16, and beyond.
        static constexpr std::uint32_t sizes[] = {0, 1, 5, 6, 7, 8, 9, 14, 15, 16, 17, 18, 30, 47, 48, 60};
        const std::uint32_t form = random() % 4 == 0 ? 1 + random() % 5 : 0;
        const std::uint32_t size = sizes[random() % std::size(sizes)];
        records.push_back({random() % 5 == 0, data_of(form, size, random() % 400), offset});
        offset += 4 + records.back().data.size() + 2 * (random() % 8);
    }

    // The plain reading.
    std::uint64_t padding = 0;
    std::vector<std::uint64_t> padding_kept;
    std::map<std::string, std::pair<int, bool>> names; // definitions, referred to
    for (const Record& r : records) {
        std::string name = r.data;
        while (!name.empty() && name.back() == '\0') name.pop_back();
        if (!r.data.empty() && r.data.find('\0') < r.data.size() - 1) {
            ++padding;
            if (padding_kept.size() < StreamRules::kept_per_kind) padding_kept.push_back(r.offset);
        }
        auto& [definitions, referred] = names[name];
        if (r.defines) ++definitions;
        else referred = true;
    }
    std::uint64_t duplicates = 0, undefined = 0, structures = 0, top = 0;
    for (const auto& [name, seen] : names) {
        duplicates += seen.first > 1;
        undefined += seen.first == 0;
        structures += seen.first > 0;
        top += seen.first > 0 && !seen.second;
    }

    const auto watched = [&](std::size_t k) {
        const Record& r = records[k];
        const std::uint32_t head = (static_cast<std::uint32_t>(4 + r.data.size()) << 16) |
                                   (r.defines ? strname_type : sname_type);
        return WatchedRecord{r.offset, head,
                             {reinterpret_cast<const std::byte*>(r.data.data()), r.data.size()}};
    };
    for (const std::size_t stretches : {std::size_t{1}, std::size_t{3}}) {
        StreamRules file;
        std::shared_mutex lock;
        std::size_t from = 0;
        for (std::size_t s = 0; s < stretches; ++s) {
            const std::size_t to = (s + 1) * records.size() / stretches;
            StreamRules stretch;
            stretch.consult(file, lock);
            StreamRules& part = stretches == 1 ? file : stretch;
            // Spans of 1 to 100 records: batches cut short and batches
            // across the end of a span.
            while (from < to) {
                const std::size_t count = std::min<std::size_t>(to - from, 1 + random() % 100);
                std::vector<WatchedRecord> span;
                for (std::size_t k = from; k < from + count; ++k) span.push_back(watched(k));
                part.see(span);
                from += count;
            }
            if (stretches > 1) file.append(std::move(stretch));
        }
        file.finish();
        const std::string what = std::to_string(stretches) + " stretches";
        std::vector<std::uint64_t> kept;
        for (const RuleFinding& f : file.findings())
            if (f.rule == StreamRule::name_padding) kept.push_back(f.offset);
        EXPECT_EQ(file.count(StreamRule::name_padding), padding) << what;
        EXPECT_EQ(kept, padding_kept) << what;
        EXPECT_EQ(file.count(StreamRule::duplicate_structure), duplicates) << what;
        EXPECT_EQ(file.count(StreamRule::undefined_structure), undefined) << what;
        EXPECT_EQ(file.structures(), structures) << what;
        EXPECT_EQ(file.top_structures_total(), top) << what;
    }
}

} // namespace
} // namespace strmfix
