#!/usr/bin/env python3
"""Comparisons of two snapshots through the installed helper against `diff -rq`.

On one loop volume filled by bench/fixtures/make-history-fixture (FILES files,
three snapshots, all three indexed by the helper), it measures:
  - the anchor: `diff -rq` between two consecutive snapshots, once, with a warm
    cache, and its number of differences;
  - diffSnapshots through the installed helper, both sides indexed, rows only,
    with the manager's cache missed (three pairs in turn; it keeps two) and the
    artifact removed before each call: the whole call as a client sees it and
    the helper's own time (the audit record's durationMs);
  - the same with includeTree, and with the full scan (trune diff --full);
  - the tree's anchor: `btrfs send --no-data -p A B | btrfs receive --dump`
    between the same two snapshots, warmed once and then run right before
    each call with the tree (interleaved, so both see the same load), and the
    helper's peak RSS (VmHWM) over the calls with the tree alone;
  - the row count beside the anchor's count, the artifact's bytes, the
    helper's peak RSS, and the time the per-user filter adds for a caller who
    is not an administrator (nobody).
Medians of RUNS calls per consecutive pair. Needs root; everything it makes is
removed on exit.
  comparisons.py --build build-release [--files 1000000] [--runs 5] [--tree-runs 1] [--full-runs 1]
                 [--client build/helper/service/tessarune-service-test-client] [--tree-only]
  comparisons.py --build build --smoke     # 2000 files, one run: does it all run
--programs-only installs only the helper, diskutil and trune of --build (with
the service test client), so a Release build of those targets is enough.
--tree-as-nobody makes the calls with the tree as nobody: the per-user filter
then judges every path of the tree.
--tree-only measures the comparison with the tree and its anchor alone (no
diff -rq, rows-only, full-scan or per-user runs): at a million files the
others take most of an hour. --volume VOL uses a fixture already made on a
mounted btrfs subvolume (make-history-fixture VOL --snapshots 3; the
snapshots are found in VOL/.tessarune-snapshots) and leaves it as it is:
making a million files takes longer than measuring them.
"""

import argparse
import glob
import importlib.util
import json
import os
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
_spec = importlib.util.spec_from_file_location(
    "snapshot_commands", os.path.join(HERE, "..", "snapshot-commands", "snapshot_commands.py"))
sc = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(sc)
run, Scratch, start_helper = sc.run, sc.Scratch, sc.start_helper

DIFF = "diffSnapshotsOnVolume:xidA:nameA:xidB:nameB:includeTree:ignoreExclusions:reply:"
NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]


def add_test_client(source, prefix):
    """The service test client, named in the installation's client list."""
    target = os.path.join(prefix, "libexec/tests/tessarune-service-test-client")
    os.makedirs(os.path.dirname(target), exist_ok=True)
    shutil.copy(source, target)
    os.chmod(target, 0o755)
    os.makedirs(os.path.join(prefix, "etc"), exist_ok=True)
    conf = os.path.join(prefix, "etc/tessarune-test-clients.conf")
    with open(conf, "a") as f:
        f.write("cli " + target + "\n")
    os.chmod(conf, 0o644)
    return target


def install(build, prefix, programs_only=False):
    """The build's installation under `prefix`; with `programs_only`, the
    helper, diskutil and trune alone (a build of those targets is enough)."""
    if not programs_only:
        run(["cmake", "--install", build, "--prefix", prefix])
        return
    for program, place in (("helper/daemon/com.brambleoak.Tessarune.Helper", "libexec"),
                           ("platform/diskutil/diskutil", "libexec"), ("cli/trune", "bin")):
        os.makedirs(os.path.join(prefix, place), exist_ok=True)
        shutil.copy(os.path.join(build, program), os.path.join(prefix, place))


def diff_records(root):
    records = []
    try:
        with open(os.path.join(root, "var/lib/Tessarune/activity.log")) as f:
            for line in f:
                try:
                    r = json.loads(line)
                except ValueError:
                    continue
                if r.get("kind") == "diffSnapshots":
                    records.append(r)
    except FileNotFoundError:
        pass
    return records


def name_own_volume(root, own_mount):
    """A helper under a test root visits only the volumes its root names, so
    it never indexes other programs' volumes on this machine."""
    os.makedirs(os.path.join(root, "etc"), exist_ok=True)
    with open(os.path.join(root, "etc/com.brambleoak.tessarune.history-volumes"), "w") as f:
        f.write(own_mount + "\n")


def unmount_below(root):
    """Mounts the helper made under its root (index mounts of any volume it
    indexed), deepest first, so the scratch folder can go."""
    points = []
    with open("/proc/self/mountinfo") as f:
        for line in f:
            point = line.split(" ")[4].replace("\\040", " ")
            if point.startswith(root + "/"):
                points.append(point)
    for point in sorted(points, key=len, reverse=True):
        if run(["umount", point], check=False).returncode != 0:
            run(["umount", "-l", point], check=False)


def stop_helper(scratch, root):
    helper = scratch.helper
    if helper and helper.poll() is None:
        helper.send_signal(sc.signal.SIGTERM)
        try:
            helper.wait(90)  # the drain waits for a scan in progress
        except subprocess.TimeoutExpired:
            helper.kill()
            helper.wait()
    unmount_below(root)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build-release")
    ap.add_argument("--files", type=int, default=1_000_000)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--client", help="the service test client (default: the one of --build)")
    ap.add_argument("--tree-runs", type=int, default=1, help="runs with the tree, which holds every entry")
    ap.add_argument("--full-runs", type=int, default=1, help="runs of the full scan, which scans both snapshots")
    ap.add_argument("--tree-only", action="store_true", help="only the tree, its send-stream anchor and peak")
    ap.add_argument("--tree-as-nobody", action="store_true",
                    help="the calls with the tree made by a caller who is not an administrator (nobody), whose "
                         "answer is filtered path by path")
    ap.add_argument("--volume", help="a fixture volume made beforehand, left as it is")
    ap.add_argument("--helper", help="a helper program to run in place of the installed one (a Release helper "
                                     "beside an installation of another build)")
    ap.add_argument("--programs-only", action="store_true",
                    help="install only the helper, diskutil and trune of --build, which need be the only "
                         "programs built there (with the service test client)")
    ap.add_argument("--smoke", action="store_true")
    a = ap.parse_args()
    files = 2000 if a.smoke else a.files
    runs = 1 if a.smoke else a.runs

    scratch = Scratch()
    root = os.path.join(scratch.dir, "root")
    try:
        os.chmod(scratch.dir, 0o755)  # nobody reaches the volume and its artifact
        prefix = os.path.join(scratch.dir, "prefix")
        os.makedirs(root, mode=0o755)
        install(a.build, prefix, a.programs_only)
        if a.helper:
            shutil.copy(a.helper, os.path.join(prefix, "libexec/com.brambleoak.Tessarune.Helper"))
        client = add_test_client(a.client or os.path.join(a.build, "helper/service/tessarune-service-test-client"),
                                 prefix)

        if a.volume:
            vol = os.path.abspath(a.volume)
            store = os.path.join(vol, ".tessarune-snapshots")
            paths = sorted(os.path.join(store, n) for n in os.listdir(store))
            print("fixture: %s, %d snapshots made beforehand" % (vol, len(paths)))
        else:
            name = "cmpbench%d" % os.getpid()
            loop, top = scratch.file_system(name, gib=files // 100000 + 4)
            vol = scratch.volume(loop, top, name)
            start = time.time()
            made = run([sys.executable, os.path.join(HERE, "..", "fixtures", "make-history-fixture"), vol,
                        "--files", str(files), "--snapshots", "3"]).stdout.split("\n")
            paths = [l.split(" ")[0] for l in made if l.strip()]
            print("fixture: %d files, 3 snapshots in %.0f s" % (files, time.time() - start))

        name_own_volume(root, vol)
        trune, env = start_helper(scratch, prefix, root)
        volumes = run(trune + ["list", "-p", vol], env=env).stdout.strip().split("\n")
        uuid = volumes[-1].split()[-1]
        snaps = {}
        for line in run(trune + ["list", "-t", "snapshot", "-p", vol], env=env).stdout.strip().split("\n")[1:]:
            cells = line.split()
            snaps[cells[0].split("@", 1)[1]] = int(cells[-1])
        names = [os.path.basename(p) for p in paths]
        xids = [snaps[n] for n in names]
        operand = lambda i: "%s@%s" % (vol, names[i])

        # Indexing: the helper's first start registers and indexes the
        # volume's own snapshots; the first comparisons index what is still
        # pending, or scan and adopt what is not registered.
        start = time.time()

        def first_call(i, j):
            argv = [client, DIFF, json.dumps([uuid, xids[i], names[i], xids[j], names[j], False, False])]
            run(argv, env=env)
        live = os.path.join(root, "var/lib/com.brambleoak.Tessarune/history.sqlite3")

        def ready_count():
            # Read from a copy: a second process on the live files would share
            # their locks and shared memory with the helper.
            copy = tempfile.mkdtemp(dir=scratch.dir)
            try:
                for suffix in ("", "-wal"):
                    if os.path.exists(live + suffix):
                        shutil.copy(live + suffix, os.path.join(copy, "h.sqlite3" + suffix))
                with sqlite3.connect(os.path.join(copy, "h.sqlite3")) as c:
                    return c.execute("SELECT count(*) FROM snapshots WHERE volume_uuid=? AND state='ready'",
                                     (uuid.lower(),)).fetchone()[0]
            except (OSError, sqlite3.Error):
                return 0
            finally:
                shutil.rmtree(copy, ignore_errors=True)

        called = False
        while True:
            if not called and time.time() - start > 30:
                first_call(0, 1)
                first_call(1, 2)
                called = True
            ready = ready_count()
            if ready >= 3:
                break
            if time.time() - start > 6 * 3600:
                raise RuntimeError("the three snapshots were not indexed")
            time.sleep(1)
        print("indexed 3 snapshots in %.0f s" % (time.time() - start))
        os.chmod(os.path.join(root, "var/lib"), 0o755)

        if not a.tree_only:
            start = time.perf_counter()
            anchor = subprocess.run(["diff", "-rq", paths[0], paths[1]], stdout=subprocess.PIPE, text=True)
            anchor_s = time.perf_counter() - start
            anchor_count = len([l for l in anchor.stdout.split("\n") if l])
            print("anchor: diff -rq %s %s: %.2f s, %d differences" % (names[0], names[1], anchor_s, anchor_count))

        def send_stream(i, j):
            # Right after indexing, the kernel may still refuse a send of a
            # snapshot the helper had mounted: tried again a few times.
            for attempt in range(5):
                t0 = time.perf_counter()
                send = subprocess.Popen(["btrfs", "send", "-q", "--no-data", "-p", paths[i], paths[j]],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                dump = subprocess.run(["btrfs", "receive", "--dump"], stdin=send.stdout, stdout=subprocess.DEVNULL)
                send.stdout.close()
                err = send.stderr.read().decode(errors="replace").strip()
                if send.wait() == 0 and dump.returncode == 0:
                    return time.perf_counter() - t0
                print("  send stream %d-%d failed (%s), again" % (i, j, err), flush=True)
                time.sleep(2)
            raise RuntimeError("btrfs send --no-data | btrfs receive --dump failed")

        send_stream(0, 1)
        send_stream(1, 2)

        def helper_peak_kib():
            with open("/proc/%d/status" % scratch.helper.pid) as f:
                return int([l for l in f if l.startswith("VmHWM")][0].split()[1])

        def call(i, j, tree=False, full=False, user=None):
            for folder in glob.glob(os.path.join(root, "var/lib/Tessarune/diff-cache/uid-*", uuid.lower())):
                shutil.rmtree(folder, ignore_errors=True)
            argv = [client, DIFF, json.dumps([uuid, xids[i], names[i], xids[j], names[j], tree, full])]
            if user:
                argv = NOBODY + argv
            for attempt in range(20):
                # A user's success records are kept one a second: wait out
                # the last one so this call's record, whose duration is read, is written.
                if user:
                    time.sleep(1.05)
                before = len(diff_records(root))
                t0 = time.perf_counter()
                out = run(argv, env=env).stdout
                wall = time.perf_counter() - t0
                reply = json.loads(out.strip().split("\n")[-1])["reply"]
                # Another helper on this machine may be reading the snapshot
                # for its own index right now (1036): try again.
                if reply[0] is not None or reply[1].get("code") != 1036:
                    break
                time.sleep(1)
            if reply[0] is None:
                raise RuntimeError("diffSnapshots failed: %s" % reply[1])
            record = diff_records(root)[before:][-1]
            count = int(record["detail"].rsplit(" change(s)", 1)[0].split(" ")[-1])
            return wall, record["durationMs"] / 1000.0, count, os.path.getsize(reply[0])

        # Three pairs in turn so the manager's two cached answers never match.
        def measure(repeat=None, **kw):
            consecutive = []
            for _ in range(repeat or runs):
                for i, j in ((0, 1), (1, 2), (0, 2)):
                    r = call(i, j, **kw)
                    if j == i + 1:
                        consecutive.append(r)
            first = consecutive[0]
            return (statistics.median(r[0] for r in consecutive), statistics.median(r[1] for r in consecutive),
                    first[2], first[3])

        # The tree with its anchor run right before each call of a consecutive
        # pair: the two medians are taken under the same load.
        def measure_tree(repeat):
            consecutive, sends = [], []
            for _ in range(repeat):
                for i, j in ((0, 1), (1, 2), (0, 2)):
                    if j == i + 1:
                        sends.append(send_stream(i, j))
                    r = call(i, j, tree=True, user="nobody" if a.tree_as_nobody else None)
                    if j == i + 1:
                        consecutive.append(r)
                        print("  tree %s-%s: call %.2f s, helper %.2f s, send stream %.2f s"
                              % (names[i][-7:], names[j][-7:], r[0], r[1], sends[-1]), flush=True)
            first = consecutive[0]
            return ((statistics.median(r[0] for r in consecutive), statistics.median(r[1] for r in consecutive),
                     first[2], first[3]), statistics.median(sends))

        if not a.tree_only:
            rows = measure()
        # The peak of the calls with the tree alone: the high-water mark is
        # reset first (root may write any process's clear_refs).
        with open("/proc/%d/clear_refs" % scratch.helper.pid, "w") as f:
            f.write("5")
        tree, send_s = measure_tree(1 if a.smoke else a.tree_runs)
        tree_hwm = helper_peak_kib()
        print("anchor: btrfs send --no-data -p A B | btrfs receive --dump: %.2f s (median of the consecutive pairs)"
              % send_s)
        if not a.tree_only:
            full = measure(repeat=1 if a.smoke else a.full_runs, full=True)
            filtered = measure(user="nobody")
        hwm = helper_peak_kib()

        def line(label, m):
            print("%-22s call %8.3f s  helper %8.3f s  rows %7d  artifact %10d B  vs anchor %7.0fx (helper %7.0fx)"
                  % (label, m[0], m[1], m[2], m[3], anchor_s / m[0] if m[0] else 0, anchor_s / m[1] if m[1] else 0))
        print("with the tree: call %.2fx the send stream (helper %.2fx), helper peak RSS %d MiB, artifact %d B"
              % (tree[0] / send_s if send_s else 0, tree[1] / send_s if send_s else 0, tree_hwm // 1024, tree[3]))
        print("helper peak RSS %d MiB" % (hwm // 1024))
        print("tree_call_s=%.3f tree_helper_s=%.3f send_stream_s=%.3f tree_vs_send=%.2f tree_peak_rss_mib=%d"
              % (tree[0], tree[1], send_s, tree[0] / send_s if send_s else 0, tree_hwm // 1024))
        if a.tree_only:
            return
        line("rows only", rows)
        line("with the tree", tree)
        line("full scan", full)
        line("rows only, as nobody", filtered)
        print("filter for a non-administrator adds %.3f s (helper time)" % (filtered[1] - rows[1]))
        print("rows %d beside %d differences of diff -rq" % (rows[2], anchor_count))
        if not a.smoke and rows[0] * 100 > anchor_s:
            print("GOAL MISSED: rows only is not 100x faster than diff -rq")
    except BaseException:
        log = os.path.join(scratch.dir, "helper.log")
        if os.path.exists(log):
            with open(log, errors="replace") as f:
                sys.stderr.write("helper exit %s; helper log, last lines:\n" % (scratch.helper and scratch.helper.poll())
                                 + "".join(f.readlines()[-40:]))
        raise
    finally:
        stop_helper(scratch, root)
        scratch.close()


if __name__ == "__main__":
    main()
