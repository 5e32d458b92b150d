#!/usr/bin/python3
"""strmfix --info checked by GDSII readers that no one here wrote: KLayout
reads each layout for its structures, top cells, layers and database unit,
gdspy for its user and database units; --info must tell the same of the
sound file, of its defective form (12-byte COLROW records), of that form
gzip-compressed and of it on standard input.

Usage: info_readers_test.py --strmfix BIN --gdsgen BIN [unittest arguments]
A missing reader is a failure, never a skip.
"""
import argparse
import json
import math
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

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
SUMMARY_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "klayout_summary.py")


def klayout_summaries(paths):
    """KLayout's view of each file: {path: summary or {"error": ...}}."""
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        done = subprocess.run([KLAYOUT, "-b", "-r", SUMMARY_SCRIPT, "-rd", "files=" + ",".join(paths),
                               "-rd", "out=" + out.name], capture_output=True, text=True, timeout=600)
        if done.returncode != 0:
            raise AssertionError(f"klayout failed: {done.stdout}{done.stderr}")
        with open(out.name) as handle:
            return json.load(handle)


def klayout_facts(summary):
    """Structures, top cells and [layer, datatype] pairs as KLayout reads them."""
    cells = summary["cells"]
    referred = {instance[0] for cell in cells.values() for instance in cell["instances"]}
    layers = set()
    for cell in cells.values():
        for layer in cell["shapes"]:
            number, datatype = layer.split("/")
            layers.add((int(number), int(datatype)))
    return {"structures": len(cells), "top": sorted(set(cells) - referred), "layers": sorted(layers)}


def info(*args, stdin=None):
    """strmfix --info --report=json: the file's object and the summary."""
    done = subprocess.run([ARGS.strmfix, "--info", "--report=json", *args], stdin=stdin, capture_output=True,
                          timeout=600)
    lines = [json.loads(line) for line in done.stdout.decode().splitlines()]
    return done.returncode, lines


class InfoReadersTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="strmfix-info-")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def test_info_agrees_with_klayout_and_gdspy(self):
        layouts = {"typical": [], "references": ["--sref-heavy", "--elements-per-structure", "20"]}
        for name, extra in layouts.items():
            with self.subTest(layout=name):
                sound, defective = self.path(f"{name}.gds"), self.path(f"{name}-defective.gds")
                subprocess.run([ARGS.gdsgen, "--sound", sound, "--defective", defective, "--seed", "11",
                                "--size", "2M", "--pad"] + extra, check=True)
                subprocess.run(f"gzip -c '{defective}' > '{defective}.gz'", shell=True, check=True)
                seen = klayout_summaries([sound])[sound]
                self.assertNotIn("error", seen, "KLayout cannot read the original")
                expected = klayout_facts(seen)
                self.assertGreater(len(expected["layers"]), 1)
                library = gdspy.GdsLibrary(infile=sound)
                status, lines = info(sound)
                self.assertEqual(status, 0)
                told = [lines[0]]
                for path in (defective, defective + ".gz"):
                    status, lines = info(path)
                    self.assertEqual(status, 1)
                    told.append(lines[0])
                with open(defective + ".gz", "rb") as handle:
                    status, lines = info("-", stdin=handle)
                self.assertEqual(status, 1)
                told.append(lines[0])
                for facts in told:
                    with self.subTest(file=facts["file"]):
                        self.assertEqual(facts["structures"], expected["structures"])
                        self.assertEqual(facts["top_structures_total"], len(expected["top"]))
                        self.assertEqual(sorted(facts["top_structures"]), expected["top"])
                        self.assertEqual([tuple(pair) for pair in facts["layers"]], expected["layers"])
                        # KLayout's database unit is in micrometres.
                        self.assertTrue(math.isclose(facts["database_unit"] * 1e6, seen["dbu"], rel_tol=1e-12))
                        self.assertTrue(math.isclose(facts["database_unit"], library.precision, rel_tol=1e-12))
                        self.assertTrue(math.isclose(facts["user_unit"], library.unit, rel_tol=1e-12))
                # Every form tells the same facts but its verdict and problems.
                for facts in told[1:]:
                    self.assertEqual(facts["verdict"], "needs-repair")
                    for key in ("library", "dates", "layers", "elements", "array_instances", "largest_record"):
                        self.assertEqual(facts[key], told[0][key], key)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + UNITTEST_ARGS, verbosity=2)
