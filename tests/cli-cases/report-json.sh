# --report=json in each kind of run: one JSON object per file, in the order
# given, then the summary; standard error keeps its messages.
. "$CASES/common.sh"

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
run --report=json --check sound.gds defective.gds split-and-kept.gds lossy.gds cut.gds defective.gds.gz missing.gds
label "--in-place"
run --report=json --in-place sound.gds defective.gds split-and-kept.gds lossy.gds cut.gds defective.gds.gz
label "copy with a split and a count kept in 16 bits"
run --report=json copy-split-and-kept.gds out.gds
label "copy of a stream without ENDLIB: a warning"
run --report=json no-endlib.gds out.gds
label "copy with counts lost"
run --report=json copy-lossy.gds out.gds
