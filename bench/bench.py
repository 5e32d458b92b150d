#!/usr/bin/env python3
"""Times strmfix against the plain tools that do the same I/O, raw and gzip.

Rows (each a pair of commands on the same file, run in turn, the order
alternating between rounds, outputs removed before each run; before each
row a scratch file of the row's output size is written in the benchmark
folder, read back and deleted, so that the pages the row writes are ones
the host has already handed over):
  raw      strmfix IN.gds OUT.gds against cat, at 64 MiB and 1 GiB, on two
           cores and on one (taskset -c 0), and on a layout without AREFs, an
           AREF-heavy one and a split-heavy one (AREF counts up to 65,535,
           so that about half the arrays are split), and on two layouts of
           AREF elements alone with the same output size: every array 700 x 3
           (fits) and every array 70000 x 3 (split in three);
  gz->gz   strmfix IN.gds.gz OUT.gds.gz against zcat IN | gzip -6 > OUT and
           against pigz -dc IN | pigz -6 > OUT;
  gz->raw  strmfix IN.gds.gz OUT.gds against igzip -dc IN > OUT and zcat;
  raw->gz  strmfix IN.gds OUT.gds.gz against gzip -6;
  check    strmfix --check IN.gds against cat IN.gds > /dev/null, on the
           largest raw layout, on two cores and on one;
  sref     layouts of references (gdsgen --sref-heavy: structures
           referring to earlier ones, text labels, most records inside
           SREFs), strmfix IN.gds OUT.gds against cat and --check against
           cat > /dev/null: the structure table's cost; structures of 500
           elements, and a stress case of structures of 20;
  facts    strmfix --hash IN.gds against sha256sum IN.gds, each hash checked
           against the one the sound form gives, and strmfix --info IN.gds
           against strmfix --check IN.gds; on the largest raw layout and,
           with --only facts, on one of --shape-size;
  threads  strmfix gz->gz with one compressing thread against two (only when
           strmfix takes --threads; see --threads-option);
  many     strmfix --in-place over many small files (10,000 of 8 KiB) against
           sed -i 's/^$//' on the same files, which rewrites each one and
           keeps its bytes (the files are copied afresh, and the file system
           synced, before each run), in memory (tmpfs) and on a disk (a
           folder beside the build, see --disk-dir); and, on that disk,
           strmfix --in-place over 20 small files while 1.5 GiB of another
           file's data waits unwritten, against sync writing that backlog;
and the size of strmfix's gzip output against gzip -6's.

Every output is checked before its time counts: strmfix's output, gunzipped
if it is gzip, must equal the sound form of the layout once trailing zero
padding is set aside (each form is padded on its own), the notices must be
"colrow 0 ", "colrow 1 ", ... one per AREF, and the exit status 0; the other
commands' outputs must decompress to the defective form. Each row gives the
seconds of both (median and minimum), the ratio of the medians and the
ratio of the minima, and strmfix's peak resident memory (/usr/bin/time).
A target is judged on the ratio of medians, or on the ratio of minima when
the two differ by more than 20 percent: on a virtual machine whose host
hands over pages late, a round can take three times another, and the
fastest round of each command is then the one that shows the commands
themselves. The table says which ratio each verdict took.
The machine (CPU model, cores, affinity) and how busy it was (load average,
CPU time of other jobs from /proc/stat) come first; a table of targets last.

Run after a Release build, from anywhere:
    bench/bench.py                  # the whole set (about 15 minutes on two cores)
    bench/bench.py --quick          # small files, 3 rounds (about 2 minutes)
    bench/bench.py --only gz --gz-size 64M
    bench/bench.py --only many --many-files 10000x8K --disk-dir /work/tmp
    bench/bench.py --only sref --shape-size 256M
    bench/bench.py --help
"""

import argparse
import gzip
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PADDING_LIMIT = 2048
CHUNK = 4 << 20
TIME = "/usr/bin/time"


def busy_cpu_seconds():
    """CPU time spent by the whole machine so far, from /proc/stat (None elsewhere)."""
    try:
        with open("/proc/stat") as f:
            fields = [int(x) for x in f.readline().split()[1:]]
    except OSError:
        return None
    user, nice, system, _idle, _iowait, irq, softirq, steal = fields[:8]
    return (user + nice + system + irq + softirq + steal) / os.sysconf("SC_CLK_TCK")


def own_cpu_seconds():
    """CPU time of this script and of all it ran."""
    t = os.times()
    return t.user + t.system + t.children_user + t.children_system


def parse_size(text):
    units = {"K": 10, "M": 20, "G": 30}
    shift = units.get(text[-1:].upper(), 0)
    number = text[:-1] if shift else text
    return int(number) << shift


def size_name(size):
    for shift, unit in ((30, "G"), (20, "M"), (10, "K")):
        if size >= 1 << shift and size % (1 << shift) == 0:
            return f"{size >> shift}{unit}"
    return str(size)


def spawn(argv, stdout_path, cpus=None, rss_path=None, stderr_path=None):
    """Runs argv with stdout on stdout_path (and stderr on stderr_path, if
    given); returns (seconds, status, peak RSS in KiB or None).

    The peak RSS comes from getrusage of the child as /usr/bin/time reports
    it: a child exec'd straight from this Python process would inherit its
    high-water mark (Linux keeps it across exec)."""
    if rss_path is not None:
        argv = [TIME, "-f", "%M", "-o", rss_path] + argv
    saved = os.sched_getaffinity(0)
    if cpus is not None:
        os.sched_setaffinity(0, cpus)  # inherited by the child
    try:
        actions = [(os.POSIX_SPAWN_OPEN, 1, stdout_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)]
        if stderr_path is not None:
            actions.append((os.POSIX_SPAWN_OPEN, 2, stderr_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644))
        start = time.perf_counter()
        pid = os.posix_spawn(argv[0], argv, os.environ, file_actions=actions)
        _, wait_status, _ = os.wait4(pid, 0)
        seconds = time.perf_counter() - start
    finally:
        os.sched_setaffinity(0, saved)
    rss = None
    if rss_path is not None:
        with open(rss_path) as f:
            rss = int(f.read().split()[-1])
    return seconds, os.waitstatus_to_exitcode(wait_status), rss


def strip_zero_padding_length(path):
    """Length of the file without its trailing zero bytes (at most PADDING_LIMIT of them)."""
    size = os.path.getsize(path)
    with open(path, "rb") as f:
        f.seek(max(0, size - PADDING_LIMIT - 8))
        tail = f.read()
    return size - (len(tail) - len(tail.rstrip(b"\0")))


def same_modulo_padding(output, sound):
    """True when the files are equal once trailing zero bytes are set aside."""
    length = strip_zero_padding_length(sound)
    if strip_zero_padding_length(output) != length:
        return False
    with open(output, "rb") as a, open(sound, "rb") as b:
        remaining = length
        while remaining > 0:
            n = min(CHUNK, remaining)
            if a.read(n) != b.read(n):
                return False
            remaining -= n
    return True


def notices_are_numbered(path, expected):
    with open(path, "rb") as f:
        data = f.read()
    lines = data.split(b"\n")
    if lines[-1] != b"" or len(lines) - 1 != expected:
        return False
    return all(line == b"colrow %d " % i for i, line in enumerate(lines[:-1]))


class Library:
    def __init__(self, directory, gdsgen, name, size, aref_every, seed, pad=True, max_count=32767, array_counts=None,
                 extra=()):
        self.name = name
        self.defective = os.path.join(directory, f"{name}.defective.gds")
        self.sound = os.path.join(directory, f"{name}.sound.gds")
        counts = os.path.join(directory, f"{name}.arefs")
        # Counts up to 32767, the most one COLROW holds, unless asked: most
        # rows time the walk and the repair, not the split of arrays too
        # large for a COLROW.
        argv = [gdsgen, "--sound", self.sound, "--defective", self.defective, "--seed", str(seed),
                "--size", str(size), "--aref-every", str(aref_every), "--max-count", str(max_count),
                "--count-arefs"] + (["--pad"] if pad else []) + \
               ([f"--array-counts={array_counts}"] if array_counts else []) + list(extra)
        _, status, _ = spawn(argv, counts)
        if status != 0:
            sys.exit(f"bench: gdsgen failed with status {status}")
        with open(counts) as f:
            numbers = [int(line) for line in f.read().split()]
        # --count-arefs first; --count-structures, when asked, after it.
        self.arefs = numbers[0]
        self.structures = numbers[1] if len(numbers) > 1 else None
        os.unlink(counts)
        self.size = os.path.getsize(self.defective)
        self.sound_size = os.path.getsize(self.sound)

    def remove(self):
        for path in (self.defective, self.sound):
            os.unlink(path)


def cmake_build_type(build):
    """The CMAKE_BUILD_TYPE of a build folder, or None."""
    try:
        with open(os.path.join(build, "CMakeCache.txt")) as cache:
            for line in cache:
                if line.startswith("CMAKE_BUILD_TYPE:"):
                    return line.split("=", 1)[1].strip()
    except OSError:
        pass
    return None


GIB = 1 << 30
MIB = 1 << 20


def gunzip_to(path, target):
    """Decompresses a gzip file (every member) to target; False if it is not gzip."""
    try:
        with gzip.open(path, "rb") as source, open(target, "wb") as out:
            shutil.copyfileobj(source, out, CHUNK)
        return True
    except (OSError, EOFError, zlib.error):
        return False


def compressed_equals(path, form, scratch):
    """True when the gzip file decompresses to `form` (modulo trailing padding)."""
    ok = gunzip_to(path, scratch) and same_modulo_padding(scratch, form)
    if os.path.exists(scratch):
        os.unlink(scratch)
    return ok


def threads_option(strmfix, template):
    """The option that sets strmfix's thread count, as a template with {}, or
    None when this strmfix has none: taken from --help unless given."""
    if template:
        return template
    done = subprocess.run([strmfix, "--help"], capture_output=True, text=True)
    return "--threads={}" if "--threads" in done.stdout + done.stderr else None


class Bench:
    def __init__(self, args, directory):
        self.args = args
        self.dir = directory
        self.strmfix = os.path.join(args.build, "strmfix")
        self.gdsgen = os.path.join(args.build, "tools", "gdsgen")
        self.rss_file = os.path.join(directory, "rss.txt")
        self.notices = os.path.join(directory, "notices.txt")
        self.scratch = os.path.join(directory, "scratch.gds")
        self.warm_file = os.path.join(directory, "warm.bin")
        self.rows = []

    def warm(self, size):
        """Writes and reads back a scratch file of `size` bytes, then deletes
        it: the pages of the folder that the row's output takes are then
        ones that the host has handed over already."""
        block = b"\x5a" * CHUNK
        with open(self.warm_file, "wb") as f:
            left = size
            while left > 0:
                left -= f.write(block[:min(CHUNK, left)])
        with open(self.warm_file, "rb") as f:
            while f.read(CHUNK):
                pass
        os.unlink(self.warm_file)

    def path(self, name):
        return os.path.join(self.dir, name)

    def run_strmfix(self, library, source, target, compressed_out, cpus=None, extra=()):
        """One checked strmfix run; returns (seconds, peak RSS KiB)."""
        if os.path.isfile(target):
            os.unlink(target)
        # Its messages (a line per split array) are kept apart, and shown
        # only when the run fails.
        messages = self.path("strmfix.err")
        seconds, status, rss = spawn([self.strmfix, *extra, source, target], self.notices, cpus, self.rss_file,
                                     messages)
        if status != 0:
            with open(messages) as f:
                sys.stderr.write(f.read()[-4000:])
            sys.exit(f"bench: strmfix exited with {status} on {source}")
        sound = compressed_equals(target, library.sound, self.scratch) if compressed_out \
            else same_modulo_padding(target, library.sound)
        if not sound:
            sys.exit(f"bench: strmfix output of {source} differs from the sound form")
        if not notices_are_numbered(self.notices, library.arefs):
            sys.exit(f"bench: notices of {source} are not one per AREF in order")
        return seconds, rss

    def run_other(self, library, shell_line, target, compressed_out, check, cpus=None):
        """One run of a plain command line (through sh); checked when `check`."""
        if os.path.isfile(target):
            os.unlink(target)
        seconds, status, _ = spawn(["/bin/sh", "-c", shell_line], "/dev/null", cpus)
        if status != 0:
            sys.exit(f"bench: `{shell_line}` exited with {status}")
        if check:
            same = compressed_equals(target, library.defective, self.scratch) if compressed_out \
                else same_modulo_padding(target, library.defective)
            if not same:
                sys.exit(f"bench: `{shell_line}` did not reproduce the layout")
        return seconds, None

    def pair(self, label, kind, size, rounds, first, second, names, rss_limit=None, output_size=None):
        """Runs first and second `rounds` times in alternating order; each
        returns (seconds, rss KiB or None) and gets the round number. The
        folder is warmed with a scratch file of `output_size` bytes (the
        row's size unless given) first."""
        self.warm(size if output_size is None else output_size)
        times = ([], [])
        peak = 0
        for i in range(rounds):
            for which in ((0, 1) if i % 2 == 0 else (1, 0)):
                seconds, rss = (first, second)[which](i)
                times[which].append(seconds)
                if rss is not None:
                    peak = max(peak, rss)
        row = {"label": label, "kind": kind, "size": size, "names": names, "rounds": rounds,
               "a_median": statistics.median(times[0]), "a_min": min(times[0]),
               "b_median": statistics.median(times[1]), "b_min": min(times[1]),
               "rss_mib": peak / 1024, "rss_limit": rss_limit}
        row["ratio_median"] = row["a_median"] / row["b_median"]
        row["ratio_min"] = row["a_min"] / row["b_min"]
        self.rows.append(row)
        print(f"bench: {label}: {names[0]}/{names[1]} medians {row['ratio_median']:.3f}, "
              f"minima {row['ratio_min']:.3f}", file=sys.stderr, flush=True)
        return row

    def run_json_report(self, library, target):
        """One checked copy with --report=json; returns (seconds, peak RSS KiB)."""
        if os.path.isfile(target):
            os.unlink(target)
        seconds, status, rss = spawn([self.strmfix, "--report=json", library.defective, target], self.notices, None,
                                     self.rss_file, self.path("strmfix.err"))
        with open(self.notices) as f:
            lines = [json.loads(line) for line in f]
        if status != 0 or len(lines) != 2 or lines[0]["repairs"] != library.arefs \
                or lines[1]["summary"]["status"] != 0:
            sys.exit(f"bench: strmfix --report=json said {lines!r:.400} with status {status} on {library.defective}")
        if not same_modulo_padding(target, library.sound):
            sys.exit(f"bench: strmfix --report=json output of {library.defective} differs from the sound form")
        return seconds, rss

    def json_report_row(self, library, label, rounds):
        out = self.path("out.gds")
        self.pair(label, "json report", library.size, rounds, lambda i: self.run_json_report(library, out),
                  lambda i: self.run_strmfix(library, library.defective, out, False),
                  ("strmfix --report=json", "strmfix"), rss_limit=8)

    def run_check(self, library, cpus=None):
        """One checked `strmfix --check` run; returns (seconds, peak RSS KiB)."""
        # Its messages (the zero padding after ENDLIB, as information) are kept apart.
        seconds, status, rss = spawn([self.strmfix, "--check", library.defective], self.notices, cpus, self.rss_file,
                                     self.path("strmfix.err"))
        with open(self.notices) as f:
            line = f.read()
        expected = f"{library.defective}: {library.arefs} COLROW record{'s' if library.arefs != 1 else ''} to repair\n"
        if status != (1 if library.arefs else 0) or line != expected:
            sys.exit(f"bench: strmfix --check said {line!r} with status {status} on {library.defective}")
        return seconds, rss

    def check_row(self, library, label, kind, rounds, cpus=None, rss_limit=8):
        self.pair(label, kind, library.size, rounds, lambda i: self.run_check(library, cpus),
                  lambda i: self.run_other(library, f"exec cat '{library.defective}' > /dev/null", "/dev/null",
                                           False, False, cpus),
                  ("strmfix --check", "cat > /dev/null"), rss_limit=rss_limit, output_size=0)

    def run_hash(self, library, path, expected):
        """One checked `strmfix --hash` run; returns (seconds, peak RSS KiB)."""
        seconds, status, rss = spawn([self.strmfix, "--hash", path], self.notices, None, self.rss_file,
                                     self.path("strmfix.err"))
        with open(self.notices) as f:
            line = f.read()
        if status != 0 or line != f"{expected}  {path}\n":
            sys.exit(f"bench: strmfix --hash said {line!r} with status {status} on {path}")
        return seconds, rss

    def hash_row(self, library, label, rounds):
        """--hash of the defective form against sha256sum of the same raw
        bytes; the hash must be the one the sound form gives."""
        spawn([self.strmfix, "--hash", library.sound], self.notices)
        with open(self.notices) as f:
            expected = f.read().split(" ")[0]
        self.pair(label, "hash", library.size, rounds, lambda i: self.run_hash(library, library.defective, expected),
                  lambda i: self.run_other(library, f"exec sha256sum '{library.defective}' > /dev/null", "/dev/null",
                                           False, False),
                  ("strmfix --hash", "sha256sum"), rss_limit=8, output_size=0)

    def run_info(self, library):
        """One checked `strmfix --info --report=json` run; returns (seconds, peak RSS KiB)."""
        seconds, status, rss = spawn([self.strmfix, "--info", "--report=json", library.defective], self.notices,
                                     None, self.rss_file, self.path("strmfix.err"))
        with open(self.notices) as f:
            facts = json.loads(f.readline())
        if status != (1 if library.arefs else 0) or facts["repairs"] != library.arefs \
                or facts["elements"]["aref"] < library.arefs:
            sys.exit(f"bench: strmfix --info said {facts!r:.400} with status {status} on {library.defective}")
        return seconds, rss

    def info_row(self, library, label, rounds):
        self.pair(label, "info", library.size, rounds, lambda i: self.run_info(library),
                  lambda i: self.run_check(library), ("strmfix --info", "strmfix --check"), rss_limit=10,
                  output_size=0)

    def raw_row(self, library, label, kind, rounds, cpus=None, rss_limit=8):
        out, cat_out = self.path("out.gds"), self.path("cat.gds")
        row = self.pair(label, kind, library.size, rounds,
                  lambda i: self.run_strmfix(library, library.defective, out, False, cpus),
                  lambda i: self.run_other(library, f"exec cat '{library.defective}' > '{cat_out}'", cat_out,
                                           False, i == 0, cpus),
                  ("strmfix", "cat"), rss_limit=rss_limit)
        row["out_size"] = library.sound_size


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--sizes", default="64M,1G", help="sizes of the typical raw library (default 64M,1G)")
    parser.add_argument("--shape-size", default="256M", help="size of the no-AREF and AREF-heavy files")
    parser.add_argument("--gz-size", default="128M", help="size of the layout of the gzip rows (default 128M)")
    parser.add_argument("--rounds", type=int, default=5,
                        help="rounds per file of 1 GiB and per gzip row (default 5); smaller raw files run "
                             "up to 4 times as many")
    parser.add_argument("--only", choices=("raw", "gz", "many", "sref", "facts"),
                        help="only the raw rows, the gzip rows, the many-files row, the SREF-heavy rows or the "
                             "--hash and --info rows")
    parser.add_argument("--many-files", default="10000x8K",
                        help="COUNTxSIZE of the many-files row (default 10000x8K)")
    parser.add_argument("--disk-dir",
                        help="folder on a disk for the many-files rows that sync (default: the build folder)")
    parser.add_argument("--backlog", default="1536M",
                        help="unwritten data of another file in the backlog row (default 1536M)")
    parser.add_argument("--no-shapes", action="store_true",
                        help="skip the no-AREF, AREF-heavy and split-heavy files")
    parser.add_argument("--no-one-core", action="store_true", help="skip the raw run confined to CPU 0")
    parser.add_argument("--threads-option",
                        help="how strmfix is given a thread count, {} for the number (default: --threads={} "
                             "when strmfix --help mentions --threads, else the threads row is skipped)")
    parser.add_argument("--quick", action="store_true", help="sizes 16M,64M, shapes and gzip at 32M, 3 rounds")
    parser.add_argument("--build", default=os.path.join(ROOT, "build"), help="build folder")
    parser.add_argument("--dir", help="folder for the files (default /dev/shm, else $TMPDIR)")
    args = parser.parse_args()
    if args.quick:
        args.sizes, args.shape_size, args.gz_size, args.rounds = "16M,64M", "32M", "32M", 3
        args.many_files = "2000x8K"

    strmfix = os.path.join(args.build, "strmfix")
    gdsgen = os.path.join(args.build, "tools", "gdsgen")
    for tool in (strmfix, gdsgen, TIME):
        if not os.access(tool, os.X_OK):
            sys.exit(f"bench: {tool} not found; build first (cmake -S . -B build && cmake --build build -j2)")
    needed = {"raw": ["cat", "sha256sum"], "sref": ["cat"], "many": ["sed"], "facts": ["sha256sum"]}.get(
        args.only, ["cat", "gzip", "zcat", "igzip", "pigz", "sed", "sha256sum"])
    for tool in needed:
        if shutil.which(tool) is None:
            sys.exit(f"bench: {tool} not found; install it (scripts/install-deps.sh)")
    build_type = cmake_build_type(args.build)
    if build_type != "Release":
        sys.exit(f"bench: {args.build} is a {build_type or 'unknown'} build; "
                 "configure it with -DCMAKE_BUILD_TYPE=Release to measure")
    base = args.dir or ("/dev/shm" if os.path.isdir("/dev/shm") else tempfile.gettempdir())
    directory = tempfile.mkdtemp(prefix="strmfix-bench-", dir=base)
    option = threads_option(strmfix, args.threads_option)
    affinity = len(os.sched_getaffinity(0))

    print(machine_line(affinity))
    load_before = os.getloadavg()
    started = time.time()
    busy_before, own_before = busy_cpu_seconds(), own_cpu_seconds()
    bench = Bench(args, directory)
    sizes_of = {}
    try:
        if args.only in (None, "raw"):
            raw_rows(bench, args, gdsgen, directory)
        if args.only in (None, "gz"):
            sizes_of = gz_rows(bench, args, gdsgen, directory, option, affinity)
        if args.only in (None, "many"):
            many_files_row(bench, args, gdsgen, directory, bench.path("many"), "many files")
            disk = tempfile.mkdtemp(prefix="strmfix-bench-", dir=args.disk_dir or args.build)
            try:
                many_files_row(bench, args, gdsgen, directory, os.path.join(disk, "many"), "many files on disk")
                backlog_row(bench, args, gdsgen, directory, disk)
            finally:
                shutil.rmtree(disk, ignore_errors=True)
        if args.only in (None, "sref"):
            sref_rows(bench, args, gdsgen, directory)
        if args.only == "facts":
            size = parse_size(args.shape_size)
            library = Library(directory, gdsgen, "facts", size, 200, seed=7)
            facts_rows(bench, library, size, args.rounds * max(1, min(4, GIB // library.size)))
            library.remove()
    finally:
        shutil.rmtree(directory, ignore_errors=True)
    load_after = os.getloadavg()
    elapsed = time.time() - started
    busy_after = busy_cpu_seconds()
    others = ""
    if busy_before is not None and busy_after is not None:
        other_cpu = max(0.0, (busy_after - busy_before) - (own_cpu_seconds() - own_before))
        others = (f"; other jobs kept {other_cpu / elapsed:.2f} CPUs busy on average "
                  f"({100 * other_cpu / elapsed / affinity:.0f}% of the {affinity} this run may use)")
    print(f"{args.rounds} rounds per 1 GiB file and per gzip row, files in {base}, "
          f"load average {load_before[0]:.2f} before and {load_after[0]:.2f} after{others}, "
          f"{elapsed:.0f} s in all")
    print()
    print("| row | MiB | A | B | A s median (min) | B s median (min) | A/B of medians | A/B of minima "
          "| strmfix peak RSS MiB |")
    print("|---|---:|---|---|---:|---:|---:|---:|---:|")
    for r in bench.rows:
        print(f"| {r['label']} | {r['size'] / (1 << 20):.0f} | {cell(r['names'][0])} | {cell(r['names'][1])} "
              f"| {r['a_median']:.3f} ({r['a_min']:.3f}) | {r['b_median']:.3f} ({r['b_min']:.3f}) "
              f"| {r['ratio_median']:.3f} | {r['ratio_min']:.3f} | {r['rss_mib']:.1f} |")
    if sizes_of:
        print()
        print(f"gzip output of the {size_name_rounded(sizes_of['layout'])} layout: strmfix {sizes_of['strmfix']} bytes, "
              f"gzip -6 {sizes_of['gzip']} bytes, ratio {sizes_of['strmfix'] / sizes_of['gzip']:.4f}")
    if option is None and args.only in (None, "gz"):
        print()
        print("strmfix takes no thread count (no --threads in its --help): the threads row is not measured")
    print()
    print("| target | measured | judged on | limit | verdict |")
    print("|---|---:|---|---:|---|")
    for name, value, judged_on, limit, at_most in target_rows(bench.rows, sizes_of, affinity):
        met = value <= limit if at_most else value >= limit
        print(f"| {cell(name)} | {value:.3f} | {judged_on} | {'at most' if at_most else 'at least'} {limit} | "
              f"{'met' if met else 'missed'} |")


def cell(text):
    """Text for a Markdown table cell: a shell pipe must not end the cell."""
    return text.replace("|", "\\|")


def machine_line(affinity):
    model = "unknown CPU"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return f"machine: {model}, {os.cpu_count()} CPUs, {affinity} in this process's affinity mask"


def raw_rows(bench, args, gdsgen, directory):
    sizes = [parse_size(s) for s in args.sizes.split(",")]
    shape_size = parse_size(args.shape_size)
    # (label, size, AREF in one of N elements, largest AREF count, CPUs, kind, counts of every AREF)
    plan = [(f"raw {size_name(s)}", s, 200, 32767, None, "typical", None) for s in sizes]
    if not args.no_one_core:
        largest = max(sizes)
        plan.append((f"raw {size_name(largest)}, one core (taskset -c 0)", largest, 200, 32767, {0}, "one core",
                     None))
    if not args.no_shapes:
        plan.append((f"raw no AREF {size_name(shape_size)}", shape_size, 0, 32767, None, "no AREF", None))
        plan.append((f"raw AREF-heavy {size_name(shape_size)}", shape_size, 10, 32767, None, "AREF-heavy", None))
        plan.append((f"raw split-heavy {size_name(shape_size)}", shape_size, 10, 65535, None, "split-heavy", None))
        # Layouts of AREF elements alone, the same size of output: every
        # array fits (700 x 3), or every array is split in three (70000 x 3).
        plan.append((f"raw arrays all fitting {size_name(shape_size)} out", shape_size, 1, 32767, None,
                     "all fitting", "700x3"))
        plan.append((f"raw arrays all split {size_name(shape_size)} out", shape_size, 1, 32767, None, "all split",
                     "70000x3"))
    libraries = {}
    for label, size, aref_every, max_count, cpus, kind, array_counts in plan:
        key = (size, aref_every, max_count, array_counts)
        if key not in libraries:
            for old in libraries.values():
                old.remove()
            libraries = {key: Library(directory, gdsgen, f"lib{len(bench.rows)}", size, aref_every, seed=7,
                                      max_count=max_count, array_counts=array_counts)}
        library = libraries[key]
        # Files under 1 GiB run more rounds (up to 4 times as many): their
        # runs are short, and so more easily upset by other work.
        rounds = args.rounds * max(1, min(4, GIB // library.size))
        bench.raw_row(library, label, kind, rounds, cpus)
        if kind == "typical" and size == max(sizes):
            bench.check_row(library, f"check {size_name(size)}", "check", rounds)
            bench.json_report_row(library, f"raw {size_name(size)}, --report=json", rounds)
            facts_rows(bench, library, size, rounds)
        if kind == "one core":
            bench.check_row(library, f"check {size_name(size)}, one core (taskset -c 0)", "check one core", rounds,
                            cpus)
    for old in libraries.values():
        old.remove()


def facts_rows(bench, library, size, rounds):
    """--hash against sha256sum and --info against --check on one layout."""
    bench.hash_row(library, f"hash {size_name(size)}", rounds)
    bench.info_row(library, f"info {size_name(size)}", rounds)


def sref_rows(bench, args, gdsgen, directory):
    """The copy and --check on layouts of references: every SNAME is looked
    up in the structure table. Structures of 500 elements give a layout of
    a few thousand cells; structures of 20 elements, a stress case of a
    quarter million at 256 MiB, each referred to from anywhere after it, so
    that most look-ups miss the caches. Memory may grow by 64 bytes a
    structure name beyond the usual 8 MiB."""
    size = parse_size(args.shape_size)
    for elements, name in ((500, "SREF-heavy"), (20, "SREF-stress")):
        library = Library(directory, gdsgen, "sref", size, 200, seed=7,
                          extra=("--sref-heavy", "--elements-per-structure", str(elements), "--count-structures"))
        rounds = args.rounds * max(1, min(4, GIB // library.size))
        limit = round(8 + library.structures * 64 / MIB, 1)
        label = f"{size_name(size)}, {library.structures} structures"
        bench.raw_row(library, f"raw {name} {label}", name, rounds, rss_limit=limit)
        bench.check_row(library, f"check {name} {label}", f"check {name}", rounds, rss_limit=limit)
        library.remove()


def gz_rows(bench, args, gdsgen, directory, option, affinity):
    size = parse_size(args.gz_size)
    library = Library(directory, gdsgen, "gzlib", size, 200, seed=7)
    rounds = args.rounds
    gz_in = bench.path("in.gds.gz")
    subprocess.run(f"gzip -6 -c '{library.defective}' > '{gz_in}'", shell=True, check=True)
    out_gz, out_raw, ref_gz, ref_raw = (bench.path(n) for n in ("out.gds.gz", "out.gds", "ref.gds.gz", "ref.gds"))
    label = size_name_rounded(library.size)

    def strmfix(source, target, compressed_out, extra=()):
        return lambda i: bench.run_strmfix(library, source, target, compressed_out, extra=extra)

    def other(line, target, compressed_out):
        return lambda i: bench.run_other(library, line, target, compressed_out, i == 0)

    limit = 8 + 4 * affinity  # MiB: 8 MiB and 4 MiB a compressing thread
    gz_size = os.path.getsize(gz_in)  # about the size of a compressed output
    bench.pair(f"gz->gz {label}", "gz-gz", library.size, rounds, strmfix(gz_in, out_gz, True),
               other(f"zcat '{gz_in}' | gzip -6 > '{ref_gz}'", ref_gz, True), ("strmfix", "zcat | gzip -6"), limit,
               gz_size)
    bench.pair(f"gz->gz {label}", "gz-gz pigz", library.size, rounds, strmfix(gz_in, out_gz, True),
               other(f"pigz -dc '{gz_in}' | pigz -6 > '{ref_gz}'", ref_gz, True), ("strmfix", "pigz -dc | pigz -6"),
               limit, gz_size)
    bench.pair(f"gz->raw {label}", "gz-raw igzip", library.size, rounds, strmfix(gz_in, out_raw, False),
               other(f"exec igzip -dc '{gz_in}' > '{ref_raw}'", ref_raw, False), ("strmfix", "igzip -dc"))
    bench.pair(f"gz->raw {label}", "gz-raw zcat", library.size, rounds, strmfix(gz_in, out_raw, False),
               other(f"exec zcat '{gz_in}' > '{ref_raw}'", ref_raw, False), ("strmfix", "zcat"))
    bench.pair(f"raw->gz {label}", "raw-gz", library.size, rounds, strmfix(library.defective, out_gz, True),
               other(f"exec gzip -6 -c '{library.defective}' > '{ref_gz}'", ref_gz, True), ("strmfix", "gzip -6"),
               limit, gz_size)
    sizes_of = {"layout": library.size, "strmfix": os.path.getsize(out_gz), "gzip": os.path.getsize(ref_gz)}
    if option is not None:
        one, two = option.format(1), option.format(2)
        bench.pair(f"gz->gz {label}, threads", "threads", library.size, rounds,
                   strmfix(gz_in, out_gz, True, (one,)), strmfix(gz_in, ref_gz, True, (two,)),
                   (f"strmfix {one}", f"strmfix {two}"), 8 + 4 * 2, gz_size)
    library.remove()
    return sizes_of


def fill_folder(folder, names, source):
    """FOLDER afresh with a copy of SOURCE under each name, everything synced."""
    shutil.rmtree(folder, ignore_errors=True)
    os.mkdir(folder)
    for name in names:
        shutil.copyfile(source, name)
    os.sync()


def many_files_row(bench, args, gdsgen, directory, folder, kind):
    """--in-place over COUNT files of SIZE in FOLDER against sed -i on the same files."""
    count_text, size_text = args.many_files.lower().split("x")
    count = int(count_text)
    library = Library(directory, gdsgen, "small", parse_size(size_text.upper()), 5, seed=7, pad=False)
    with open(library.defective, "rb") as f:
        defective = f.read()
    with open(library.sound, "rb") as f:
        sound = f.read()
    names = [os.path.join(folder, f"f{i:05d}.gds") for i in range(count)]
    summary = f"{count} files: {count} repaired, 0 already sound, 0 in trouble\n"

    def fill():
        fill_folder(folder, names, library.defective)

    def every_file_is(form, who):
        for name in names:
            with open(name, "rb") as f:
                if f.read().rstrip(b"\0") != form.rstrip(b"\0"):
                    sys.exit(f"bench: {who} left {name} other than expected")

    def strmfix(i):
        fill()
        seconds, status, rss = spawn([bench.strmfix, "--in-place", *names], bench.notices, None, bench.rss_file)
        with open(bench.notices) as f:
            lines = f.readlines()
        if status != 0 or len(lines) != count + 1 or lines[-1] != summary:
            sys.exit(f"bench: strmfix --in-place exited with {status}, last line {lines[-1:]!r}")
        every_file_is(sound, "strmfix --in-place")
        return seconds, rss

    def sed(i):
        fill()
        seconds, status, _ = spawn(["/bin/sed", "-i", "s/^$//", *names], "/dev/null")
        if status != 0:
            sys.exit(f"bench: sed -i exited with {status}")
        every_file_is(defective, "sed -i")
        return seconds, None

    where = "on a disk" if kind.endswith("disk") else "in memory"
    bench.pair(f"--in-place {count} files of {library.size} bytes {where}", kind, library.size * count,
               args.rounds, strmfix, sed, ("strmfix --in-place", "sed -i 's/^$//'"))
    shutil.rmtree(folder, ignore_errors=True)
    library.remove()


def backlog_row(bench, args, gdsgen, directory, disk):
    """--in-place over 20 small files while another file's data waits
    unwritten on their file system, against sync writing that backlog."""
    backlog = parse_size(args.backlog.upper())
    library = Library(directory, gdsgen, "small", parse_size("8K"), 5, seed=7, pad=False)
    with open(library.sound, "rb") as f:
        sound = f.read()
    folder = os.path.join(disk, "twenty")
    names = [os.path.join(folder, f"f{i:02d}.gds") for i in range(20)]
    other = os.path.join(disk, "backlog.bin")
    chunk = os.urandom(1 << 20)

    def fill():
        if os.path.exists(other):
            os.unlink(other)
        fill_folder(folder, names, library.defective)
        # Written and left unwritten to the disk: the backlog.
        with open(other, "wb") as f:
            for _ in range(backlog // len(chunk)):
                f.write(chunk)

    def strmfix(i):
        fill()
        seconds, status, rss = spawn([bench.strmfix, "--in-place", *names], bench.notices, None, bench.rss_file)
        if status != 0:
            sys.exit(f"bench: strmfix --in-place exited with {status}")
        for name in names:
            with open(name, "rb") as f:
                if f.read().rstrip(b"\0") != sound.rstrip(b"\0"):
                    sys.exit(f"bench: strmfix --in-place left {name} other than expected")
        return seconds, rss

    def sync(i):
        fill()
        seconds, status, _ = spawn(["/bin/sync"], "/dev/null")
        if status != 0:
            sys.exit(f"bench: sync exited with {status}")
        return seconds, None

    rounds = min(args.rounds, 3)
    bench.pair(f"--in-place 20 files of {library.size} bytes, {size_name(backlog)} of another file unwritten",
               "backlog", backlog, rounds, strmfix, sync, ("strmfix --in-place", "sync"))
    os.unlink(other)
    shutil.rmtree(folder, ignore_errors=True)
    library.remove()


# Two ratios further apart than this say more about the host than about the
# commands: the target is then judged on the ratio of minima.
DISAGREEMENT = 0.20


def judged(by_medians, by_minima):
    """(value, which) that a target is judged on: the ratio of medians, or
    the ratio of minima when the two disagree by more than 20 percent."""
    if by_medians is None or by_minima is None:
        return by_medians, "value"
    if abs(by_medians / by_minima - 1) > DISAGREEMENT:
        return by_minima, f"minima (medians {by_medians:.3f}, more than 20% apart)"
    return by_medians, f"medians (minima {by_minima:.3f})"


def row_ratio(row):
    return judged(row["ratio_median"], row["ratio_min"])


def per_byte_ratio(row_a, row_b):
    """strmfix's seconds per byte in one row over another's, by medians and by minima."""
    return judged((row_a["a_median"] / row_a["size"]) / (row_b["a_median"] / row_b["size"]),
                  (row_a["a_min"] / row_a["size"]) / (row_b["a_min"] / row_b["size"]))


def per_output_byte_ratio(row_a, row_b):
    """strmfix's seconds per byte written in one row over another's, by medians and by minima."""
    return judged((row_a["a_median"] / row_a["out_size"]) / (row_b["a_median"] / row_b["out_size"]),
                  (row_a["a_min"] / row_a["out_size"]) / (row_b["a_min"] / row_b["out_size"]))


def target_rows(rows, sizes_of, affinity):
    """(name, value, judged on, limit, True for at most / False for at least)."""
    by_kind = {}
    for r in rows:
        by_kind.setdefault(r["kind"], []).append(r)
    targets = []
    # Large files on two cores as fast as cat; small ones, where starting
    # the process weighs, and one core, where nothing overlaps, a little slower.
    for r in by_kind.get("typical", []):
        limit = 1.0 if r["size"] >= GIB else 1.25
        targets.append((f"raw strmfix/cat at {size_name_rounded(r['size'])}", *row_ratio(r), limit, True))
    for r in by_kind.get("one core", []):
        targets.append(("raw strmfix/cat on one core", *row_ratio(r), 1.35, True))
    # The report of a file holds its counts and its first entries: a copy
    # that reports in JSON costs what one that prints notices costs.
    for r in by_kind.get("json report", []):
        targets.append((f"copy --report=json/text at {size_name_rounded(r['size'])}", *row_ratio(r), 1.05, True))
    # --check reads the file on as many threads as it may, cat on one.
    for r in by_kind.get("check", []):
        targets.append((f"strmfix --check/cat at {size_name_rounded(r['size'])}", *row_ratio(r), 0.85, True))
    # The hash is the limit of --hash: the walk costs little beside it.
    for r in by_kind.get("hash", []):
        targets.append((f"strmfix --hash/sha256sum at {size_name_rounded(r['size'])}", *row_ratio(r), 1.1, True))
    # --info walks on one thread and reads each record's head once more.
    for r in by_kind.get("info", []):
        targets.append((f"strmfix --info/--check at {size_name_rounded(r['size'])}", *row_ratio(r), 1.0, True))
    for name in ("SREF-heavy", "SREF-stress"):
        for r in by_kind.get(name, []):
            targets.append((f"raw {name} strmfix/cat at {size_name_rounded(r['size'])}", *row_ratio(r), 1.0, True))
        for r in by_kind.get(f"check {name}", []):
            targets.append((f"{name} strmfix --check/cat at {size_name_rounded(r['size'])}", *row_ratio(r), 0.85,
                            True))
    for r in by_kind.get("check one core", []):
        targets.append((f"strmfix --check/cat at {size_name_rounded(r['size'])} on one core", *row_ratio(r), 1.25,
                        True))
    if "no AREF" in by_kind and "AREF-heavy" in by_kind:
        targets.append(("raw AREF-heavy s/GiB over no-AREF s/GiB",
                        *per_byte_ratio(by_kind["AREF-heavy"][0], by_kind["no AREF"][0]), 1.5, True))
    # Splitting writes more output (the pieces) and works per element, but
    # stays linear: many splits in one block cost no more than their pieces.
    if "AREF-heavy" in by_kind and "split-heavy" in by_kind:
        targets.append(("raw split-heavy s/GiB over AREF-heavy s/GiB",
                        *per_byte_ratio(by_kind["split-heavy"][0], by_kind["AREF-heavy"][0]), 2.5, True))
    # Every element an array split in three costs, per byte written, about
    # what every element an array that fits costs.
    if "all fitting" in by_kind and "all split" in by_kind:
        targets.append(("raw all-split s/GiB over all-fitting s/GiB, per output byte",
                        *per_output_byte_ratio(by_kind["all split"][0], by_kind["all fitting"][0]), 1.3, True))
    for kind, name, limit in (("gz-raw igzip", "gz->raw strmfix/(igzip -dc)", 1.15),
                              ("gz-gz", "gz->gz strmfix/(zcat | gzip -6)", 0.25),
                              ("raw-gz", "raw->gz strmfix/(gzip -6)", 0.25)):
        for r in by_kind.get(kind, []):
            targets.append((name, *row_ratio(r), limit, True))
    # A file system shared with other jobs makes the rounds on a disk vary
    # threefold: these are judged on the minima.
    for kind, where in (("many files", "in memory"), ("many files on disk", "on a disk")):
        for r in by_kind.get(kind, []):
            targets.append((f"--in-place over many small files {where} strmfix/(sed -i)", r["ratio_min"], "minima",
                            1.3, True))
    # A batch waits for its own files, not for another file's backlog.
    for r in by_kind.get("backlog", []):
        targets.append(("--in-place over 20 files beside a backlog strmfix/sync", r["ratio_min"], "minima", 0.5,
                        True))
    for r in by_kind.get("threads", []):
        # A is one thread, B two: A's time over B's is the speed-up.
        targets.append(("gz->gz speed-up from 1 to 2 threads", *row_ratio(r), 1.8, False))
    if sizes_of:
        targets.append(("gzip output size strmfix/(gzip -6)", sizes_of["strmfix"] / sizes_of["gzip"], "bytes", 1.02,
                        True))
    for r in rows:
        if r["rss_limit"] is not None and r["rss_mib"] > 0:
            targets.append((f"peak RSS MiB, {r['label']} ({r['names'][1]})", r["rss_mib"], "largest", r["rss_limit"],
                            True))
    return targets


def size_name_rounded(size):
    return size_name(size >> 20 << 20)


if __name__ == "__main__":
    main()
