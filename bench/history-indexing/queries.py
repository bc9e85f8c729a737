#!/usr/bin/env python3
"""History queries through the installed helper, against plocate.

On one loop volume filled by bench/fixtures/make-history-fixture (FILES files,
SNAPSHOTS snapshots, all indexed by the helper) plus a folder of 1,000 files,
it measures in one run:
  - the anchor: `updatedb -l 0 -U <newest snapshot> -o <db>`, then `plocate -d
    <db>` over QUERIES substring queries (fixture words, numbers, names that
    match nothing): p95 of the whole process;
  - searchAllVersionsOnVolume: through the installed helper over the same
    queries, as root and as a caller who is not an administrator (nobody):
    p95 of the whole client call, and the filter's added cost;
  - p95 of a 1,000-child union, of file versions and of deleted files
    (limit 1000);
  - p95 of the space report (every retired version, and since the oldest
    indexed snapshot) and of the subtree comparison (oldest against newest
    indexed snapshot, of /home and of the whole volume);
  - database bytes per entry of the newest snapshot, beside updatedb's.
  - the search against `plocate -b -l 2000` (base names on both sides), the
    two interleaved query by query, p50 and p95 per query class: whole base
    names, 3-4 letters, 1-2 letters;
  - the helper's resident memory idle at the start (a helper with no volume
    to index), 10 s after indexing and 10 s after the searches;
  - the search as a caller who is not an administrator (nobody) beside
    root's, 3-4 and 1-2 letters, the two interleaved query by query: first
    with the whole volume open to nobody, then with about half of its files
    in folders of mode 0700: p95 of each and the ratio to root's.
Goals: search p95 at most 1.5x plocate's for whole names and 3-4 letters,
20x for 1-2 letters; resident memory after indexing and after the searches
at most 4x the idle figure; nobody's search p95 at most 2x root's. Without plocate installed (scripts/install-deps.sh
installs it) the anchor is reported as missing. Needs root; everything it
makes is removed on exit.
  queries.py --build build [--files 1000000] [--snapshots 120] [--queries 200] [--runs 20]
  queries.py --build build --smoke     # 2000 files, 3 snapshots, 20 queries
  queries.py --build build --per-user-only   # the per-user search figures alone
  queries.py --build build --per-user-only --volume VOL   # on a fixture made beforehand
"""

import argparse
import importlib.util
import json
import os
import random
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time
import uuid as uuidlib

HERE = os.path.dirname(os.path.abspath(__file__))


def load(name, relative):
    spec = importlib.util.spec_from_file_location(name, os.path.join(HERE, relative))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


sc = load("snapshot_commands", "../snapshot-commands/snapshot_commands.py")
cmp = load("comparisons", "../snapshot-comparisons/comparisons.py")
run, Scratch, start_helper = sc.run, sc.Scratch, sc.start_helper

SEARCH = "searchAllVersionsOnVolume:query:requestID:reply:"
UNION = "unionChildEntriesOnVolume:parentPath:reply:"
VERSIONS = "fileVersionsOnVolume:path:reply:"
DELETED = "deletedFilesCatalogOnVolume:limit:reply:"
SPACE_REPORT = "spaceHostageReportOnVolume:xid:reply:"
SUBTREE_COMPARISON = "compareSubtreeOnVolume:path:xidA:xidB:reply:"
WORDS = ("report draft photo invoice notes backup data image scan letter budget plan song "
         "video thesis chapter figure table slide sketch model config log cache index").split()
WIDE = "wide"


def p95(values):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(0.95 * (len(ordered) - 1))))] if ordered else 0.0


def queries(count, files, seed=7):
    """A third fixture words (alone and joined), a third numbers, a third
    names that match nothing."""
    rng = random.Random(seed)
    out = []
    for i in range(count):
        kind = i % 3
        if kind == 0:
            w = rng.choice(WORDS)
            out.append(w if rng.random() < 0.5 else w + "-" + rng.choice(WORDS))
        elif kind == 1:
            out.append(str(rng.randrange(max(files, 10))))
        else:
            out.append("".join(rng.choice("qxzjvkw") for _ in range(rng.randint(4, 9))))
    return out


def p50(values):
    ordered = sorted(values)
    return ordered[len(ordered) // 2] if ordered else 0.0


def rss_mib(pid, field="VmRSS"):
    with open("/proc/%d/status" % pid) as f:
        return int([l for l in f if l.startswith(field + ":")][0].split()[1]) / 1024.0


def rss_parts(pid):
    return "anonymous %.0f MiB, file %.0f MiB" % (rss_mib(pid, "RssAnon"), rss_mib(pid, "RssFile"))


def cpu_ticks(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime, stime


def wait_until_quiet(pid, limit=300):
    """Waits until the process used no more than a tick of CPU in each of
    two half seconds in a row; answers the seconds waited."""
    start = time.time()
    last, quiet = cpu_ticks(pid), 0
    while quiet < 2 and time.time() - start < limit:
        time.sleep(0.5)
        now = cpu_ticks(pid)
        quiet = quiet + 1 if now - last <= 1 else 0
        last = now
    return time.time() - start


def classed_queries(names, count, seed=11):
    """Per class, `count` queries drawn from the fixture's base names: whole
    names, 3-4 letter pieces, 1-2 letter pieces."""
    rng = random.Random(seed)
    def piece(lo, hi):
        n = rng.choice(names)
        size = min(len(n), rng.randint(lo, hi))
        start = rng.randrange(len(n) - size + 1)
        return n[start:start + size]
    return {"whole": [rng.choice(names) for _ in range(count)],
            "3-4": [piece(3, 4) for _ in range(count)],
            "1-2": [piece(1, 2) for _ in range(count)]}


def close_half(top, undo):
    """Folders of mode 0700 (root's) holding about half of the files below
    `top`: the largest subtrees that still fit, none inside another.
    Answers the share of files closed; `undo` gets each folder's mode before."""
    counts = {}
    for dirpath, dirs, names in os.walk(top, topdown=False):
        counts[dirpath] = len(names) + sum(counts.get(os.path.join(dirpath, d), 0) for d in dirs)
    total = counts.get(top, 0)
    need = total // 2
    closed = []
    for folder in sorted((f for f in counts if f != top), key=lambda f: -counts[f]):
        if counts[folder] > need or any(folder.startswith(c + "/") for c in closed):
            continue
        closed.append(folder)
        need -= counts[folder]
        if need <= 0:
            break
    for folder in closed:
        undo.append((folder, os.stat(folder).st_mode & 0o7777))
        os.chmod(folder, 0o700)
    return (total // 2 - need) / total if total else 0.0


def per_user_search(client, env, volume_uuid, classes, top, undo, helpers=None, rounds=1):
    """Root's and nobody's search over the same queries, interleaved, first
    with everything open, then with half the files closed. With `helpers`
    (label -> a function that starts that helper and answers its env), each
    pass runs `rounds` times per helper on the same volume, the helpers
    taking turns and swapping who goes first each round."""
    helpers = helpers or {"": lambda: env}
    labels = list(helpers)
    out = {}
    for seen in ("all", "half"):
        if seen == "half":
            print("closed %.0f%% of the files to nobody" % (100 * close_half(top, undo)))
        times = {(label, kind): ([], []) for label in labels for kind in ("3-4", "1-2")}
        for turn in range(rounds):
            for label in (labels if turn % 2 == 0 else labels[::-1]):
                helper_env = helpers[label]()
                # Unmeasured: the helper's first search opens its readers.
                call(client, helper_env, SEARCH, [volume_uuid, "warm", str(uuidlib.uuid4()).upper()], True)
                for kind in ("3-4", "1-2"):
                    root_times, user_times = times[(label, kind)]
                    for q in classes[kind]:
                        root_times.append(call(client, helper_env, SEARCH,
                                               [volume_uuid, q, str(uuidlib.uuid4()).upper()])[0])
                        user_times.append(call(client, helper_env, SEARCH,
                                               [volume_uuid, q, str(uuidlib.uuid4()).upper()], True)[0])
        for (label, kind), (root_times, user_times) in times.items():
            r, u = p95(root_times), p95(user_times)
            out[(label, seen, kind)] = (r, u)
            print("%ssearch %s, nobody sees %s: root p95 %.1f ms, nobody p95 %.1f ms, %.2fx root's"
                  % (label + ": " if label else "", kind, seen, r * 1000, u * 1000, u / r if r else 0))
    print(" ".join("{0}user_{1}_{2}_ratio={3:.2f} {0}user_{1}_{2}_root_p95_ms={4:.1f} "
                   "{0}user_{1}_{2}_nobody_p95_ms={5:.1f}".format(label + "_" if label else "", seen,
                                                                  kind.replace("-", ""), u / r if r else 0,
                                                                  r * 1000, u * 1000)
                   for (label, seen, kind), (r, u) in out.items()))
    if any(u > 2 * r for (label, _, _), (r, u) in out.items() if label == labels[-1]):
        print("GOAL MISSED: nobody's search p95 above 2x root's")


def base_names_of(newest):
    names = []
    for dirpath, dirs, files in os.walk(newest):
        names.extend(files)
        names.extend(dirs)
        if len(names) >= 20000:
            break
    return [n for n in names if n.isascii()] or ["none"]


def timed(argv, env=None):
    t0 = time.perf_counter()
    done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    return time.perf_counter() - t0, done


def call(client, env, selector, args, user=False):
    argv = [client, selector, json.dumps(args)]
    if user:
        argv = cmp.NOBODY + argv
    wall, done = timed(argv, env)
    if done.returncode != 0:
        raise RuntimeError("%s failed: %s" % (selector, done.stderr.strip()))
    reply = json.loads(done.stdout.strip().split("\n")[-1])["reply"]
    if reply[0] is None and len(reply) > 1 and reply[1]:
        raise RuntimeError("%s answered an error: %s" % (selector, reply[1]))
    return wall, reply


def ready_xids(root, volume_uuid, scratch):
    live = os.path.join(root, "var/lib/com.brambleoak.Tessarune/history.sqlite3")
    # Read from a copy: a second process on the live files would share their
    # locks and shared memory with the helper.
    copy = tempfile.mkdtemp(dir=scratch.dir)
    try:
        for suffix in ("", "-wal"):
            if os.path.exists(live + suffix):
                shutil.copy(live + suffix, os.path.join(copy, "h.sqlite3" + suffix))
        with sqlite3.connect(os.path.join(copy, "h.sqlite3")) as c:
            return [r[0] for r in c.execute(
                "SELECT xid FROM snapshots WHERE volume_uuid=? AND state='ready' ORDER BY xid",
                (volume_uuid.lower(),))]
    except (OSError, sqlite3.Error):
        return []
    finally:
        shutil.rmtree(copy, ignore_errors=True)


def database_bytes(root):
    live = os.path.join(root, "var/lib/com.brambleoak.Tessarune/history.sqlite3")
    return sum(os.path.getsize(live + s) for s in ("", "-wal") if os.path.exists(live + s))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--files", type=int, default=1_000_000)
    ap.add_argument("--snapshots", type=int, default=120)
    ap.add_argument("--queries", type=int, default=200)
    ap.add_argument("--runs", type=int, default=20, help="calls of each of union, versions and deleted files")
    ap.add_argument("--client", help="the service test client (default: the one of --build)")
    ap.add_argument("--smoke", action="store_true")
    ap.add_argument("--per-user-only", action="store_true", help="only the per-user search figures")
    ap.add_argument("--helper", help="a helper program to run in place of the installed one (a Release helper "
                                     "beside an installation of another build)")
    ap.add_argument("--helper-before", help="with --per-user-only: a second helper program (the build before), "
                                            "its per-user figures taken on the same volume, in turns with --helper")
    ap.add_argument("--rounds", type=int, default=2, help="turns of each helper with --helper-before")
    ap.add_argument("--index-only", action="store_true",
                    help="only the helper's resident memory: idle, its peak through the first index of the "
                         "snapshots and 10 s after it")
    ap.add_argument("--volume", help="with --per-user-only or --index-only: a fixture volume made beforehand on a "
                                     "mounted btrfs subvolume that nobody can reach (make-history-fixture VOL; its "
                                     "snapshots in VOL/.tessarune-snapshots); the folders closed to nobody open "
                                     "again at the end")
    ap.add_argument("--programs-only", action="store_true",
                    help="install only the helper, diskutil and trune of --build, which need be the only "
                         "programs built there (with the service test client)")
    a = ap.parse_args()
    if a.volume and not (a.index_only or a.per_user_only):
        ap.error("--volume goes with --index-only or --per-user-only: the other queries need the volume's own "
                 "folders")
    files = 2000 if a.smoke else a.files
    snapshots = 3 if a.smoke else a.snapshots
    count = 20 if a.smoke else a.queries
    runs = 3 if a.smoke else a.runs

    scratch = Scratch()
    root = os.path.join(scratch.dir, "root")
    closed = []
    try:
        os.chmod(scratch.dir, 0o755)  # nobody reaches the volume
        prefix = os.path.join(scratch.dir, "prefix")
        os.makedirs(root, mode=0o755)
        cmp.install(a.build, prefix, a.programs_only)
        installed_helper = os.path.join(prefix, "libexec/com.brambleoak.Tessarune.Helper")
        if a.helper:
            shutil.copy(a.helper, installed_helper)
        client = cmp.add_test_client(
            a.client or os.path.join(a.build, "helper/service/tessarune-service-test-client"), prefix)

        if a.volume:
            vol = os.path.abspath(a.volume)
            store = os.path.join(vol, ".tessarune-snapshots")
            paths = sorted(os.path.join(store, n) for n in os.listdir(store))
            snapshots = len(paths)
            print("fixture: %s, %d snapshots made beforehand" % (vol, snapshots))
        else:
            name = "qbench%d" % os.getpid()
            loop, top = scratch.file_system(name, gib=files // 100000 + 4)
            vol = scratch.volume(loop, top, name)
            os.chmod(vol, 0o755)
            os.makedirs(os.path.join(vol, WIDE))
            for i in range(1000):
                with open(os.path.join(vol, WIDE, "child-%04d.txt" % i), "w") as f:
                    f.write("x" * (i % 97))
            start = time.time()
            made = run([sys.executable, os.path.join(HERE, "..", "fixtures", "make-history-fixture"), vol,
                        "--files", str(files), "--snapshots", str(snapshots)]).stdout.split("\n")
            paths = [l.split(" ")[0] for l in made if l.strip()]
            print("fixture: %d files, %d snapshots in %.0f s" % (files, snapshots, time.time() - start))

        # Idle: the same helper with no volume of its own to index, so the
        # figure holds none of the first index run's load.
        cmp.name_own_volume(root, os.path.join(scratch.dir, "no-volume"))
        start_helper(scratch, prefix, root)
        time.sleep(2)
        rss_idle = rss_mib(scratch.helper.pid)
        cmp.stop_helper(scratch, root)
        cmp.name_own_volume(root, vol)
        trune, env = start_helper(scratch, prefix, root)
        volumes = run(trune + ["list", "-p", vol], env=env).stdout.strip().split("\n")
        volume_uuid = volumes[-1].split()[-1]
        start = time.time()
        while len(ready_xids(root, volume_uuid, scratch)) < snapshots:
            if time.time() - start > 6 * 3600:
                raise RuntimeError("the snapshots were not indexed")
            time.sleep(1)
        print("indexed %d snapshots in %.0f s" % (snapshots, time.time() - start))
        # The run goes on after the last snapshot is ready (its closing
        # maintenance): "after the run" counts from when the helper went quiet.
        print("the helper went quiet %.1f s after the last snapshot was seen ready"
              % wait_until_quiet(scratch.helper.pid))
        indexed_peak = rss_mib(scratch.helper.pid, "VmHWM")
        time.sleep(10)
        rss_indexed = rss_mib(scratch.helper.pid)
        print("helper RSS 10 s after indexing: " + rss_parts(scratch.helper.pid))
        print("helper_first_index_peak_rss_mib=%.1f helper_rss_idle_mib=%.1f helper_rss_after_index_mib=%.1f "
              "after_vs_idle=%.2f" % (indexed_peak, rss_idle, rss_indexed, rss_indexed / rss_idle))
        if a.index_only:
            print("load: " + " ".join(open("/proc/loadavg").read().split()[:3]))
            return

        newest = paths[-1]
        if a.per_user_only:
            helpers, rounds = None, 1
            if a.helper_before:
                programs = {"before": a.helper_before, "after": a.helper or installed_helper}
                saved = os.path.join(scratch.dir, "helper-after")
                shutil.copy(programs["after"], saved)
                programs["after"] = saved

                def starter(program):
                    def start():
                        cmp.stop_helper(scratch, root)
                        shutil.copy(program, installed_helper)
                        return start_helper(scratch, prefix, root)[1]
                    return start
                helpers = {label: starter(program) for label, program in programs.items()}
                rounds = a.rounds
            per_user_search(client, env, volume_uuid, classed_queries(base_names_of(newest), count),
                            os.path.join(vol, "home"), closed, helpers, rounds)
            print("load: " + " ".join(open("/proc/loadavg").read().split()[:3]))
            return
        entries = int(run(["sh", "-c", "find \"$0\" | wc -l", newest]).stdout.strip())
        asked = queries(count, files)

        # The anchor.
        anchor = None
        if shutil.which("updatedb") and shutil.which("plocate"):
            db = os.path.join(scratch.dir, "plocate.db")
            t0 = time.perf_counter()
            run(["updatedb", "-l", "0", "-U", newest, "-o", db])
            built = time.perf_counter() - t0
            # "--": a query such as "-27" is a pattern, not options.
            times = [timed(["plocate", "-d", db, "--", q])[0] for q in asked]
            anchor = p95(times)
            print("anchor: updatedb %.2f s, plocate p95 %.1f ms over %d queries, %.1f database bytes per entry"
                  % (built, anchor * 1000, len(asked), os.path.getsize(db) / entries))
        else:
            print("anchor: plocate is not installed (apt-get install plocate), no anchor figures")

        def search(user=False):
            times = []
            for q in asked:
                wall, reply = call(client, env, SEARCH, [volume_uuid, q, str(uuidlib.uuid4()).upper()], user)
                times.append(wall)
            return p95(times)

        admin = search()
        nobody = search(user=True)
        print("search p95 %.1f ms as root, %.1f ms as nobody (the filter adds %.1f ms)"
              % (admin * 1000, nobody * 1000, (nobody - admin) * 1000))
        if anchor is not None:
            print("search_vs_plocate=%.2f" % (admin / anchor if anchor else 0))
            if admin > anchor:
                print("GOAL MISSED: search p95 above plocate's")

        # Base names against plocate -b -l 2000, interleaved query by query.
        classes = classed_queries(base_names_of(newest), count)
        figures = {}
        for kind, qs in classes.items():
            ours, theirs = [], []
            for q in qs:
                if anchor is not None:
                    theirs.append(timed(["plocate", "-d", db, "-b", "-l", "2000", "--", q])[0])
                ours.append(call(client, env, SEARCH, [volume_uuid, q, str(uuidlib.uuid4()).upper()])[0])
            figures[kind] = (p50(ours), p95(ours), p50(theirs), p95(theirs))
            line = "search %s: p50 %.1f ms, p95 %.1f ms" % (kind, p50(ours) * 1000, p95(ours) * 1000)
            if anchor is not None:
                line += "; plocate -b -l 2000 p50 %.1f ms, p95 %.1f ms; p95 ratio %.2f" % (
                    p50(theirs) * 1000, p95(theirs) * 1000, p95(ours) / p95(theirs) if p95(theirs) else 0)
            print(line)
        time.sleep(10)
        rss_searched = rss_mib(scratch.helper.pid)
        print("helper RSS 10 s after the searches: " + rss_parts(scratch.helper.pid))
        print("helper RSS idle %.0f MiB, 10 s after indexing %.0f MiB (%.1fx), 10 s after the searches %.0f MiB "
              "(%.1fx)" % (rss_idle, rss_indexed, rss_indexed / rss_idle, rss_searched, rss_searched / rss_idle))
        print("rss_idle_mib=%.0f rss_after_index_mib=%.0f rss_after_search_mib=%.0f" % (
            rss_idle, rss_indexed, rss_searched))

        union = p95([call(client, env, UNION, [volume_uuid, "/" + WIDE])[0] for _ in range(runs)])
        rng = random.Random(3)
        samples = []
        for dirpath, _, names in os.walk(os.path.join(newest, "home")):
            samples.extend(os.path.join(dirpath, n)[len(newest):] for n in names[:2])
            if len(samples) >= 4 * runs:
                break
        versions = p95([call(client, env, VERSIONS, [volume_uuid, p])[0] for p in rng.sample(samples, runs)])
        deleted = p95([call(client, env, DELETED, [volume_uuid, 1000])[0] for _ in range(runs)])
        print("union of 1000 children p95 %.1f ms, file versions p95 %.1f ms, deleted files (1000) p95 %.1f ms"
              % (union * 1000, versions * 1000, deleted * 1000))
        xids = ready_xids(root, volume_uuid, scratch)
        oldest, newest_xid = xids[0], xids[-1]
        space_all = p95([call(client, env, SPACE_REPORT, [volume_uuid, 0])[0] for _ in range(runs)])
        space_since = p95([call(client, env, SPACE_REPORT, [volume_uuid, oldest])[0] for _ in range(runs)])
        print("space report p95 %.1f ms (every retired version), %.1f ms (since the oldest indexed snapshot)"
              % (space_all * 1000, space_since * 1000))
        subtree_home = p95([call(client, env, SUBTREE_COMPARISON, [volume_uuid, "/home", oldest, newest_xid])[0]
                            for _ in range(runs)])
        subtree_all = p95([call(client, env, SUBTREE_COMPARISON, [volume_uuid, "/", oldest, newest_xid])[0]
                           for _ in range(runs)])
        print("subtree comparison oldest to newest p95 %.1f ms (/home), %.1f ms (the whole volume)"
              % (subtree_home * 1000, subtree_all * 1000))
        size = database_bytes(root)
        print("history database %d bytes, %.1f bytes per entry of the newest snapshot (%d entries)"
              % (size, size / entries, entries))
        with open("/proc/%d/status" % scratch.helper.pid) as f:
            hwm = [l for l in f if l.startswith("VmHWM")][0].split()[1]
        print("helper peak RSS %d MiB" % (int(hwm) // 1024))
        # Last: it closes half of the volume to nobody.
        per_user_search(client, env, volume_uuid, classes, os.path.join(vol, "home"), closed)
        print("load: " + " ".join(open("/proc/loadavg").read().split()[:3]))
        print("search_p95_ms=%.1f filtered_p95_ms=%.1f union_p95_ms=%.1f versions_p95_ms=%.1f deleted_p95_ms=%.1f "
              "space_p95_ms=%.1f space_since_p95_ms=%.1f subtree_home_p95_ms=%.1f subtree_volume_p95_ms=%.1f "
              "db_bytes_per_entry=%.1f" % (admin * 1000, nobody * 1000, union * 1000, versions * 1000,
                                           deleted * 1000, space_all * 1000, space_since * 1000,
                                           subtree_home * 1000, subtree_all * 1000, size / entries))
    except BaseException:
        log = os.path.join(scratch.dir, "helper.log")
        if os.path.exists(log):
            with open(log, errors="replace") as f:
                sys.stderr.write("helper log, last lines:\n" + "".join(f.readlines()[-40:]))
        raise
    finally:
        # The folders closed to nobody open again: a volume made beforehand
        # serves the next measurement as it was.
        for folder, mode in reversed(closed):
            os.chmod(folder, mode)
        cmp.stop_helper(scratch, root)
        scratch.close()


if __name__ == "__main__":
    main()
