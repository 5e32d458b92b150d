# A small library with two repairs, one of them lossy, and zero padding, cut
# after every byte: the status and the messages of each cut (the record that
# was cut, the lossy count when its COLROW was read, what the library lacks).
# CTest does not run this script: cli_test (TruncatedInput) runs each cut
# once, checks its bytes against the model of the walk and its status and
# messages against these golden files. `run.py --update` regenerates them
# from here, and `run.py every-cut` runs it by hand.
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
