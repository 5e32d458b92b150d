# The messages of the walk for a copy IN OUT, and its status: where the input
# ends, what follows a length word of 0 or 1, counts over 16 bits, and a
# stream that is no whole library (a warning that leaves the status as it is).
# The copy itself is checked against the model of the walk in cli_test.
. "$CASES/common.sh"

copy() {
    label "$1"
    printf keep > out.gds
    run in.gds out.gds
}

{ header; boundary; bytes 00; } > in.gds  # ENDLIB cut after its first byte
copy "cut inside a record"
{ header; boundary; endlib; zeros 1000; } > in.gds
copy "zero padding only"
{ header; boundary; endlib; zeros 7; } > in.gds
copy "odd zero padding"
{ header; boundary; endlib; zeros 20; bytes 01; zeros 3; } > in.gds
copy "length word 0, then data"
# What follows is not walked: the COLROW after it stays as it was.
{ header; zeros 2; aref colrow12 3 5; endlib; } > in.gds
copy "length word 0, then a COLROW"
{ header; boundary; bytes 00 01 04 00; aref colrow12 3 5; } > in.gds
copy "length word 1"
{ header; bytes 00 01; zeros 10; } > in.gds
copy "length word 1, then zeros"
{ header; aref colrow12 70000 3; endlib; } > in.gds
copy "counts over 16 bits"
# Counts to split after 1 MiB of records before COLROW (SNAME records of
# 60,004 bytes): the element is kept, and the message says why.
snames() { for _ in $(seq 18); do bytes EA 64 12 06; head -c 60000 /dev/zero | tr '\0' S; done; }
{ header; aref_head; snames; colrow12 70000 2; xy3 0 0 70000 0 0 6; endel; endlib; } > in.gds
copy "counts over 16 bits after 1 MiB before COLROW"
{ header; aref_head; snames; colrow12 40000 2; xy3 0 0 80000 0 0 6; endel; endlib; } > in.gds
copy "counts over 32767 after 1 MiB before COLROW"
# Sound in itself, but no XY follows: taken as 12 bytes.
{ header; aref_head; sname; colrow8 3 5; endel; endlib; } > in.gds
copy "8-byte COLROW without XY"
: > in.gds
copy "empty"
zeros 1000 > in.gds
copy "zero bytes only"
{ header; boundary; aref colrow12 3 5; aref colrow12 2 7; } > in.gds
copy "cut where a record ends"
{ bytes 00 06; printf JUNK; colrow12 3 5; bytes 00 04; printf EN; } > in.gds
copy "data that frames but is no library"
{ boundary; bytes 00 08; } > in.gds
copy "no HEADER, cut inside a record"
{ defective; zeros 5000; } > in.gds
copy "ENDLIB then zero padding"
