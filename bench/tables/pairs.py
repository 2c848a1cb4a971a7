"""The in-language table: a language form against the same algorithm written by hand in the
language, both in one Engine.bare() of the runner's process.

The ratio is form / hand-written, and the target bounds it.
"""

from __future__ import annotations

import gc
from dataclasses import dataclass
from typing import Any, Callable

from .common import Cell, Notes, Run, cell_text, fmt_ratio, measure, measure_side_by_side, \
    print_columns
from .language_rows import Bench, program_bench, shapes_sum

LIST_TAG = " (against the language by hand)"


@dataclass
class PairRow:
    name: str
    title: str
    stem: str  # the program that uses the form
    hand_stem: str  # the same algorithm written by hand
    n: int
    small_n: int
    expected: Callable[[int], Any]
    limit: float
    note: str = ""

    def bench(self, stem: str) -> Bench:
        return program_bench(self.name, stem, self.title, self.n, self.small_n, self.expected)


ROWS = [
    PairRow("matchif", "match on variants x1M", "match_shapes", "match_shapes_if", 1_000_000,
            1_000, shapes_sum, 1.5,
            "the `match` row's program against variant predicates and get"),
    PairRow("letvec", "let [a b] in a loop x1M", "destructure_vec", "destructure_vec_nth",
            1_000_000, 1_000,
            lambda n: 44 * (n // 3) + (2 if n % 3 >= 1 else 0) + (12 if n % 3 == 2 else 0), 1.5,
            "against (nth p 0) and (nth p 1)"),
    PairRow("letmap", "let {:keys [x y]} in a loop x1M", "destructure_map",
            "destructure_map_get", 1_000_000, 1_000,
            lambda n: 21 * (n // 3) + (3 if n % 3 >= 1 else 0) + (7 if n % 3 == 2 else 0), 1.5,
            "against (get p :x) and (get p :y)"),
]
BY_NAME = {r.name: r for r in ROWS}


def print_table(rows: list[PairRow], run: Run, notes: Notes) -> bool:
    """Measures and prints the in-language rows; answers whether one of them was wrong."""
    qv, reps = run.qv, run.args.reps
    headers = ["in the language", "form", "by hand", "form/hand", "target", "status"]
    table = []
    wrong = False
    for row in rows:
        form_bench, hand_bench = row.bench(row.stem), row.bench(row.hand_stem)
        expected = form_bench.expected(False)
        if qv is None:
            form = hand = Cell(problem=f"cannot run: {run.qv_reason}")
        else:
            # Both programs in one engine module, taking turns (see measure_side_by_side).
            form, hand = measure_side_by_side(
                [lambda: form_bench.setup_qv(qv, False), lambda: hand_bench.setup_qv(qv, False)],
                form_bench.ops, expected, reps, run.args.budget)
        gc.collect()
        wrong = wrong or form.wrong or hand.wrong
        fs, hs = form.seconds, hand.seconds
        status = "-" if fs is None or hs is None else (
            "met" if fs / hs <= row.limit else "MISSED")
        table.append([row.title, cell_text(form, "ms", notes, "-", reps),
                      cell_text(hand, "ms", notes, "-", reps), fmt_ratio(fs, hs),
                      f"<={row.limit:g}x by hand", status])
    print_columns(headers, table, {1, 2, 3})
    return wrong


def check(rows: list[PairRow], run: Run) -> int:
    """The answers of both programs of each in-language row at the small size."""
    qv = run.qv
    failures = 0
    for row in rows:
        print(f"  {row.name}")
        for stem in (row.stem, row.hand_stem):
            bench = row.bench(stem)
            if qv is None:
                print(f"    {stem}: quorvex cannot run")
                failures += 1
                continue
            cell = measure(lambda b=bench: b.setup_qv(qv, True), bench.ops, bench.expected(True),
                           0, 0.0)
            failures += cell.problem is not None
            print(f"    {stem}: {cell.problem or 'ok'}")
    return 1 if failures else 0
