#!/usr/bin/python3
"""strmfix --report=json and --report=junit read back by readers no one here wrote.

One table: for each mode (the copy, --check, --in-place) and each kind of
file, the run is made in text, JSON and JUnit. The JSON Lines are parsed by
Python's json and every object is validated against the schema shipped in
schema/; the JUnit document is validated against the JUnit XML schema that
Jenkins reads reports by (junit-10.xsd, beside this file) and read back by
junitparser. The files are made by the byte fixtures of tests/cli-cases.

Usage: reports_test.py --strmfix BIN [unittest arguments]
A missing reader is a failure, never a skip.
"""
import argparse
import gzip
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

parser = argparse.ArgumentParser()
parser.add_argument("--strmfix", required=True)
ARGS, UNITTEST_ARGS = parser.parse_known_args()

try:
    import jsonschema
    import junitparser
    from lxml import etree
except ImportError as error:
    sys.exit(f"FAIL: a reader cannot be imported by {sys.executable} ({error}); "
             "install python3-jsonschema, python3-junitparser and python3-lxml (scripts/install-deps.sh)")

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
CASES = os.path.join(SOURCE, "tests", "cli-cases")
with open(os.path.join(SOURCE, "schema", "report-v1.schema.json"), encoding="utf-8") as handle:
    SCHEMA = json.load(handle)
jsonschema.Draft202012Validator.check_schema(SCHEMA)
JSON_VALIDATOR = jsonschema.Draft202012Validator(SCHEMA)
JUNIT_SCHEMA = etree.XMLSchema(etree.parse(os.path.join(HERE, "junit-10.xsd")))

# Where the COLROW record stands in `header; aref ...; endlib`: after the
# 6-byte HEADER, the AREF record and the 8-byte SNAME.
COLROW_AT = 6 + 4 + 8
# A file that is not valid UTF-8 in its name.
BAD_NAME = b"bad\xff\xfe.gds"

# Each kind of file: the shell that makes it from the fixtures of
# tests/cli-cases/common.sh (a byte name to write), and what each mode
# finds: the verdict, the repairs, the splits, the counts not split (with
# instances lost or not), the kinds of the problems, and the JUnit outcome.
KINDS = {
    "sound": {
        "make": "{ header; boundary; aref colrow8 3 5; endlib; }",
        "check": "sound", "in-place": "sound", "copy": "sound",
        "repairs": 0,
    },
    "to repair": {
        "make": "defective",
        "check": "needs-repair", "in-place": "repaired", "copy": "repaired",
        "repairs": 2,
    },
    "gzip, to repair": {
        "make": "defective", "gzip": True,
        "check": "needs-repair", "in-place": "repaired", "copy": "repaired",
        "repairs": 2,
    },
    "with a split": {
        # 70000 x 3 at steps of 10 and 40: exact, written as 3 arrays.
        "make": "{ header; aref_head; sname; colrow12 70000 3; xy3 -5 9 699995 9 -5 129; endel; endlib; }",
        "check": "needs-repair", "in-place": "repaired", "copy": "repaired",
        "repairs": 1, "splits": [(COLROW_AT, 70000, 3, 3)],
    },
    "count kept in 16 bits": {
        # 40000 columns at a step that does not divide the span: kept, misread by signed readers.
        "make": "{ header; aref colrow12 40000 3; endlib; }",
        "check": "needs-repair", "in-place": "repaired", "copy": "repaired",
        "repairs": 1, "not_split": [(COLROW_AT, 40000, 3, False)],
    },
    "count over 16 bits": {
        "make": "{ header; aref colrow12 70000 3; endlib; }",
        "check": "in-trouble", "in-place": "in-trouble", "copy": "in-trouble",
        "repairs": 1, "not_split": [(COLROW_AT, 70000, 3, True)],
        "problems": {"any": [("counts-lost", COLROW_AT)]},
        # Left as it is: no repair is in place to be told.
        "in-place repairs": 0, "in-place not_split": [],
    },
    "count over 32767 in a well-formed COLROW": {
        # 40000 x 2 stored unsigned: sound as it stands, but misread by
        # signed readers, which the check's entry counts.
        "make": "{ header; aref_head; sname; colrow8 40000 2; xy3 0 0 400000 0 0 60; endel; endlib; }",
        "check": "sound", "in-place": "sound", "copy": "sound",
        "repairs": 0, "misread_arrays": 1,
    },
    "the same with --split-unsigned": {
        # Written as 2 arrays: the layout changes, with no COLROW repaired.
        "make": "{ header; aref_head; sname; colrow8 40000 2; xy3 0 0 400000 0 0 60; endel; endlib; }",
        "options": ["--split-unsigned"],
        "check": "needs-repair", "in-place": "repaired", "copy": "repaired",
        "repairs": 0, "splits": [(COLROW_AT, 40000, 2, 2)], "well_formed": True,
    },
    "over the split limit": {
        # 70000 x 3 would be 3 arrays, over a limit of 2: kept in 16 bits.
        "make": "{ header; aref_head; sname; colrow12 70000 3; xy3 -5 9 699995 9 -5 129; endel; endlib; }",
        "options": ["--max-split=2"],
        "check": "in-trouble", "in-place": "in-trouble", "copy": "in-trouble",
        "repairs": 1, "not_split": [(COLROW_AT, 70000, 3, True)],
        "problems": {"any": [("counts-lost", COLROW_AT), ("over-split-limit", COLROW_AT)]},
        "in-place repairs": 0, "in-place not_split": [],
        # Not a line of its own in a copy, which tells each array over the
        # limit by itself.
        "copy untold": ["over-split-limit"],
    },
    "cut": {
        "make": "defective | first 30",
        "check": "in-trouble", "in-place": "in-trouble", "copy": "in-trouble",
        "repairs": 0,
        # The cut falls in the record at byte 22, before any COLROW.
        "problems": {"any": [("cut-short", 22)]},
    },
    "corrupt gzip": {
        "make": "defective", "gzip": True, "corrupt": True,
        "check": "in-trouble", "in-place": "in-trouble", "copy": "in-trouble",
        "repairs": 2, "problems": {"any": [("corrupt-gzip", "compressed")]},
        # Nothing is put in place, so no repair is told.
        "copy repairs": 0, "in-place repairs": 0,
    },
    "gzip cut short": {
        # The trailer and nothing else missing: the stream ends early, which
        # is no corrupt data. The copy keeps what was inflated.
        "make": "defective", "gzip": True, "cut": 8,
        "check": "in-trouble", "in-place": "in-trouble", "copy": "in-trouble",
        "repairs": 2, "problems": {"any": [("gzip-ends-early", "compressed")]},
        "in-place repairs": 0,
    },
    "gzip cut short after a length word of 0": {
        # Two faults, where text once told --check and --in-place the first alone.
        "make": "{ header; zeros 2; aref colrow12 3 5; endlib; }", "gzip": True, "cut": 8,
        "check": "in-trouble", "in-place": "in-trouble", "copy": "in-trouble",
        "repairs": 0, "problems": {"any": [("gzip-ends-early", "compressed"), ("unchecked-data", 6)]},
    },
    "well-formed counts over 32767 that no split keeps, with --split-unsigned": {
        # 40000 x 2 at a step that does not divide the span: kept as it
        # stands, and listed and counted as not split.
        "make": "{ header; aref_head; sname; colrow8 40000 2; xy3 0 0 400007 0 0 60; endel; endlib; }",
        "options": ["--split-unsigned"],
        "check": "sound", "in-place": "sound", "copy": "sound",
        "repairs": 0, "not_split": [(COLROW_AT, 40000, 2, False)],
        # Left as it is: nothing in place to tell.
        "in-place not_split": [],
    },
    "not a regular file": {
        "path": "/dev/null",
        "check": "in-trouble", "in-place": "in-trouble", "copy": "sound",
        "repairs": 0, "format": "gds",
        "problems": {"check": [("empty", None)], "in-place": [("not-regular-file", None)],
                     "copy": [("empty", None)]},
        "in-place format": None,
    },
    "name not UTF-8": {
        "make": "defective", "name": BAD_NAME,
        "check": "needs-repair", "in-place": "repaired", "copy": "repaired",
        "repairs": 2,
    },
}

MODES = ("copy", "check", "in-place")
STATUS = {  # status of a run over one file, by mode and verdict
    "copy": {"sound": 0, "repaired": 0, "in-trouble": 1},
    "check": {"sound": 0, "needs-repair": 1, "in-trouble": 2},
    "in-place": {"sound": 0, "repaired": 0, "in-trouble": 1},
}
JUNIT_RESULT = {"sound": None, "repaired": None, "needs-repair": junitparser.Failure,
                "in-trouble": junitparser.Error}


def fixture(script):
    """The bytes that `script` writes, made by the shell fixtures."""
    made = subprocess.run(["/bin/sh", "-c", f'. "$CASES/common.sh"; {script}'], env={"CASES": CASES, "PATH": "/usr/bin:/bin"},
                          stdout=subprocess.PIPE, check=True)
    return made.stdout


def corrupt_crc(data):
    data = bytearray(data)
    data[-8] ^= 0xFF
    return bytes(data)


# Faults that sum up COLROW records not split: as problems they are the
# record they name, which text tells in its own line.
SUMMED_UP = ("counts-lost", "over-split-limit")
# Lines that tell no problem: --check's and --in-place's line of a file
# without trouble, totals of what was shown one by one.
NO_PROBLEM = re.compile(r"(: sound$|: \d+ COLROW records? (to repair|repaired)|: \d+ arrays? with |"
                        r"only the first 5 are shown$)")
AT_BYTE = re.compile(r"^strmfix: .*: COLROW counts .* \(at byte (\d+)\)$")


def problem_of(kind, offset):
    return ("not-split", offset) if kind in SUMMED_UP else (kind, offset)


def listed_problems(entry):
    """The problems a file's JSON object lists: (kind, offset), a COLROW
    record not split as ("not-split", offset), each kind of record up to
    the five that text shows one by one."""
    found = {problem_of(p["kind"], p["offset"]) for p in entry["problems"]}
    for lost in (True, False):
        found |= set([("not-split", e["offset"]) for e in entry["not_split"] if e["instances_lost"] == lost][:5])
    return found


def told_problems(test, lines, entry, where):
    """The problems that lines of text or of the JUnit document tell: each
    line is a message JSON lists, a COLROW record not split or an array
    split (by its offset), or a line that tells no problem. A line of none
    of these is a problem JSON does not list."""
    messages = {p["message"]: problem_of(p["kind"], p["offset"]) for p in entry["problems"]}
    split_at = {s["offset"] for s in entry["splits"]}
    found = set()
    for line in lines:
        at = AT_BYTE.match(line)
        if line in messages:
            found.add(messages[line])
        elif at and int(at.group(1)) in split_at:
            pass
        elif at:
            found.add(("not-split", int(at.group(1))))
        elif not NO_PROBLEM.search(line):
            test.fail(f"{where}: a line that JSON does not list: {line!r}")
    return found


def json_objects(out):
    """Every line of standard output parsed and validated."""
    lines = out.decode("utf-8").splitlines()
    objects = [json.loads(line) for line in lines]
    for obj in objects:
        JSON_VALIDATOR.validate(obj)
    return objects


class ReportsTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="strmfix-reports-")

    def tearDown(self):
        shutil.rmtree(self.dir)

    def path(self, name):
        return os.path.join(os.fsencode(self.dir), name if isinstance(name, bytes) else os.fsencode(name))

    def make(self, kind):
        """The file of `kind`, fresh: its path as bytes."""
        spec = KINDS[kind]
        if "path" in spec:
            return os.fsencode(spec["path"])
        data = fixture(spec["make"])
        name = spec.get("name", os.fsencode(kind.replace(" ", "-").replace(",", "") + ".gds"))
        if spec.get("gzip"):
            data = gzip.compress(data)
            name += b".gz"
            if spec.get("corrupt"):
                data = corrupt_crc(data)
            data = data[:len(data) - spec.get("cut", 0)]
        with open(self.path(name), "wb") as handle:
            handle.write(data)
        return self.path(name)

    def run_mode(self, mode, report, file, options=()):
        args = [ARGS.strmfix, *options]
        if report != "text":
            args.append("--report=" + report)
        if mode == "check":
            args += ["--check", file]
        elif mode == "in-place":
            args += ["--in-place", file]
        else:
            args += [file, self.path("out.gds")]
        return subprocess.run(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=60)

    def expected(self, kind, mode, field, default):
        spec = KINDS[kind]
        if f"{mode} {field}" in spec:
            return spec[f"{mode} {field}"]
        return spec.get(field, default)

    def test_every_mode_and_kind_of_file(self):
        for mode in MODES:
            for kind, spec in KINDS.items():
                with self.subTest(mode=mode, kind=kind):
                    self.check_one(mode, kind, spec)

    def check_one(self, mode, kind, spec):
        runs = {}
        for report in ("text", "json", "junit"):
            file = self.make(kind)
            runs[report] = self.run_mode(mode, report, file, spec.get("options", ()))
        verdict = spec[mode]
        status = STATUS[mode][verdict]
        for report, run in runs.items():
            self.assertEqual(run.returncode, status, f"{report}: {run.stderr!r}")
        # Standard error keeps its messages, whatever the format.
        self.assertEqual(runs["json"].stderr, runs["text"].stderr)
        self.assertEqual(runs["junit"].stderr, runs["text"].stderr)

        objects = json_objects(runs["json"].stdout)
        self.assertEqual(len(objects), 2)
        entry, summary = objects
        self.assertEqual(summary["summary"]["status"], status)
        self.assertEqual(summary["summary"]["files"], 1)
        self.assertEqual(summary["summary"][verdict], 1)
        self.assertEqual(os.fsencode(entry["file"]) if "file_bytes" not in entry else
                         bytes.fromhex(entry["file_bytes"]), file)
        self.assertEqual(entry["verdict"], verdict)
        gzip_input = spec.get("gzip", False)
        self.assertEqual(entry["format"], self.expected(kind, mode, "format", "gzip" if gzip_input else "gds"))
        self.assertEqual(entry["repairs"], self.expected(kind, mode, "repairs", 0))
        splits = self.expected(kind, mode, "splits", [])
        self.assertEqual([(s["offset"], s["columns"], s["rows"], s["arrays"]) for s in entry["splits"]], splits)
        self.assertEqual(entry["splits_total"], len(splits))
        self.assertTrue(all(s["well_formed"] == spec.get("well_formed", False) for s in entry["splits"]))
        self.assertEqual(entry["misread_arrays"], self.expected(kind, mode, "misread_arrays", 0))
        not_split = self.expected(kind, mode, "not_split", [])
        self.assertEqual([(s["offset"], s["columns"], s["rows"], s["instances_lost"]) for s in entry["not_split"]],
                         not_split)
        self.assertEqual(entry["not_split_total"], len(not_split))
        problems = spec.get("problems", {})
        expected_problems = problems.get(mode, problems.get("any", []))
        # "compressed": an offset in the compressed file, within it.
        self.assertEqual([(p["kind"], "compressed" if p["offset_compressed"] else p["offset"])
                          for p in entry["problems"]], expected_problems)
        for problem in entry["problems"]:
            if problem["offset_compressed"]:
                self.assertLessEqual(problem["offset"], os.path.getsize(file))
        for problem in entry["problems"]:
            self.assertTrue(problem["message"].startswith("strmfix: "), problem)
            # In text the message is a line of standard error or, for --check, of standard output.
            shown = (runs["text"].stderr + runs["text"].stdout).decode("utf-8", "replace")
            if mode != "check" and problem["kind"] not in self.expected(kind, mode, "untold", []):
                self.assertIn(problem["message"] + "\n", shown)

        junit = runs["junit"].stdout
        document = etree.fromstring(junit)
        JUNIT_SCHEMA.assertValid(document)
        xml = junitparser.JUnitXml.fromstring(junit)
        cases = [case for suite in xml for case in suite]
        self.assertEqual(len(cases), 1)
        case = cases[0]
        if "name" not in spec:
            self.assertEqual(case.name, os.fsdecode(file))
        results = case.result
        expected_result = JUNIT_RESULT[verdict]
        if expected_result is None:
            self.assertEqual([type(r) for r in results], [])
        else:
            self.assertEqual([type(r) for r in results], [expected_result])
            if expected_problems:
                self.assertEqual(results[0].type, expected_problems[0][0])

        # Text, JSON and JUnit show the same problems. Text: standard error,
        # and --check's line of a file in trouble, which tells its first
        # fault. JUnit: the result's message and text, or the text of
        # <system-err>.
        listed = listed_problems(entry)
        text_lines = runs["text"].stderr.decode("utf-8", "replace").splitlines()
        if mode == "check" and verdict == "in-trouble":
            text_lines.append("strmfix: " + runs["text"].stdout.decode("utf-8", "replace").splitlines()[0])
        self.assertEqual(told_problems(self, text_lines, entry, "text"), listed, runs["text"])
        junit_lines = (case.system_err or "").splitlines()
        for result in results:
            junit_lines += [result.message] + (result.text or "").splitlines()
        junit_lines = [line for line in junit_lines if line.startswith("strmfix: ")]
        self.assertEqual(told_problems(self, junit_lines, entry, "JUnit"), listed, junit.decode())

    def test_many_files_keep_their_order_and_add_up(self):
        files = [self.make(kind) for kind in ("sound", "to repair", "cut", "count over 16 bits")]
        files.append(self.path("missing.gds"))
        for report in ("json", "junit"):
            run = subprocess.run([ARGS.strmfix, "--report=" + report, "--check"] + files, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, timeout=60)
            self.assertEqual(run.returncode, 2)
            if report == "json":
                objects = json_objects(run.stdout)
                self.assertEqual([os.fsencode(o["file"]) for o in objects[:-1]], files)
                self.assertEqual(objects[-1]["summary"],
                                 {"version": 1, "files": 5, "sound": 1, "needs-repair": 1, "repaired": 0,
                                  "in-trouble": 3, "status": 2, "warnings": 0, "info": 0})
                self.assertEqual(objects[-2]["problems"][0]["kind"], "system-error")
            else:
                JUNIT_SCHEMA.assertValid(etree.fromstring(run.stdout))
                suites = list(junitparser.JUnitXml.fromstring(run.stdout))
                self.assertEqual(len(suites), 1)
                suite = suites[0]
                self.assertEqual((suite.tests, suite.failures, suite.errors), (5, 1, 3))
                self.assertEqual([case.name for case in suite], [os.fsdecode(f) for f in files])

    def test_lists_stop_at_1000_entries_and_the_totals_count_all(self):
        # 1200 COLROW records of 40000 columns that no split keeps, and 1100
        # arrays split: the report of a file keeps the first 1000 of each.
        kept = fixture("header; i=0; while [ $i -lt 1200 ]; do aref colrow12 40000 3; i=$((i + 1)); done; "
                       "i=0; while [ $i -lt 1100 ]; do aref_head; sname; colrow12 40000 2; xy3 0 0 40000 0 0 6; "
                       "endel; i=$((i + 1)); done; endlib")
        file = self.path("many.gds")
        with open(file, "wb") as handle:
            handle.write(kept)
        for mode in MODES:
            with self.subTest(mode=mode):
                if mode == "in-place":
                    with open(file, "wb") as handle:
                        handle.write(kept)
                run = self.run_mode(mode, "json", file)
                self.assertEqual(run.returncode, 1 if mode == "check" else 0, run.stderr)
                entry = json_objects(run.stdout)[0]
                self.assertEqual(entry["repairs"], 2300)
                self.assertEqual((len(entry["not_split"]), entry["not_split_total"]), (1000, 1200))
                self.assertEqual((len(entry["splits"]), entry["splits_total"]), (1000, 1100))
                # In the order of the input: the kept counts come first.
                offsets = [e["offset"] for e in entry["not_split"]]
                self.assertEqual(offsets, sorted(offsets))
                self.assertLess(offsets[-1], entry["splits"][0]["offset"])

    def test_what_readers_trip_on_holds_to_the_schemas(self):
        """A library with one finding of every kind: each a problem of its
        kind and severity in JSON, told in the JUnit test case, which fails
        only with --strict."""
        import struct

        def record(rtype, dtype, data=b""):
            return struct.pack(">HBB", 4 + len(data), rtype, dtype) + data

        def ascii(rtype, text):
            return record(rtype, 6, text + b"\0" * (len(text) % 2))

        dates = struct.pack(">12H", 2023, 7, 14, 9, 30, 5, 2023, 7, 14, 9, 30, 5)
        bad = struct.pack(">12H", 2023, 13, 14, 9, 30, 5, 2023, 7, 14, 9, 30, 5)
        endstr = record(7, 0)
        sref = lambda name: record(10, 0) + ascii(0x12, name) + record(0x10, 3, struct.pack(">2i", 1, 2)) + record(0x11, 0)
        data = (record(0, 2, b"\x02\x58") + record(1, 2, dates) + ascii(2, b"LIB") + record(3, 5, bytes(16))
                + record(5, 2, bad) + ascii(6, b"TOP") + sref(b"SUB") + sref(b"GONE") + endstr
                + record(5, 2, dates) + ascii(6, b"SUB") + struct.pack(">HBB", 40000, 0x19, 6) + b"A" * 39996 + endstr
                + record(5, 2, dates) + ascii(6, b"SUB") + endstr
                + record(5, 2, dates) + ascii(6, b"X\0\0\0") + endstr
                + record(5, 2, dates) + ascii(6, b"A B") + endstr
                + record(4, 0) + bytes(512))
        file = self.path("findings.gds")
        with open(file, "wb") as handle:
            handle.write(data)
        kinds = {"long-record", "bad-date", "duplicate-structure", "undefined-structure", "name-padding",
                 "name-characters", "padding-after-endlib"}
        for strict in (False, True):
            options = ("--strict",) if strict else ()
            for mode in MODES:
                with self.subTest(mode=mode, strict=strict):
                    run = self.run_mode(mode, "json", file, options)
                    self.assertEqual(run.returncode, 1 if strict else 0, run.stderr)
                    objects = json_objects(run.stdout)
                    problems = objects[0]["problems"]
                    self.assertEqual({p["kind"] for p in problems}, kinds)
                    for problem in problems:
                        self.assertEqual(problem["severity"],
                                         "info" if problem["kind"] == "padding-after-endlib" else "warning")
                    self.assertEqual(objects[0]["structures"], 4)
                    self.assertEqual(objects[0]["top_structures"], ["TOP", "X", "A B"])
                    self.assertEqual(objects[-1]["summary"]["warnings"], 6)
                    self.assertEqual(objects[-1]["summary"]["info"], 1)
                    run = self.run_mode(mode, "junit", file, options)
                    self.assertEqual(run.returncode, 1 if strict else 0, run.stderr)
                    JUNIT_SCHEMA.assertValid(etree.fromstring(run.stdout))
                    suite = next(iter(junitparser.JUnitXml.fromstring(run.stdout)))
                    case = next(iter(suite))
                    self.assertEqual(any(isinstance(r, junitparser.Failure) for r in case.result), strict)
                    self.assertEqual(suite.failures, 1 if strict else 0)
                    told = (case.system_err or "") + "".join(r.text or "" for r in case.result)
                    self.assertIn("structure GONE referred to but never defined", told)

    def test_info_holds_to_the_schema(self):
        """--info on every kind of file: each object valid, its facts there
        once the file was opened, the verdict and status as --check's."""
        for kind in KINDS:
            with self.subTest(kind=kind):
                file = self.make(kind)
                run = subprocess.run([ARGS.strmfix, "--info", "--report=json", file], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
                objects = json_objects(run.stdout)
                check = subprocess.run([ARGS.strmfix, "--check", "--report=json", file], stdin=subprocess.DEVNULL,
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
                self.assertEqual(run.returncode, check.returncode)
                checked = json_objects(check.stdout)
                self.assertEqual(objects[0]["verdict"], checked[0]["verdict"])
                self.assertEqual(objects[0]["problems"], checked[0]["problems"])
                self.assertEqual(objects[-1], checked[-1])
                if objects[0]["format"] is not None:
                    self.assertIn("elements", objects[0])

    def test_a_name_that_is_not_utf8_is_recoverable(self):
        file = self.make("name not UTF-8")
        run = subprocess.run([ARGS.strmfix, "--report=json", "--check", file], stdout=subprocess.PIPE, timeout=60)
        entry = json_objects(run.stdout)[0]
        self.assertEqual(bytes.fromhex(entry["file_bytes"]), file)
        self.assertIn("\ufffd", entry["file"])
        run = subprocess.run([ARGS.strmfix, "--report=junit", "--check", file], stdout=subprocess.PIPE, timeout=60)
        JUNIT_SCHEMA.assertValid(etree.fromstring(run.stdout))
        case = [c for s in junitparser.JUnitXml.fromstring(run.stdout) for c in s][0]
        # As messages quote it: a shell reads it back into the same bytes.
        said = subprocess.run(["/bin/bash", "-c", "printf %s " + case.name], stdout=subprocess.PIPE, check=True)
        self.assertEqual(said.stdout, file)

    def test_golden_reports_hold_to_their_schemas(self):
        # The golden cases' expected output is what users see: every JSON
        # line of it valid, every JUnit document of it valid.
        with open(os.path.join(CASES, "report-json.stdout.exact"), encoding="utf-8") as handle:
            lines = [line for line in handle if line.startswith("{")]
        self.assertGreater(len(lines), 10)
        for line in lines:
            JSON_VALIDATOR.validate(json.loads(line))
        with open(os.path.join(CASES, "report-junit.stdout.exact"), "rb") as handle:
            documents = handle.read().split(b"<?xml")[1:]
        self.assertGreater(len(documents), 3)
        for document in documents:
            document = b"<?xml" + document[:document.rindex(b"</testsuites>") + len(b"</testsuites>")]
            JUNIT_SCHEMA.assertValid(etree.fromstring(document))
            junitparser.JUnitXml.fromstring(document)

    def test_junit_and_json_need_nothing_beside_the_program(self):
        # The program alone, copied away from its build tree: it writes both
        # reports by itself.
        alone = os.path.join(self.dir, "strmfix")
        shutil.copy(ARGS.strmfix, alone)
        file = self.make("to repair")
        run = subprocess.run([alone, "--report=junit", "--check", file], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, timeout=60)
        self.assertEqual((run.returncode, run.stderr), (1, b""))
        JUNIT_SCHEMA.assertValid(etree.fromstring(run.stdout))
        case = [c for s in junitparser.JUnitXml.fromstring(run.stdout) for c in s][0]
        self.assertEqual([r.type for r in case.result], ["needs-repair"])
        run = subprocess.run([alone, "--report=json", "--check", file], stdout=subprocess.PIPE, timeout=60)
        self.assertEqual(run.returncode, 1)
        self.assertEqual(json_objects(run.stdout)[0]["verdict"], "needs-repair")

    def test_out_dash_with_a_report_is_a_usage_error(self):
        file = self.make("to repair")
        for report in ("json", "junit"):
            run = subprocess.run([ARGS.strmfix, "--report=" + report, file, "-"], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, timeout=60)
            self.assertEqual((run.returncode, run.stdout), (1, b""))
            self.assertIn(b"OUT cannot be -", run.stderr)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + UNITTEST_ARGS, verbosity=2)
