"""The collector pacing table: the `alloc` program's run in an engine that holds something the
collector must deal with, against the same run in an engine that holds nothing.

The run makes a million three-element vectors, all but the last garbage. Both engines live in
one child process, so the large structures are freed with it; their runs alternate, and each
figure is the mean of all timed runs: a collection of the large structure falls into some runs
and not others, and a median would leave it out.
"""

from __future__ import annotations

import gc
import time
from dataclasses import dataclass

from .common import Notes, Run, fmt_time, print_columns, problem_text, read_program, \
    run_child as measure_in_child, short
from .runtimes import load_quorvex

LIST_TAG = " (collector pacing)"
CHILD_OPTION = "--pacing-child"


@dataclass
class PacingRow:
    name: str
    title: str
    limit: float  # the ratio to the empty engine's time
    note: str = ""


ROWS = [
    PacingRow("pacebig", "1M allocs, 20M-elt vector live", 2.0,
              "a 20,000,000-element vector defined from a Python list stays live"),
    PacingRow("paceburst", "1M allocs after a dropped burst", 1.5,
              "3,000,000 small vectors built in a loop and dropped; timed after 6M further "
              "allocations, by which the collector has found the burst dead"),
]
BY_NAME = {r.name: r for r in ROWS}
PACING_ALLOCS = 1_000_000
PACING_RUNS = 10


def run_child(name: str, args) -> int:
    """Child side of a pacing row: prints `pacing ROW_SECONDS EMPTY_SECONDS` or a problem."""
    qv, reason = load_quorvex()
    if qv is None:
        print(f"pacing-problem cannot run: {reason}", flush=True)
        return 0
    n = PACING_ALLOCS
    run = f"(run {n})"
    expected = [n - 1, n, 2 * (n - 1)]
    empty = qv.Engine.bare()
    loaded = qv.Engine.bare()
    for engine in (empty, loaded):
        engine.eval(read_program("alloc", "qv"))
    if name == "pacebig":
        data = list(range(20_000_000))
        loaded.define("big", data)
        del data
        gc.collect()
    else:
        loaded.eval("(def burst (loop [i 0 acc []] "
                    "(if (< i 3000000) (recur (+ i 1) (conj acc [i])) acc)))")
        loaded.eval("(def burst nil)")
        for _ in range(6):
            loaded.eval(run)
    totals = [0.0, 0.0]
    for rep in range(PACING_RUNS + 1):  # the first pair is the warm-up
        for k, engine in enumerate((loaded, empty)):
            start = time.perf_counter()
            got = engine.eval(run)
            seconds = time.perf_counter() - start
            if got != expected:
                print(f"pacing-problem WRONG: got {short(got)}", flush=True)
                return 0
            if rep > 0:
                totals[k] += seconds
    print(f"pacing {totals[0] / PACING_RUNS} {totals[1] / PACING_RUNS}", flush=True)
    return 0


def print_table(rows: list[PacingRow], run: Run, notes: Notes) -> bool:
    """Measures and prints the pacing rows; answers whether one of them was wrong."""
    headers = ["collector pacing", "quorvex", "empty engine", "ratio", "target", "status"]
    table = []
    wrong = False
    for row in rows:
        target = f"<={row.limit:g}x empty"
        figures, problem = measure_in_child(CHILD_OPTION, row.name, "pacing", 600)
        if problem:
            wrong = wrong or problem.startswith("WRONG")
            table.append([row.title, problem_text(problem, notes), "-", "-", target, "-"])
            continue
        loaded, empty = (float(f) for f in figures)
        ratio = loaded / empty
        table.append([row.title, fmt_time(loaded, "ms"), fmt_time(empty, "ms"), f"{ratio:.2f}x",
                      target, "met" if ratio <= row.limit else "MISSED"])
    print_columns(headers, table, {1, 2, 3})
    return wrong
