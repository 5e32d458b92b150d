# Sourced by every case: GDSII records written byte by byte with printf, the
# same records as tests/gds_bytes.hpp builds, and the helpers that print a
# run's exit status and label it, so that one golden file reads as a table.
# Each record function writes its bytes on standard output:
#   { header; boundary; aref colrow12 70000 3; endlib; } > in.gds

# Bytes given as decimal values 0 to 255, written in one printf.
octets() {
    escaped=
    for value in "$@"; do
        escaped="$escaped\\$((value / 64))$((value / 8 % 8))$((value % 8))"
    done
    printf "$escaped"
}

# Bytes given as hexadecimal pairs: bytes 00 04 04 00
bytes() {
    values=
    for pair in "$@"; do values="$values $((0x$pair))"; done
    octets $values
}

# Big-endian integers of 2 and 4 bytes; int4 takes negative values as
# two's complement.
word() { octets $(($1 >> 8 & 255)) $(($1 & 255)); }
int4() {
    value=$(($1 & 0xFFFFFFFF))
    octets $((value >> 24 & 255)) $((value >> 16 & 255)) $((value >> 8 & 255)) $((value & 255))
}

# COUNT zero bytes; the first COUNT bytes of standard input.
zeros() { head -c "$1" /dev/zero; }
first() { head -c "$1"; }

# COLROW as the faulty writers emit it (4-byte counts under a length word
# of 8), and well formed (2-byte counts).
colrow12() { bytes 00 08 13 02; int4 "$1"; int4 "$2"; }
colrow8() { bytes 00 08 13 02; word "$1"; word "$2"; }

header() { bytes 00 06 00 02 02 58; }
endel() { bytes 00 04 11 00; }
endlib() { bytes 00 04 04 00; }
# SNAME "CELL": a length word of 8 that is not a COLROW.
sname() { bytes 00 08 12 06; printf CELL; }
aref_head() { bytes 00 04 0B 00; }
# The 28-byte XY of an AREF: origin, column point, row point.
xy3() { bytes 00 1C 10 03; for v in "$@"; do int4 "$v"; done; }
aref_xy() { xy3 0 0 3000 0 0 5000; }
# An AREF element around the COLROW that the command given writes:
#   aref colrow12 3 5
aref() { aref_head; sname; "$@"; aref_xy; endel; }
# BOUNDARY, LAYER 1, DATATYPE 0, a closed square, ENDEL.
boundary() {
    bytes 00 04 08 00 00 06 0D 02 00 01 00 06 0E 02 00 00 00 2C 10 03
    for v in 0 0 10 0 10 10 0 10 0 0; do int4 $v; done
    endel
}

# The library with two 12-byte COLROW records that most cases start from.
defective() { header; boundary; aref colrow12 3 5; aref colrow12 2 7; endlib; }

# A line "-- LABEL" on standard output and on standard error, so that the
# two golden files line up run by run.
label() {
    echo "-- $*"
    echo "-- $*" >&2
}

# Runs strmfix with the arguments given, then prints "status N".
run() {
    strmfix "$@"
    echo "status $?"
}

# The files and runs of the report cases, with --report=$1: each kind of
# run over sound, repaired, split, lossy, cut, compressed and missing files.
report_runs() {
    # 70000 x 3 at steps of 10 and 40: exact, written as 3 arrays.
    split_in_3() { aref_head; sname; colrow12 70000 3; xy3 -5 9 699995 9 -5 129; endel; }

    { header; boundary; aref colrow8 3 5; endlib; } > sound.gds
    defective > defective.gds
    { header; boundary; split_in_3; aref colrow12 40000 3; endlib; } > split-and-kept.gds
    { header; aref colrow12 70000 3; endlib; } > lossy.gds
    defective | first 30 > cut.gds
    gzip -c defective.gds > defective.gds.gz
    { header; boundary; } > no-endlib.gds
    # The copies read files of their own, as --in-place changes those it repairs.
    cp split-and-kept.gds copy-split-and-kept.gds
    cp lossy.gds copy-lossy.gds

    label "--check"
    run --report="$1" --check sound.gds defective.gds split-and-kept.gds lossy.gds cut.gds defective.gds.gz missing.gds
    label "--in-place"
    run --report="$1" --in-place sound.gds defective.gds split-and-kept.gds lossy.gds cut.gds defective.gds.gz
    label "copy with a split and a count kept in 16 bits"
    run --report="$1" copy-split-and-kept.gds out.gds
    label "copy of a stream without ENDLIB: a warning"
    run --report="$1" no-endlib.gds out.gds
    label "copy with counts lost"
    run --report="$1" copy-lossy.gds out.gds
}
