#include "walk/lanes.hpp"

#include "walk/aref_split.hpp"
#include "walk/framing.hpp"
#include "walk/gds_records.hpp"
#include "walk/take_record.hpp"

#include <algorithm>
#include <utility>

namespace strmfix {

namespace {

// Telling a record boundary from data, for where a later chain starts: the
// data type that each record type carries in streams that writers emit.
// Types that no writer emits are left out, so a guess never lands on them.
constexpr std::uint8_t unused_type = 0xFF;

constexpr std::array<std::uint8_t, gdsii::record::count> make_data_type_of() {
    namespace r = gdsii::record;
    namespace d = gdsii::data;
    std::array<std::uint8_t, r::count> of{};
    of.fill(unused_type);
    const std::pair<std::uint8_t, std::uint8_t> carried[] = {
        {r::HEADER, d::INT2},       {r::BGNLIB, d::INT2},      {r::LIBNAME, d::ASCII},    {r::UNITS, d::REAL8},
        {r::ENDLIB, d::NODATA},     {r::BGNSTR, d::INT2},      {r::STRNAME, d::ASCII},    {r::ENDSTR, d::NODATA},
        {r::BOUNDARY, d::NODATA},   {r::PATH, d::NODATA},      {r::SREF, d::NODATA},      {r::AREF, d::NODATA},
        {r::TEXT, d::NODATA},       {r::LAYER, d::INT2},       {r::DATATYPE, d::INT2},    {r::WIDTH, d::INT4},
        {r::XY, d::INT4},           {r::ENDEL, d::NODATA},     {r::SNAME, d::ASCII},      {r::COLROW, d::INT2},
        {r::TEXTNODE, d::NODATA},   {r::NODE, d::NODATA},      {r::TEXTTYPE, d::INT2},    {r::PRESENTATION, d::BITARRAY},
        {r::STRING, d::ASCII},      {r::STRANS, d::BITARRAY},  {r::MAG, d::REAL8},        {r::ANGLE, d::REAL8},
        {r::REFLIBS, d::ASCII},     {r::FONTS, d::ASCII},      {r::PATHTYPE, d::INT2},    {r::GENERATIONS, d::INT2},
        {r::ATTRTABLE, d::ASCII},   {r::STYPTABLE, d::ASCII},  {r::STRTYPE, d::INT2},     {r::ELFLAGS, d::BITARRAY},
        {r::ELKEY, d::INT4},        {r::NODETYPE, d::INT2},    {r::PROPATTR, d::INT2},    {r::PROPVALUE, d::ASCII},
        {r::BOX, d::NODATA},        {r::BOXTYPE, d::INT2},     {r::PLEX, d::INT4},        {r::BGNEXTN, d::INT4},
        {r::ENDEXTN, d::INT4},      {r::TAPENUM, d::INT2},     {r::TAPECODE, d::INT2},    {r::STRCLASS, d::BITARRAY},
        {r::RESERVED, d::INT4},     {r::FORMAT, d::INT2},      {r::MASK, d::ASCII},       {r::ENDMASKS, d::NODATA},
        {r::LIBDIRSIZE, d::INT2},   {r::SRFNAME, d::ASCII},    {r::LIBSECUR, d::INT2},
    };
    for (const auto& [type, data] : carried) of[type] = data;
    return of;
}
constexpr std::array<std::uint8_t, gdsii::record::count> data_type_of = make_data_type_of();

// Bytes per item of each data type: no data, bit array, 2- and 4-byte
// integers, 4- and 8-byte reals, and ASCII (padded to whole words).
constexpr std::array<std::uint8_t, gdsii::data::count> item_size_of = {0, 2, 2, 4, 4, 8, 2};

bool plausible_head(std::uint32_t head) noexcept {
    const std::uint32_t length = head >> 16;
    const std::uint32_t type = (head >> 8) & 0xFF;
    const std::uint32_t data_type = head & 0xFF;
    if (length < 4 || type >= data_type_of.size() || data_type_of[type] != data_type ||
        data_type >= item_size_of.size())
        return false;
    const std::uint32_t data = length - 4;
    const std::uint32_t item = item_size_of[data_type];
    return item == 0 ? data == 0 : data % item == 0;
}

// A guessed boundary must start this many well-formed records in a row.
constexpr std::size_t guess_records_checked = 4;
// How far past the even split point a guess is looked for.
constexpr std::size_t guess_window = 512;

// Whether the chain from `at` runs through guess_records_checked records that
// all look well formed, each starting before `limit`.
bool plausible_chain(std::span<const std::byte> bytes, std::size_t at, std::size_t limit) noexcept {
    for (std::size_t i = 0; i < guess_records_checked; ++i) {
        if (at >= limit) return false;
        if (!plausible_head(read_head(bytes.data() + at))) return false;
        at += frame_record(bytes.data() + at, colrow_defective_size).size;
    }
    return true;
}

// One record chain over part of the bytes. A lane only starts records before
// `limit`, and every such record has its decision at hand.
struct Lane {
    std::size_t at;    // the next record
    std::size_t last;  // the last record passed before it
    std::size_t limit; // the lane stops at its first record at or past this
    bool rest;         // stopped at a length word of 0 or 1
    bool open;         // stopped at an AREF element that runs past the bytes
    std::size_t no_look;
    const SplitRules* rules;
    std::vector<Find>* finds;
    ChainFinds* chain_finds; // where the looks go
    std::size_t from;        // where the lane started,
    std::size_t from_last;   // and its `last` there
};

// A record that the fast test leaves to frame_record. Out of line, so that
// the loops of the fast step keep their lanes in registers.
[[gnu::noinline]] void take_rare_record(std::span<const std::byte> bytes, Lane& lane) {
    const RecordTaken taken = take_record(bytes, lane.at, lane.no_look, *lane.rules);
    if (taken.rest || taken.open) {
        lane.rest = taken.rest;
        lane.open = taken.open;
        lane.limit = lane.at;
        return;
    }
    add_find(*lane.chain_finds, *lane.finds, lane.at, taken);
    lane.at = taken.next;
}

// The fast step leaves a lane that meets a length word of 0 or 1 stepping
// on the spot, with that word's own place as the record passed. Such a lane
// ends here: the record before the word is found again from where the lane
// started (once in a chain: nothing after the word is framed), and the
// lane stops at the word as the careful step stops it.
[[gnu::noinline]] void end_at_rest(std::span<const std::byte> bytes, Lane& lane) {
    std::size_t last = lane.from_last;
    for (std::size_t at = lane.from; at < lane.at; at = take_record(bytes, at, lane.no_look, *lane.rules).next)
        last = at;
    lane.last = last;
    take_rare_record(bytes, lane);
}

// take_rare_record in the fast step's offsets from the lane's limit (see
// walk_lanes): returns the lane's new offset, and sets `last` when it passed
// a record. A lane that stops is written back whole, and its offset becomes
// 0 so that the loop ends.
[[gnu::noinline]] std::ptrdiff_t take_rare_step(std::span<const std::byte> bytes, Lane& lane, std::ptrdiff_t to_go,
                                                std::ptrdiff_t& last) {
    const std::size_t limit = lane.limit;
    const std::size_t at = limit + static_cast<std::size_t>(to_go);
    lane.at = at;
    take_rare_record(bytes, lane);
    if (lane.at != at) last = to_go;
    if (lane.limit != limit) {
        lane.last = limit + static_cast<std::size_t>(last);
        return 0;
    }
    return static_cast<std::ptrdiff_t>(lane.at - limit);
}

// Records the rules may look at, as the fast step passed them: where each
// starts, in the order the lanes stepped (their count is kept apart, in a
// register). Each lane's records lie below its limit and at or past the
// limit of the lane before it.
struct Seen {
    static constexpr std::size_t rounds = 64; // steps of every lane between two hand-overs
    std::array<const std::byte*, rounds * max_lanes> at;
};

// Adds a find for each of the first `count` records seen that the rules
// look at to the finds of its lane, told by the lanes' `limits` as they
// started (in order, the last left out).
[[gnu::noinline]] void hand_over(const Seen& seen, std::size_t count, std::span<const std::byte> bytes,
                                 Lane* const* lanes, std::span<const std::byte* const> limits) {
    for (std::size_t k = 0; k < count; ++k) {
        const std::byte* at = seen.at[k];
        if (!rules_watch(read_head(at))) continue;
        // Lanes take turns: counted, not searched, as a branch on each
        // would mostly be mispredicted.
        std::size_t lane = 0;
        for (const std::byte* limit : limits) lane += at >= limit;
        lanes[lane]->finds->push_back({static_cast<std::size_t>(at - bytes.data()), false, false, true});
    }
}

// Adds 1 to `count` where the record with this head may be one the rules
// look at (rules_may_watch; its sign is tested apart). On x86-64 a bit test
// and an add of its carry, where the shift by a variable count that C++
// spells takes more steps.
inline void count_if_watched(std::size_t& count, std::uint32_t head) noexcept {
#if defined(__x86_64__) && defined(__GNUC__)
    asm("btq %[type], %[types]\n\tadcq $0, %[count]"
        : [count] "+r"(count)
        : [types] "r"(watched_types), [type] "r"(std::uint64_t{head >> 8})
        : "cc");
#else
    count += rules_may_watch(head);
#endif
}

// Hides from the optimiser how a value was made.
template <typename T>
void opaque(T& value) {
    asm("" : "+r"(value));
}

// Lanes side by side: each load of a length word waits on the one before
// it in its chain, so independent chains fill each other's waits. Stops
// once any lane has passed its limit; every lane must start below it. The
// lanes are spelled out (a pack, not a loop) so that their offsets stay in
// registers. Offsets are kept from each lane's limit, so that one AND of
// them all tells whether every lane still goes. The fast test lets a length
// word of 0 or 1 through as a step of 0 (see end_at_rest); every other
// step moves a lane at least 2 bytes, so a count of steps ends the loop
// where only such lanes are left.
//
// The records the rules look at (an SNAME every few records in a layout
// of references) are passed by their length as any other, without a
// branch on their type: every step writes where its record starts, and
// moves past it only where the record may be one the rules look at. Those
// are told apart later, a round of steps at a time (hand_over), and before
// a record that frame_record decides, so that each lane's finds stay in
// order.
template <std::size_t... I>
void walk_lanes(std::span<const std::byte> bytes, Lane* const* lanes, std::index_sequence<I...>) {
    const std::byte* ends[] = {bytes.data() + lanes[I]->limit...};
    // Each lane's limit as one pointer the compiler cannot take apart
    // again: a load then needs a single address add, one cycle less on
    // every step of the chain.
    (opaque(ends[I]), ...);
    std::ptrdiff_t to_go[] = {static_cast<std::ptrdiff_t>(lanes[I]->at - lanes[I]->limit)...};
    std::ptrdiff_t last[] = {static_cast<std::ptrdiff_t>(lanes[I]->last - lanes[I]->limit)...};
    std::size_t steps_left = static_cast<std::size_t>(std::max({-to_go[I]...})) / 2 + 1;
    const std::array<const std::byte*, sizeof...(I)> limits = {ends[I]...};
    Seen seen;
    std::size_t seen_count = 0;
    const auto step = [&](std::size_t i) {
        const std::byte* const record = ends[i] + to_go[i];
        const std::uint32_t head = read_head(record);
        // A record over 32,767 bytes, which the rules tell of whatever its
        // type, takes the careful step too.
        if (!takes_careful_step(head) && static_cast<std::int32_t>(head) >= 0) [[likely]] {
            seen.at[seen_count] = record;
            count_if_watched(seen_count, head);
            last[i] = to_go[i];
            to_go[i] += static_cast<std::ptrdiff_t>(record_step(head));
        } else {
            hand_over(seen, std::exchange(seen_count, 0), bytes, lanes, std::span(limits).first(limits.size() - 1));
            to_go[i] = take_rare_step(bytes, *lanes[i], to_go[i], last[i]);
        }
        return to_go[i];
    };
    // Every lane steps before the test: & and not &&. The steps go in
    // rounds of at most Seen::rounds, so that `seen` has room for them.
    for (bool going = true; going;) {
        std::size_t round = std::min(steps_left, Seen::rounds);
        steps_left -= round;
        while ((going = (step(I) & ...) < 0) && --round != 0) {
        }
        hand_over(seen, std::exchange(seen_count, 0), bytes, lanes, std::span(limits).first(limits.size() - 1));
        going = going && steps_left != 0;
    }
    const auto write_back = [&](std::size_t i) {
        const std::size_t limit = static_cast<std::size_t>(ends[i] - bytes.data());
        if (lanes[i]->limit != limit) return; // stopped, and written back
        lanes[i]->at = limit + static_cast<std::size_t>(to_go[i]);
        lanes[i]->last = limit + static_cast<std::size_t>(last[i]);
    };
    (write_back(I), ...);
}

// Walks every lane until it has passed its limit or stopped.
void walk_to_limits(std::span<const std::byte> bytes, std::span<Lane> lanes) {
    std::array<Lane*, max_lanes> going{};
    std::size_t count = 0;
    for (Lane& lane : lanes) going[count++] = &lane;
    const auto done = [](const Lane* lane) { return lane->at >= lane->limit; };
    for (;;) {
        for (std::size_t i = 0; i < count; ++i)
            if (!done(going[i]) && read_head(bytes.data() + going[i]->at) < first_framed_head)
                end_at_rest(bytes, *going[i]);
        count = static_cast<std::size_t>(std::remove_if(going.begin(), going.begin() + count, done) - going.begin());
        switch (count) {
        case 0: return;
        case 1: walk_lanes(bytes, going.data(), std::make_index_sequence<1>{}); break;
        case 2: walk_lanes(bytes, going.data(), std::make_index_sequence<2>{}); break;
        case 3: walk_lanes(bytes, going.data(), std::make_index_sequence<3>{}); break;
        case 4: walk_lanes(bytes, going.data(), std::make_index_sequence<4>{}); break;
        case 5: walk_lanes(bytes, going.data(), std::make_index_sequence<5>{}); break;
        default: walk_lanes(bytes, going.data(), std::make_index_sequence<6>{}); break;
        }
    }
}

} // namespace

std::size_t guess_record_start(std::span<const std::byte> bytes, std::size_t from, std::size_t to,
                               std::uint64_t offset) noexcept {
    // Every record of the chain checked has its 12 bytes of decision at hand.
    if (bytes.size() <= max_held_back) return bytes.size();
    const std::size_t limit = bytes.size() - max_held_back;
    to = std::min(to, limit);
    for (std::size_t at = from + ((offset + from) & 1); at < to; at += 2)
        if (plausible_chain(bytes, at, limit)) return at;
    return bytes.size();
}

std::size_t after_element_end(std::span<const std::byte> bytes, std::size_t at) noexcept {
    constexpr std::uint32_t endel_head = gdsii::record_head(4, gdsii::record::ENDEL, gdsii::data::NODATA);
    while (at + 4 <= bytes.size()) {
        const std::uint32_t head = read_head(bytes.data() + at);
        // Too few bytes to decide, or a length word below 4: no ENDEL
        // can be told from here.
        const RecordStep step = frame_record(bytes.data() + at, bytes.size() - at);
        if (step.size < 4) break;
        at += step.size;
        if (head == endel_head) return at;
    }
    return bytes.size();
}

ChainEnd walk_chain(std::span<const std::byte> bytes, std::size_t start, std::size_t safe, std::uint64_t offset,
                    std::size_t no_look, const WalkShape& shape, const SplitRules& rules, ChainFinds& finds) {
    // Later lanes start at guessed boundaries near even split points. A
    // boundary is at an even offset of the input, as every record framed
    // is a whole number of words.
    const std::size_t stretch = safe - start;
    const std::size_t lanes_wanted =
        std::clamp<std::size_t>(stretch / std::max<std::size_t>(shape.min_lane_bytes, 1), 1,
                                std::clamp<std::size_t>(shape.lanes, 1, max_lanes));
    std::array<std::size_t, max_lanes + 1> starts{start};
    std::size_t lanes = 1;
    for (std::size_t k = 1; k < lanes_wanted; ++k) {
        std::size_t guess = start + stretch / lanes_wanted * k;
        guess += (offset + guess) & 1;
        const std::size_t next_split = start + stretch / lanes_wanted * (k + 1);
        const std::size_t window_end = std::min({guess + guess_window, next_split, safe});
        for (; guess < window_end; guess += 2) {
            if (plausible_chain(bytes, guess, safe)) {
                // An element to split is taken whole from its AREF record,
                // so a lane that starts inside one is never on the chain:
                // it starts after the element's ENDEL where one shows
                // before the next lane's share.
                const std::size_t after = after_element_end(bytes.first(safe), guess);
                starts[lanes++] = after < std::min(next_split, safe) ? after : guess;
                break;
            }
        }
    }
    starts[lanes] = safe;

    std::array<Lane, max_lanes> lane{};
    for (std::size_t k = 0; k < lanes; ++k) {
        std::vector<Find>* found = k == 0 ? &finds.finds : &finds.later_lane_finds[k - 1];
        if (k > 0) found->clear();
        lane[k] = {starts[k], starts[k], starts[k + 1], false, false, no_look, &rules, found, &finds, starts[k], starts[k]};
    }
    walk_to_limits(bytes, {lane.data(), lanes});

    // A later lane counts only if the chain lands exactly on its start;
    // otherwise its stretch is walked again from where the chain stands.
    ChainEnd chain{lane[0].at, lane[0].last, lane[0].rest, lane[0].open};
    for (std::size_t k = 1; k < lanes && !chain.rest && !chain.open; ++k) {
        if (chain.at == starts[k]) {
            const std::vector<Find>& found = finds.later_lane_finds[k - 1];
            finds.finds.insert(finds.finds.end(), found.begin(), found.end());
            // A lane that passed no record leaves the chain's last record as it was.
            const std::size_t last = lane[k].at != starts[k] ? lane[k].last : chain.last;
            chain = {lane[k].at, last, lane[k].rest, lane[k].open};
        } else {
            Lane again{chain.at,  chain.last, starts[k + 1], false,    false,
                       no_look,   &rules,     &finds.finds,  &finds,   chain.at,
                       chain.last};
            walk_to_limits(bytes, {&again, 1});
            chain = {again.at, again.last, again.rest, again.open};
        }
    }
    return chain;
}

} // namespace strmfix
