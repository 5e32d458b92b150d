# The split limit: an array whose exact split would need more than 1,024
# arrays (or than --max-split=N) is not split. A file of 202 bytes that
# would split into 4.3e9 arrays is copied in no time with its counts kept
# in 16 bits (status 1), is in trouble for --check (status 2), and is left
# as it is by --in-place; --max-split raises the limit or lowers it.
. "$CASES/common.sh"

# 2^31-1 x 2^31-1 at steps (1,0) and (0,1): an exact split of 65539 x 65539 arrays.
bomb() { aref_head; sname; colrow12 2147483647 2147483647; xy3 0 0 2147483647 0 0 2147483647; endel; }
# 70000 x 3 at steps of 10 and 40: an exact split of 3 arrays.
split_in_3() { aref_head; sname; colrow12 70000 3; xy3 -5 9 699995 9 -5 129; endel; }

{ header; boundary; bomb; endlib; } > bomb.gds
{ header; boundary; split_in_3; endlib; } > three.gds
cp bomb.gds bomb-kept.gds
gzip -c three.gds > three.gds.gz

label "copy of the bomb"
run bomb.gds out.gds
label "--check"
run --check bomb.gds three.gds three.gds.gz
label "--check --max-split=2"
run --check --max-split=2 three.gds three.gds.gz
label "--in-place leaves the bomb as it is"
run --in-place bomb.gds
cmp bomb.gds bomb-kept.gds && echo "bomb.gds unchanged"
label "--max-split=2: 3 arrays are over the limit"
run --max-split=2 three.gds.gz out.gds
label "--max-split=3: at the limit"
run --max-split=3 three.gds out.gds
label "--max-split=0"
run --max-split=0 three.gds out.gds
label "--max-split=x"
run --check --max-split x three.gds
label "--max-split without a value"
run three.gds out.gds --max-split
