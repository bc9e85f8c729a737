#!/usr/bin/env python3
"""Prints every string literal of the installed programs' sources that holds
a word with no meaning on Linux, and exits 1 when there is one.

The sources are the C++ files under app, cli, helper, shared, platform and
findersync, their tests/ folders left out. Comments and #include lines are
skipped; literals that only white space separates are read as one text, so
a sentence split over lines is read whole. A text that the allow list
(user-words-allow.txt beside this file) names for its file is a key, a
protocol or command name or a path that the code must match, and is not
reported. Each entry is "<file>: <text>", the text exactly as the literal
holds it in that file: the same text anywhere else is reported.
  user-words.py [root] [allow-list]
"""
import os
import re
import sys

FOLDERS = ("app", "cli", "helper", "shared", "platform", "findersync")
SUFFIXES = (".cpp", ".hpp", ".h", ".cc")

# Each word is named with what it is on Linux (docs/platform.md).
WORDS = [
    (r"APFS|\bapfsx?\b", "btrfs"),
    (r"\bQuick Look\b", "a preview"),
    (r"\bdisk(?:N|\d+)(?:s\d+)?\b", "a device name such as loop0 or sda, loop0s256 for a volume"),
    (r"\bFinder\b", "the file manager"),
    (r"\b[Ss]potlight\b", "the search index"),
    (r"\bTime Machine\b", "a backup disk"),
    (r"\bSystem (?:Settings|Preferences)\b", "the desktop's settings"),
    (r"\bmacOS\b|\bMac OS\b|\bMac\b", "Linux, this computer"),
    (r"\bXPC\b", "the helper's socket call"),
    (r"\bFileVault\b", "LUKS"),
    (r"\bFull Disk Access\b", "read access to every folder"),
    (r"\bApplication Support\b", "the application's data folder"),
    (r"\bfsctl\b", "the btrfs quota measure"),
    (r"\bKeychain\b", "the secret store"),
    (r"(?<![\w/.])/(?:Volumes|Applications|Users)\b", "/media, /usr and /opt, /home"),
]
WORD = re.compile("|".join("(?:%s)" % w for w, _ in WORDS))


# One pass over a source: comments, #include lines, literals, numbers (their
# digit separators are no character literals) and identifiers (their
# letters are no literal prefixes); the leftmost token wins.
TOKEN = re.compile(
    r"(?P<comment>//[^\n]*|/\*.*?\*/)"
    r"|(?P<include>^[ \t]*#[ \t]*include\b[^\n]*)"
    r'|(?:u8|u|U|L)?R"(?P<delim>[^()\\\s]{0,16})\((?P<raw>.*?)\)(?P=delim)"'
    r'|(?:u8|u|U|L)?"(?P<string>(?:[^"\\\n]|\\.)*)"'
    r"|\.?\d(?:[eEpP][+-]|[\w.'])*"
    r"|(?:u8|u|U|L)?'(?:[^'\\\n]|\\.)*'"
    r"|[A-Za-z_]\w*",
    re.S | re.M,
)


def literals(text):
    """(line, text) of every string literal run outside comments and #include lines."""
    out = []
    run, run_start, run_end = None, 0, 0

    def close():
        if run is not None:
            out.append((text.count("\n", 0, run_start) + 1, run))

    for m in TOKEN.finditer(text):
        body = m.group("raw") if m.group("raw") is not None else m.group("string")
        if body is not None and run is not None and not text[run_end:m.start()].strip():
            run += body
            run_end = m.end()
        elif body is not None:
            close()
            run, run_start, run_end = body, m.start(), m.end()
        else:
            close()
            run = None
    close()
    return out


def allow_list(path):
    """{(file, text)} of the allow list; a line of another form is an error."""
    allowed = set()
    with open(path) as f:
        for number, raw in enumerate(f, 1):
            entry = raw.rstrip("\n")
            if not entry.strip() or entry.lstrip().startswith("#"):
                continue
            file, sep, text = entry.partition(": ")
            if not sep or not file or not text:
                sys.exit(f"{path}:{number}: expected <file>: <text>, got {entry!r}")
            allowed.add((file, text))
    return allowed


def findings(root, allowed):
    found = []
    for folder in FOLDERS:
        for d, dirs, names in os.walk(os.path.join(root, folder)):
            dirs[:] = sorted(x for x in dirs if x != "tests")
            for name in sorted(names):
                if not name.endswith(SUFFIXES):
                    continue
                path = os.path.join(d, name)
                relative = os.path.relpath(path, root)
                with open(path, errors="replace") as f:
                    source = f.read()
                for line, text in literals(source):
                    m = WORD.search(text)
                    if m and (relative, text) not in allowed:
                        found.append((relative, line, m.group(0), text))
    return found


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..")
    allowed = allow_list(sys.argv[2] if len(sys.argv) > 2 else os.path.join(here, "user-words-allow.txt"))
    found = findings(root, allowed)
    for path, line, word, text in found:
        meaning = next(m for w, m in WORDS if re.fullmatch(w, word) or re.search(w, word))
        print(f'{path}:{line}: "{word}" (on Linux: {meaning}): "{text}"')
    print(f"{len(found)} text(s) with a word that has no meaning on Linux")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
