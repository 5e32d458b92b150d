#!/usr/bin/env bash
# Runs a fuzzing campaign of SECONDS (default 60) in all, shared by five
# targets: the copier against the model of the walk (half the time), the
# gzip reader against zlib (a quarter), the gzip member header parser against
# a plain model of the header (a twelfth), what --info gathers against a
# plain model of it (a twelfth) and the parallel gzip writer's round trip
# through zlib (the rest). Builds with clang in build-fuzz/, seeds from
# the saved corpus, from small generator files and from gzip inputs made by
# zlib; new inputs go to build-fuzz/corpus*, failures to build-fuzz/crashes.
# Exits non-zero on a difference.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
walk_seconds=$((seconds / 2))
reader_seconds=$((seconds / 4))
header_seconds=$((seconds / 12))
facts_seconds=$((seconds / 12))
writer_seconds=$((seconds - walk_seconds - reader_seconds - header_seconds - facts_seconds))

CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DSTRMFIX_FUZZ=ON -DSTRMFIX_TESTS=OFF >/dev/null
cmake --build build-fuzz -j 2 --target walk_fuzzer gzip_reader_fuzzer gzip_header_fuzzer gzip_writer_fuzzer \
    stream_facts_fuzzer gdsgen >/dev/null

mkdir -p build-fuzz/corpus build-fuzz/crashes build-fuzz/seeds
# Generator seeds: one byte choosing the slicing and, in its top bits, the
# sink and walk shape (one seed each), then a small library.
# Seed 3 has arrays too large for one COLROW of every kind (split or not).
for seed in 1 2 3; do
    variety=()
    [ "$seed" = 3 ] && variety=(--array-variety --max-count 300000)
    build-fuzz/tools/gdsgen --defective build-fuzz/seeds/lib.gds --seed "$seed" --size 2K \
        --aref-every 2 --max-count 65535 --pad "${variety[@]}"
    { printf "$(printf '\\x%02x\\x%02x\\x%02x' $((seed * 9 + 1 + seed * 64)) $((seed * 5)) 7)"; cat build-fuzz/seeds/lib.gds; } \
        > "build-fuzz/seeds/gdsgen-$seed"
done
rm -f build-fuzz/seeds/lib.gds

build-fuzz/fuzz/walk_fuzzer build-fuzz/corpus fuzz/corpus build-fuzz/seeds \
    -max_total_time="$walk_seconds" -max_len=8192 -print_final_stats=1 \
    -artifact_prefix=build-fuzz/crashes/ 2>&1 | tail -25

# gzip inputs made by zlib: members, padding, header fields, the old magic,
# cut short, flipped and followed by bytes that are no member.
mkdir -p build-fuzz/corpus-gzip-reader build-fuzz/corpus-gzip-header build-fuzz/corpus-gzip-writer \
    build-fuzz/seeds-gzip
fuzz/gzip_seeds.py build-fuzz/seeds-gzip
build-fuzz/fuzz/gzip_reader_fuzzer build-fuzz/corpus-gzip-reader build-fuzz/seeds-gzip \
    -max_total_time="$reader_seconds" -max_len=8192 -print_final_stats=1 \
    -artifact_prefix=build-fuzz/crashes/ 2>&1 | tail -25
# The same seeds for the header parser: their two bytes then choose the
# slices the header is fed in.
build-fuzz/fuzz/gzip_header_fuzzer build-fuzz/corpus-gzip-header build-fuzz/seeds-gzip \
    -max_total_time="$header_seconds" -max_len=8192 -print_final_stats=1 \
    -artifact_prefix=build-fuzz/crashes/ 2>&1 | tail -25
# What --info gathers, from the generator's seeds (their first byte then
# chooses the slices).
mkdir -p build-fuzz/corpus-facts
build-fuzz/fuzz/stream_facts_fuzzer build-fuzz/corpus-facts build-fuzz/seeds \
    -max_total_time="$facts_seconds" -max_len=8192 -print_final_stats=1 \
    -artifact_prefix=build-fuzz/crashes/ 2>&1 | tail -25
build-fuzz/fuzz/gzip_writer_fuzzer build-fuzz/corpus-gzip-writer \
    -max_total_time="$writer_seconds" -max_len=16384 -print_final_stats=1 \
    -artifact_prefix=build-fuzz/crashes/ 2>&1 | tail -25
