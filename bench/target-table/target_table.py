#!/usr/bin/env python3
"""The targets set for a large volume, every one from a single fixture, in one table.

As root: one sparse btrfs image filled once by bench/fixtures/make-history-fixture
(FILES files, 3 snapshots, about 1% changed between neighbours), then ROUNDS
rounds of the benches that own each figure, all on that same volume, each
subject timed back to back with its anchor by the bench itself:
  1. bench/history-indexing/run.sh --volume: the delta index of snapshot 2
     against `find SNAPSHOT -printf` (one run), the first index's peak RSS,
     and the RSS 10 s after the index run against the idle figure;
  2. bench/snapshot-comparisons/comparisons.py --tree-only --volume: the
     comparison with the tree against `btrfs send --no-data -p A B | btrfs
     receive --dump`, and the helper's peak RSS over those calls;
  3. bench/history-indexing/queries.py --per-user-only --volume: the search
     as nobody with about half the volume in 0700 folders against the same
     search as root, 3-4 and 1-2 letters (last: it closes those folders, and
     opens them again when it ends).
The load average (/proc/loadavg, as uptime shows it) is taken as each bench
ends. The table gives, per row, the median of the rounds' ratios for times
and the highest of the rounds for memory, beside the range over the rounds
and the 1-minute load of those rounds. Everything it makes is removed on
exit, also when a bench fails or the run is interrupted.

  target_table.py --build BUILD [--files 1000000] [--rounds 3] [--queries 60]
                  [--driver PROGRAM] [--helper PROGRAM] [--client PROGRAM]
                  [--programs-only] [--workdir DIR]
--driver is the indexing driver (default: BUILD's tr_history_indexing_bench),
--helper a helper run in place of BUILD's (a Release one beside a test build).
"""

import argparse
import importlib.util
import os
import re
import signal
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
BENCH = os.path.dirname(HERE)

_spec = importlib.util.spec_from_file_location(
    "snapshot_commands", os.path.join(BENCH, "snapshot-commands", "snapshot_commands.py"))
sc = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(sc)


class Interrupted(Exception):
    pass


def interrupted(signum, frame):
    raise Interrupted("signal %d" % signum)


def load_average():
    return [float(x) for x in open("/proc/loadavg").read().split()[:3]]


def figures(text):
    """Every key=value figure a bench printed, the last one winning."""
    return {k: float(v) for k, v in re.findall(r"(?:^|\s)([a-z][a-z0-9_]*)=([0-9.]+)(?=\s|$)", text, re.M)}


def bench(label, argv):
    """Runs one bench in its own process group, its output passed through
    and kept; on an interrupt the group gets SIGINT, as from a terminal, so
    that the bench removes what it made before the volume goes."""
    print("== %s: %s" % (label, " ".join(argv)), flush=True)
    child = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True,
                             start_new_session=True)
    out = []
    try:
        for line in child.stdout:
            out.append(line)
            sys.stdout.write("   " + line)
            sys.stdout.flush()
        status = child.wait()
    except BaseException:
        if child.poll() is None:
            os.killpg(child.pid, signal.SIGINT)
            try:
                child.wait(180)  # a helper's drain waits for a scan in progress
            except subprocess.TimeoutExpired:
                os.killpg(child.pid, signal.SIGKILL)
                child.wait()
        raise
    if status != 0:
        raise RuntimeError("%s failed (exit %d)" % (label, status))
    return figures("".join(out)), load_average()


def rows_of(r):
    """The rows one round gives: name -> (value, subject, anchor, load)."""
    idx, tree, user = r["index"], r["tree"], r["user"]
    out = {}
    for kind, label in (("34", "3-4 letters"), ("12", "1-2 letters")):
        out["search " + label] = (user[0]["user_half_%s_ratio" % kind],
                                  user[0]["user_half_%s_nobody_p95_ms" % kind],
                                  user[0]["user_half_%s_root_p95_ms" % kind], user[1])
    out["tree"] = (tree[0]["tree_vs_send"], tree[0]["tree_call_s"], tree[0]["send_stream_s"], tree[1])
    out["tree peak"] = (tree[0]["tree_peak_rss_mib"], None, None, tree[1])
    out["first index peak"] = (idx[0]["first_index_peak_rss_mib"], None, None, idx[1])
    out["after index"] = (idx[0]["rss_after_index_mib"] / idx[0]["rss_idle_mib"],
                          idx[0]["rss_after_index_mib"], idx[0]["rss_idle_mib"], idx[1])
    out["helper first index peak"] = (user[0]["helper_first_index_peak_rss_mib"], None, None, user[1])
    out["helper after index"] = (user[0]["after_vs_idle"], user[0]["helper_rss_after_index_mib"],
                                 user[0]["helper_rss_idle_mib"], user[1])
    out["delta"] = (idx[0]["delta_vs_find"], idx[0]["delta_s"], idx[0]["find_s"], idx[1])
    return out


# Per row: its name in rows_of, what is measured, the anchor, the unit of
# subject and anchor, the target, "x" (a ratio) or "MiB", and which of the
# rounds' values the row shows.
ROWS = (
    ("search 3-4 letters", "search as nobody, half the volume in 0700 folders, 3-4 letters, p95",
     "the same search as root, p95", "ms", 2.0, "x", "median"),
    ("search 1-2 letters", "search as nobody, half the volume in 0700 folders, 1-2 letters, p95",
     "the same search as root, p95", "ms", 2.0, "x", "median"),
    ("tree", "comparison with the tree (`includeTree`), 1% changed, whole call",
     "`btrfs send --no-data -p A B \\| btrfs receive --dump`", "s", 1.0, "x", "median"),
    ("tree peak", "helper peak RSS over the comparisons with the tree", "", "", 300, "MiB", "highest"),
    ("first index peak", "first index of the snapshots, peak RSS of the indexing chain (a process of its own)", "", "", 256, "MiB",
     "highest"),
    ("after index", "RSS 10 s after the index run (the same process)", "RSS idle", "MiB", 2.0, "x", "highest"),
    ("helper first index peak", "the helper itself: its peak RSS through the first index of the 3 snapshots",
     "", "", 256, "MiB", "highest"),
    ("helper after index", "the helper itself: RSS 10 s after it went quiet", "its RSS idle", "MiB", 2.0, "x",
     "highest"),
    ("delta", "delta index, 1% changed, warm cache", "`find SNAPSHOT -printf '%p %s %T@ %i\\n'`", "s", 0.5, "x",
     "median"),
)


def table(rounds):
    per_round = [rows_of(r) for r in rounds]
    lines = ["| figure | anchor | result | rounds | target | met | load (1 min) |", "|---|---|---|---|---|---|---|"]
    for name, what, anchor, unit, target, kind, pick in ROWS:
        got = [p[name] for p in per_round]
        values = [g[0] for g in got]
        # The lower median with an even count: the row shows one round's
        # figure, beside that round's subject and anchor.
        value = statistics.median_low(values) if pick == "median" else max(values)
        shown = next(g for g in got if g[0] == value)
        if kind == "x":
            result = "%.2fx" % value
            if shown[1] is not None:
                result += " (%s against %s %s)" % (number(shown[1]), number(shown[2]), unit)
            spread = "%.2f-%.2fx" % (min(values), max(values))
        else:
            result = "%.1f MiB" % value
            spread = "%.1f-%.1f MiB" % (min(values), max(values))
        loads = [g[3][0] for g in got]
        lines.append("| %s | %s | %s | %s (%d, %s) | <= %s%s | %s | %.1f-%.1f |" % (
            what, anchor or "-", result, spread, len(values), pick, "%g" % target, "x" if kind == "x" else " MiB",
            "met" if value <= target else "missed", min(loads), max(loads)))
    return "\n".join(lines)


def number(x):
    return ("%.3f" % x).rstrip("0").rstrip(".") if x < 10 else "%.1f" % x


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default="build", help="build folder: helper, trune, diskutil, the service test "
                                                      "client and the indexing driver")
    ap.add_argument("--files", type=int, default=1_000_000)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--queries", type=int, default=60, help="queries per class in the per-user search")
    ap.add_argument("--driver", help="the indexing driver (tr_history_indexing_bench)")
    ap.add_argument("--helper", help="a helper program to run in place of the build's")
    ap.add_argument("--client", help="the service test client (default: the build's)")
    ap.add_argument("--programs-only", action="store_true",
                    help="install only the helper, diskutil and trune of --build (a build of those targets, "
                         "the service test client and the driver is enough)")
    ap.add_argument("--workdir", default="/var/tmp", help="where the fixture's image goes")
    a = ap.parse_args()
    if os.geteuid() != 0:
        sys.exit("run as root (loop devices, mounts)")
    build = os.path.abspath(a.build)
    driver = os.path.abspath(a.driver or os.path.join(build, "bench/history-indexing/tr_history_indexing_bench"))
    shared = []
    if a.helper:
        shared += ["--helper", os.path.abspath(a.helper)]
    if a.client:
        shared += ["--client", os.path.abspath(a.client)]
    if a.programs_only:
        shared += ["--programs-only"]

    for s in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, interrupted)
    started = time.time()
    scratch = sc.Scratch(a.workdir)
    rounds = []
    try:
        os.chmod(scratch.dir, 0o755)  # nobody reaches the volume for the per-user search
        name = "targets%d" % os.getpid()
        loop, top = scratch.file_system(name, gib=a.files // 100000 + 4)
        vol = scratch.volume(loop, top, name)
        os.chmod(vol, 0o755)
        t0 = time.time()
        sc.run([sys.executable, os.path.join(BENCH, "fixtures", "make-history-fixture"), vol,
                "--files", str(a.files), "--snapshots", "3"])
        print("fixture: %d files, 3 snapshots in %.0f s" % (a.files, time.time() - t0), flush=True)
        for i in range(a.rounds):
            print("round %d of %d" % (i + 1, a.rounds), flush=True)
            r = {}
            r["index"] = bench("indexing", ["bash", os.path.join(BENCH, "history-indexing", "run.sh"),
                                            "--volume", vol, "--runs", "1", "--driver", driver])
            r["tree"] = bench("comparison with the tree", [
                sys.executable, os.path.join(BENCH, "snapshot-comparisons", "comparisons.py"), "--build", build,
                "--volume", vol, "--tree-only", "--tree-runs", "1"] + shared)
            # Last in the round: it closes half the volume to nobody (and
            # opens it again when it ends).
            r["user"] = bench("search as nobody", [
                sys.executable, os.path.join(BENCH, "history-indexing", "queries.py"), "--build", build,
                "--volume", vol, "--per-user-only", "--queries", str(a.queries)] + shared)
            # The other rows need every folder open again.
            left = sc.run(["find", os.path.join(vol, "home"), "-type", "d", "-perm", "0700", "-print", "-quit"])
            if left.stdout.strip():
                raise RuntimeError("the per-user search left folders closed: " + left.stdout.strip())
            rounds.append(r)
            if i + 1 < a.rounds:  # what a run cut short still gives
                print(table(rounds), flush=True)
        print("\n%d files, 3 snapshots, %d round(s), %.0f s in all; load at the end %s\n"
              % (a.files, a.rounds, time.time() - started, " ".join("%.2f" % x for x in load_average())))
        print(table(rounds))
        # Past the header, whose own "met" column title would count.
        met = sum(1 for row in table(rounds).split("\n")[2:] if "| met |" in row)
        print("\ntarget_rows=%d met=%d missed=%d" % (len(ROWS), met, len(ROWS) - met))
    except (Interrupted, KeyboardInterrupt) as e:
        print("interrupted (%s); removing the fixture" % (str(e) or "Ctrl-C"), file=sys.stderr)
        return 130
    finally:
        for s in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
            signal.signal(s, signal.SIG_IGN)  # the clean-up runs to its end
        scratch.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
