"""The rows of the language table: what each runs in quorvex, CPython and Lua 5.4.

A program row runs `run(n)` of bench/programs/NAME.qv, NAME.py and NAME.lua; the other rows
(engine creation, eval, the boundary, optics) build their three cells here.
"""

from __future__ import annotations

import builtins
import functools
import types
from dataclasses import dataclass, field
from typing import Any, Callable

from .common import HERE, PROGRAMS, Thunk, read_program


@dataclass
class Target:
    text: str
    kind: str  # "py" (ratio to CPython), "lua" (ratio to Lua 5.4) or "abs" (seconds per op)
    limit: float

    def judge(self, qv: float | None, py: float | None, lua: float | None, lua_is_54: bool):
        """True, False, or None when this run cannot tell."""
        if qv is None:
            return None
        if self.kind == "abs":
            return qv < self.limit
        if self.kind == "py":
            return None if py is None else qv / py <= self.limit
        if self.kind == "lua":
            return None if lua is None or not lua_is_54 else qv / lua <= self.limit
        raise ValueError(self.kind)


@dataclass
class Bench:
    name: str
    title: str
    unit: str  # "ms" per run, or "us"/"ns" per operation
    ops: int  # operations per timed run; the reported time is divided by it
    setup_qv: Callable[[Any, bool], Thunk]  # (quorvex module, small) -> thunk
    setup_py: Callable[[bool], Thunk]
    setup_lua: Callable[[Callable[[], Any], bool], Thunk]
    expected: Callable[[bool], Any]  # closed form of the right answer, also guards the .py file
    targets: list[Target] = field(default_factory=list)
    ratio_to_py: bool = True  # False where the CPython column is only a reference point
    note: str = ""
    resize: Callable[[int], Bench] | None = None  # the same program row at another size
    size: int | None = None  # the problem size of a program row
    growth: bool = False  # also timed at a tenth of its size: the per-element cost must stay flat


def python_namespace(stem: str) -> dict[str, Any]:
    """Executes a .py program as a module would be: its functions see its own globals."""
    path = PROGRAMS / f"{stem}.py"
    ns: dict[str, Any] = {"__name__": f"bench_{stem}", "__builtins__": builtins}
    exec(compile(path.read_text(encoding="utf-8"), str(path), "exec"), ns)  # noqa: S102
    return ns


def lua_to_python(value: Any) -> Any:
    """Lua tables come back as lupa proxies; sequences are compared as Python lists."""
    if type(value).__name__ == "_LuaTable":
        return [lua_to_python(v) for v in value.values()]
    return value


def host_inc(x):
    return x + 1


def program_bench(
    name: str,
    stem: str,
    title: str,
    n: int,
    small_n: int,
    expected: Callable[[int], Any],
    targets: list[Target] | None = None,
    globals_fn: dict[str, Any] | None = None,
    per_call: bool = False,
    unit: str = "ms",
    note: str = "",
    prepared: bool = False,
    with_prelude: bool = False,
    growth: bool = False,
) -> Bench:
    """A row whose three cells each call `run(n)` of one program file.

    Times are per run, or per call (of the n calls one run makes) with `per_call`. With
    `prepared`, each program also defines `prepare(n)`, whose answer is made once, outside the
    timing, and the timed call is `run(data)` (the Lua file returns prepare and run).
    """
    host_fns = globals_fn or {}

    def size(small: bool) -> int:
        return small_n if small else n

    def setup_qv(qv, small):
        engine = qv.Engine() if with_prelude else qv.Engine.bare()
        for fn_name, fn in host_fns.items():
            engine.define_fn(fn_name.replace("_", "-"), fn)
        engine.eval(read_program(stem, "qv"))
        if prepared:
            engine.eval(f"(def bench-data (prepare {size(small)}))")
            call = "(run bench-data)"
        else:
            call = f"(run {size(small)})"
        return lambda: engine.eval(call)

    def setup_py(small):
        ns = python_namespace(stem)
        ns.update(host_fns)
        run, k = ns["run"], size(small)
        if prepared:
            data = ns["prepare"](k)
            return lambda: run(data)
        return lambda: run(k)

    def setup_lua(factory, small):
        lua = factory()
        loaded = lua.execute(read_program(stem, "lua"))
        for fn_name, fn in host_fns.items():
            lua.globals()[fn_name] = fn
        k = size(small)
        if prepared:
            prepare, run = loaded
            data = prepare(k)
            return lambda: lua_to_python(run(data))
        run = loaded
        return lambda: lua_to_python(run(k))

    return Bench(
        name=name,
        title=title,
        unit=unit,
        ops=n if per_call else 1,
        setup_qv=setup_qv,
        setup_py=setup_py,
        setup_lua=setup_lua,
        expected=lambda small: expected(size(small)),
        targets=targets or [],
        note=note,
        resize=lambda m: program_bench(
            name, stem, title, m, small_n, expected, targets, globals_fn, per_call, unit, note,
            prepared, with_prelude, growth,
        ),
        size=n,
        growth=growth,
    )


def fib_value(n: int) -> int:
    a, b = 0, 1
    for _ in range(n):
        a, b = b, a + b
    return a


def shapes_sum(n: int) -> int:
    """The answer of match_shapes (and of the by-hand program of the same algorithm)."""
    return 19 * (n // 3) + (3 if n % 3 >= 1 else 0) + (6 if n % 3 == 2 else 0)


# Engine.bare() creation -----------------------------------------------------------------------

BARE_COUNT = 1_000


def setup_bare_qv(qv, small):
    count = 10 if small else BARE_COUNT
    bare = qv.Engine.bare

    def go():
        for _ in range(count):
            bare()
        return True

    return go


def setup_bare_py(small, runs=BARE_COUNT):
    # The nearest thing CPython makes cheaply in-process: a fresh module namespace.
    count = 10 if small else runs
    module_type = types.ModuleType

    def go():
        for _ in range(count):
            module_type("scratch")
        return True

    return go


def setup_bare_lua(factory, small, runs=BARE_COUNT):
    count = 10 if small else runs

    def go():
        for _ in range(count):
            factory()
        return True

    return go


# Engine() creation, with the prelude ------------------------------------------------------------

ENGINE_COUNT = 200


def setup_engine_qv(qv, small):
    count = 2 if small else ENGINE_COUNT
    make = qv.Engine

    def go():
        for _ in range(count):
            make()
        return True

    return go


# As many creations as the quorvex cell makes: the row divides every column by ENGINE_COUNT.
def setup_engine_py(small):
    return setup_bare_py(small, ENGINE_COUNT)


def setup_engine_lua(factory, small):
    return setup_bare_lua(factory, small, ENGINE_COUNT)


# eval of a tiny form ----------------------------------------------------------------------------

EVAL_COUNT = 100_000


def setup_eval_qv(qv, small):
    count = 10 if small else EVAL_COUNT
    engine = qv.Engine.bare()
    evaluate = engine.eval

    def go():
        result = None
        for _ in range(count):
            result = evaluate("(+ 1 2)")
        return result

    return go


def setup_eval_py(small):
    count = 10 if small else EVAL_COUNT

    def go():
        result = None
        for _ in range(count):
            result = eval("1 + 2")  # noqa: S307 - text in, compiled and run, like Engine.eval
        return result

    return go


def setup_eval_lua(factory, small):
    count = 10 if small else EVAL_COUNT
    evaluate = factory().eval

    def go():
        result = None
        for _ in range(count):
            result = evaluate("1 + 2")
        return result

    return go


# define + eval round trip of a list ----------------------------------------------------------

ROUND_TRIP_LEN = 1_000
ROUND_TRIP_COUNT = 1_000


def round_trip_data() -> list[int]:
    return list(range(ROUND_TRIP_LEN))


def setup_round_trip_qv(qv, small):
    count = 2 if small else ROUND_TRIP_COUNT
    data = round_trip_data()
    engine = qv.Engine.bare()

    def go():
        back = None
        for _ in range(count):
            engine.define("data", data)
            back = engine.eval("data")
        return back

    return go


def setup_round_trip_py(small):
    # Into a namespace as a copy, and back out as a copy: the two conversions of the round trip.
    count = 2 if small else ROUND_TRIP_COUNT
    data = round_trip_data()
    ns: dict[str, Any] = {}

    def go():
        back = None
        for _ in range(count):
            ns["data"] = list(data)
            back = list(ns["data"])
        return back

    return go


def setup_round_trip_lua(factory, small):
    count = 2 if small else ROUND_TRIP_COUNT
    data = round_trip_data()
    lua = factory()
    lua_globals, table_from, evaluate = lua.globals(), lua.table_from, lua.eval

    def go():
        back = None
        for _ in range(count):
            lua_globals.data = table_from(data)
            back = list(evaluate("data").values())
        return back

    return go


# over of [each :a] on a vector of maps --------------------------------------------------------

OPTICS_LEN = 100_000


def setup_optics_qv(qv, small):
    n = 100 if small else OPTICS_LEN
    engine = qv.Engine.bare()
    engine.eval("(def inc (fn [x] (+ x 1)))")
    engine.eval(f"(def data (map (fn [i] {{:a i :b i}}) (range {n})))")
    # Only the last element crosses back to Python, so the row times the update, not conversion.
    return lambda: engine.eval("(view [-1 :a] (over [each :a] inc data))")


def setup_optics_py(small):
    n = 100 if small else OPTICS_LEN
    data = [{"a": i, "b": i} for i in range(n)]

    def go():
        updated = [{**d, "a": d["a"] + 1} for d in data]
        return updated[-1]["a"]

    return go


def setup_optics_lua(factory, small):
    n = 100 if small else OPTICS_LEN
    lua = factory()
    run = lua.execute(
        """
        local data = {}
        for i = 0, %d - 1 do data[#data + 1] = { a = i, b = i } end
        return function()
          local out = {}
          for i, d in ipairs(data) do
            local e = {}
            for k, v in pairs(d) do e[k] = v end
            e.a = d.a + 1
            out[i] = e
          end
          return out[#out].a
        end
        """
        % n
    )
    return lambda: run()


# The embedding path: Python records into the engine, and a group-by with sums over them -------

EMBED_RECORDS = 100_000


@functools.lru_cache(maxsize=4)
def embed_records(n: int) -> list[dict[str, Any]]:
    """n ten-field dicts with string keys: the records of bench/suite/define_records.py (the
    cells only read them)."""
    path = HERE / "suite" / "define_records.py"
    ns: dict[str, Any] = {"__name__": "suite_define_records", "__builtins__": builtins}
    exec(compile(path.read_text(encoding="utf-8"), str(path), "exec"), ns)  # noqa: S102
    return ns["make_input"](n)


def dicts_bench(n: int) -> Bench:
    """Engine.define of n records against lupa's table_from of the same dicts."""

    def size(small: bool) -> int:
        return 1_000 if small else n

    def setup_qv(qv, small):
        data, engine = embed_records(size(small)), qv.Engine.bare()

        def go():
            engine.define("data", data)
            return engine.eval("(count data)")

        return go

    def setup_py(small):
        data = embed_records(size(small))
        return lambda: len([dict(r) for r in data])

    def setup_lua(factory, small):
        data, table_from = embed_records(size(small)), factory().table_from
        return lambda: len(table_from(data, recursive=True))

    return Bench(
        name="dicts", title=f"{n:,} ten-field dicts into the engine", unit="ms", ops=1,
        setup_qv=setup_qv, setup_py=setup_py, setup_lua=setup_lua,
        expected=size, targets=[Target("<=1.0x Lua 5.4", "lua", 1.0)], ratio_to_py=False,
        note="Engine.define of the records of bench/suite/define_records.py; Lua: "
        "table_from(data, recursive=True); CPython column: a copy of each dict",
        resize=dicts_bench, size=n, growth=True,
    )


GROUP_SUMS_QV = """(update-vals (group-by (fn [r] (get r "dept")) data)
                   (fn [rs] (reduce + (map (fn [r] (get r "salary")) rs))))"""
GROUP_SUMS_LUA = """function(records)
  local totals = {}
  for _, r in ipairs(records) do totals[r.dept] = (totals[r.dept] or 0) + r.salary end
  return totals
end"""


def group_sums(records: list[dict[str, Any]]) -> dict[str, int]:
    totals: dict[str, int] = {}
    for r in records:
        totals[r["dept"]] = totals.get(r["dept"], 0) + r["salary"]
    return totals


def groupsum_size(small: bool) -> int:
    return 1_000 if small else EMBED_RECORDS


def setup_groupsum_qv(qv, small):
    engine = qv.Engine()
    engine.define("data", embed_records(groupsum_size(small)))
    return lambda: engine.eval(GROUP_SUMS_QV)


def setup_groupsum_py(small):
    data = embed_records(groupsum_size(small))
    return lambda: group_sums(data)


def setup_groupsum_lua(factory, small):
    lua = factory()
    records = lua.table_from(embed_records(groupsum_size(small)), recursive=True)
    sums = lua.eval(GROUP_SUMS_LUA)
    return lambda: dict(sums(records).items())


HOST_CALLS = 1_000_000

ROWS: list[Bench] = [
    program_bench(
        "fib", "fib", "fib 30 (recursive)", 30, 15, fib_value,
        targets=[Target("<=0.8x CPython", "py", 0.8), Target("<=0.75x Lua 5.4", "lua", 0.75)],
    ),
    program_bench(
        "loop", "loop_sum", "loop/recur sum to 10M", 10_000_000, 1_000,
        lambda n: n * (n + 1) // 2,
        targets=[Target("<=0.5x CPython", "py", 0.5), Target("<=1.5x Lua 5.4", "lua", 1.5)],
    ),
    program_bench(
        "closures", "closures", "closure calls x1M", 1_000_000, 1_000,
        lambda n: 3 * n * (n - 1) // 2 + n,
        # 0.8x until the closure-body words shaped after this row went; the generic words are
        # allowed to give that back down to Lua's own speed.
        targets=[Target("<=1.0x Lua 5.4", "lua", 1.0)],
    ),
    program_bench(
        "builtin_arith", "builtin_arith", "builtins + * < as values x1M", 1_000_000, 1_000,
        lambda n: 3 * n * (n - 1) // 2,
        note="CPython column: operator.add, mul and lt held as values",
    ),
    program_bench(
        "alloc", "alloc", "small vector per iter x1M", 1_000_000, 1_000,
        lambda n: [n - 1, n, 2 * (n - 1)],
    ),
    program_bench(
        "match", "match_shapes", "match on variants x1M", 1_000_000, 1_000, shapes_sum,
    ),
    program_bench(
        "map", "seq_map", "map over a 1M vector", 1_000_000, 1_000, lambda n: n,
        targets=[Target("<=2x CPython", "py", 2.0), Target("<=1.5x CPython", "py", 1.5)],
        growth=True, prepared=True,
        note="(map (fn [x] (* x 2)) v); [x * 2 for x in data]",
    ),
    program_bench(
        "filter", "seq_filter", "filter over a 1M vector", 1_000_000, 1_000, lambda n: n // 2,
        targets=[Target("<=2x CPython", "py", 2.0), Target("<=1.5x CPython", "py", 1.5)],
        growth=True, prepared=True,
    ),
    program_bench(
        "reduce", "seq_reduce", "reduce over a 1M vector", 1_000_000, 1_000,
        lambda n: n * (n - 1) // 2,
        targets=[Target("<=2x CPython", "py", 2.0), Target("<=1.5x CPython", "py", 1.5)],
        growth=True, prepared=True,
        note="(reduce (fn [acc x] (+ acc x)) 0 v); functools.reduce with a lambda",
    ),
    program_bench(
        "sort", "seq_sort", "sort of 1M integers", 1_000_000, 1_000,
        lambda n: [0, n // 2, n - 1],
        targets=[Target("<=2x CPython", "py", 2.0), Target("<=1.5x CPython", "py", 1.5)],
        growth=True, prepared=True,
    ),
    program_bench(
        "conj", "seq_conj", "1M-element vector by conj", 1_000_000, 1_000, lambda n: n,
        targets=[Target("<=2x CPython", "py", 2.0), Target("<=1.5x CPython", "py", 1.5)],
        growth=True,
        note="conj in a loop/recur; list.append in a for loop",
    ),
    program_bench(
        "catapp5", "concat_append", "1e5 appends by (vec (concat acc [x]))", 100_000, 1_000,
        lambda n: n, note="the same loop as catapp6 at a tenth of the length",
    ),
    program_bench(
        "catapp6", "concat_append", "1e6 appends by (vec (concat acc [x]))", 1_000_000, 1_000,
        lambda n: n, note="n log n: about 10-13x the catapp5 time; CPython: list.append",
    ),
    program_bench(
        "reducerange", "reduce_range", "(reduce + (range 1M))", 1_000_000, 1_000,
        lambda n: n * (n - 1) // 2,
        targets=[Target("<=2x CPython", "py", 2.0)], growth=True,
        note="functools.reduce(operator.add, range(n))",
    ),
    program_bench(
        "generator", "generator", "generator-style perform+resume x1M", 1_000_000, 1_000,
        lambda n: (n // 1000) * 499_500,
        targets=[Target("<=2x CPython", "py", 2.0)],
        per_call=True,
        unit="ns",
        note="1000 yields per with-handler, resumed by its clause; a Python generator; a Lua "
        "coroutine",
    ),
    program_bench(
        "perform_resume", "perform_resume", "perform+resume with a value x1M", 1_000_000, 1_000,
        lambda n: (n // 1000) * 500_500,
        targets=[Target("<=2x CPython", "py", 2.0)],
        per_call=True,
        unit="ns",
        note="1000 per with-handler, each resumed by (k (+ x 1)); a Python generator driven by "
        "send; a Lua coroutine resumed with the value",
    ),
    program_bench(
        "exn_catch", "exn_catch", "exn catch of a division by zero x100K", 100_000, 1_000,
        lambda n: n,
        targets=[Target("<=2x CPython", "py", 2.0)],
        per_call=True,
        unit="ns",
        note="with-handler of exn around (quot i 0); try/except ZeroDivisionError; Lua pcall",
    ),
    Bench(
        name="bare",
        title="Engine.bare() creation",
        unit="us",
        ops=BARE_COUNT,
        setup_qv=setup_bare_qv,
        setup_py=setup_bare_py,
        setup_lua=setup_bare_lua,
        expected=lambda small: True,
        targets=[Target("<200 us", "abs", 200e-6)],
        ratio_to_py=False,
        note="CPython column: a fresh module namespace; Lua column: a fresh LuaRuntime",
    ),
    Bench(
        name="engine",
        title="Engine() creation (prelude)",
        unit="us",
        ops=ENGINE_COUNT,
        setup_qv=setup_engine_qv,
        setup_py=setup_engine_py,
        setup_lua=setup_engine_lua,
        expected=lambda small: True,
        targets=[Target("<=2 ms", "abs", 2e-3), Target("<=1.0x Lua 5.4", "lua", 1.0)],
        ratio_to_py=False,
        note="a copy of the machine that loaded the prelude once; columns as in the row above",
    ),
    Bench(
        name="eval",
        title="eval of a tiny form",
        unit="us",
        ops=EVAL_COUNT,
        setup_qv=setup_eval_qv,
        setup_py=setup_eval_py,
        setup_lua=setup_eval_lua,
        expected=lambda small: 3,
        targets=[Target("<5 us", "abs", 5e-6), Target("<=1.0 us", "abs", 1.0e-6)],
        note='"(+ 1 2)" through Engine.eval; eval("1 + 2"); LuaRuntime.eval("1 + 2")',
    ),
    program_bench(
        "host", "host_call", "host function call x1M", HOST_CALLS, 1_000,
        lambda n: n,
        targets=[Target("<300 ns", "abs", 300e-9), Target("<=100 ns", "abs", 100e-9)],
        globals_fn={"host_inc": host_inc},
        per_call=True,
        unit="ns",
        note="the same Python function, called from a quorvex / CPython / Lua loop",
    ),
    Bench(
        name="optics",
        title="over [each :a] inc, 1e5 maps",
        unit="ms",
        ops=1,
        setup_qv=setup_optics_qv,
        setup_py=setup_optics_py,
        setup_lua=setup_optics_lua,
        expected=lambda small: 100 if small else OPTICS_LEN,
        note="CPython column: a list comprehension of updated dict copies; Lua: a loop of "
        "table copies",
    ),
    Bench(
        name="roundtrip",
        title="define+eval 1000-elt list",
        unit="us",
        ops=ROUND_TRIP_COUNT,
        setup_qv=setup_round_trip_qv,
        setup_py=setup_round_trip_py,
        setup_lua=setup_round_trip_lua,
        expected=lambda small: round_trip_data(),
        targets=[Target("<=40 us", "abs", 40e-6)],
        note="CPython column: copy in and copy out; Lua column: table_from and back",
    ),
]
ROWS += [
    program_bench(
        "freq", "freq", "frequencies of 100k ints", 100_000, 1_000, lambda n: [1000, n // 1000],
        targets=[Target("<=1.5x CPython", "py", 1.5)], with_prelude=True,
        note="the prelude's frequencies against a dict loop",
    ),
    program_bench(
        "group", "group", "group-by of 100k ints", 100_000, 1_000, lambda n: [100, n // 100],
        targets=[Target("<=1.5x CPython", "py", 1.5)], with_prelude=True,
        note="the prelude's group-by against dict.setdefault(...).append",
    ),
    program_bench(
        "distinct", "distinct", "distinct of 100k ints", 100_000, 1_000,
        lambda n: min(n, 5000),
        targets=[Target("<=1.5x CPython", "py", 1.5)], with_prelude=True,
        note="the prelude's distinct against a set and a list",
    ),
]
ROWS += [
    dicts_bench(EMBED_RECORDS),
    Bench(
        name="groupsum", title="group-by with sums, 100k Python records", unit="ms", ops=1,
        setup_qv=setup_groupsum_qv, setup_py=setup_groupsum_py, setup_lua=setup_groupsum_lua,
        expected=lambda small: group_sums(embed_records(groupsum_size(small))),
        targets=[Target("<=2x CPython", "py", 2.0)],
        note="the records of the dicts row, defined before the timing; group-by and a sum per "
        "group in an Engine() against a dict loop over the dicts and a Lua loop over "
        "table_from's tables",
    ),
]
BY_NAME = {b.name: b for b in ROWS}
