# The help in full, and a usage error in full: its one line, then the usage
# line (status 2 when --check is among the options, else 1).
. "$CASES/common.sh"

label "--help"
run --help
label "unknown option"
run --frobnicate in.gds out.gds
label "unknown option with --check"
run --frobnicate --check in.gds
