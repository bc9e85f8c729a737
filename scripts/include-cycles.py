#!/usr/bin/env python3
"""Prints every include cycle among the files under <root>/<folder> (default
app) and exits 1 when there is one. An include is followed when its quoted
path names a file of that folder, from the checkout's root or from the
including file's own folder.
  include-cycles.py [root] [folder]
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def graph_of(root, folder):
    files = set()
    for d, _, names in os.walk(os.path.join(root, folder)):
        for n in names:
            if n.endswith((".hpp", ".h", ".cpp", ".cc")):
                files.add(os.path.relpath(os.path.join(d, n), root))
    graph = {}
    for p in files:
        edges = []
        with open(os.path.join(root, p), errors="replace") as f:
            for line in f:
                m = INCLUDE.match(line)
                if not m:
                    continue
                for cand in (m.group(1), os.path.normpath(os.path.join(os.path.dirname(p), m.group(1)))):
                    if cand in files:
                        edges.append(cand)
                        break
        graph[p] = edges
    return graph


def cycles(graph):
    """Strongly connected components of more than one file, or a file that includes itself (Tarjan, iterative)."""
    index, low, on, stack, found = {}, {}, set(), [], []
    for start in sorted(graph):
        if start in index:
            continue
        work = [(start, 0)]
        while work:
            v, i = work.pop()
            if i == 0:
                index[v] = low[v] = len(index)
                stack.append(v)
                on.add(v)
            edges = graph[v]
            if i < len(edges):
                work.append((v, i + 1))
                w = edges[i]
                if w not in index:
                    work.append((w, 0))
                elif w in on:
                    low[v] = min(low[v], index[w])
                continue
            if low[v] == index[v]:
                comp = []
                while True:
                    w = stack.pop()
                    on.discard(w)
                    comp.append(w)
                    if w == v:
                        break
                if len(comp) > 1 or v in graph[v]:
                    found.append(sorted(comp))
            if work:
                parent = work[-1][0]
                low[parent] = min(low[parent], low[v])
    return found


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    folder = sys.argv[2] if len(sys.argv) > 2 else "app"
    graph = graph_of(root, folder)
    found = cycles(graph)
    for comp in found:
        print("include cycle among: " + ", ".join(comp))
    print("%d files, %d includes inside %s/, %d cycles" % (len(graph), sum(map(len, graph.values())), folder, len(found)))
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
