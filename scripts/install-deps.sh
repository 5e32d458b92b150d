#!/usr/bin/env bash
# Installs what building and testing strmfix needs, from Debian's packages.
# Run as root.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
# ISA-L inflates and libdeflate deflates the gzip streams (pkg-config finds
# them); zlib makes the tests' own gzip members; gzip and zcat check the
# compressed streams, zstd, xz and bzip2 make the inputs in other formats
# that the tool must name; man and groff render the man page; KLayout and gdspy
# are the independent readers; clang builds the fuzzer.
apt-get install -y -qq --no-install-recommends \
    cmake make g++ pkg-config libgtest-dev \
    libdeflate-dev libisal-dev \
    zlib1g-dev \
    gzip zstd xz-utils bzip2 man-db groff-base \
    python3 python3-gdspy klayout \
    clang libclang-rt-14-dev >/dev/null
# The benchmark (bench/bench.py) reads peak memory from /usr/bin/time and
# compares with igzip (ISA-L's gzip) and pigz (parallel gzip).
apt-get install -y -qq --no-install-recommends time isal pigz >/dev/null
