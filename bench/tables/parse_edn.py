"""The parse_edn table: parse_edn against json.loads and orjson.loads.

The documents of bench/edn_bench.py, each written as EDN for parse_edn and as JSON for
json.loads and orjson.loads (the fastest JSON parser for Python, installed with pip when it is
missing unless --no-install is given). The answers are checked against json.loads first; each
time is the best of --reps rounds (at least three) in which the three parsers take turns, so
that a change in the machine's load falls on all of them alike. Each row runs in a child
process of its own: the same small document was seen to run at 1.1 us or at 2.1 us a call
depending on what the process had done before (the other rows' documents, the Lua runtime),
and not by the same factor for both parsers.
"""

from __future__ import annotations

import sys
from dataclasses import dataclass

from .common import HERE, Notes, Run, describe, fmt_ratio, fmt_time, print_columns, \
    problem_text, run_child as measure_in_child
from .runtimes import load_quorvex

LIST_TAG = " (against orjson.loads)"
CHILD_OPTION = "--edn-child"


@dataclass
class EdnRow:
    name: str
    title: str
    document: str  # the name of the document in bench/edn_bench.py
    limit: float = 1.0  # parse_edn / orjson.loads
    note: str = ""


ROWS = [
    EdnRow("ednrecs", "parse_edn, 2,000 records", "records, string keys"),
    EdnRow("ednkw", "parse_edn, keyword keys", "records, keyword keys"),
    EdnRow("edn20k", "parse_edn, 20,000 records", "20k records"),
    EdnRow("ednnums", "parse_edn, numbers", "numbers"),
    EdnRow("ednstrs", "parse_edn, strings", "strings"),
    EdnRow("ednnest", "parse_edn, nested maps", "nested maps"),
    EdnRow("ednsmall", "parse_edn, a 168-byte record", "small record"),
]
BY_NAME = {r.name: r for r in ROWS}
EDN_MIN_SECONDS = 0.2


def edn_case(row: EdnRow, qv):
    """(edn_bench module, EDN text, JSON text, problem): the problem is None when parse_edn
    answers as json.loads does (keyword keys aside, which JSON has not)."""
    import json  # noqa: PLC0415

    sys.path.insert(0, str(HERE))
    try:
        import edn_bench  # noqa: PLC0415
        from edn_text import edn_text  # noqa: PLC0415
    finally:
        sys.path.remove(str(HERE))
    documents = {name: (data, kw) for name, data, kw in edn_bench.bench_documents()}
    data, keyword_keys = documents[row.document]
    edn, js = edn_text(data, keyword_keys), json.dumps(data, ensure_ascii=False)
    problem = None
    try:
        answer = qv.parse_edn(edn)
        if not keyword_keys and answer != json.loads(js):
            problem = f"WRONG: parse_edn answers differently from json.loads on {row.document}"
    except Exception as exc:  # noqa: BLE001
        problem = f"failed: {describe(exc)}"
    return edn_bench, edn, js, problem


def run_child(name: str, args) -> int:
    """Child side of a parse_edn row: prints `edn BYTES QV JSON ORJSON` (seconds per call) or
    `edn-problem TEXT`."""
    import json  # noqa: PLC0415

    row = BY_NAME[name]
    qv, reason = load_quorvex()
    if qv is None:
        print(f"edn-problem cannot run: {reason}", flush=True)
        return 0
    edn_bench, edn, js, problem = edn_case(row, qv)
    if problem:
        print(f"edn-problem {problem}", flush=True)
        return 0
    orjson, reason = edn_bench.load_orjson(not args.no_install)
    if orjson is None:
        print(f"edn-problem no orjson column: {reason}", flush=True)
        return 0
    times = edn_bench.best_times([(qv.parse_edn, edn), (json.loads, js), (orjson.loads, js)],
                                 max(args.reps, 3), EDN_MIN_SECONDS)
    print("edn %d %r %r %r" % (len(edn.encode()), *times), flush=True)
    return 0


def print_table(rows: list[EdnRow], run: Run, notes: Notes) -> bool:
    """Measures and prints the parse_edn rows; answers whether one of them was wrong."""
    headers = ["parse_edn", "bytes", "quorvex", "json.loads", "orjson.loads", "qv/orjson",
               "target", "status"]
    extra = ("--reps", str(run.args.reps), *(("--no-install",) if run.args.no_install else ()))
    table = []
    wrong = False
    for row in rows:
        target = f"<={row.limit:g}x orjson"
        if run.qv is None:
            figures, problem = None, f"cannot run: {run.qv_reason}"
        else:
            figures, problem = measure_in_child(CHILD_OPTION, row.name, "edn", 900, extra)
        if problem:
            wrong = wrong or problem.startswith("WRONG")
            table.append([row.title, "-", problem_text(problem, notes), "-", "-", "-", target,
                          "-"])
            continue
        size, qs, js_s, os_ = int(figures[0]), *(float(f) for f in figures[1:])
        unit = "ms" if os_ >= 1e-3 else "us"
        table.append([row.title, f"{size:,}", fmt_time(qs, unit), fmt_time(js_s, unit),
                      fmt_time(os_, unit), fmt_ratio(qs, os_), target,
                      "met" if qs / os_ <= row.limit else "MISSED"])
    print_columns(headers, table, {1, 2, 3, 4, 5})
    return wrong


def check(rows: list[EdnRow], run: Run) -> int:
    """parse_edn's answers on the documents of the parse_edn rows, nothing timed."""
    failures = 0
    for row in rows:
        if run.qv is None:
            print(f"  {row.name}: quorvex cannot run")
            failures += 1
            continue
        problem = edn_case(row, run.qv)[3]
        failures += problem is not None
        print(f"  {row.name}: {problem or 'ok'}")
    return 1 if failures else 0
