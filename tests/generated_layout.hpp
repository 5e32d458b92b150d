// Layouts from the project's generator, tools/gdsgen: a random but
// deterministic GDSII library written in its sound form, its defective form
// (COLROW records of 4-byte counts under a length word of 8), or both.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace strmfix::testing {

// What to ask the generator for; a field left unset takes its default. The
// fields become its arguments in this order.
struct LayoutRequest {
    std::string sound = {};     // where the sound form goes; empty: not written
    std::string defective = {}; // where the defective form goes; empty: not written
    std::optional<std::uint64_t> seed = {};
    std::string size = {};                        // as the generator takes it: "16K", "8M"
    std::optional<std::uint64_t> aref_every = {}; // an AREF every this many elements; 0: none
    std::optional<std::uint64_t> max_count = {};  // the largest COLROW count; over 32767 makes arrays to split
    bool count_arefs = false;                     // report LayoutCounts::arefs
    bool count_arrays = false;                    // report LayoutCounts::arrays
    bool count_structures = false;                // report LayoutCounts::structures
    std::vector<std::string> extra = {};          // further arguments, passed last
};

// What the generator reports of the layout, where it was asked to.
struct LayoutCounts {
    std::uint64_t arefs = 0;  // AREF elements, each with a COLROW to repair
    std::uint64_t arrays = 0; // the AREF elements the sound form holds for them, split arrays counted apart
    std::uint64_t structures = 0; // structures defined
};

// Runs the generator as `request` asks. A generator that fails, or does not
// report what was asked, fails the test fatally with its standard error:
// call it under ASSERT_NO_FATAL_FAILURE. Nothing it writes is read here, so
// the forms may go to FIFOs drained by other threads.
LayoutCounts generate_layout(const LayoutRequest& request);

} // namespace strmfix::testing
