# The line each file gets from --check and --in-place, raw and gzip: sound,
# COLROW records to repair, and arrays too large for one COLROW, one of them
# and two in one file.
. "$CASES/common.sh"

# 70000 x 3 at steps of 10 and 40: exact, written as 3 arrays.
split_in_3() { aref_head; sname; colrow12 70000 3; xy3 -5 9 699995 9 -5 129; endel; }
# 40000 x 2 at steps of 1 and 3: written as 2 arrays.
split_in_2() { aref_head; sname; colrow12 40000 2; xy3 0 0 40000 0 0 6; endel; }

{ header; boundary; aref colrow8 3 5; endlib; } > sound.gds
defective > defective.gds
{ header; boundary; split_in_3; aref colrow12 3 5; endlib; } > one-split.gds
{ header; split_in_3; boundary; split_in_2; endlib; } > two-splits.gds
gzip -c two-splits.gds > two-splits.gds.gz

label "--check"
run --check sound.gds defective.gds one-split.gds two-splits.gds two-splits.gds.gz
label "--in-place"
run --in-place sound.gds defective.gds one-split.gds two-splits.gds two-splits.gds.gz
label "--check after the repair"
run --check sound.gds defective.gds one-split.gds two-splits.gds two-splits.gds.gz
