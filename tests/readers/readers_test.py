#!/usr/bin/python3
"""strmfix checked by GDSII readers that no one here wrote: KLayout, gdspy and
libgdsii's GDSIIConvert.

Layouts written by gdspy and by the project's generator are put into the
12-byte COLROW form; then KLayout must fail on the defective file and read
the repaired one exactly as the original, gdspy must see the same cells,
shapes and AREFs, and the repaired file must equal the original byte for
byte. Sound files, and the tool's own output, must pass unchanged.

Usage: readers_test.py --strmfix BIN --gdsgen BIN [unittest arguments]
A missing reader is a failure, never a skip.
"""
import argparse
import datetime
import gzip
import json
import math
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

parser = argparse.ArgumentParser()
parser.add_argument("--strmfix", required=True)
parser.add_argument("--gdsgen", required=True)
ARGS, UNITTEST_ARGS = parser.parse_known_args()

try:
    import gdspy
except ImportError as error:
    sys.exit(f"FAIL: gdspy cannot be imported by {sys.executable} ({error}); "
             "install python3-gdspy (scripts/install-deps.sh)")
KLAYOUT = shutil.which("klayout")
if KLAYOUT is None:
    sys.exit("FAIL: klayout is not on PATH; install klayout (scripts/install-deps.sh)")
GDSIICONVERT = shutil.which("GDSIIConvert")
if GDSIICONVERT is None:
    sys.exit("FAIL: GDSIIConvert is not on PATH; install gdsiiconvert (scripts/install-deps.sh)")
SUMMARY_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "klayout_summary.py")

COLROW_TYPE = 0x1302


def widen_colrow(data):
    """The faulty writers' form: each COLROW's counts as 4-byte integers under
    a length word that still says 8. Returns the bytes and the AREF count."""
    out = bytearray()
    pos = 0
    widened = 0
    while pos + 4 <= len(data):
        length, record_type = struct.unpack_from(">HH", data, pos)
        if length < 4:  # zero padding after ENDLIB
            break
        if length == 8 and record_type == COLROW_TYPE:
            columns, rows = struct.unpack_from(">HH", data, pos + 4)
            out += struct.pack(">HHII", 8, COLROW_TYPE, columns, rows)
            widened += 1
        else:
            out += data[pos:pos + length]
        pos += length
    out += data[pos:]
    return bytes(out), widened


MAX_COLROW_COUNT = 32767
PADDING_NOTE = re.compile(r": \d+ bytes of zero padding after ENDLIB \(at byte \d+\)$")


def array_pieces(instance):
    """The instances KLayout must show for one of its summary's instances once
    strmfix has split it: an array with a count over 32767 becomes arrays of
    at most 32767 along each vector, runs taken from the origin, the last run
    holding the rest; anything else stays as it is. Worked out here from the
    original's lattice (origin, the two steps and the counts)."""
    if len(instance) < 3 or max(instance[2][0][2], instance[2][1][2]) <= MAX_COLROW_COUNT:
        return [instance]
    name, trans, ((ux, uy, nu), (vx, vy, nv)) = instance
    rotation, x, y = trans.rsplit(" ", 1)[0], *map(int, trans.rsplit(" ", 1)[1].split(","))
    pieces = []
    for i in range(0, nu, MAX_COLROW_COUNT):
        for j in range(0, nv, MAX_COLROW_COUNT):
            steps = sorted([[ux, uy, min(MAX_COLROW_COUNT, nu - i)], [vx, vy, min(MAX_COLROW_COUNT, nv - j)]])
            pieces.append([name, f"{rotation} {x + i * ux + j * vx},{y + i * uy + j * vy}", steps])
    return pieces


def split_view(summary):
    """A KLayout summary with every array too large for one COLROW replaced by
    the pieces strmfix must write for it."""
    cells = {}
    for name, cell in summary["cells"].items():
        instances = [piece for inst in cell["instances"] for piece in array_pieces(inst)]
        instances.sort(key=json.dumps)
        cells[name] = {"shapes": cell["shapes"], "instances": instances}
    return {"dbu": summary["dbu"], "cells": cells}


SPLIT_NOTE = re.compile(r"strmfix: .*: COLROW counts \d+ x \d+ do not fit in one COLROW \(at most 32767 each\); "
                        r"the array was written as \d+ arrays \(at byte \d+\)$")


def counts_over_colrow(defective):
    """The 12-byte COLROW records of a defective file with a count over 32767
    (as signed 32-bit numbers) and both counts positive."""
    found = 0
    pos = 0
    while pos + 4 <= len(defective):
        length, record_type = struct.unpack_from(">HH", defective, pos)
        if length < 4:
            break
        if length == 8 and record_type == COLROW_TYPE:
            columns, rows = struct.unpack_from(">ii", defective, pos + 4)
            found += max(columns, rows) > MAX_COLROW_COUNT and min(columns, rows) > 0
            length = 12
        pos += length
    return found


def pad(data, block):
    return data + bytes(-len(data) % block) if block else data


def notices(count):
    return "".join(f"colrow {i} \n" for i in range(count))


def run_strmfix(source, target):
    return subprocess.run([ARGS.strmfix, source, target], capture_output=True, text=True, timeout=600)


def klayout_summaries(paths):
    """KLayout's view of each file: {path: summary or {"error": ...}}."""
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        done = subprocess.run([KLAYOUT, "-b", "-r", SUMMARY_SCRIPT, "-rd", "files=" + ",".join(paths),
                               "-rd", "out=" + out.name], capture_output=True, text=True, timeout=600)
        if done.returncode != 0:
            raise AssertionError(f"klayout failed: {done.stdout}{done.stderr}")
        with open(out.name) as handle:
            return json.load(handle)


def gdspy_view(path, signed=False):
    """gdspy's view: per cell, element counts and every reference. gdspy reads
    COLROW counts as signed 16-bit numbers, so they are taken modulo 65536
    unless `signed`. A .gz file is read through Python's gzip."""
    if path.endswith(".gz"):
        with gzip.open(path, "rb") as handle:
            library = gdspy.GdsLibrary(infile=handle)
    else:
        library = gdspy.GdsLibrary(infile=path)
    view = {}
    for name, cell in library.cell_dict.items():
        references = []
        for ref in cell.references:
            ref_name = ref.ref_cell if isinstance(ref.ref_cell, str) else ref.ref_cell.name
            entry = [ref_name, [round(float(v), 3) for v in ref.origin], ref.rotation, bool(ref.x_reflection)]
            if isinstance(ref, gdspy.CellArray):
                wrap = (lambda n: n) if signed else (lambda n: n % 65536)
                entry += [wrap(int(ref.columns)), wrap(int(ref.rows)), [round(float(v), 3) for v in ref.spacing]]
            references.append(entry)
        references.sort(key=repr)
        view[name] = {"polygons": len(cell.polygons), "paths": len(cell.paths),
                      "labels": len(cell.labels), "references": references}
    return view


# GDSIIConvert --analyze visits every instance of an array: arrays of more
# than this many are left to the other readers.
GDSIICONVERT_INSTANCES = 1_000_000
GDSIICONVERT_COUNTS = re.compile(r"^\((-?\d+) x (-?\d+) array\)$")


def gdsiiconvert_arrays(path):
    """GDSIIConvert's view (--analyze) of a raw file's AREF elements, in file
    order: [structure, columns, rows, x1, y1, x2, y2, x3, y3], its counts read
    as signed 16-bit numbers, as the format defines them."""
    done = subprocess.run([GDSIICONVERT, path, "--analyze"], capture_output=True, text=True, timeout=600,
                          cwd=os.path.dirname(path))
    if done.returncode != 0:
        raise AssertionError(f"GDSIIConvert failed: {done.stdout}{done.stderr}")
    arrays = []
    entry = None  # the AREF element being read, until its XY
    for line in done.stdout.splitlines():
        line = line.strip()
        if re.match(r"^Element \d+: ", line):
            entry = [] if " AREF " in line else None
        elif entry is not None and line.startswith("(structure "):
            entry.append(line[len("(structure "):-1])
        elif entry is not None and GDSIICONVERT_COUNTS.match(line):
            entry += [int(n) for n in GDSIICONVERT_COUNTS.match(line).groups()]
        elif entry is not None and line.startswith("XY:"):
            arrays.append(entry + [int(v) for v in line[3:].split()])
            entry = None
    return arrays


def lattice_pieces(columns, rows, origin, column_step, row_step):
    """The AREF elements an exact split writes, in file order (row runs outer,
    column runs inner): [columns, rows, x1, y1, x2, y2, x3, y3]."""
    (ux, uy), (vx, vy) = column_step, row_step
    pieces = []
    for j in range(0, rows, MAX_COLROW_COUNT):
        for i in range(0, columns, MAX_COLROW_COUNT):
            nu, nv = min(MAX_COLROW_COUNT, columns - i), min(MAX_COLROW_COUNT, rows - j)
            x, y = origin[0] + i * ux + j * vx, origin[1] + i * uy + j * vy
            pieces.append([nu, nv, x, y, x + nu * ux, y + nu * uy, x + nv * vx, y + nv * vy])
    return pieces


def record(record_type, data_type, data=b""):
    return struct.pack(">HBB", 4 + len(data), record_type, data_type) + data


def real8(value):  # 2.0 and 90.0 only: exact in the format's base-16 reals
    return {2.0: bytes([0x41, 0x20, 0, 0, 0, 0, 0, 0]), 90.0: bytes([0x42, 0x5A, 0, 0, 0, 0, 0, 0])}[value]


def array_library(arrays):
    """A library of one structure BAR and a structure TOP of AREF elements of
    BAR: (columns, rows, origin, column step, row step, transformed, counts
    form), the counts form "ii" for 4-byte counts, "HH" for 2-byte counts
    read unsigned, "hh" for signed ones."""
    dates = struct.pack(">12h", 2026, 1, 2, 3, 4, 5, 2026, 1, 2, 3, 4, 5)
    data = record(0x00, 2, struct.pack(">h", 600)) + record(0x01, 2, dates) + record(0x02, 6, b"LARGE\0")
    data += record(0x03, 5, bytes([0x3E, 0x41, 0x89, 0x37, 0x4B, 0xC6, 0xA7, 0xF0,
                                   0x39, 0x44, 0xB8, 0x2F, 0xA0, 0x9B, 0x5A, 0x54]))
    data += record(0x05, 2, dates) + record(0x06, 6, b"BAR\0")
    data += record(0x08, 0) + record(0x0D, 2, struct.pack(">h", 1)) + record(0x0E, 2, struct.pack(">h", 0))
    data += record(0x10, 3, struct.pack(">10i", 0, 0, 4, 0, 4, 9, 0, 9, 0, 0)) + record(0x11, 0)
    data += record(0x07, 0) + record(0x05, 2, dates) + record(0x06, 6, b"TOP\0")
    for columns, rows, origin, column_step, row_step, transformed, counts_form in arrays:
        data += record(0x0B, 0)
        if transformed:
            data += record(0x26, 1, b"\0\0") + record(0x2F, 3, struct.pack(">i", 7))
        data += record(0x12, 6, b"BAR\0")
        if transformed:
            data += record(0x1A, 1, b"\x80\0") + record(0x1B, 5, real8(2.0)) + record(0x1C, 5, real8(90.0))
        data += struct.pack(">HBB" + counts_form, 8, 0x13, 2, columns, rows)
        x, y = origin
        data += record(0x10, 3, struct.pack(">6i", x, y, x + columns * column_step[0], y + columns * column_step[1],
                                            x + rows * row_step[0], y + rows * row_step[1]))
        if transformed:
            data += record(0x2B, 2, struct.pack(">h", 5)) + record(0x2C, 6, b"NET7")
        data += record(0x11, 0)
    return data + record(0x07, 0) + record(0x04, 0)


# Arrays of the gdspy library: (columns, rows); 1x1 up to the 16-bit limit.
ARRAYS = [(1, 1), (32767, 1), (1, 32767), (1000, 1000), (32768, 2), (65535, 3), (40000, 50000), (7, 65535)]


def step_for(count, unit):
    """gdspy packs COLROW as signed shorts; a count of 32768 or more is handed
    over as count - 65536 (the same 16 bits, written unsigned), with a step
    chosen so that the XY record it computes still places the array's last
    corner at count * true step. Returns (step given to gdspy, true step) in
    database units."""
    if count < 32768:
        return unit, unit
    g = math.gcd(count, 65536 - count)
    return -(count // g), (65536 - count) // g


def gdspy_library():
    library = gdspy.GdsLibrary(name="READERS", unit=1e-6, precision=1e-9)
    leaf = gdspy.Cell("LEAF", exclude_from_current=True)
    leaf.add(gdspy.Rectangle((0, 0), (0.2, 0.3), layer=1))
    leaf.add(gdspy.Polygon([(0, 0), (0.1, 0.4), (-0.1, 0.2)], layer=2, datatype=5))
    leaf.add(gdspy.Label("pin", (0.05, 0.05), layer=3))
    wire = gdspy.Cell("WIRE", exclude_from_current=True)
    wire.add(gdspy.FlexPath([(0, 0), (1, 0), (1, 1)], 0.1, layer=4, gdsii_path=True))
    wire.add(gdspy.CellArray(leaf, 3, 2, (0.5, 0.5)))
    top = gdspy.Cell("TOP", exclude_from_current=True)
    top.add(gdspy.CellReference(wire, (5, 5), rotation=90))
    expected = []
    for i, (columns, rows) in enumerate(ARRAYS):
        given_x, true_x = step_for(columns, 3)
        given_y, true_y = step_for(rows, 2)
        origin = (0, 100.0 * i)
        top.add(gdspy.CellArray(leaf if i % 2 else wire, columns if columns < 32768 else columns - 65536,
                                rows if rows < 32768 else rows - 65536, (given_x / 1000, given_y / 1000), origin))
        expected.append(sorted([[true_x, 0, columns], [0, true_y, rows]]))
    library.add([leaf, wire, top])
    return library, sorted(expected)


class Workspace(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="strmfix-readers-")
        self.addCleanup(shutil.rmtree, self.dir)

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, data):
        with open(self.path(name), "wb") as handle:
            handle.write(data)
        return self.path(name)

    def read(self, name):
        with open(self.path(name), "rb") as handle:
            return handle.read()

    def repair_and_compare(self, sound_name, defective_name, arefs, exact=True, splits=0):
        """Repairs the defective file and checks it against the sound one with
        both readers. With `splits`, the sound file holds arrays too large for
        one COLROW that strmfix must split: the bytes are then not compared,
        and KLayout must see the original's lattices in pieces. Returns
        KLayout's summary of the sound file."""
        run = run_strmfix(self.path(defective_name), self.path("repaired.gds"))
        self.assertEqual(run.returncode, 0, run.stderr)
        # Zero padding after ENDLIB is told once, as information.
        padding = [line for line in run.stderr.splitlines() if PADDING_NOTE.search(line)]
        padded = not self.read(defective_name).endswith(b"\x00\x04\x04\x00")
        self.assertEqual(len(padding), 1 if padded else 0, run.stderr)
        notes = [line for line in run.stderr.splitlines() if not PADDING_NOTE.search(line)]
        self.assertEqual(len(notes), min(splits, 5) + (splits > 5), run.stderr)
        for note in notes[:5]:
            self.assertRegex(note, SPLIT_NOTE)
        self.assertEqual(run.stdout, notices(arefs))
        repaired = self.read("repaired.gds")
        if splits:
            pass
        elif exact:
            self.assertEqual(repaired, self.read(sound_name), "repaired file differs from the original")
        else:  # each file padded on its own: same records, padding may differ
            self.assertEqual(repaired.rstrip(b"\0"), self.read(sound_name).rstrip(b"\0"))

        sound, defective, fixed = (self.path(n) for n in (sound_name, defective_name, "repaired.gds"))
        seen = klayout_summaries([sound, defective, fixed])
        self.assertNotIn("error", seen[sound], "KLayout cannot read the original")
        self.assertIn("error", seen[defective], "KLayout read the defective file without complaint")
        self.assertEqual(seen[fixed], split_view(seen[sound]))
        if not splits:
            self.assertEqual(gdspy_view(fixed), gdspy_view(sound))
        # No reader sees a count of 0 or below, signed or not.
        for name, view in gdspy_view(fixed, signed=True).items():
            for reference in view["references"]:
                if len(reference) > 4:
                    self.assertGreater(min(reference[4], reference[5]), 0, (name, reference))
        return seen[sound]

    def gdspy_pieces(self, name, arrays, instances):
        """gdspy's references in cell TOP of `name`, asserted to be `arrays`
        pieces whose counts are 1 to 32767, placing `instances` in all."""
        references = gdspy_view(self.path(name), signed=True)["TOP"]["references"]
        self.assertEqual(len(references), arrays)
        self.assertTrue(all(0 < r[4] <= MAX_COLROW_COUNT and 0 < r[5] <= MAX_COLROW_COUNT for r in references))
        self.assertEqual(sum(r[4] * r[5] for r in references), instances)
        return references

    def assert_passes_unchanged(self, name):
        run = run_strmfix(self.path(name), self.path("again.gds"))
        # Nothing told but, for a padded file, its zero padding after ENDLIB.
        told = [line for line in run.stderr.splitlines() if not PADDING_NOTE.search(line)]
        self.assertEqual((run.returncode, run.stdout, told), (0, "", []), run.stderr)
        self.assertEqual(self.read("again.gds"), self.read(name))


def klayout_library_dates(path):
    """KLayout's modification and access times of the library (its BGNLIB)."""
    script = ("import pya\nl = pya.Layout()\nl.read(path)\n"
              "print({m.name: str(m.value) for m in l.each_meta_info() if m.name in ('mod_time', 'access_time')})\n")
    with tempfile.NamedTemporaryFile("w", suffix=".py") as handle:
        handle.write(script)
        handle.flush()
        done = subprocess.run([KLAYOUT, "-b", "-r", handle.name, "-rd", "path=" + path], capture_output=True,
                              text=True, timeout=600)
    if done.returncode != 0:
        raise AssertionError(f"klayout failed: {done.stdout}{done.stderr}")
    return eval(done.stdout.strip().splitlines()[-1])  # a dict literal printed by the script


def dated_records(data):
    """(offset, record type, the twelve date words) of each BGNLIB and BGNSTR."""
    found = []
    pos = 0
    while pos + 4 <= len(data):
        length, record_type = struct.unpack_from(">HH", data, pos)
        if length < 4:
            break
        if record_type in (0x0102, 0x0502) and length == 28:
            found.append((pos, record_type, struct.unpack_from(">12H", data, pos + 4)))
        pos += length & ~1
    return found


class ReadersTest(Workspace):
    def test_dates_and_padding_mended(self):
        """--set-dates and --trim-after-endlib on a layout gdspy wrote with
        today's dates and tape-block padding: KLayout and gdspy read the
        mended file as the original, with the dates set."""
        library, _ = gdspy_library()
        library.write_gds(self.path("written.gds"))  # gdspy dates it now
        original = self.read("written.gds")
        self.write("padded.gds", pad(original, 2048))
        when = (2023, 11, 14, 22, 13, 20)  # @1700000000
        for option in ("--set-dates=@1700000000", "--set-dates=2023-11-14T22:13:20"):
            with self.subTest(option=option):
                done = subprocess.run([ARGS.strmfix, option, "--trim-after-endlib", self.path("padded.gds"),
                                       self.path("mended.gds")], capture_output=True, text=True, timeout=600)
                self.assertEqual(done.returncode, 0, done.stderr)
                mended = self.read("mended.gds")
                # The bytes: the original, every date set, nothing after ENDLIB.
                expected = bytearray(original)
                for pos, _, _ in dated_records(original):
                    struct.pack_into(">12H", expected, pos + 4, *when, *when)
                self.assertEqual(mended, bytes(expected))
                self.assertGreater(len(dated_records(mended)), 3)
                for _, _, words in dated_records(mended):
                    self.assertEqual(words, when + when)
                # The readers: the layout as before, the library's dates as set.
                seen = klayout_summaries([self.path("written.gds"), self.path("mended.gds")])
                self.assertNotIn("error", seen[self.path("mended.gds")])
                self.assertEqual(seen[self.path("mended.gds")], seen[self.path("written.gds")])
                self.assertEqual(klayout_library_dates(self.path("mended.gds")),
                                 {"mod_time": "11/14/2023 22:13:20", "access_time": "11/14/2023 22:13:20"})
                self.assertEqual(gdspy_view(self.path("mended.gds")), gdspy_view(self.path("written.gds")))
                # A check with the same dates finds nothing to do.
                done = subprocess.run([ARGS.strmfix, "--check", option, "--trim-after-endlib", self.path("mended.gds")],
                                      capture_output=True, text=True, timeout=600)
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

    def test_gdspy_layouts(self):
        for padding in (0, 2048):
            with self.subTest(padding=padding):
                library, expected_arrays = gdspy_library()
                library.write_gds(self.path("plain.gds"), timestamp=datetime.datetime(2026, 1, 2, 3, 4, 5))
                sound = pad(self.read("plain.gds"), padding)
                self.write("sound.gds", sound)
                defective, arefs = widen_colrow(sound)
                self.assertEqual(arefs, len(ARRAYS) + 1)
                self.write("defective.gds", defective)

                # Every array with a count over 32767 has exact steps: split.
                splits = sum(max(columns, rows) > MAX_COLROW_COUNT for columns, rows in ARRAYS)
                summary = self.repair_and_compare("sound.gds", "defective.gds", arefs, splits=splits)
                # KLayout sees in the original the arrays gdspy was asked for,
                # 16-bit counts unsigned, and in the repair those arrays split.
                top_arrays = sorted(inst[2] for inst in summary["cells"]["TOP"]["instances"] if len(inst) > 2)
                self.assertEqual(top_arrays, expected_arrays)
                # gdspy, reading counts as signed, sees every instance.
                pieces = [(r[4], r[5]) for r in gdspy_view(self.path("repaired.gds"), signed=True)["TOP"]["references"]
                          if len(r) > 4]
                self.assertEqual(sum(c * r for c, r in pieces), sum(c * r for c, r in ARRAYS))
                self.assertTrue(all(0 < n <= MAX_COLROW_COUNT for piece in pieces for n in piece), pieces)
                self.assert_passes_unchanged("sound.gds")
                self.assert_passes_unchanged("repaired.gds")

    def test_generator_layouts(self):
        for seed, extra in ((11, []), (12, ["--pad"])):
            with self.subTest(seed=seed, extra=extra):
                made = subprocess.run([ARGS.gdsgen, "--sound", self.path("sound.gds"), "--defective",
                                       self.path("defective.gds"), "--seed", str(seed), "--size", "256K",
                                       "--aref-every", "10", "--max-count", "65535", "--count-arefs"] + extra,
                                      capture_output=True, text=True, check=True)
                arefs = int(made.stdout)
                self.assertGreater(arefs, 10)
                splits = counts_over_colrow(self.read("defective.gds"))
                self.assertGreater(splits, 0)
                self.repair_and_compare("sound.gds", "defective.gds", arefs, splits=splits)
                # The generator's sound form is what the repair gives, split arrays and all.
                self.assertEqual(self.read("repaired.gds").rstrip(b"\0"), self.read("sound.gds").rstrip(b"\0"))
                self.assert_passes_unchanged("sound.gds")
                self.assert_passes_unchanged("repaired.gds")

    def test_large_arrays_keep_their_lattice(self):
        """Arrays with counts over 32767, written with 4-byte counts: each
        reader must see the intended lattice (origin, steps, extent) in
        pieces of at most 32767 x 32767, and no count of 0 or below."""
        library = array_library
        cases = [  # columns, rows, origin, column step, row step, STRANS MAG ANGLE ELFLAGS PLEX properties
            (70000, 3, (-5, 9), (10, 0), (0, 40), False),
            (40000, 40000, (100, -100), (20, 40), (-40, 20), False),
            (3, 100000, (0, 0), (30, 0), (1, 15), True),
            (65536, 1, (7, 7), (0, -3), (5, 0), True),
        ]
        for columns, rows, origin, column_step, row_step, transformed in cases:
            with self.subTest(columns=columns, rows=rows):
                array = (columns, rows, origin, column_step, row_step, transformed)
                self.write("defective.gds", library([array + ("ii",)]))
                # The same element with counts a COLROW holds, to learn how
                # KLayout writes its transformation.
                self.write("small.gds", library([(2, 2, origin, column_step, row_step, transformed, "hh")]))
                run = run_strmfix(self.path("defective.gds"), self.path("repaired.gds"))
                self.assertEqual((run.returncode, run.stdout), (0, notices(1)), run.stderr)
                arrays = -(-columns // MAX_COLROW_COUNT) * -(-rows // MAX_COLROW_COUNT)
                self.assertRegex(run.stderr.strip(), SPLIT_NOTE)
                self.assertIn(f"written as {arrays} arrays", run.stderr)

                seen = klayout_summaries([self.path("repaired.gds"), self.path("small.gds")])
                small = seen[self.path("small.gds")]["cells"]["TOP"]["instances"][0]
                rotation = small[1].rsplit(" ", 1)[0]
                (ux, uy), (vx, vy) = column_step, row_step
                whole = ["BAR", f"{rotation} {origin[0]},{origin[1]}", sorted([[ux, uy, columns], [vx, vy, rows]])]
                instances = seen[self.path("repaired.gds")]["cells"]["TOP"]["instances"]
                self.assertEqual(len(instances), arrays)
                self.assertEqual(instances, sorted(array_pieces(whole), key=json.dumps))
                self.assertEqual(sum(i[2][0][2] * i[2][1][2] for i in instances), columns * rows)

                references = self.gdspy_pieces("repaired.gds", arrays, columns * rows)
                # gdspy's origins are the pieces' origins, in user units (1 nm here is 0.001).
                origins = sorted(tuple(r[1]) for r in references)
                expected = sorted({(round((origin[0] + i * ux + j * vx) / 1000, 3), round((origin[1] + i * uy + j * vy) / 1000, 3))
                                   for i in range(0, columns, MAX_COLROW_COUNT) for j in range(0, rows, MAX_COLROW_COUNT)})
                self.assertEqual(origins, expected)
                # GDSIIConvert reads each piece's counts and XY as the split wrote
                # them (it visits every instance: small arrays only).
                if columns * rows <= GDSIICONVERT_INSTANCES:
                    self.assertEqual([a[1:] for a in gdsiiconvert_arrays(self.path("repaired.gds"))],
                                     lattice_pieces(columns, rows, origin, column_step, row_step))
                self.assert_passes_unchanged("repaired.gds")

    def test_unsigned_counts_split_for_every_reader(self):
        """Arrays whose well-formed COLROW holds counts of 32768 to 65535:
        KLayout reads them unsigned, gdspy and GDSIIConvert as negative. With
        --split-unsigned each reader sees the original lattice, as KLayout
        read it, in pieces of at most 32767 x 32767, and no count of 0 or
        below; without it the file passes unchanged."""
        cases = [  # columns, rows, origin, column step, row step, STRANS MAG ANGLE ELFLAGS PLEX properties
            (40000, 2, (0, 0), (10, 0), (0, 30), False),
            (32768, 3, (-5, 9), (10, 0), (0, 40), True),
            (65535, 3, (100, -100), (2, 4), (-4, 2), False),
            (3, 50000, (7, 7), (0, -3), (5, 1), True),
        ]
        for columns, rows, origin, column_step, row_step, transformed in cases:
            with self.subTest(columns=columns, rows=rows):
                array = (columns, rows, origin, column_step, row_step, transformed)
                self.write("unsigned.gds", array_library([array + ("HH",)]))
                run = run_strmfix(self.path("unsigned.gds"), self.path("kept.gds"))
                self.assertEqual((run.returncode, run.stdout, run.stderr), (0, "", ""))
                self.assertEqual(self.read("kept.gds"), self.read("unsigned.gds"))
                run = subprocess.run([ARGS.strmfix, "--split-unsigned", self.path("unsigned.gds"),
                                      self.path("repaired.gds")], capture_output=True, text=True, timeout=600)
                arrays = -(-columns // MAX_COLROW_COUNT) * -(-rows // MAX_COLROW_COUNT)
                self.assertEqual((run.returncode, run.stdout), (0, ""), run.stderr)
                self.assertIn(f"written as {arrays} arrays", run.stderr)

                # The readers disagree on the original: KLayout's counts are unsigned,
                # GDSIIConvert's signed.
                seen = klayout_summaries([self.path("unsigned.gds"), self.path("repaired.gds")])
                whole = seen[self.path("unsigned.gds")]["cells"]["TOP"]["instances"][0]
                self.assertEqual(sorted(n for _, _, n in whole[2]), sorted([columns, rows]))
                original = gdsiiconvert_arrays(self.path("unsigned.gds"))
                self.assertEqual(len(original), 1)
                self.assertLessEqual(min(original[0][1], original[0][2]), 0)

                # After the split, all three see the lattice KLayout read.
                instances = seen[self.path("repaired.gds")]["cells"]["TOP"]["instances"]
                self.assertEqual(instances, sorted(array_pieces(whole), key=json.dumps))
                self.gdspy_pieces("repaired.gds", arrays, columns * rows)
                self.assertEqual([a[1:] for a in gdsiiconvert_arrays(self.path("repaired.gds"))],
                                 lattice_pieces(columns, rows, origin, column_step, row_step))
                self.assert_passes_unchanged("repaired.gds")

    def test_gzip_output(self):
        """A .gds.gz written by strmfix (from a .gds.gz) is several gzip
        members; each reader must take it as one stream."""
        made = subprocess.run([ARGS.gdsgen, "--sound", self.path("sound.gds"), "--defective",
                               self.path("defective.gds"), "--seed", "13", "--size", "1536K",
                               "--aref-every", "10", "--max-count", "65535", "--count-arefs"],
                              capture_output=True, text=True, check=True)
        arefs = int(made.stdout)
        with gzip.open(self.path("defective.gds.gz"), "wb", compresslevel=6) as handle:
            handle.write(self.read("defective.gds"))
        run = run_strmfix(self.path("defective.gds.gz"), self.path("repaired.gds.gz"))
        self.assertEqual((run.returncode, run.stdout), (0, notices(arefs)))
        for note in run.stderr.splitlines()[:5]:
            self.assertRegex(note, SPLIT_NOTE)

        compressed = self.read("repaired.gds.gz")
        members = 0
        rest = compressed
        while rest:
            inflater = zlib.decompressobj(16 + 15)
            inflater.decompress(rest)
            self.assertTrue(inflater.eof, "a gzip member is cut short")
            rest = inflater.unused_data
            members += 1
        self.assertGreater(members, 1, "1.5 MiB should make several members")
        with gzip.open(self.path("repaired.gds.gz"), "rb") as handle:
            self.assertEqual(handle.read(), self.read("sound.gds"))

        sound, fixed = self.path("sound.gds"), self.path("repaired.gds.gz")
        seen = klayout_summaries([sound, fixed])
        self.assertNotIn("error", seen[sound], "KLayout cannot read the original")
        self.assertEqual(seen[fixed], seen[sound])
        self.assertEqual(gdspy_view(fixed), gdspy_view(sound))


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + UNITTEST_ARGS, verbosity=2)
