// The library's table of structure names against a plain model (a std::map
// from name to its definitions and references), over thousands of names:
// enough for the table to grow several times, for SNAMEs to wait in batches,
// and for stretches of the records to be appended as --check appends them.
#include "walk/stream_rules.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <shared_mutex>
#include <string>
#include <vector>

namespace strmfix {
namespace {

struct NameRecord {
    bool defines;
    std::string name;
    std::uint64_t offset;
};

// The record's data as a STRNAME or SNAME holds it: padded to an even
// length with one NUL.
std::vector<std::byte> padded(const std::string& name) {
    std::vector<std::byte> data(name.size() + name.size() % 2, std::byte{0});
    std::copy_n(reinterpret_cast<const std::byte*>(name.data()), name.size(), data.begin());
    return data;
}

// What the findings and the structures must be.
struct Model {
    std::vector<std::uint64_t> duplicates, undefined; // offsets, in order
    std::uint64_t structures = 0;
    std::vector<std::string> top; // by first definition
};

Model model_of(const std::vector<NameRecord>& records) {
    struct Seen {
        std::vector<std::uint64_t> defined, referred;
    };
    std::map<std::string, Seen> names;
    for (const NameRecord& r : records) (r.defines ? names[r.name].defined : names[r.name].referred).push_back(r.offset);
    Model model;
    std::vector<std::pair<std::uint64_t, std::string>> top;
    for (const auto& [name, seen] : names) {
        if (seen.defined.size() > 1) model.duplicates.push_back(seen.defined[1]);
        if (seen.defined.empty()) model.undefined.push_back(seen.referred.front());
        if (!seen.defined.empty()) ++model.structures;
        if (!seen.defined.empty() && seen.referred.empty()) top.emplace_back(seen.defined.front(), name);
    }
    std::sort(model.duplicates.begin(), model.duplicates.end());
    std::sort(model.undefined.begin(), model.undefined.end());
    std::sort(top.begin(), top.end());
    for (const auto& [offset, name] : top) model.top.push_back(name);
    return model;
}

// Names of many lengths, some longer than a waiting SNAME holds.
std::string name_of(std::uint32_t k) {
    std::string name = "CELL_" + std::to_string(k);
    if (k % 7 == 0) name += std::string(k % 61, 'x');
    return name;
}

TEST(StructureNames, EqualAModelAcrossGrowthBatchesAndStretches) {
    std::mt19937 random(11);
    for (const std::uint32_t distinct : {40u, 3000u, 20000u}) {
        std::vector<NameRecord> records;
        std::uint64_t offset = 100;
        for (std::uint32_t k = 0; k < distinct * 4; ++k) {
            const std::uint32_t pick = random() % distinct;
            // One in four records defines: some names twice, some never.
            const bool defines = random() % 4 == 0 && pick % 13 != 0;
            records.push_back({defines, name_of(pick), offset});
            offset += 2 + 2 * (random() % 20);
        }
        const Model want = model_of(records);
        // One walk sees every record itself; a walk in stretches appends theirs.
        for (const std::size_t stretches : {std::size_t{1}, std::size_t{5}}) {
            StreamRules file;
            std::size_t from = 0;
            for (std::size_t s = 0; s < stretches; ++s) {
                const std::size_t to = (s + 1) * records.size() / stretches;
                StreamRules stretch;
                // As --check's stretches: each consults those before it.
                std::shared_mutex lock;
                stretch.consult(file, lock);
                StreamRules& part = stretches == 1 ? file : stretch;
                for (std::size_t k = from; k < to; ++k) {
                    const std::vector<std::byte> data = padded(records[k].name);
                    const std::uint16_t type = records[k].defines ? strname_type : sname_type;
                    part.see({records[k].offset, (static_cast<std::uint32_t>(4 + data.size()) << 16) | type, data});
                }
                if (stretches > 1) file.append(std::move(stretch));
                from = to;
            }
            file.finish();
            const std::string what = std::to_string(distinct) + " names in " + std::to_string(stretches);
            std::vector<std::uint64_t> duplicates, undefined;
            for (const RuleFinding& f : file.findings()) {
                if (f.rule == StreamRule::duplicate_structure) duplicates.push_back(f.offset);
                if (f.rule == StreamRule::undefined_structure) undefined.push_back(f.offset);
            }
            EXPECT_EQ(file.count(StreamRule::duplicate_structure), want.duplicates.size()) << what;
            EXPECT_EQ(file.count(StreamRule::undefined_structure), want.undefined.size()) << what;
            Model kept = want;
            kept.duplicates.resize(std::min(kept.duplicates.size(), StreamRules::kept_per_kind));
            kept.undefined.resize(std::min(kept.undefined.size(), StreamRules::kept_per_kind));
            kept.top.resize(std::min(kept.top.size(), StreamRules::kept_top_structures));
            EXPECT_EQ(duplicates, kept.duplicates) << what;
            EXPECT_EQ(undefined, kept.undefined) << what;
            EXPECT_EQ(file.structures(), want.structures) << what;
            EXPECT_EQ(file.top_structures_total(), want.top.size()) << what;
            EXPECT_EQ(file.top_structures(), kept.top) << what;
        }
    }
}

} // namespace
} // namespace strmfix
