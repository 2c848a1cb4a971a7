"""The memory table: the bytes a structure takes in an engine against the same structure in
CPython.

Each row runs in a child process of its own, so the allocator starts clean. The quorvex figure is
the growth of the C allocator's bytes in use (glibc's mallinfo2: uordblks + hblkhd) across one
Engine.define of the structure, the Python structure having been built beforehand: it counts
the machine's objects, its trie or hash nodes and the names interned for keywords, and not the
conversion's temporary data, which is freed before the define returns. The CPython figure is
what tracemalloc counts while the same structure is built as Python objects (container, keys
and int objects).
"""

from __future__ import annotations

import gc
from dataclasses import dataclass
from typing import Any, Callable

from .common import Notes, Run, print_columns, problem_text, run_child as measure_in_child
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
BY_NAME = {m.name: m for m in ROWS}
VECMEM_N = 1_000_000
MAPMEM_N = 100_000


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
