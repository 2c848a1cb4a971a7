"""The long-lived engine table: one program on a fresh engine and on an engine that has
evaluated many small forms first.

A row's child process alternates the two engines and reports the medians: the ratio says how
much the forms an engine has run and dropped still cost it.
"""

from __future__ import annotations

import statistics
import time
from dataclasses import dataclass

from .common import Notes, Run, fmt_time, print_columns, problem_text, read_program, \
    run_child as measure_in_child, same, short
from .runtimes import load_quorvex

LIST_TAG = " (long-lived engine)"
CHILD_OPTION = "--aging-child"


@dataclass
class AgingRow:
    name: str
    title: str
    target_text: str
    limit: float  # aged/fresh
    note: str = ""


ROWS = [
    AgingRow("aged", "alloc loop after 1e5 evals", "<=1.2x fresh", 1.2,
             "(run 200000) of alloc.qv on an Engine.bare() that first evaluated 1e5 small forms "
             "(alternately (f 1) and a form with a string constant), against a fresh one"),
]
BY_NAME = {a.name: a for a in ROWS}
AGED_EVALS = 100_000
AGED_ALLOC_N = 200_000


def run_child(name: str, args) -> int:
    """Child side of an aging row: prints `aging FRESH_S AGED_S` or a problem."""
    qv, reason = load_quorvex()
    if qv is None:
        print(f"aging-problem cannot run: {reason}", flush=True)
        return 0
    program = read_program("alloc", "qv")
    call = f"(run {AGED_ALLOC_N})"
    expected = [AGED_ALLOC_N - 1, AGED_ALLOC_N, 2 * (AGED_ALLOC_N - 1)]
    fresh = qv.Engine.bare()
    fresh.eval(program)
    aged = qv.Engine.bare()
    aged.eval(program)
    aged.eval("(defn f [x] (+ x 1))")
    for i in range(AGED_EVALS // 2):
        aged.eval("(f 1)")
        aged.eval(f'(count "a string constant of form number {i}")')
    samples: dict[str, list[float]] = {"fresh": [], "aged": []}
    for _ in range(args.reps + 1):  # the first round warms up and checks
        for label, engine in (("fresh", fresh), ("aged", aged)):
            start = time.perf_counter()
            result = engine.eval(call)
            samples[label].append(time.perf_counter() - start)
            if not same(result, expected):
                print(f"aging-problem WRONG: got {short(result)}", flush=True)
                return 0
    fresh_s = statistics.median(samples["fresh"][1:])
    aged_s = statistics.median(samples["aged"][1:])
    print(f"aging {fresh_s} {aged_s}", flush=True)
    return 0


def print_table(rows: list[AgingRow], run: Run, notes: Notes) -> bool:
    """Measures and prints the aging rows; answers whether one of them was wrong."""
    headers = ["long-lived engine", "fresh", "aged", "aged/fresh", "target", "status"]
    table = []
    wrong = False
    for row in rows:
        figures, problem = measure_in_child(CHILD_OPTION, row.name, "aging", 600,
                                            ("--reps", str(run.args.reps)))
        if problem:
            wrong = wrong or problem.startswith("WRONG")
            table.append([row.title, problem_text(problem, notes), "-", "-", row.target_text,
                          "-"])
            continue
        fresh, aged = (float(f) for f in figures)
        ratio = aged / fresh
        table.append([row.title, fmt_time(fresh, "ms"), fmt_time(aged, "ms"), f"{ratio:.2f}x",
                      row.target_text, "met" if ratio <= row.limit else "MISSED"])
    print_columns(headers, table, {1, 2, 3})
    return wrong
