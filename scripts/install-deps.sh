#!/usr/bin/env bash
# Installs what building and testing strmfix needs, from Debian's packages.
# Run as root.
#
#   scripts/install-deps.sh --build   what `cmake -S . -B build && cmake --build build`
#                                     needs: the compiler, the libraries the
#                                     tool links and those its test suites link
#   scripts/install-deps.sh           all of that, and what the tests, the
#                                     fuzzer and the benchmark run
set -euo pipefail
only_build=false
case "${1-}" in
--build) only_build=true ;;
"") ;;
*)
    echo "usage: $0 [--build]" >&2
    exit 2
    ;;
esac
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
# ISA-L inflates and libdeflate deflates the gzip streams (pkg-config finds
# them); libacl carries a file's access control list over to its
# replacement; nlohmann-json and pugixml write the JSON and JUnit reports
# (pugixml linked from libpugixml-dev's static archive); OpenSSL's libcrypto
# (libssl-dev) computes --hash's SHA-256;
# GoogleTest and zlib are linked by the test suites, which a
# default configure builds (zlib makes the tests' own gzip members).
build_packages=(
    cmake make g++ pkg-config
    libdeflate-dev libisal-dev libacl1-dev nlohmann-json3-dev libpugixml-dev libssl-dev
    libgtest-dev zlib1g-dev
)
# gzip and zcat check the compressed streams, zstd (and its pzstd), xz and bzip2 make the
# inputs in other formats that the tool must name; man and groff render the
# man page; KLayout, gdspy and libgdsii's GDSIIConvert are the independent
# readers; clang builds the fuzzer; strace shows the files a run reads and delays the calls the signal
# tests stop a run in; setcap (libcap2-bin) gives a file capabilities to keep;
# chattr (e2fsprogs) makes the append-only folders and unshare (util-linux)
# the mount namespaces of the file policy's tests; jsonschema, junitparser
# and lxml read the JSON and JUnit reports back and check them against their
# schemas.
test_packages=(
    gzip zstd xz-utils bzip2 man-db groff-base strace libcap2-bin e2fsprogs util-linux
    python3 python3-gdspy klayout gdsiiconvert
    python3-jsonschema python3-junitparser python3-lxml
    clang libclang-rt-14-dev
)
apt-get install -y -qq --no-install-recommends "${build_packages[@]}" >/dev/null
if $only_build; then exit 0; fi
apt-get install -y -qq --no-install-recommends "${test_packages[@]}" >/dev/null
# The benchmark (bench/bench.py) reads peak memory from /usr/bin/time and
# compares with igzip (ISA-L's gzip) and pigz (parallel gzip).
apt-get install -y -qq --no-install-recommends time isal pigz >/dev/null
