"""What the tables share: the run's context, checked and timed cells, child processes, printing."""

from __future__ import annotations

import base64
import pickle
import select
import statistics
import subprocess
import sys
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable

from .runtimes import Lua

HERE = Path(__file__).resolve().parent.parent
PROGRAMS = HERE / "programs"
# Rows that measure in a child process of their own start the runner again with a hidden option.
RUN_PY = HERE / "run.py"

Thunk = Callable[[], Any]


@dataclass
class Run:
    """What every table of one run is measured with."""

    args: Any  # the parsed command line
    qv: Any  # the quorvex module, or None
    qv_reason: str | None  # why there is no quorvex module
    lua: Lua


def read_program(stem: str, ext: str) -> str:
    return (PROGRAMS / f"{stem}.{ext}").read_text(encoding="utf-8")


# ---------------------------------------------------------------------------------------------
# Measuring


@dataclass
class Cell:
    seconds: float | None = None  # median seconds per operation
    runs: int = 0
    problem: str | None = None  # "failed: ...", "cannot run: ..." or "WRONG: ..."

    @property
    def wrong(self) -> bool:
        return bool(self.problem and self.problem.startswith("WRONG"))


def same(a: Any, b: Any) -> bool:
    """Equality that also tells True from 1 and 3.0 from 3: a wrong type is a wrong answer."""
    if type(a) is not type(b):
        return False
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return a == b


def short(value: Any, limit: int = 70) -> str:
    text = repr(value)
    return text if len(text) <= limit else text[: limit - 3] + "..."


def describe(exc: BaseException) -> str:
    text = f"{type(exc).__name__}: {exc}".strip()
    return " ".join(text.split())


def measure(setup: Callable[[], Thunk], ops: int, expected: Any, reps: int,
            budget: float) -> Cell:
    return measure_side_by_side([setup], ops, expected, reps, budget)[0]


def measure_side_by_side(
    setups: list[Callable[[], Thunk]], ops: int, expected: Any, reps: int, budget: float
) -> list[Cell]:
    """Times the cells of one row in rounds, each round running every cell once in turn; each
    cell's figure is the median of its rounds divided by the `ops` operations of one run.

    On a shared machine the speed drifts over seconds; cells timed one after the other would
    each see a different machine, and their ratio would carry the drift. Taking turns puts the
    same drift into every column of the row.
    """
    thunks: list[Thunk | None] = []
    cells: list[Cell] = []

    def timed(thunk: Thunk) -> tuple[float, Any]:
        start = time.perf_counter_ns()
        result = thunk()
        if isinstance(result, SelfTimed):
            return result.seconds, result.result
        return (time.perf_counter_ns() - start) * 1e-9, result

    wanted = []
    for setup in setups:
        thunks.append(None)
        cells.append(Cell())
        wanted.append(0)
        try:
            thunk = setup()
        except Exception as exc:  # noqa: BLE001 - every failure is the cell's note, not the run's
            cells[-1] = Cell(problem=f"failed: setup: {describe(exc)}")
            continue
        try:
            first, result = timed(thunk)  # warm-up, and the check before anything is reported
        except Exception as exc:  # noqa: BLE001
            cells[-1] = Cell(problem=f"failed: {describe(exc)}")
            continue
        if not same(result, expected):
            cells[-1] = Cell(problem=f"WRONG: got {short(result)}, expected {short(expected)}")
            continue
        # A cell that is far slower than planned still finishes: fewer repetitions, down to the
        # warm-up run alone.
        wanted[-1] = min(reps, int(budget / first)) if first > 0 else reps
        if wanted[-1] < 1:
            cells[-1] = Cell(seconds=first / ops, runs=1)
        else:
            thunks[-1] = thunk

    samples: list[list[float]] = [[] for _ in setups]
    for round_ in range(max(wanted, default=0)):
        for i, thunk in enumerate(thunks):
            if thunk is None or round_ >= wanted[i]:
                continue
            try:
                seconds, result = timed(thunk)
            except Exception as exc:  # noqa: BLE001
                cells[i] = Cell(problem=f"failed on a repeated run: {describe(exc)}")
                thunks[i] = None
                continue
            if not same(result, expected):
                cells[i] = Cell(problem=f"WRONG on a repeated run: got {short(result)}")
                thunks[i] = None
                continue
            samples[i].append(seconds)
    for i, thunk in enumerate(thunks):
        if thunk is not None:
            cells[i] = Cell(seconds=statistics.median(samples[i]) / ops, runs=wanted[i])
    return cells


@dataclass
class SelfTimed:
    """What a cell that times itself answers: a run in another process, timed there."""

    seconds: float
    result: Any


class CellProcess:
    """A cell kept in a child process of its own (`run.py OPTION LANG:NAME`), run once per call.

    Two runtimes in one process share its C library's allocator, and one that leaves the heap
    fragmented slows the other for as long as the process lives: a cell measured after another
    language's cell in the same process would carry that language's footprint. In a process of
    its own a cell still takes its turn in the rounds, so the side-by-side ratios keep the same
    drift in every column.

    The child prints `ready` once it has set up (or `problem TEXT`), then answers each `run`
    line with `ok SECONDS PICKLE` (the answer, pickled, base64) or `error TEXT`.
    """

    def __init__(self, option: str, which: str, timeout: float):
        self.timeout = timeout
        self.proc = subprocess.Popen(  # noqa: S603
            [sys.executable, str(RUN_PY), option, which],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        )
        line = self._read()
        if line.startswith("problem "):
            self.close()
            raise RuntimeError(line[len("problem "):])
        if line != "ready":
            raise RuntimeError(self._failure(line))

    def _failure(self, line: str) -> str:
        self.close()
        if line:
            return f"unexpected answer from the cell's process: {line[:80]}"
        tail = (self.proc.stderr.read().strip().splitlines() or ["no output"])[-1]
        return f"the cell's process ended (status {self.proc.returncode}): {tail}"

    def _read(self) -> str:
        ready, _, _ = select.select([self.proc.stdout], [], [], self.timeout)
        if not ready:
            self.close()
            raise RuntimeError(f"the cell's process gave no answer in {self.timeout:.0f} s")
        return self.proc.stdout.readline().strip()

    def __call__(self) -> SelfTimed:
        try:
            self.proc.stdin.write("run\n")
            self.proc.stdin.flush()
        except BrokenPipeError:
            raise RuntimeError(self._failure("")) from None
        line = self._read()
        if line.startswith("ok "):
            _, seconds, data = line.split(" ", 2)
            return SelfTimed(float(seconds), pickle.loads(base64.b64decode(data)))  # noqa: S301
        if line.startswith("error "):
            raise RuntimeError(line[len("error "):])
        raise RuntimeError(self._failure(line))

    def close(self) -> None:
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
                self.proc.wait(timeout=10)
            except (OSError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()


def serve_cell(thunk: Thunk) -> int:
    """Child side of CellProcess, once the cell is set up: one timed run per `run` line."""
    print("ready", flush=True)
    for line in sys.stdin:
        if line.strip() != "run":
            break
        try:
            start = time.perf_counter_ns()
            result = thunk()
            seconds = (time.perf_counter_ns() - start) * 1e-9
            data = base64.b64encode(pickle.dumps(result)).decode("ascii")
        except Exception as exc:  # noqa: BLE001 - the cell's note, not the child's end
            print(f"error {describe(exc)}".replace("\n", " "), flush=True)
            continue
        print(f"ok {seconds!r} {data}", flush=True)
    return 0


def run_child(option: str, name: str, tag: str, timeout: int,
              extra: tuple[str, ...] = ()) -> tuple[list[str] | None, str | None]:
    """Runs one row's measurement in a child process of its own (`run.py OPTION NAME`).

    The child's last line is `TAG FIGURE...` or `TAG-problem TEXT`; the answer is the figures,
    or None and the problem (the child's own, or how the child failed).
    """
    cmd = [sys.executable, str(RUN_PY), option, name, *extra]
    try:
        proc = subprocess.run(  # noqa: S603
            cmd, capture_output=True, text=True, timeout=timeout, check=False
        )
    except subprocess.TimeoutExpired:
        return None, f"failed: the measurement did not finish in {timeout} s"
    last = (proc.stdout.strip().splitlines() or [""])[-1]
    if last.startswith(f"{tag}-problem "):
        return None, last[len(f"{tag}-problem "):]
    if proc.returncode != 0 or not last.startswith(f"{tag} "):
        tail = (proc.stderr.strip().splitlines() or ["no output"])[-1]
        return None, f"failed: status {proc.returncode}: {tail}"
    return last.split()[1:], None


# ---------------------------------------------------------------------------------------------
# Reporting


UNIT_SCALE = {"ms": 1e3, "us": 1e6, "ns": 1e9}


def fmt_time(seconds: float, unit: str) -> str:
    value = seconds * UNIT_SCALE[unit]
    label = "µs" if unit == "us" else unit
    if value >= 100:
        return f"{value:.0f} {label}"
    if value >= 10:
        return f"{value:.1f} {label}"
    return f"{value:.2f} {label}"


def fmt_ratio(a: float | None, b: float | None) -> str:
    if a is None or b is None or b == 0:
        return "-"
    return f"{a / b:.2f}x"


class Notes:
    """Numbered footnotes, one per distinct text, so a reason shared by every row prints once."""

    def __init__(self) -> None:
        self.texts: list[str] = []

    def mark(self, text: str) -> str:
        if text not in self.texts:
            self.texts.append(text)
        return f"[{self.texts.index(text) + 1}]"


def problem_text(problem: str, notes: Notes) -> str:
    """A cell that has no figure: the problem's first word and the note that tells the rest."""
    return f"{problem.split(':')[0]} {notes.mark(problem)}"


def cell_text(cell: Cell | None, unit: str, notes: Notes, missing: str, reps: int) -> str:
    if cell is None:
        return missing
    if cell.problem:
        head = "WRONG" if cell.wrong else cell.problem.split(":")[0]
        return f"{head} {notes.mark(cell.problem)}"
    text = fmt_time(cell.seconds, unit)
    # Marks a cell whose repetitions were cut because one run took longer than the budget.
    return text if cell.runs >= reps else f"{text} ({cell.runs} run)"


def print_columns(headers: list[str], table: list[list[str]], numeric: set[int]) -> None:
    """Prints a table under its headers and a rule, the numeric columns aligned right."""
    widths = [max(len(r[i]) for r in [headers, *table]) for i in range(len(headers))]
    for row in [headers, ["-" * w for w in widths], *table]:
        print("  ".join(c.rjust(w) if i in numeric else c.ljust(w)
                        for i, (c, w) in enumerate(zip(row, widths))).rstrip())
