"""The growth table: the rows marked `growth` at a tenth of their size and at their size.

The per-element cost at the full size over the per-element cost at a tenth of it, for quorvex
and CPython: 1.0 is linear growth.
"""

from __future__ import annotations

import time

from .common import Run, describe, fmt_time, print_columns, same, short

# Caches and the collector's pacing move the figure a little either way.
GROWTH_BOUND = 1.5


def growth_samples(thunks, expected, rounds: int, batch: int):
    """Times each size of one implementation in turn, `rounds` times over, and answers the
    least time per run of each and the figure of every round, or a problem.

    The time is the thread's processor time, so the moments another process holds the
    processor do not count. `thunks` maps "small" and "full" to thunks; a small sample runs
    `batch` times back to back, so that both samples last about as long and what the machine's
    load still does (caches shared with other processes) falls on both alike. The order
    alternates from round to round. Each thunk's answer is checked first."""
    for size_key, thunk in thunks.items():
        try:
            result = thunk()
        except Exception as exc:  # noqa: BLE001 - every failure is the row's note
            return None, f"failed: {describe(exc)}"
        if not same(result, expected[size_key]):
            return None, f"WRONG: got {short(result)}"
    best = {"small": float("inf"), "full": float("inf")}
    per_round = []
    for r in range(rounds):
        order = ["small", "full"] if r % 2 == 0 else ["full", "small"]
        this_round = {}
        for size_key in order:
            thunk, count = thunks[size_key], (batch if size_key == "small" else 1)
            start = time.thread_time_ns()
            for _ in range(count):
                thunk()
            this_round[size_key] = (time.thread_time_ns() - start) * 1e-9 / count
            best[size_key] = min(best[size_key], this_round[size_key])
        per_round.append(this_round["full"] / this_round["small"] / batch)
    return (best, per_round), None


def print_table(measured, run: Run) -> None:
    """Times each growth row at a tenth of its size and at its full size, interleaved, for
    quorvex and CPython, and compares the per-element costs.

    Each size is timed in processor time, in several rounds that alternate between the sizes
    (a tenth of the size in batches of ten runs, as long as one run of the full size), and the
    figure takes the least sample of each size: the machine's load only ever adds time. The
    column before the target shows how far the figures of single rounds spread."""
    qv = run.qv
    rounds = max(3, 2 * run.args.reps - 1)
    headers = ["growth", "quorvex n/10", "quorvex n", "qv per-element n : n/10",
               "CPython per-element n : n/10", "qv single rounds", "target", "status"]
    table = []
    for bench, qv_cell, _, _ in measured:
        if not bench.growth or bench.size is None or bench.resize is None:
            continue
        small = bench.resize(bench.size // 10)
        batch = bench.size // small.size
        expected = {"small": small.expected(False), "full": bench.expected(False)}

        def figure(setup):
            try:
                thunks = {"small": setup(small), "full": setup(bench)}
            except Exception as exc:  # noqa: BLE001
                return None, f"failed: setup: {describe(exc)}"
            return growth_samples(thunks, expected, rounds, batch)

        py_samples, _ = figure(lambda b: b.setup_py(False))
        qv_samples = None
        if qv is not None and qv_cell is not None and qv_cell.seconds is not None:
            qv_samples, _ = figure(lambda b: b.setup_qv(qv, False))

        def grow(samples):
            if samples is None:
                return None
            best, _ = samples
            return best["full"] / best["small"] / batch

        qv_grow, py_grow = grow(qv_samples), grow(py_samples)
        status = "-" if qv_grow is None else ("met" if qv_grow <= GROWTH_BOUND else "MISSED")
        spread = "-"
        if qv_samples is not None:
            singles = qv_samples[1]
            spread = f"{min(singles):.2f}-{max(singles):.2f}"
        table.append([
            f"{bench.name} {small.size:,} -> {bench.size:,}",
            fmt_time(qv_samples[0]["small"], bench.unit) if qv_samples else "-",
            fmt_time(qv_samples[0]["full"], bench.unit) if qv_samples else "-",
            "-" if qv_grow is None else f"{qv_grow:.2f}",
            "-" if py_grow is None else f"{py_grow:.2f}",
            spread,
            f"<={GROWTH_BOUND}",
            status,
        ])
    if not table:
        return
    print()
    print_columns(headers, table, {1, 2, 3, 4, 5})
