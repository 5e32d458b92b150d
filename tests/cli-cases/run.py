#!/usr/bin/env python3
"""Runs the golden cases of the command line and compares what they print.

Each case is a shell script NAME.sh in this folder; beside it NAME.stdout.exact,
NAME.stderr.exact and NAME.exit hold what the script must print on standard
output and standard error and the status it must end with. A case runs in a
fresh temporary folder, with `strmfix` (the binary under test) first on PATH,
standard input from /dev/null, every signal at its default and none blocked,
as a shell would start it. The script sources common.sh (through $CASES) for
the byte fixtures.

    run.py --strmfix build/strmfix              every case
    run.py --strmfix build/strmfix every-cut    one case (NAME or NAME.sh)
    run.py --strmfix build/strmfix --update     rewrite the golden files

STRMFIX_UNDER_TEST, when set, names the binary instead of --strmfix. After
--update, read `git diff` of the golden files before committing them.
"""

import argparse
import difflib
import os
import shutil
import signal
import subprocess
import sys
import tempfile

CASES = os.path.dirname(os.path.abspath(__file__))
# Passed on from the caller's environment: the sanitizers' settings.
PASSED_ON = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS")


def case_names(asked):
    if asked:
        return [name[:-3] if name.endswith(".sh") else name for name in asked]
    return sorted(name[:-3] for name in os.listdir(CASES)
                  if name.endswith(".sh") and name != "common.sh")


def default_signals():
    """In the child before exec: every signal at its default, none blocked."""
    for number in range(1, signal.NSIG):
        if number in (signal.SIGKILL, signal.SIGSTOP):
            continue
        try:
            signal.signal(number, signal.SIG_DFL)
        except (OSError, ValueError):
            pass  # the C library's own real-time signals
    signal.pthread_sigmask(signal.SIG_SETMASK, [])


def run_case(name, binary, timeout):
    """Runs one case; returns (stdout bytes, stderr bytes, status)."""
    folder = tempfile.mkdtemp(prefix="strmfix-case-")
    try:
        tools = os.path.join(folder, "bin")
        work = os.path.join(folder, "work")
        os.mkdir(tools)
        os.mkdir(work)
        os.symlink(binary, os.path.join(tools, "strmfix"))
        env = {
            "PATH": tools + ":/usr/bin:/bin",
            "LC_ALL": "C",
            "HOME": folder,
            "TMPDIR": folder,
            "CASES": CASES,
        }
        env.update({key: os.environ[key] for key in PASSED_ON if key in os.environ})
        with open(os.path.join(folder, "stdout"), "w+b") as out, \
                open(os.path.join(folder, "stderr"), "w+b") as err:
            try:
                process = subprocess.run(["/bin/sh", os.path.join(CASES, name + ".sh")], cwd=work, env=env,
                                         stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                         preexec_fn=default_signals, timeout=timeout)
                status = process.returncode
            except subprocess.TimeoutExpired:
                status = "timed out after %d s" % timeout
            if isinstance(status, int) and status < 0:
                status = 128 - status  # ended by a signal, as a shell tells it
            out.seek(0)
            err.seek(0)
            return out.read(), err.read(), status
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def expected_files(name):
    base = os.path.join(CASES, name)
    return base + ".stdout.exact", base + ".stderr.exact", base + ".exit"


def read_or_none(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def unified_diff(expected, got, path):
    decode = lambda data: data.decode("utf-8", "backslashreplace").splitlines(keepends=True)
    lines = difflib.unified_diff(decode(expected), decode(got), path + " (expected)", path + " (got)")
    # A last line without its line end is marked, as diff(1) marks it.
    return "".join(line if line.endswith("\n") else line + "\n\\ No newline at end of file\n" for line in lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--strmfix", help="the binary under test (STRMFIX_UNDER_TEST wins when set)")
    parser.add_argument("--update", "--set-exact-output", action="store_true",
                        help="rewrite the golden files with what the cases print now")
    parser.add_argument("--timeout", type=int, default=600, help="seconds a case may take")
    parser.add_argument("cases", nargs="*", help="case names (default: every case)")
    args = parser.parse_args()
    binary = os.environ.get("STRMFIX_UNDER_TEST") or args.strmfix
    if not binary:
        parser.error("no binary: give --strmfix or set STRMFIX_UNDER_TEST")
    binary = os.path.abspath(binary)
    if not os.access(binary, os.X_OK):
        parser.error(binary + " is not an executable file")

    failed = []
    for name in case_names(args.cases):
        if not os.path.isfile(os.path.join(CASES, name + ".sh")):
            print("no case " + name, file=sys.stderr)
            failed.append(name)
            continue
        out, err, status = run_case(name, binary, args.timeout)
        got = [out, err, b"%s\n" % str(status).encode()]
        paths = expected_files(name)
        if args.update:
            changed = []
            for path, data in zip(paths, got):
                if read_or_none(path) != data:
                    with open(path, "wb") as f:
                        f.write(data)
                    changed.append(os.path.basename(path))
            print("%s: %s" % (name, "rewrote " + ", ".join(changed) if changed else "unchanged"))
            continue
        report = []
        for path, data in zip(paths, got):
            expected = read_or_none(path)
            relative = os.path.relpath(path, os.getcwd())
            if expected is None:
                report.append("%s is missing: run %s --update %s, then read it\n" % (relative, sys.argv[0], name))
            elif expected != data:
                report.append(unified_diff(expected, data, relative))
        if report:
            failed.append(name)
            print("FAIL %s\n%s" % (name, "".join(report)), end="")
        else:
            print("ok   " + name)
    if args.update:
        print("Read the changes (git diff -- tests/cli-cases) before committing them.")
    if failed:
        print("failed: " + " ".join(failed))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
