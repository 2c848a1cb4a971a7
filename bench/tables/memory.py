"""The memory table: the bytes a structure takes in an engine against the same structure in
CPython.

Each row runs in a child process of its own, so the allocator starts clean. The binary-trees rows
compare the peak RSS (VmHWM) of two processes that run bench/suite/binary_trees at one
depth, one in CPython and one in an Engine(), interpreter and module included; their answers
must agree. The quorvex figure is
the growth of the C allocator's bytes in use (glibc's mallinfo2: uordblks + hblkhd) across one
Engine.define of the structure, the Python structure having been built beforehand: it counts
the machine's objects, its trie or hash nodes and the names interned for keywords, and not the
conversion's temporary data, which is freed before the define returns. The CPython figure is
what tracemalloc counts while the same structure is built as Python objects (container, keys
and int objects).
"""

from __future__ import annotations

import gc
import json
import subprocess
import sys
from dataclasses import dataclass
from typing import Any, Callable

from .common import HERE, Notes, Run, print_columns, problem_text, run_child as measure_in_child
from .runtimes import load_quorvex

LIST_TAG = " (memory)"
CHILD_OPTION = "--memory-child"


@dataclass
class MemoryRow:
    name: str
    title: str
    target_text: str
    limit: float
    per_element: bool  # judged in bytes per element (else as the ratio to CPython's bytes)
    note: str = ""


ROWS = [
    MemoryRow("vecmem", "vector of 1e6 small ints", "<=32 B/element", 32.0, True,
              "bytes per element; CPython column: a list of the same ints"),
    MemoryRow("mapmem", "map of 1e5 keyword->int", "<=3x CPython", 3.0, False,
              "CPython column: a dict of str keys to the same ints"),
]
# Peak RSS of the binary-trees program at a depth: rows named bintreeDEPTH.
BINTREE_DEPTHS = (16, 18)
ROWS += [
    MemoryRow(f"bintree{d}", f"binary-trees depth {d}, peak RSS", "<=1.5x CPython", 1.5, False,
              "the whole process's peak RSS, interpreter included")
    for d in BINTREE_DEPTHS
]
BY_NAME = {m.name: m for m in ROWS}
VECMEM_N = 1_000_000
MAPMEM_N = 100_000
BINTREES = HERE / "suite" / "binary_trees"
# The child's own high-water mark of resident memory. Not ru_maxrss: Linux carries a process's
# ru_maxrss across fork and exec, so a child started after the runner grew would report the
# runner's peak instead of its own; VmHWM belongs to the address space the exec made.
PEAK_KIB = """
def peak_kib():
    with open("/proc/self/status", encoding="ascii") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise RuntimeError("no VmHWM line in /proc/self/status")
"""
# Each prints the program's answer as JSON, then the process's peak RSS in KiB.
PEAK_SCRIPTS = {
    "CPython": PEAK_KIB + """
import json, runpy, sys
answer = runpy.run_path(sys.argv[1] + ".py")["run"](int(sys.argv[2]))
print(json.dumps(answer))
print(peak_kib())
""",
    "quorvex": PEAK_KIB + """
import json, sys
import quorvex
engine = quorvex.Engine()
with open(sys.argv[1] + ".qv", encoding="utf-8") as f:
    engine.eval(f.read())
print(json.dumps(engine.eval(f"(run {int(sys.argv[2])})")))
print(peak_kib())
""",
}


def peak_rss(depth: int) -> tuple[dict[str, int] | None, str | None]:
    """The peak RSS in bytes of binary-trees at `depth` in a CPython process and in a quorvex
    process, or the problem."""
    peaks, answers = {}, {}
    for side, script in PEAK_SCRIPTS.items():
        cmd = [sys.executable, "-c", script, str(BINTREES), str(depth)]
        try:
            proc = subprocess.run(  # noqa: S603
                cmd, capture_output=True, text=True, timeout=600, check=False)
        except subprocess.TimeoutExpired:
            return None, f"failed: the {side} run did not finish in 600 s"
        lines = proc.stdout.strip().splitlines()
        if proc.returncode != 0 or len(lines) < 2:
            tail = (proc.stderr.strip().splitlines() or ["no output"])[-1]
            return None, f"failed: the {side} run ended with status {proc.returncode}: {tail}"
        answers[side], peaks[side] = json.loads(lines[-2]), int(lines[-1]) * 1024
    if answers["quorvex"] != answers["CPython"]:
        return None, f"WRONG: binary-trees at depth {depth} answered {answers['quorvex']!r}"
    return peaks, None


def malloc_in_use() -> int | None:
    import ctypes  # noqa: PLC0415

    class MallInfo2(ctypes.Structure):
        _fields_ = [(f, ctypes.c_size_t) for f in (
            "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
            "fordblks", "keepcost")]

    try:
        mallinfo2 = ctypes.CDLL(None).mallinfo2
    except (OSError, AttributeError):
        return None
    mallinfo2.restype = MallInfo2
    info = mallinfo2()
    return info.uordblks + info.hblkhd


def python_bytes(build: Callable[[], Any]) -> tuple[int, Any]:
    import tracemalloc  # noqa: PLC0415

    gc.collect()
    tracemalloc.start()
    try:
        base = tracemalloc.get_traced_memory()[0]
        made = build()
        return tracemalloc.get_traced_memory()[0] - base, made
    finally:
        tracemalloc.stop()


def run_child(name: str, args) -> int:
    """Child side of a memory row: prints `memory QV_BYTES PY_BYTES COUNT` or a problem."""
    row = BY_NAME[name]
    if name == "vecmem":
        n = VECMEM_N
        py, data = python_bytes(lambda: list(range(n)))
    else:
        n = MAPMEM_N
        py, _ = python_bytes(lambda: {f"key-{i}": i for i in range(n)})
        data = None
    qv, reason = load_quorvex()
    if qv is None:
        print(f"memory-problem cannot run: {reason}", flush=True)
        return 0
    engine = qv.Engine.bare()
    if data is None:
        data = {qv.Keyword(f"key-{i}"): i for i in range(n)}
    engine.eval("(+ 1 2)")  # settles the machine's first allocations
    gc.collect()
    before = malloc_in_use()
    if before is None:
        print("memory-problem cannot run: the C library has no mallinfo2", flush=True)
        return 0
    engine.define("data", data)
    used = malloc_in_use() - before
    if engine.eval("(count data)") != n:
        print(f"memory-problem WRONG: {row.title} did not hold {n} elements", flush=True)
        return 0
    print(f"memory {used} {py} {n}", flush=True)
    return 0


def print_table(rows: list[MemoryRow], run: Run, notes: Notes) -> bool:
    """Measures and prints the memory rows; answers whether one of them was wrong."""
    headers = ["memory", "quorvex", "CPython", "qv/CPython", "target", "status"]
    table = []
    wrong = False
    for row in rows:
        if row.name.startswith("bintree"):
            peaks, problem = peak_rss(int(row.name[len("bintree"):]))
            figures = None if peaks is None else [peaks["quorvex"], peaks["CPython"], 1]
        else:
            figures, problem = measure_in_child(CHILD_OPTION, row.name, "memory", 120)
        if problem:
            wrong = wrong or problem.startswith("WRONG")
            table.append([row.title, problem_text(problem, notes), "-", "-", row.target_text,
                          "-"])
            continue
        qv, py, n = (int(f) for f in figures)
        if row.per_element:
            figure = qv / n
            qv_text, py_text = f"{qv / n:.1f} B/elt", f"{py / n:.1f} B/elt"
        else:
            figure = qv / py
            qv_text, py_text = f"{qv / 1e6:.2f} MB", f"{py / 1e6:.2f} MB"
        table.append([row.title, qv_text, py_text, f"{qv / py:.2f}x", row.target_text,
                      "met" if figure <= row.limit else "MISSED"])
    print_columns(headers, table, {1, 2, 3})
    return wrong
