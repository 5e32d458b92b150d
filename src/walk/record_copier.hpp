// The record walk and the COLROW repair.
//
// A GDSII stream is a chain of records, each starting with a big-endian
// length word that counts the whole record. Some writers emit COLROW records
// (the column and row counts of an AREF) with 4-byte counts under a length
// word of 8, so the record is 12 bytes long and everything after it is
// misframed. run_copy follows the length words through blocks of input and
// rewrites each such record, in place, into its well-formed 8-byte form; the
// 4 bytes it drops are left out of the block's list of output pieces.
//
// Nothing here opens files, prints or exits: input and output come through
// the byte I/O interfaces, repairs are reported to a RepairListener, and
// run_copy returns how the run ended.
#pragma once

#include "io/byte_io.hpp"
#include "walk/aref_split.hpp"
#include "walk/lanes.hpp"
#include "walk/walk_result.hpp"

namespace strmfix {

// Copies the whole input to the output record by record with the COLROW
// repair, walked in `shape` and splitting arrays as `rules` allow. Stops at
// the first read or write error; what was read before a read error, and
// before the end of the input, reaches the output.
RunResult run_copy(ByteSource& input, BlockSink& output, RepairListener& listener, const WalkShape& shape,
                   const SplitRules& rules);

} // namespace strmfix
