#!/usr/bin/env python3
"""Language benchmarks: quorvex side by side with CPython and Lua 5.4, in one process run.

    python3 bench/run.py                 all rows, median of 5 repetitions
    python3 bench/run.py --quick         one repetition per cell
    python3 bench/run.py --only fib,eval
    python3 bench/run.py --only suite    the broad suite alone (bench/suite/)
    python3 bench/run.py --list
    python3 bench/run.py --check         answers only, at small sizes, nothing timed
    python3 bench/run.py --profile fib [--seconds 30 | --iterations 3] [--n 27]

Every row of the language table runs the same algorithm three times: as a quorvex program
(bench/programs/*.qv, in an engine made with Engine.bare()), as the idiomatic CPython program
(*.py) and as the idiomatic Lua 5.4 program (*.lua, through the lupa package, which the runner
installs with pip when it is missing). The other tables compare memory, a form against the same
code by hand, parse_edn against orjson, the collector's pacing and long-lived engines. Each kind
of table is one module of bench/tables/; this file is the command line over them.
"""

from __future__ import annotations

import argparse
import os
import platform
import sys

from tables import aging, languages, memory, pacing, pairs, parse_edn, suite
from tables.common import Notes, Run
from tables.profiling import run_profile
from tables.runtimes import Lua, load_lua, load_quorvex

# The kinds of table, in the order --list names their rows and the run prints them.
KINDS = [languages, suite, memory, pairs, parse_edn, pacing, aging]


def child_dest(kind) -> str:
    return f"child_{kind.__name__.rsplit('.', 1)[-1]}"


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--quick", action="store_true", help="one repetition per cell")
    p.add_argument("--reps", type=int, default=5, help="timed repetitions per cell (default 5)")
    p.add_argument("--only", default="", help="comma-separated row names (see --list)")
    p.add_argument("--list", action="store_true", help="list the rows and exit")
    p.add_argument("--check", action="store_true",
                   help="only compare every cell's answer at a small size, in this process")
    p.add_argument("--budget", type=float, default=30.0,
                   help="seconds one cell may take before its repetitions are cut (default 30)")
    p.add_argument("--no-probe", action="store_true",
                   help="run quorvex cells in this process without a trial run in a child")
    p.add_argument("--no-install", action="store_true",
                   help="do not pip-install lupa when it is missing (the Lua column stays empty)")
    p.add_argument("--no-quorvex", action="store_true", help="leave the quorvex column out")
    p.add_argument("--profile", metavar="NAME", choices=sorted([*languages.BY_NAME, *suite.BY_NAME]),
                   help="run one quorvex row or suite program in a loop for a profiler to attach")
    p.add_argument("--seconds", type=float, default=60.0,
                   help="with --profile: how long to loop, 0 for until interrupted (default 60)")
    p.add_argument("--iterations", type=int, help="with --profile: loop this many runs instead")
    p.add_argument("--n", type=int, help="with --profile: problem size of a program row")
    # The child side of a row measured in a process of its own.
    for kind in KINDS:
        if hasattr(kind, "CHILD_OPTION"):
            p.add_argument(kind.CHILD_OPTION, dest=child_dest(kind), choices=sorted(kind.BY_NAME),
                           help=argparse.SUPPRESS)
    p.add_argument(suite.CELL_OPTION, dest="suite_cell", help=argparse.SUPPRESS)
    p.add_argument(languages.CELL_OPTION, dest="row_cell", help=argparse.SUPPRESS)
    args = p.parse_args(argv)
    if args.quick:
        args.reps = 1
    if args.reps < 1:
        p.error("--reps must be at least 1")
    return args


def print_header(args, qv_reason: str | None, lua: Lua) -> None:
    print("quorvex language benchmarks")
    print(f"  CPython {platform.python_version()} on {platform.machine()}, "
          f"{os.cpu_count()} cpus, {platform.system()} {platform.release()}")
    lua_text = f"{lua.label} through lupa" if lua.factory else f"none ({lua.reason})"
    if lua.factory and not lua.is_54:
        lua_text += " (not 5.4: the Lua targets are not judged)"
    print(f"  Lua: {lua_text}")
    engines = "Engine.bare(); Engine() for the rows over the prelude and the suite"
    print(f"  quorvex: {engines if qv_reason is None else 'cannot run'}")
    reps = "1 repetition" if args.reps == 1 else f"median of {args.reps} repetitions"
    print(f"  {reps} after a checked warm-up run; times per run (ms) or per operation (µs, ns)")
    print()


def main(argv=None) -> int:
    args = parse_args(argv)
    if args.suite_cell:
        return suite.serve_timed_cell(args.suite_cell)
    if args.row_cell:
        return languages.serve_timed_cell(args.row_cell)
    for kind in KINDS:
        child = getattr(args, child_dest(kind), None)
        if child:
            return kind.run_child(child, args)
    if args.list:
        for kind in KINDS:
            for row in kind.ROWS:
                print(f"{row.name:10} {row.title}{kind.LIST_TAG}")
        return 0
    if args.profile:
        return run_profile(args)

    names = [n.strip() for n in args.only.split(",") if n.strip()] or [
        row.name for kind in KINDS for row in kind.ROWS]
    # A kind's group name (`--only suite`) stands for all its rows.
    names = [name for n in names for name in next(
        ([row.name for row in kind.ROWS] for kind in KINDS if getattr(kind, "GROUP", None) == n),
        [n])]
    unknown = [n for n in names if not any(n in kind.BY_NAME for kind in KINDS)]
    if unknown:
        print(f"unknown benchmark(s): {', '.join(unknown)}; see --list", file=sys.stderr)
        return 2

    if args.no_quorvex:
        qv, qv_reason = None, "left out (--no-quorvex)"
    else:
        qv, qv_reason = load_quorvex(guarded=not args.no_probe)
    run = Run(args, qv, qv_reason, load_lua(install=not args.no_install))
    selected = [(kind, [kind.BY_NAME[n] for n in names if n in kind.BY_NAME]) for kind in KINDS]
    if args.check:
        # Every kind that can check runs, selected rows or none (the language table's heading
        # prints all the same).
        return max(kind.check(rows, run) for kind, rows in selected if hasattr(kind, "check"))
    print_header(args, qv_reason, run.lua)

    notes = Notes()
    wrong = False
    printed = False
    for kind, rows in selected:
        if not rows:
            continue
        if printed:
            print()
        wrong = kind.print_table(rows, run, notes) or wrong
        printed = True
    if notes.texts:
        print()
        for i, text in enumerate(notes.texts, 1):
            print(f"[{i}] {text}")
    row_notes = [(row.title, row.note) for _, rows in selected for row in rows if row.note]
    if row_notes:
        print()
        for title, note in row_notes:
            print(f"{title}: {note}")
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
