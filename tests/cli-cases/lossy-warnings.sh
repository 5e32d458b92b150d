# One warning per COLROW whose counts do not fit in 16 bits, up to five, then
# one line with the total; a notice for every repair; status 1.
. "$CASES/common.sh"

for lossy in 5 6 20; do
    { header; boundary
      i=0
      while [ $i -lt $lossy ]; do aref colrow12 70000 5; i=$((i + 1)); done
      endlib; } > in.gds
    label "$lossy lossy"
    run in.gds out.gds
done
