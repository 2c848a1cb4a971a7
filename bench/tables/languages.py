"""The language table: each row's program in quorvex, CPython and Lua 5.4, side by side.

Every cell's answer is checked before it is timed: a quorvex or Lua answer that differs from
CPython's is WRONG and not timed. A cell that cannot run shows "failed" or "cannot run" with
the reason below the table; the other columns still run. The cells of a row are timed in rounds
in which they take turns. The quorvex and Lua cells are timed in processes of their own
(tables.common.CellProcess), so that neither runtime's use of the C allocator slows the other's.
Before a quorvex cell runs, a small instance of it runs once in a child process, so that a crash
or a hang costs that row only.
"""

from __future__ import annotations

import gc
import subprocess
import sys
from typing import Callable

from . import growth
from .common import RUN_PY, Cell, CellProcess, Notes, Run, Thunk, cell_text, describe, \
    fmt_ratio, measure, measure_side_by_side, print_columns, serve_cell
from .language_rows import BY_NAME, ROWS, Bench
from .runtimes import PROBE_TIMEOUT, Lua, load_lua, load_quorvex, signal_name

__all__ = ["BY_NAME", "ROWS"]

LIST_TAG = ""
CHILD_OPTION = "--probe"
# A timed quorvex or Lua cell in a process of its own: `run.py --row-cell LANG:NAME`.
CELL_OPTION = "--row-cell"


def probe_quorvex(bench: Bench) -> str | None:
    """Runs a small instance of the row's quorvex cell in a child process.

    Answers None when it ran to completion (right or wrong: the real run decides that), or the
    reason the row cannot be run here: a crash, a hang, or the error it raised.
    """
    cmd = [sys.executable, str(RUN_PY), CHILD_OPTION, bench.name]
    try:
        proc = subprocess.run(  # noqa: S603
            cmd, capture_output=True, text=True, timeout=PROBE_TIMEOUT, check=False
        )
    except subprocess.TimeoutExpired:
        return f"failed: a small run did not finish in {PROBE_TIMEOUT:.0f} s"
    if proc.returncode < 0:
        return f"failed: a small run crashed the process ({signal_name(proc.returncode)})"
    lines = proc.stdout.strip().splitlines()
    last = lines[-1] if lines else ""
    if proc.returncode == 0 and last.startswith("probe-ok"):
        return None
    if last.startswith("probe-problem "):
        return last[len("probe-problem ") :]
    tail = (proc.stderr.strip().splitlines() or ["no output"])[-1]
    return f"failed: a small run exited with status {proc.returncode}: {tail}"


def run_child(name: str, args) -> int:
    """Child side of probe_quorvex: one small, unchecked-for-speed run of one quorvex cell."""
    qv, reason = load_quorvex()
    if qv is None:
        print(f"probe-problem cannot run: {reason}", flush=True)
        return 0
    bench = BY_NAME[name]
    cell = measure(lambda: bench.setup_qv(qv, True), bench.ops, bench.expected(True), 0, 0.0)
    # A wrong answer is left to the full-size run, whose report names the real sizes.
    ok = cell.problem is None or cell.wrong
    print("probe-ok" if ok else f"probe-problem {cell.problem}", flush=True)
    return 0


def serve_timed_cell(which: str) -> int:
    """Child side of a row's cell measured in a process of its own (CELL_OPTION LANG:NAME)."""
    lang, _, name = which.partition(":")
    if lang not in ("qv", "lua") or name not in BY_NAME:
        print(f"problem cannot run: no cell {which}", flush=True)
        return 0
    bench = BY_NAME[name]
    try:
        if lang == "qv":
            qv, reason = load_quorvex()
            if qv is None:
                print(f"problem cannot run: {reason}", flush=True)
                return 0
            thunk = bench.setup_qv(qv, False)
        else:
            lua = load_lua(install=False)
            if lua.factory is None:
                print(f"problem cannot run: {lua.reason}", flush=True)
                return 0
            thunk = bench.setup_lua(lua.factory, False)
    except Exception as exc:  # noqa: BLE001
        print(f"problem failed: setup: {describe(exc)}".replace("\n", " "), flush=True)
        return 0
    return serve_cell(thunk)


def measure_rows(rows: list[Bench], run: Run) -> list[tuple[Bench, Cell, Cell, Cell | None]]:
    """(row, quorvex cell, CPython cell, Lua cell or None) of each row."""
    args, qv, lua = run.args, run.qv, run.lua
    progress = sys.stderr.isatty()
    measured = []
    processes: list[CellProcess] = []

    def in_process(lang: str, name: str) -> Callable[[], Thunk]:
        def setup() -> Thunk:
            timeout = max(600.0, 10 * args.budget)  # the first run is the check
            processes.append(CellProcess(CELL_OPTION, f"{lang}:{name}", timeout))
            return processes[-1]
        return setup

    for bench in rows:
        if progress:
            print(f"  running {bench.title} ...", end="\r", file=sys.stderr, flush=True)
        expected = bench.expected(False)
        # The columns that run take turns (see measure_side_by_side); the others get their
        # reason.
        setups: list[Callable[[], Thunk]] = [lambda b=bench: b.setup_py(False)]
        qv_cell: Cell | None = None
        if qv is None:
            qv_cell = Cell(problem=f"cannot run: {run.qv_reason}")
        else:
            problem = None if args.no_probe else probe_quorvex(bench)
            if problem:
                qv_cell = Cell(problem=problem)
            elif args.no_probe:  # every cell in this process (for a profiler, say)
                setups.append(lambda b=bench: b.setup_qv(qv, False))
            else:
                setups.append(in_process("qv", bench.name))
        if lua.factory:
            setups.append((lambda b=bench: b.setup_lua(lua.factory, False)) if args.no_probe
                          else in_process("lua", bench.name))
        try:
            cells = measure_side_by_side(setups, bench.ops, expected, args.reps, args.budget)
        finally:
            for process in processes:
                process.close()
            processes.clear()
        py = cells.pop(0)
        if qv_cell is None:
            qv_cell = cells.pop(0)
        lua_cell = cells.pop(0) if lua.factory else None
        measured.append((bench, qv_cell, py, lua_cell))
        gc.collect()
    if progress:
        print(" " * 60, end="\r", file=sys.stderr, flush=True)
    return measured


def status_text(bench: Bench, qs: float | None, ps: float | None, ls: float | None,
                lua: Lua) -> str:
    verdicts = [t.judge(qs, ps, ls, lua.is_54) for t in bench.targets]
    if not bench.targets:
        return ""
    if qs is None:
        return "-"
    if len(verdicts) > 1 and any(v is False for v in verdicts) and any(v for v in verdicts):
        # Rows that answer to more than one target say which of them this run met.
        return "; ".join(
            f"{t.text.split()[0]} {'met' if v else '?' if v is None else 'MISSED'}"
            for t, v in zip(bench.targets, verdicts))
    if any(v is False for v in verdicts):
        return "MISSED"
    if all(v is True for v in verdicts):
        return "met"
    if any(v is True for v in verdicts):
        return "partly met"
    return "unknown"


def print_table(rows: list[Bench], run: Run, notes: Notes) -> bool:
    """Measures and prints the rows, then their growth table; answers whether a cell was
    wrong."""
    measured = measure_rows(rows, run)
    lua, reps = run.lua, run.args.reps
    lua_head = lua.label
    headers = ["benchmark", "quorvex", "CPython", lua_head, "qv/CPython", f"qv/{lua_head}",
               "target", "status"]
    table = []
    for bench, qv, py, lu in measured:
        qs = qv.seconds if qv else None
        ps = py.seconds if py else None
        ls = lu.seconds if lu else None
        lua_missing = "n/a " + notes.mark(f"Lua: {lua.reason}") if lua.reason else "-"
        table.append([
            bench.title,
            cell_text(qv, bench.unit, notes, "-", reps),
            cell_text(py, bench.unit, notes, "-", reps),
            cell_text(lu, bench.unit, notes, lua_missing, reps),
            fmt_ratio(qs, ps) if bench.ratio_to_py else "-",
            fmt_ratio(qs, ls),
            ", ".join(t.text for t in bench.targets),
            status_text(bench, qs, ps, ls, lua),
        ])
    print_columns(headers, table, {1, 2, 3, 4, 5})
    growth.print_table(measured, run)
    return any(c is not None and c.wrong for _, *cells in measured for c in cells)


def check(rows: list[Bench], run: Run) -> int:
    """Runs every cell once at its small size and compares the answers; nothing is timed."""
    qv, lua = run.qv, run.lua
    failures = 0
    print("answers at small sizes (nothing timed):")
    for bench in rows:
        expected = bench.expected(True)
        cells = [("CPython", lambda b=bench: b.setup_py(True))]
        if qv is not None:
            cells.insert(0, ("quorvex", lambda b=bench: b.setup_qv(qv, True)))
        if lua.factory:
            cells.append((lua.label, lambda b=bench: b.setup_lua(lua.factory, True)))
        parts = []
        for label, setup in cells:
            cell = measure(setup, bench.ops, expected, 0, 0.0)
            failures += cell.problem is not None
            parts.append(f"{label}: {cell.problem or 'ok'}")
        if qv is None:
            failures += 1
            parts.insert(0, f"quorvex: cannot run: {run.qv_reason}")
        if not lua.factory:
            parts.append(f"Lua: {lua.reason}")
        print(f"  {bench.name}")
        for part in parts:
            print(f"    {part}")
    return 1 if failures else 0
