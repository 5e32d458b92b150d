// One record taken as the walk takes it, with the bytes at hand: the
// framing's decision, and for an AREF record the look at its element. The
// lanes take the records their fast test leaves out with it, and the record
// copier the last records of a block.
#pragma once

#include "walk/aref_split.hpp"
#include "walk/framing.hpp"
#include "walk/stream_rules.hpp"

#include <cstddef>
#include <span>

namespace strmfix {

// One record at `at`, taken as frame_record decides with the bytes at hand:
// the lanes' step for the records their fast test leaves out, and the walk's
// step for the last bytes of a block, where fewer than 12 may be left.
// An AREF element is taken whole when it is split.
struct RecordTaken {
    std::size_t next = 0; // where the next record starts (may lie past the end)
    bool repair = false;  // the record is a COLROW to repair
    bool split = false;   // an AREF element to write as several, up to `next`
    bool rest = false;    // a length word of 0 or 1: nothing further is framed
    bool wait = false;    // too few bytes to decide
    bool open = false;    // an AREF element that may have to be split runs past the end
    bool note = false;    // an AREF element kept as it stands, with a note to tell of it
    bool watch = false;   // a record the stream's rules look at
    ArefSplit look = {};  // split or note: the look at the element
};
inline RecordTaken take_record(std::span<const std::byte> bytes, std::size_t at, std::size_t no_look,
                               const SplitRules& rules) noexcept {
    const RecordStep step = frame_record(bytes.data() + at, bytes.size() - at);
    RecordTaken taken{.next = at + step.size};
    switch (step.action) {
    case RecordAction::pass: taken.watch = bytes.size() - at >= 4 && rules_watch(read_head(bytes.data() + at)); break;
    case RecordAction::repair: taken.repair = true; break;
    case RecordAction::pass_rest: taken.rest = true; break;
    case RecordAction::wait: taken.wait = true; break;
    case RecordAction::aref:
        if (at == no_look) break;
        taken.look = look_at_aref(bytes.subspan(at), rules);
        if (KeptNote note; kept_note(taken.look, note)) taken.note = true;
        if (taken.look.verdict == ArefVerdict::split) {
            taken.split = true;
            taken.next = at + taken.look.size;
        } else if (taken.look.verdict == ArefVerdict::need_more) {
            taken.open = true;
            taken.next = at;
        }
        break;
    }
    return taken;
}

} // namespace strmfix
