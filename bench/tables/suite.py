"""The suite table: the programs of bench/suite/ in quorvex, CPython and Lua 5.4, side by side.

A program NAME is NAME.py, NAME.qv and NAME.lua, the same algorithm in each (the convention is
in bench/README.md). NAME.py holds the docstring, SIZE, SMALL and `run(n)`, or `make_input(n)`
and `run(n, data)` when the program takes data; `run_qv(quorvex, engine, n, data)` and
`run_lua(lua, n, data)` replace the default cells of a program whose Python side is the point.
The defaults: quorvex loads NAME.qv into an Engine() and evaluates `(run n)`, after
`engine.define("input", data)` when there is data; Lua executes NAME.lua and calls the global
`run(n, input)`, the data converted with `table_from(data, recursive=True)` (a string or a
number is passed as it is). The defines and conversions are inside the timing, make_input is
not. A Lua table comes back as a list when its keys are 1..k, else as a dict.

CPython's answer is the expected one: a quorvex or Lua answer that differs is WRONG and not
timed. The cells of a program take turns (tables.common.measure_side_by_side), and each quorvex
cell runs once at SMALL size in a child process first, so that a crash or a hang costs its row
only. Every cell is timed in a process of its own (tables.common.CellProcess): a runtime that
leaves the C allocator's heap fragmented would otherwise slow the cells measured after it, and
the runner's heap, grown by the rows before, would weigh on CPython's cell alone. Each geometric mean is taken over the programs that have both of its times; the targets
are judged only when every program has all three.
"""

from __future__ import annotations

import builtins
import gc
import math
import sys
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable

from .common import HERE, Cell, CellProcess, Notes, Run, Thunk, cell_text, describe, measure, \
    measure_side_by_side, print_columns, run_child as run_in_child, serve_cell
from .runtimes import PROBE_TIMEOUT, load_lua, load_quorvex

SUITE = HERE / "suite"
LIST_TAG = " (suite)"
CHILD_OPTION = "--suite-probe"
# Every timed cell runs in a process of its own: `run.py --suite-cell LANG:NAME`.
CELL_OPTION = "--suite-cell"
CELL_LANGS = ("py", "qv", "lua")
# `--only suite` selects every program of the table.
GROUP = "suite"

# The targets: the geometric means, and every program on its own against CPython.
GEO_PY = 1.0
GEO_LUA = 2.5
EACH_PY = 2.0


@dataclass
class Program:
    name: str
    title: str
    note: str = ""  # kept empty: run.py prints the notes of rows that have one

    def path(self, ext: str) -> Path:
        return SUITE / f"{self.name}.{ext}"

    def namespace(self) -> dict[str, Any]:
        """NAME.py executed as a module would be: its functions see its own globals."""
        path = self.path("py")
        # __file__ lets a program find the files beside it (make_input from another program).
        ns: dict[str, Any] = {"__name__": f"suite_{self.name}", "__file__": str(path),
                              "__builtins__": builtins}
        exec(compile(path.read_text(encoding="utf-8"), str(path), "exec"), ns)  # noqa: S102
        return ns


def discover() -> list[Program]:
    programs = []
    for path in sorted(SUITE.glob("*.py")):
        name = path.stem
        try:
            text = path.read_text(encoding="utf-8")
            doc = compile(text, str(path), "exec").co_consts[0]
        except (OSError, SyntaxError, IndexError):
            doc = None
        title = doc.strip().splitlines()[0] if isinstance(doc, str) and doc.strip() else name
        programs.append(Program(name, title.rstrip(".")))
    return programs


ROWS = discover()
BY_NAME = {p.name: p for p in ROWS}


# ---------------------------------------------------------------------------------------------
# The three cells of a program


class Instance:
    """A program at one size: its namespace and data, made once and shared by the cells."""

    def __init__(self, program: Program, small: bool, n: int | None = None):
        self.program = program
        self.ns = program.namespace()
        self.n = self.ns["SMALL" if small else "SIZE"] if n is None else n
        make_input = self.ns.get("make_input")
        self.has_data = make_input is not None
        self.data = make_input(self.n) if make_input else None

    def setup_py(self) -> Thunk:
        run, n, data = self.ns["run"], self.n, self.data
        if self.has_data:
            return lambda: run(n, data)
        return lambda: run(n)

    def setup_qv(self, qv) -> Thunk:
        engine = qv.Engine()
        engine.eval(self.program.path("qv").read_text(encoding="utf-8"))
        n, data = self.n, self.data
        custom = self.ns.get("run_qv")
        if custom is not None:
            return lambda: custom(qv, engine, n, data)
        call = f"(run {n})"
        if self.has_data:
            define, evaluate = engine.define, engine.eval

            def go():
                define("input", data)
                return evaluate(call)

            return go
        return lambda: engine.eval(call)

    def setup_lua(self, factory: Callable[[], Any]) -> Thunk:
        lua = factory()
        lua.execute(self.program.path("lua").read_text(encoding="utf-8"))
        n, data = self.n, self.data
        custom = self.ns.get("run_lua")
        if custom is not None:
            return lambda: custom(lua, n, data)
        run = lua.globals().run
        if not self.has_data:
            return lambda: lua_to_python(run(n))
        if not isinstance(data, (dict, list, tuple)):
            return lambda: lua_to_python(run(n, data))
        table_from = lua.table_from
        return lambda: lua_to_python(run(n, table_from(data, recursive=True)))


def lua_to_python(value: Any) -> Any:
    if type(value).__name__ != "_LuaTable":
        return value
    items = list(value.items())
    if all(k == i for i, (k, _) in enumerate(items, 1)):
        return [lua_to_python(v) for _, v in items]
    return {lua_to_python(k): lua_to_python(v) for k, v in items}


def expected_answer(instance: Instance) -> tuple[Any, str | None]:
    """CPython's answer, which the other columns must give, or the reason there is none."""
    try:
        return instance.setup_py()(), None
    except Exception as exc:  # noqa: BLE001 - the row's note, not the run's
        return None, f"failed: {describe(exc)}"


# ---------------------------------------------------------------------------------------------
# The probe: a SMALL quorvex run in a child process


def probe_quorvex(program: Program) -> str | None:
    """None when a SMALL run of the quorvex cell finished in a child process (right or wrong:
    the real run decides that), or the reason the row's quorvex cell cannot run here."""
    _, problem = run_in_child(CHILD_OPTION, program.name, "probe", int(PROBE_TIMEOUT))
    return problem


def run_child(name: str, args) -> int:
    """Child side of probe_quorvex."""
    qv, reason = load_quorvex()
    if qv is None:
        print(f"probe-problem cannot run: {reason}", flush=True)
        return 0
    try:
        instance = Instance(BY_NAME[name], True)
        instance.setup_qv(qv)()
    except Exception as exc:  # noqa: BLE001
        print(f"probe-problem failed: {describe(exc)}", flush=True)
        return 0
    print("probe ok", flush=True)
    return 0


def serve_timed_cell(which: str) -> int:
    """Child side of a cell measured in a process of its own (CELL_OPTION LANG:NAME)."""
    lang, _, name = which.partition(":")
    if lang not in CELL_LANGS or name not in BY_NAME:
        print(f"problem cannot run: no cell {which}", flush=True)
        return 0
    try:
        instance = Instance(BY_NAME[name], False)
        if lang == "py":
            thunk = instance.setup_py()
        elif lang == "qv":
            qv, reason = load_quorvex()
            if qv is None:
                print(f"problem cannot run: {reason}", flush=True)
                return 0
            thunk = instance.setup_qv(qv)
        else:
            lua = load_lua(install=False)
            if lua.factory is None:
                print(f"problem cannot run: {lua.reason}", flush=True)
                return 0
            thunk = instance.setup_lua(lua.factory)
    except Exception as exc:  # noqa: BLE001
        print(f"problem failed: setup: {describe(exc)}".replace("\n", " "), flush=True)
        return 0
    return serve_cell(thunk)


# ---------------------------------------------------------------------------------------------
# The table


def measure_program(program: Program, run: Run) -> tuple[Cell, Cell, Cell | None]:
    """(quorvex cell, CPython cell, Lua cell or None) of one program at SIZE."""
    args, qv, lua = run.args, run.qv, run.lua
    try:
        instance = Instance(program, False)
    except Exception as exc:  # noqa: BLE001
        failed = Cell(problem=f"failed: setup: {describe(exc)}")
        return failed, failed, failed if lua.factory else None
    expected, problem = expected_answer(instance)
    if problem:
        unchecked = Cell(problem="cannot run: CPython gave no answer to check against")
        return unchecked, Cell(problem=problem), unchecked if lua.factory else None
    processes: list[CellProcess] = []

    def in_process(lang: str) -> Callable[[], Thunk]:
        def setup() -> Thunk:
            # Generous: the first run is the check, and may be far over the budget.
            processes.append(CellProcess(CELL_OPTION, f"{lang}:{program.name}",
                                         max(600.0, 10 * args.budget)))
            return processes[-1]
        return setup

    # CPython's cell too: the runner's own heap, grown by the rows and answers before, would
    # otherwise be the one column measured in a used process.
    setups: list[Callable[[], Thunk]] = [instance.setup_py if args.no_probe else in_process("py")]
    qv_cell: Cell | None = None
    if qv is None:
        qv_cell = Cell(problem=f"cannot run: {run.qv_reason}")
    else:
        problem = None if args.no_probe else probe_quorvex(program)
        if problem:
            qv_cell = Cell(problem=problem)
        else:
            # --no-probe keeps every cell in this process (for a profiler, say).
            setups.append((lambda: instance.setup_qv(qv)) if args.no_probe else in_process("qv"))
    if lua.factory:
        setups.append((lambda: instance.setup_lua(lua.factory)) if args.no_probe
                      else in_process("lua"))
    try:
        cells = measure_side_by_side(setups, 1, expected, args.reps, args.budget)
    finally:
        for process in processes:
            process.close()
    py = cells.pop(0)
    if qv_cell is None:
        qv_cell = cells.pop(0)
    return qv_cell, py, cells.pop(0) if lua.factory else None


def geomean(values: list[float]) -> float:
    return math.exp(sum(math.log(v) for v in values) / len(values))


def verdict(met: bool) -> str:
    return "met" if met else "MISSED"


def print_table(rows: list[Program], run: Run, notes: Notes) -> bool:
    """Measures and prints the programs and their geometric means; answers whether a cell was
    wrong."""
    lua, reps = run.lua, run.args.reps
    progress = sys.stderr.isatty()
    measured = []
    for program in rows:
        if progress:
            print(f"  running {program.name} ...", end="\r", file=sys.stderr, flush=True)
        measured.append((program, *measure_program(program, run)))
        gc.collect()
    if progress:
        print(" " * 60, end="\r", file=sys.stderr, flush=True)

    lua_head = lua.label
    headers = ["suite program", "quorvex", "CPython", lua_head, "qv/CPython", f"qv/{lua_head}",
               f"<={EACH_PY:g}x CPython"]
    table = []
    to_py: list[float] = []
    to_lua: list[float] = []
    complete = True
    lua_missing = "n/a " + notes.mark(f"Lua: {lua.reason}") if lua.reason else "-"
    for program, qv, py, lu in measured:
        qs, ps = qv.seconds, py.seconds
        ls = lu.seconds if lu else None
        r_py = qs / ps if qs and ps else None
        r_lua = qs / ls if qs and ls else None
        if r_py is None or r_lua is None:
            complete = False
        if r_py is not None:
            to_py.append(r_py)
        if r_lua is not None:
            to_lua.append(r_lua)
        table.append([
            program.name,
            cell_text(qv, "ms", notes, "-", reps),
            cell_text(py, "ms", notes, "-", reps),
            cell_text(lu, "ms", notes, lua_missing, reps),
            "-" if r_py is None else f"{r_py:.2f}x",
            "-" if r_lua is None else f"{r_lua:.2f}x",
            "-" if r_py is None else verdict(r_py <= EACH_PY),
        ])
    if len(measured) > 1:
        # Judged only when every program has every figure: a missing one could be any ratio.
        judge_lua = complete and lua.is_54
        table.append([
            f"geometric mean of {len(measured)}" + ("" if complete else " (incomplete)"),
            "", "", "",
            f"{geomean(to_py):.2f}x" if to_py else "-",
            f"{geomean(to_lua):.2f}x" if to_lua else "-",
            f"means <={GEO_PY:g}x CPython "
            + (verdict(geomean(to_py) <= GEO_PY) if complete else "-")
            + f", <={GEO_LUA:g}x Lua 5.4 "
            + (verdict(geomean(to_lua) <= GEO_LUA) if judge_lua else "-"),
        ])
    print_columns(headers, table, {1, 2, 3, 4, 5})
    print("  --list says what each program is")
    return any(c is not None and c.wrong for _, *cells in measured for c in cells)


def check(rows: list[Program], run: Run) -> int:
    """Runs every cell once at SMALL size and compares its answer with CPython's."""
    if not rows:
        return 0
    qv, lua = run.qv, run.lua
    failures = 0
    print("suite answers at SMALL sizes (nothing timed):")
    for program in rows:
        print(f"  {program.name}")
        try:
            instance = Instance(program, True)
        except Exception as exc:  # noqa: BLE001
            print(f"    setup failed: {describe(exc)}")
            failures += 1
            continue
        expected, problem = expected_answer(instance)
        if problem:
            print(f"    CPython: {problem}")
            failures += 1
            continue
        print("    CPython: ok")
        cells: list[tuple[str, Callable[[], Thunk]]] = []
        if qv is not None:
            cells.append(("quorvex", lambda: instance.setup_qv(qv)))
        else:
            print(f"    quorvex: cannot run: {run.qv_reason}")
            failures += 1
        if lua.factory:
            cells.append((lua.label, lambda: instance.setup_lua(lua.factory)))
        else:
            print(f"    Lua: {lua.reason}")
        for label, setup in cells:
            cell = measure(setup, 1, expected, 0, 0.0)
            failures += cell.problem is not None
            print(f"    {label}: {cell.problem or 'ok'}")
    return 1 if failures else 0
