# A small library with two repairs, one of them lossy, and zero padding, cut
# after every byte: the status and the messages of each cut (the record that
# was cut, the lossy count when its COLROW was read, what the library lacks).
# The copy itself is checked against the model of the walk in cli_test.
. "$CASES/common.sh"

{ header; boundary; aref colrow12 3 5; aref colrow12 70000 2; endlib; zeros 5; } > library.gds
size=$(wc -c < library.gds)
cut=0
while [ $cut -le $size ]; do
    first $cut < library.gds > in.gds
    label "cut at byte $cut"
    run in.gds out.gds
    cut=$((cut + 1))
done
