#!/usr/bin/env python3
"""Whole-process timings of trune's snapshot commands against the btrfs tool.

On one loop volume, with a warm helper installed from a build tree, it times
(median wall clock of whole processes):
  - `trune list -t snapshot` against `btrfs subvolume list -s`,
  - `trune snapshot` against `btrfs subvolume snapshot -r`,
  - `trune destroy` against `btrfs subvolume delete`,
at each snapshot count, each pair interleaved run by run; `trune list` with 3 and 19 mounted volumes against
`trune version`; and the first snapshot listing of a volume with quotas on
(the command waits for every size). It prints the figures and the ratios.

Needs root (loop devices, mounts). Everything it makes is removed on exit.
  snapshot_commands.py --build build-release [--sizes 1,1000,5000] [--runs 7]
  snapshot_commands.py --build build --smoke   # the smallest size, once
"""

import argparse
import fcntl
import os
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import time

OWN_PREFIX = "com.brambleoak.Tessarune.manual.2025-01-01T00-00-00Z.bench-"
STORE = ".tessarune-snapshots"
# _IOW(0x94, 23, struct btrfs_ioctl_vol_args_v2), 4096 bytes.
SNAP_CREATE_V2 = (1 << 30) | (4096 << 16) | (0x94 << 8) | 23
SUBVOL_RDONLY = 1 << 1


def run(argv, check=True, env=None, quiet=True):
    r = subprocess.run(argv, env=env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE if quiet else None, stderr=subprocess.PIPE, text=True)
    if check and r.returncode != 0:
        raise RuntimeError(f"{' '.join(argv)} failed ({r.returncode}): {r.stderr.strip()}")
    return r


def timed(argv, env=None):
    start = time.perf_counter()
    run(argv, env=env)
    return (time.perf_counter() - start) * 1000.0


def median_ms(argv, runs, env=None):
    run(argv, env=env)  # warm: caches, page cache, the helper's XID cache
    return statistics.median(timed(argv, env) for _ in range(runs))


class Scratch:
    """Temporary folders, loop file systems, mounts and the helper; all undone in close()."""

    def __init__(self, base=None):
        # `base`: where the folder goes when /tmp is too small for the image.
        self.dir = tempfile.mkdtemp(prefix="tessarune-cmdbench-", dir=base)
        self.mounts = []
        self.loops = []
        self.helper = None

    def file_system(self, name, quotas=False, gib=8):
        image = os.path.join(self.dir, name + ".img")
        with open(image, "wb") as f:
            f.truncate(gib << 30)
        loop = run(["losetup", "--find", "--show", image]).stdout.strip()
        self.loops.append(loop)
        run(["mkfs.btrfs", "-q", "-f", "-L", name, loop])
        top = os.path.join(self.dir, name + "-top")
        os.makedirs(top)
        self.mount(["-t", "btrfs", "-o", "subvolid=5", loop, top])
        if quotas:
            run(["btrfs", "quota", "enable", top])
        return loop, top

    def mount(self, args):
        run(["mount"] + args)
        self.mounts.append(args[-1])

    def volume(self, loop, top, name):
        run(["btrfs", "-q", "subvolume", "create", os.path.join(top, name)])
        at = os.path.join(self.dir, name)
        os.makedirs(at)
        self.mount(["-t", "btrfs", "-o", "subvol=/" + name, loop, at])
        return at

    def close(self):
        if self.helper and self.helper.poll() is None:
            self.helper.send_signal(signal.SIGTERM)
            try:
                self.helper.wait(10)
            except subprocess.TimeoutExpired:
                self.helper.kill()
                self.helper.wait()
        # Mounts the helper left below the scratch folder (an index run cut
        # short), deepest first, before the volumes under them.
        with open("/proc/self/mountinfo") as info:
            points = [line.split()[4] for line in info]
        for m in sorted((p for p in points if p.startswith(self.dir + "/") and p not in self.mounts), reverse=True):
            run(["umount", "-l", m], check=False)
        for m in reversed(self.mounts):
            # Another process may hold the volume for a moment (a scan of
            # every mount, a udev probe): retry, then detach it lazily.
            for _ in range(50):
                if run(["umount", m], check=False).returncode == 0:
                    break
                time.sleep(0.2)
            else:
                run(["umount", "-l", m], check=False)
        for loop in self.loops:
            run(["losetup", "-d", loop], check=False)
            backing = "/sys/block/%s/loop/backing_file" % os.path.basename(loop)
            for _ in range(50):
                if not os.path.exists(backing):
                    break
                time.sleep(0.2)
        shutil.rmtree(self.dir, ignore_errors=True)


def add_snapshots(volume, first, count):
    """Read-only snapshots straight into the store, as trune's own would be."""
    src = os.open(volume, os.O_RDONLY | os.O_DIRECTORY)
    store = os.open(os.path.join(volume, STORE), os.O_RDONLY | os.O_DIRECTORY)
    try:
        for i in range(first, first + count):
            name = (OWN_PREFIX + str(i)).encode()
            args = struct.pack("=qQQ32s4040s", src, 0, SUBVOL_RDONLY, b"", name)
            fcntl.ioctl(store, SNAP_CREATE_V2, bytearray(args))
    finally:
        os.close(src)
        os.close(store)


def start_helper(scratch, prefix, root):
    env = {k: v for k, v in os.environ.items() if k not in ("NOTIFY_SOCKET", "LISTEN_FDS", "LISTEN_PID")}
    env["TESSARUNE_ROOT"] = root
    log = open(os.path.join(scratch.dir, "helper.log"), "ab")
    scratch.helper = subprocess.Popen([os.path.join(prefix, "libexec/com.brambleoak.Tessarune.Helper")], env=env,
                                      stdin=subprocess.DEVNULL, stdout=log, stderr=log)
    trune = [os.path.join(prefix, "bin/trune")]
    deadline = time.time() + 30
    while time.time() < deadline:
        if scratch.helper.poll() is not None:
            raise RuntimeError("the helper exited; see " + log.name)
        if "Helper v" in run(trune + ["version"], check=False, env=env).stdout:
            return trune, env
        time.sleep(0.1)
    raise RuntimeError("the helper did not answer")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build-release")
    ap.add_argument("--sizes", default="1,1000,5000")
    ap.add_argument("--runs", type=int, default=7)
    ap.add_argument("--quota-snapshots", type=int, default=1000)
    ap.add_argument("--smoke", action="store_true", help="the smallest size, once: a check that it all runs")
    a = ap.parse_args()
    sizes = [1] if a.smoke else sorted(int(s) for s in a.sizes.split(","))
    runs = 1 if a.smoke else a.runs
    quota_snapshots = 1 if a.smoke else a.quota_snapshots

    scratch = Scratch()
    try:
        prefix = os.path.join(scratch.dir, "prefix")
        root = os.path.join(scratch.dir, "root")
        os.makedirs(root)
        run(["cmake", "--install", a.build, "--prefix", prefix])
        trune, env = start_helper(scratch, prefix, root)

        loop, top = scratch.file_system("tcb%d" % os.getpid())
        name = "benchvol%d" % os.getpid()
        vol = scratch.volume(loop, top, name)
        store = os.path.join(vol, STORE)

        def t(args):
            return median_ms(trune + args, runs, env)

        rows = []
        # The first own snapshot makes the store; the rest go straight in.
        run(trune + ["snapshot", name + "@first"], env=env)
        have = 1
        for n in sizes:
            add_snapshots(vol, have, n - have)
            have = n
            row = {"n": n}
            # Each pair side by side, so a change of load hits both alike.
            lists, blists = [], []
            run(trune + ["list", "-t", "snapshot", name], env=env)  # warm
            run(["btrfs", "subvolume", "list", "-s", vol])
            for _ in range(runs):
                lists.append(timed(trune + ["list", "-t", "snapshot", name], env))
                blists.append(timed(["btrfs", "subvolume", "list", "-s", vol]))
            row["list"] = statistics.median(lists)
            row["btrfs list"] = statistics.median(blists)
            create, delete, bcreate, bdelete = [], [], [], []
            for i in range(runs):
                label = "made%d" % i
                start = time.perf_counter()
                made = run(trune + ["snapshot", name + "@" + label], env=env).stdout.strip()
                create.append((time.perf_counter() - start) * 1000.0)
                delete.append(timed(trune + ["destroy", made], env))
                path = os.path.join(store, "btrfs-made%d" % i)
                bcreate.append(timed(["btrfs", "-q", "subvolume", "snapshot", "-r", vol, path]))
                bdelete.append(timed(["btrfs", "-q", "subvolume", "delete", path]))
            row["snapshot"] = statistics.median(create)
            row["destroy"] = statistics.median(delete)
            row["btrfs snapshot"] = statistics.median(bcreate)
            row["btrfs delete"] = statistics.median(bdelete)
            rows.append(row)

        print("snapshots  list  btrfs-list  ratio | snapshot  btrfs-snap  ratio | destroy  btrfs-del  ratio   (ms)")
        for r in rows:
            print("%9d %6.1f %10.1f %6.1fx | %8.1f %10.1f %6.1fx | %7.1f %9.1f %6.1fx" % (
                r["n"], r["list"], r["btrfs list"], r["list"] / r["btrfs list"],
                r["snapshot"], r["btrfs snapshot"], r["snapshot"] / r["btrfs snapshot"],
                r["destroy"], r["btrfs delete"], r["destroy"] / r["btrfs delete"]))

        # Mounted volumes: every command lists them.
        extra = []
        counts = [3] if a.smoke else [3, 19]
        volume_rows = []
        for want in counts:
            while len(extra) + 1 < want:
                extra.append(scratch.volume(loop, top, "%s-v%d" % (name, len(extra))))
            listed = len(run(trune + ["list"], env=env).stdout.splitlines()) - 1
            volume_rows.append((want, listed, t(["list"]), t(["version"])))
        print("own volumes  listed  list  version  (ms)")
        for want, listed, lst, ver in volume_rows:
            print("%11d %7d %5.1f %8.1f" % (want, listed, lst, ver))
        if len(volume_rows) == 2:
            (w0, l0, a0, v0), (w1, l1, a1, v1) = volume_rows
            print("per extra volume: list %.2f ms, version %.2f ms" % ((a1 - a0) / (l1 - l0), (v1 - v0) / (l1 - l0)))

        # Quotas on: the first listing waits for every size.
        qloop, qtop = scratch.file_system("tcq%d" % os.getpid(), quotas=True)
        qname = "quotavol%d" % os.getpid()
        qvol = scratch.volume(qloop, qtop, qname)
        run(trune + ["snapshot", qname + "@first"], env=env)
        add_snapshots(qvol, 1, quota_snapshots - 1)
        run(["btrfs", "quota", "rescan", "-w", qtop])
        first = timed(trune + ["list", "-t", "snapshot", "-p", qname], env)
        out = run(trune + ["list", "-t", "snapshot", "-p", qname], env=env).stdout.splitlines()[1:]
        sized = sum(1 for line in out if line.split()[1] != "-")
        print("first listing with quotas on, %d snapshots: %.1f ms (%d of %d sized)" % (
            quota_snapshots, first, sized, len(out)))
        if sized != len(out):
            raise RuntimeError("sizes missing with quotas on")
    finally:
        scratch.close()


if __name__ == "__main__":
    try:
        main()
    except Exception as e:  # noqa: BLE001 - one line for the CI log
        print("snapshot_commands: %s" % e, file=sys.stderr)
        sys.exit(1)
