#!/usr/bin/env python3
"""Draws a trace written by `procinit-sim run --trace` as an SVG picture:
one row per processor, its slices as boxes, instant events as ticks and the
IPI arrows as lines, in two panels: the whole boot, and the stretch from the
first procedure to the end, where the dispatch rounds are.

    trace_picture.py TRACE.json PICTURE.svg
"""
import html
import json
import sys

COLOURS = {"procedure": "#4c78a8", "wait": "#bbbbbb", "smm": "#e45756", "ipi": "#f58518"}
ROW, LABEL, WIDTH = 16, 190, 1100


def panel(events, names, first, last, top, title):
    rows = sorted(names, key=lambda tid: names[tid][1])
    y_of = {tid: top + 22 + i * ROW for i, tid in enumerate(rows)}
    scale = (WIDTH - LABEL - 10) / max(last - first, 1e-9)
    x = lambda ts: LABEL + (min(max(ts, first), last) - first) * scale
    out = [f'<text x="4" y="{top + 12}" font-weight="bold">{html.escape(title)}</text>']
    for tid in rows:
        out.append(f'<text x="4" y="{y_of[tid] + 11}">{html.escape(names[tid][0])}</text>')
    # Longest first, so that a procedure run inside another (the dispatch
    # loop runs inside the start-up procedure) is drawn over it.
    for e in sorted(events, key=lambda e: -e.get("dur", 0)):
        if e["ph"] == "X" and e["ts"] <= last and e["ts"] + e["dur"] >= first and e["tid"] in y_of:
            x0, x1 = x(e["ts"]), x(e["ts"] + e["dur"])
            colour = COLOURS.get(e.get("cat"), "#72b7b2")
            if e.get("args", {}).get("unfinished"):
                colour = "#c6dbef"
            out.append(f'<rect x="{x0:.2f}" y="{y_of[e["tid"]] + 1}" width="{max(x1 - x0, 0.8):.2f}" height="{ROW - 3}" '
                       f'fill="{colour}"><title>{html.escape(e["name"])}</title></rect>')
        elif e["ph"] == "i" and first <= e["ts"] <= last:
            ys = (top + 20, y_of[rows[-1]] + ROW) if e.get("s") == "g" else (y_of[e["tid"]], y_of[e["tid"]] + ROW)
            out.append(f'<line x1="{x(e["ts"]):.2f}" x2="{x(e["ts"]):.2f}" y1="{ys[0]}" y2="{ys[1]}" stroke="#54a24b" '
                       f'stroke-width="1.5"><title>{html.escape(e["name"])}</title></line>')
    starts = {e["id"]: e for e in events if e["ph"] == "s"}
    for e in events:
        if e["ph"] == "f" and e["id"] in starts:
            s = starts[e["id"]]
            if first <= s["ts"] <= last or first <= e["ts"] <= last:
                out.append(f'<line x1="{x(s["ts"]):.2f}" y1="{y_of[s["tid"]] + ROW / 2}" x2="{x(e["ts"]):.2f}" '
                           f'y2="{y_of[e["tid"]] + ROW / 2}" stroke="#f58518" stroke-width="0.6"/>')
    axis = y_of[rows[-1]] + ROW + 12
    out.append(f'<text x="{LABEL}" y="{axis}">{first:.1f} us</text>')
    out.append(f'<text x="{WIDTH - 10}" y="{axis}" text-anchor="end">{last:.1f} us</text>')
    return out, axis + 10


def main():
    trace = json.load(open(sys.argv[1]))["traceEvents"]
    names, order = {}, {}
    for e in trace:
        if e["ph"] == "M" and e["name"] == "thread_name" and e["pid"] == 1:
            names[e["tid"]] = e["args"]["name"]
        if e["ph"] == "M" and e["name"] == "thread_sort_index" and e["pid"] == 1:
            order[e["tid"]] = e["args"]["sort_index"]
    names = {tid: (name, order.get(tid, tid)) for tid, name in names.items()}
    events = [e for e in trace if e["ph"] != "M" and e["pid"] == 1]
    end = max(e["ts"] + e.get("dur", 0) for e in events)
    first_procedure = min(e["ts"] for e in events if e.get("cat") == "procedure")
    body, y = panel(events, names, 0, end, 0, "The whole boot (virtual time)")
    zoom, y = panel(events, names, first_procedure - 2, end, y + 10,
                    "From the first procedure on: the dispatch rounds")
    legend = " ".join(f'<tspan fill="{c}">&#9632; {k}</tspan>' for k, c in COLOURS.items())
    print(f'<svg xmlns="http://www.w3.org/2000/svg" width="{WIDTH}" height="{y + 20}" font-family="sans-serif" '
          f'font-size="11"><rect width="100%" height="100%" fill="white"/>', file=open(sys.argv[2], "w"))
    with open(sys.argv[2], "a") as f:
        f.write("\n".join(body + zoom))
        f.write(f'\n<text x="4" y="{y + 12}">{legend} <tspan fill="#54a24b">| status code / end of boot</tspan></text>\n</svg>\n')


if __name__ == "__main__":
    main()
