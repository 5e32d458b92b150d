# --report=json in each kind of run: one JSON object per file, in the order
# given, then the summary; standard error keeps its messages.
. "$CASES/common.sh"

report_runs json
