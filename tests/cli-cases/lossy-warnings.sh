# One warning per COLROW whose counts do not fit in 16 bits, up to five, then
# one line with the total; a notice for every repair; status 1; and the
# output holds each COLROW in 8 bytes with its counts cut to 16 bits
# (70000 is 4464 there). --check names the first in the file's line and
# the next four on standard error: five shown in all, as the total says.
. "$CASES/common.sh"

for lossy in 5 6 20; do
    library() {
        header; boundary
        i=0
        while [ $i -lt $lossy ]; do aref "$@"; i=$((i + 1)); done
        endlib
    }
    library colrow12 70000 5 > in.gds
    library colrow8 4464 5 > cut-to-16-bits.gds
    label "$lossy lossy"
    run in.gds out.gds
    cmp -s out.gds cut-to-16-bits.gds && echo "out.gds: counts cut to 16 bits, every other byte kept"
    run --check in.gds
done
