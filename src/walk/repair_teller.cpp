#include "walk/repair_teller.hpp"

#include "walk/framing.hpp"

namespace strmfix {

void RepairTeller::repair(std::byte* colrow, std::uint64_t offset) {
    Repair repair{
        .offset = offset,
        .index = counts_.colrow,
        .columns = read_head(colrow + 4),
        .rows = read_head(colrow + 8),
    };
    if (pending_.colrow == offset) {
        repair.kept_why = pending_.note.why;
        repair.arrays_needed = pending_.note.arrays;
        pending_.colrow = UINT64_MAX;
    }
    // Keep the length and type words, then the low-order word of each
    // count; the last 4 bytes of the record stay out of the output.
    write_word(colrow + 4, static_cast<std::uint16_t>(repair.columns));
    write_word(colrow + 6, static_cast<std::uint16_t>(repair.rows));
    ++counts_.colrow;
    if (repair.lossy()) ++counts_.lossy;
    if (repair.over_limit()) ++counts_.over_limit;
    listener_.repaired(repair);
}

void RepairTeller::watch_element(std::span<const std::byte> element, std::uint64_t offset) {
    // Framed as the walk frames it: the COLROW to repair is 12 bytes.
    for (std::size_t at = 0; at + 4 <= element.size();) {
        const std::uint32_t head = read_head(element.data() + at);
        const std::size_t step = frame_record(element.data() + at, element.size() - at).size;
        if (step < 4 || step > element.size() - at) break;
        if (rules_watch(head))
            watch({offset + at, head, rules_read_data(head) ? element.subspan(at + 4, step - 4) : std::span<const std::byte>{}});
        at += step;
    }
    tell_watched();
}

void RepairTeller::report_split(std::uint64_t offset, const ArefSplit& split) {
    const Repair repair{
        .offset = offset + split.colrow_at,
        .index = counts_.colrow,
        .columns = static_cast<std::uint32_t>(split.columns),
        .rows = static_cast<std::uint32_t>(split.rows),
        .arrays = split.arrays,
        .well_formed = split.unsigned_counts,
    };
    if (split.unsigned_counts) {
        ++counts_.unsigned_arrays;
        ++counts_.unsigned_split;
        counts_.unsigned_split_arrays += split.arrays;
    } else {
        ++counts_.colrow;
        ++counts_.split;
        counts_.split_arrays += split.arrays;
    }
    listener_.repaired(repair);
}

void RepairTeller::note_kept(std::uint64_t element, const KeptNote& note) {
    if (!note.unsigned_counts) {
        pending_ = {element + note.colrow_at, note};
        return;
    }
    // A well-formed COLROW read unsigned: counted, and told as the array
    // left as it stands where --split-unsigned keeps it too, or was given.
    ++counts_.unsigned_arrays;
    if (!rules_.split_unsigned) {
        if (note.why == KeptWhy::none) return; // the option would split it
        ++counts_.unsigned_kept;
    }
    listener_.repaired({
        .offset = element + note.colrow_at,
        .index = counts_.colrow,
        .columns = note.columns,
        .rows = note.rows,
        .kept_why = note.why,
        .arrays_needed = note.arrays,
        .well_formed = true,
    });
}

void RepairTeller::add_to(RunResult& result) const noexcept {
    result.colrow_count = counts_.colrow;
    result.lossy_count = counts_.lossy;
    result.split_count = counts_.split;
    result.split_arrays = counts_.split_arrays;
    result.over_limit_count = counts_.over_limit;
    result.unsigned_count = counts_.unsigned_arrays;
    result.unsigned_kept_count = counts_.unsigned_kept;
    result.unsigned_split_count = counts_.unsigned_split;
    result.unsigned_split_arrays = counts_.unsigned_split_arrays;
}

} // namespace strmfix
