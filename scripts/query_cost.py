#!/usr/bin/env python3
"""Which query makes the text filter dearest: times one filter call per query.

Calls qtune_filter_and_sort_tracks_json(list, query, 0, NULL, 0) through the
shared library, as a host does, for many candidate queries over one track list
(by default one the fixed-heap benchmark writes: bench/qtune_bench
--qtune_write_inputs=DIR), and prints for each the median time per call, the
tracks it selects and its time over a one-byte query's, measured in the same
rounds. The whole call is timed: reading the list, selecting, writing the
selected tracks; a query that selects few tracks writes less, so compare its
time with that of a one-byte query that also selects few.

    scripts/query_cost.py --lib build/release/libNAME.so --tracks DIR/tracks-10000.json
    scripts/query_cost.py --lib OLD/libNAME.so --lib build/release/libNAME.so --text a   # two builds, a hostile list

Each query gets warm-up calls, then --calls timed calls per round; the rounds
run the queries in a shuffled order and the median is over every timed call.
"""

import argparse
import ctypes
import json
import os
import random
import statistics
import sys
import time


def candidates(titles, artists):
    """The candidate queries, each with the shape it stands for."""
    out = []
    for c in "abcdefghijklmnopqrstuvwxyz0123456789":
        out.append(("one byte", c))
    out.append(("one byte", "E"))
    out.append(("one byte", "\xc3"))  # a UTF-8 lead byte, as a one-byte str of latin-1
    for q in ["an", "e ", " t", "er", "in", "ar", "on", "ee", "aa", "zq", "xx", "q!", "the", "ing", "and", "eee"]:
        out.append(("two/three bytes", q))
    for unit in ["a", "e", "ab", "aab", "aaab", "aaaab", "ea", "ee", "an", "abc", "ne", "e e"]:
        for n in (2, 4, 8, 32, 255):
            q = (unit * (n // len(unit) + 1))[:n]
            out.append(("periodic", q))
    for unit in ["a", "e", "n"]:
        for n in (3, 15, 254):
            out.append(("run then other byte", unit * n + "b"))
            out.append(("run then other byte", unit * n + "q"))
    # Prefixes of real titles and artists that then go wrong: they match a
    # long way in many tracks and select none.
    common = {}
    for t in titles + artists:
        common[t] = common.get(t, 0) + 1
    for text, _ in sorted(common.items(), key=lambda kv: -kv[1])[:6]:
        for cut in (1, 3, len(text) - 1, len(text)):
            if cut >= 1:
                out.append(("prefix of a real text", text[:cut]))
                out.append(("prefix then wrong byte", text[:cut] + "#"))
        long_q = (text + " ") * 40
        out.append(("long, real text repeated", long_q[:255]))
        out.append(("long, real text then junk", (text + "#" * 255)[:255]))
    for q in ["MIDNIGHT", "mIdNiGhT", "The ", "THE S", "Night", "nIGHT dRIVE"]:
        out.append(("mixed case", q))
    # Seen most often as a first byte in the list's texts.
    counts = {}
    for t in titles + artists:
        for ch in t:
            counts[ch] = counts.get(ch, 0) + 1
    for ch, _ in sorted(counts.items(), key=lambda kv: -kv[1])[:6]:
        if ch.strip():
            out.append(("common first byte", ch + "#"))
            out.append(("common first byte", ch + ch + "#"))
            out.append(("common first byte", ch * 254 + "#"))
    seen = set()
    unique = []
    for shape, q in out:
        if q not in seen:
            seen.add(q)
            unique.append((shape, q))
    return unique


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--lib", action="append", required=True,
                   help="the library's shared object; given again, another build timed in the same rounds "
                   "(the rows are ordered by the first)")
    src = p.add_mutually_exclusive_group(required=True)
    src.add_argument("--tracks", help="a JSON track list")
    src.add_argument("--text", help="instead, a list of --count tracks whose title and artist are TEXT "
                     "repeated to --length bytes (a hostile list: TEXT \"a\" makes the bench's repetitive one)")
    p.add_argument("--count", type=int, default=10000)
    p.add_argument("--length", type=int, default=1000)
    p.add_argument("--calls", type=int, default=7, help="timed calls per query and round")
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--warmup", type=int, default=2)
    p.add_argument("--baseline", default="e", help="the one-byte query every other is put against")
    p.add_argument("--top", type=int, default=25, help="rows to print, dearest first (0: all)")
    p.add_argument("--max-selected", type=int, default=1 << 62,
                   help="show only the queries that select at most this many tracks")
    p.add_argument("--query", action="append", help="time only these queries (and the baseline)")
    a = p.parse_args()

    libs = []
    for path in a.lib:
        # Each build its own copy: RTLD_LOCAL keeps their symbols apart.
        lib = ctypes.CDLL(os.path.abspath(path), mode=os.RTLD_LOCAL)
        lib.qtune_filter_and_sort_tracks_json.restype = ctypes.c_void_p
        lib.qtune_filter_and_sort_tracks_json.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int,
                                                         ctypes.c_char_p, ctypes.c_int]
        lib.qtune_free.argtypes = [ctypes.c_void_p]
        lib.qtune_free.restype = None
        libs.append(lib)

    if a.tracks:
        raw = open(a.tracks, "rb").read()
    else:
        text = (a.text * (a.length // len(a.text) + 1))[: a.length]
        track = json.dumps({"title": text, "artist": text})
        raw = ("[" + ",".join([track] * a.count) + "]").encode()
    doc = json.loads(raw)
    titles = [t["title"] for t in doc if isinstance(t.get("title"), str)]
    artists = [t["artist"] for t in doc if isinstance(t.get("artist"), str)]
    if a.query:
        queries = [("given", q) for q in a.query]
    else:
        queries = candidates(titles, artists)
    if all(q != a.baseline for _, q in queries):
        queries.insert(0, ("one byte", a.baseline))
    # Queries are bytes; a str stands for its UTF-8, except the single
    # characters below 0x100 given as lone bytes.
    def to_bytes(q):
        if len(q) == 1 and 0x80 <= ord(q) < 0x100:
            return q.encode("latin-1")
        return q.encode("utf-8")[:300]

    encoded = [to_bytes(q) for _, q in queries]

    def call(lib, qb):
        t0 = time.perf_counter_ns()
        r = lib.qtune_filter_and_sort_tracks_json(raw, qb, 0, None, 0)
        t1 = time.perf_counter_ns()
        if not r:
            sys.exit("a call failed")
        return t1 - t0, r

    # Every build must select the same tracks.
    selected = []
    for qb in encoded:
        outs = set()
        for lib in libs:
            _, r = call(lib, qb)
            outs.add(ctypes.string_at(r))
            lib.qtune_free(r)
        if len(outs) != 1:
            sys.exit(f"the builds select differently for {qb!r}")
        selected.append(len(json.loads(outs.pop())))

    times = [[[] for _ in queries] for _ in libs]
    order = [(li, qi) for li in range(len(libs)) for qi in range(len(queries))]
    rng = random.Random(7)
    for _ in range(a.rounds):
        rng.shuffle(order)
        for li, qi in order:
            for k in range(a.warmup + a.calls):
                dt, r = call(libs[li], encoded[qi])
                libs[li].qtune_free(r)
                if k >= a.warmup:
                    times[li][qi].append(dt)

    base = next(i for i, (_, q) in enumerate(queries) if q == a.baseline)
    med = [[statistics.median(t) for t in per_lib] for per_lib in times]
    rows = [(i, shape, q, selected[i]) for i, (shape, q) in enumerate(queries) if selected[i] <= a.max_selected]
    rows.sort(key=lambda r: -med[0][r[0]] / med[0][base])
    if a.top:
        rows = rows[: a.top]
    for li, path in enumerate(a.lib):
        print(f"build {li + 1}: {path}; baseline {a.baseline!r}: {med[li][base] / 1e6:.3f} ms, "
              f"{selected[base]} tracks selected")
    head = "".join(f"{'ms (' + str(li + 1) + ')':>9} {'x base':>7}" for li in range(len(libs)))
    print(f"{head} {'selected':>8}  shape: query")
    for i, shape, q, n in rows:
        cols = "".join(f"{med[li][i] / 1e6:9.3f} {med[li][i] / med[li][base]:7.2f}" for li in range(len(libs)))
        shown = q if len(q) <= 40 else f"{q[:20]}...{q[-8:]} ({len(to_bytes(q))} bytes)"
        print(f"{cols} {n:8d}  {shape}: {shown!r}")


if __name__ == "__main__":
    main()
