#!/usr/bin/env python3
"""Prints every string literal of the installed programs' sources that holds
a word with no meaning on Linux, and exits 1 when there is one.

The sources are the C++ files under app, cli, helper, shared, platform and
findersync, their tests/ folders left out. Comments and #include lines are
skipped; literals that only white space separates are read as one text, so
a sentence split over lines is read whole. A text that the allow list
(user-words-allow.txt beside this file, one regular expression a line
matching the whole text) names is a key, a protocol or command name or a
path that never reaches a user, and is not reported.
  user-words.py [root] [allow-list]
"""
import os
import re
import sys

FOLDERS = ("app", "cli", "helper", "shared", "platform", "findersync")
SUFFIXES = (".cpp", ".hpp", ".h", ".cc")

# Each word is named with what it is on Linux (docs/platform.md).
WORDS = [
    (r"\bAPFS\b", "btrfs"),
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


def literals(text):
    """(line, text) of every string literal run outside comments and #include lines."""
    out, i, n, line = [], 0, len(text), 1
    run, run_line, gap = None, 0, False

    def close():
        nonlocal run
        if run is not None:
            out.append((run_line, run))
        run = None

    at_line_start = True
    while i < n:
        c = text[i]
        if c == "\n":
            line += 1
            i += 1
            at_line_start = True
            continue
        if c in " \t\r":
            i += 1
            continue
        if at_line_start and c == "#":
            # Preprocessor lines: an include names a file, not a text.
            end = text.find("\n", i)
            end = n if end < 0 else end
            if re.match(r"#\s*include\b", text[i:end]):
                close()
                i = end
                continue
        at_line_start = False
        if text.startswith("//", i):
            end = text.find("\n", i)
            i = n if end < 0 else end
            continue
        if text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            line += text.count("\n", i, end)
            i = end
            continue
        m = re.compile(r'(?:u8|u|U|L)?R"([^()\\\s]{0,16})\(').match(text, i)
        if m and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            close_mark = ")" + m.group(1) + '"'
            end = text.find(close_mark, m.end())
            end = n if end < 0 else end
            body = text[m.end():end]
            if run is None:
                run, run_line = "", line
            run += body
            line += body.count("\n")
            i = end + len(close_mark)
            continue
        m = re.compile(r'(?:u8|u|U|L)?"').match(text, i)
        if m and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            j = m.end()
            body = []
            while j < n and text[j] != '"' and text[j] != "\n":
                if text[j] == "\\" and j + 1 < n:
                    body.append(text[j:j + 2])
                    j += 2
                else:
                    body.append(text[j])
                    j += 1
            if run is None:
                run, run_line = "", line
            run += "".join(body)
            i = j + 1
            continue
        if c == "'":
            # A character literal, or a digit separator (1'000).
            if i > 0 and text[i - 1].isalnum() and not re.match(r"(?:u8|u|U|L)'", text[i - 1:i + 1]):
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != "'" and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            close()
            i = j + 1
            continue
        close()
        i += 1
    close()
    return out


def allow_list(path):
    patterns = []
    with open(path) as f:
        for raw in f:
            entry = raw.rstrip("\n")
            if entry.strip() and not entry.lstrip().startswith("#"):
                patterns.append(re.compile(entry))
    return patterns


def findings(root, allowed):
    found = []
    for folder in FOLDERS:
        for d, dirs, names in os.walk(os.path.join(root, folder)):
            dirs[:] = sorted(x for x in dirs if x != "tests")
            for name in sorted(names):
                if not name.endswith(SUFFIXES):
                    continue
                path = os.path.join(d, name)
                with open(path, errors="replace") as f:
                    source = f.read()
                for line, text in literals(source):
                    m = WORD.search(text)
                    if m and not any(p.fullmatch(text) for p in allowed):
                        found.append((os.path.relpath(path, root), line, m.group(0), text))
    return found


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..")
    allowed = allow_list(sys.argv[2] if len(sys.argv) > 2 else os.path.join(here, "user-words-allow.txt"))
    found = findings(root, allowed)
    linux = {}
    for w, meaning in WORDS:
        linux[w] = meaning
    for path, line, word, text in found:
        meaning = next(m for w, m in WORDS if re.fullmatch(w, word))
        print(f'{path}:{line}: "{word}" (on Linux: {meaning}): "{text}"')
    print(f"{len(found)} text(s) with a word that has no meaning on Linux")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
