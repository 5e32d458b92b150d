// The limits of the format that the walk keeps and the messages name, each
// in one place: the walk tests against these, and every text that names one
// is built from it (io/messages.hpp).
#pragma once

#include <cstddef>
#include <cstdint>

namespace strmfix::limits {

// The largest count a COLROW holds, its INT2 being signed; also the most
// columns and rows of each array a split writes.
inline constexpr std::int32_t max_colrow_count = 32767;

// Length words above this one are read as negative by signed readers.
inline constexpr std::uint32_t longest_signed_record = 32767;

// From its AREF record to the end of its ENDEL, an element is split only
// when it is at most this long; only such an element is ever held back.
// Messages name it in MiB.
inline constexpr std::size_t max_split_element = std::size_t{1} << 20;
inline constexpr std::size_t mebibyte = std::size_t{1} << 20;
static_assert(max_split_element % mebibyte == 0);

} // namespace strmfix::limits
