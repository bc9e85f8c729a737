#!/usr/bin/env python3
"""Writes the seed corpora under fuzz/corpus/<target>/ from the cases of the
project's own tests, a policy of the store tests, the mounts of the btrfs test
fixture and frames of a short session. Rerun after a format changes; keep
each corpus small (a few files, well under 1 MiB)."""
import json
import os
import plistlib
import struct
import sys

root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def put(target, name, data):
    d = os.path.join(root, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def frame(message):
    body = json.dumps(message, separators=(",", ":")).encode()
    return struct.pack(">I", len(body)) + body


# A session of the command-line tool: version check, listing, a push and a refusal.
session = [
    {"id": 1, "method": "protocolVersion", "args": []},
    {"id": 1, "reply": [19]},
    {"id": 2, "method": "listSnapshots(volumeUUID:)", "args": ["6F3C1A9E-2B4D-4E8F-9A1B-0C2D3E4F5A6B"]},
    {"id": 2, "reply": [[{"name": "a", "xid": 1, "createdAt": 0}], None]},
    {"event": "snapshotsChanged(volumeUUID:)", "args": ["6F3C1A9E-2B4D-4E8F-9A1B-0C2D3E4F5A6B"]},
    {"id": 3, "error": {"domain": "com.brambleoak.tessarune", "code": 1, "description": "Not permitted."}},
]
put("xpc_frames", "session", b"\x07" + b"".join(frame(m) for m in session))
put("xpc_frames", "one-byte-pieces", b"\x00" + frame(session[0]))
put("xpc_frames", "deep", b"\x3f" + frame({"id": 4, "method": "m", "args": [[[[[[[[1]]]]]]]]}))

snapshot = ('{"name":"n","xid":2,"createdAt":-1.5,"reclaimSizeBytes":9007199254740993,"sizeGeneration":7,'
            '"isProtected":true,"isAutoProtected":true,"displayName":"d","isIndexed":false,"tag":"t"}')
put("protocol_records", "snapshot", b"\x00" + snapshot.encode())
put("protocol_records", "snapshot-list", b"\x00[" + snapshot.encode() + b',{"name":"a","xid":1,"createdAt":0}]')
put("protocol_records", "mount-outcomes", b"\x04" + b'[{"path":"/media/Data@snap-5","error":null}]')

comparison = {
    "volumeUUID": "6F3C1A9E-2B4D-4E8F-9A1B-0C2D3E4F5A6B", "xidA": 256, "xidB": 300,
    "rows": [{"path": "docs/a.txt", "kind": "modified", "oldSize": 3, "newSize": 5,
              "oldMTimeNS": 1700000000000000000, "newMTimeNS": 1700000001000000000},
             {"path": "docs/b.txt", "oldPath": "docs/c.txt", "kind": "renamed"}],
    "treeEntries": [{"path": "docs", "size": 8, "type": "directory"}],
    "truncated": False, "totalRowCount": 2,
}
for target in ("plist_reader", "diff_artifacts"):
    put(target, "comparison.plist", plistlib.dumps(comparison, fmt=plistlib.FMT_BINARY))
put("plist_reader", "kinds.plist", plistlib.dumps(
    {"s": "text", "u": "\u00e9t\u00e9", "i": -5, "r": 1.5, "d": b"\x00\x01", "b": True, "a": [1, [2, {"k": 3}]]},
    fmt=plistlib.FMT_BINARY))
put("diff_artifacts", "comparison.json", json.dumps(comparison))

# Flag bits: 1 STARTTLS, 2 sign in.
put("smtp_replies", "plain-dialogue", b"\x00" + b"220 scripted ready\r\n250-mail.example.test\r\n250 SIZE 1000\r\n"
    b"250 sender ok\r\n250 ok\r\n354 go on\r\n250 queued\r\n221 bye\r\n")
put("smtp_replies", "sign-in", b"\x02" + b"220 ready\r\n250-mail.example.test\r\n250-AUTH=LOGIN\r\n"
    b"250 AUTH PLAIN LOGIN\r\n235 ok\r\n250 ok\r\n250 ok\r\n354 go\r\n250 queued\r\n221 bye\r\n")
put("smtp_replies", "refused", b"\x01" + b"220 ready\r\n250-x\r\n250 STARTTLS\r\n454 TLS not available\r\n")

policy = ('{"enabled":true,"cadence":"hourly","retention":[{"cadence":"hourly","count":24}],'
          '"protectForeignSnapshots":false}')
put("state_schedules", "two-volumes",
    '{"6F3C1A9E-2B4D-4E8F-9A1B-0C2D3E4F5A6B":%s,"1A2B3C4D-5E6F-4A8B-9C0D-1E2F3A4B5C6D":%s}' % (policy, policy))
put("state_schedules", "damaged", '{"x":{"enabled":true,"retention":[')
put("state_settings", "settings", '{"safetySnapshotRetentionHours":48,"excludedPaths":["/tmp","/var/cache"]}')
put("state_settings", "wrong-type", '{"safetySnapshotRetentionHours":"many"}')
put("state_volume_clocks", "clock",
    '{"6F3C1A9E-2B4D-4E8F-9A1B-0C2D3E4F5A6B":{"firstSeenAt":1000.5,"discoveryNoticeSent":false}}')
put("state_snapshot_names", "labels",
    '{"6F3C1A9E-2B4D-4E8F-9A1B-0C2D3E4F5A6B":{"com.brambleoak.Tessarune.manual.2025-01-01T00-00-00Z":"before"}}')
put("state_email_settings", "settings",
    '{"password":"hunter2","configuration":{"enabled":true,"host":"mail.example.org","port":587,'
    '"security":"startTLS","username":"ann","recipients":["ann@example.org"]}}')
put("state_email_outbox", "outbox",
    '{"pending":[],"dropped":4,"failureReported":true,"lastSentAt":"2026-12-13T10:15:02Z",'
    '"consecutiveFailures":2,"lastEmailedByKey":{"lowSpace":"2026-12-13T10:15:02Z"},'
    '"emailedUnresolvedKeys":["lowSpace"],"sentSourceIDs":["0A1B2C3D-4E5F-6789-ABCD-EF0123456789"]}')
put("forwarded_notifications", "resolve",
    '{"id":"0B4B1F1E-3D7C-4E55-9E0D-6F2B7A9C1D01","timestamp":"2026-12-13T10:00:00Z","kind":"resolve",'
    '"title":"Space is back","message":"","category":"lowSpace","importance":"normal",'
    '"volumeUUID":"6F3C1A9E-2B4D-4E8F-9A1B-0C2D3E4F5A6B","dedupeKey":"lowSpace:6F3C1A9E","cooldown":60,"emailable":true}')
put("forwarded_notifications", "deep", '{"id":"0B4B1F1E-3D7C-4E55-9E0D-6F2B7A9C1D01","x":' + "[" * 70 + "]" * 70 + "}")
put("state_notifications", "state", '{"lowSpace:6F3C1A9E":"2026-12-13T10:15:02Z","emailDeliveryFailure":"2026-12-12T00:00:00Z"}')

mountinfo = ("22 1 0:21 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
             "40 22 0:45 /vol/.tessarune-snapshots/com.brambleoak.Tessarune.2026 /media/My\\040Vol@snap-5 "
             "ro,nosuid shared:7 - btrfs /dev/loop0 ro,subvolid=260,subvol=/vol\n"
             "41 22 0:46 / /mnt/top rw - btrfs /dev/loop0 rw,subvolid=5,subvol=/\n")
put("mount_table", "fixture", mountinfo)
# What the btrfs test fixture mounts: a loop image, a subvolume and a snapshot.
put("mount_table", "btrfs-fixture",
    "27 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
    "310 27 0:88 / /tmp/tessarune-btrfs-Ab12/mnt rw,relatime - btrfs /dev/loop3 rw,space_cache=v2,subvolid=5,subvol=/\n"
    "311 310 0:88 /data /tmp/tessarune-btrfs-Ab12/data rw,nosuid,nodev - btrfs /dev/loop3 rw,subvolid=256,subvol=/data\n"
    "312 27 0:88 /data/.tessarune-snapshots/com.brambleoak.Tessarune.manual.2025-01-01T00-00-00Z "
    "/media/Data@snap-300 ro,nosuid,nodev shared:9 master:2 - btrfs /dev/loop3 ro,subvolid=300,"
    "subvol=/data/.tessarune-snapshots/com.brambleoak.Tessarune.manual.2025-01-01T00-00-00Z\n")

fstab_line = ("UUID=0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0\t/mnt/data\tbtrfs\trw,subvol=/data,nosuid,nodev,nofail,"
              "x-systemd.device-timeout=10s,x-tessarune.volume=00000000-0000-0000-0000-000000000001\t0\t0\n")
put("fstab_lines", "fstab", "# /etc/fstab\nUUID=abc / ext4 defaults 0 1\n" + fstab_line +
    "UUID=x /mnt/My\\040Disk btrfs x-tessarune.volume=00000000-0000-0000-0000-000000000002 0 0\n")

event = ('{"id":"0A1B2C3D-4E5F-6789-ABCD-EF0123456789","timestamp":"2026-12-13T10:15:02Z","kind":"createSnapshot",'
         '"client":"cli","volumeName":"Data","volumeUUID":"U","detail":"","succeeded":true,"durationMs":0}')
put("log_lines", "events", event + "\n" + event.replace("cli", "gui") + "\nnot json\n" + event[:40])

def record(inode, name, kind):
    raw = name.encode() + b"\0"
    length = (19 + len(raw) + 7) // 8 * 8
    return struct.pack("<QqHB", inode, 0, length, kind) + raw.ljust(length - 19, b"\0")

put("directory_entries", "batch", record(256, ".", 4) + record(2, "..", 4) + record(257, "a", 4) +
    record(258, "b", 8) + record(259, "gone", 8))

words = {
    "list": ["list"], "list-json": ["list", "--json", "Data"], "snapshot": ["snapshot", "Data", "--label", "before upgrade"],
    "destroy": ["destroy", "Data@HEAD~1", "--force"],
    "schedule-set": ["schedule", "set", "Data", "--hourly=24", "--low-bytes=10G", "--enabled=true"],
    "diff": ["diff", "Data@256", "Data@300", "--json"], "mount": ["mount", "Data@release"],
    "hold": ["hold", "Data@before upgrade"], "tag": ["tag", "Data@HEAD", "release"],
    "email": ["email", "set", "--host=mail.example.org", "--port=587"],
}
for name, w in words.items():
    put("cli_words", name, "\0".join(w))

for i, operand in enumerate(["Data@HEAD~1", "loop0s256@256", "/mnt/data@before upgrade",
                             "6F3C1A9E-2B4D-4E8F-9A1B-0C2D3E4F5A6B@release", "~/x/../y//", "data"]):
    put("cli_operands", "operand-%d" % i, operand)

# Contents of sysfs files as a virtio disk and a loop device of the build
# machine gave them: disk size, ro, removable, device/model, then the
# partition's size, ro and partition ("" leaves a file out).
def sysfs(*files, name=None):
    return "\0".join(list(files) + ([name] if name is not None else []))

put("block_devices", "vda", sysfs("536870912\n", "0\n", "0\n", "", "", "", "", name="vdx"))
put("block_devices", "loop0", sysfs("0\n", "0\n", "0\n", "", "", "", "", name="vdx"))
put("block_devices", "vda-as-partition", sysfs("536870912\n", "0\n", "0\n", "", "536870912\n", "0\n", "1\n"))
