# --report=junit in each kind of run: one testsuite with a testcase per file,
# in the order given; standard error keeps its messages.
. "$CASES/common.sh"

report_runs junit
