"""--profile: one quorvex row of the language table or program of the suite in a loop, for a
profiler to attach."""

from __future__ import annotations

import os
import sys
import time

from . import suite
from .common import fmt_time
from .language_rows import BY_NAME
from .runtimes import load_quorvex


def run_profile(args) -> int:
    qv, reason = load_quorvex()
    if qv is None:
        print(f"cannot profile: quorvex {reason}", file=sys.stderr)
        return 2
    if args.profile in suite.BY_NAME:
        instance = suite.Instance(suite.BY_NAME[args.profile], False, args.n)
        return profile_loop(args, instance.setup_qv(qv), 1, "ms")
    bench = BY_NAME[args.profile]
    if args.n is not None:
        if bench.resize is None:
            print(f"--n applies to the program rows only, not {bench.name}", file=sys.stderr)
            return 2
        bench = bench.resize(args.n)
    return profile_loop(args, bench.setup_qv(qv, False), bench.ops, bench.unit)


def profile_loop(args, thunk, ops: int, unit: str) -> int:
    print(f"profiling {args.profile} in pid {os.getpid()}", file=sys.stderr)
    print(f"  perf:      perf record -g -p {os.getpid()}", file=sys.stderr)
    print(f"  callgrind: valgrind --tool=callgrind {sys.executable} {' '.join(sys.argv)}"
          " (with --iterations)", file=sys.stderr)
    if args.iterations is None:
        limit = "until interrupted" if args.seconds <= 0 else f"for {args.seconds:g} s"
        print(f"  running {limit}", file=sys.stderr)
    count = 0
    start = time.perf_counter()
    try:
        while True:
            thunk()
            count += 1
            if args.iterations is not None:
                if count >= args.iterations:
                    break
            elif 0 < args.seconds <= time.perf_counter() - start:
                break
    except KeyboardInterrupt:
        pass
    elapsed = time.perf_counter() - start
    if count:
        per = fmt_time(elapsed / count / ops, unit)
        print(f"{count} runs in {elapsed:.2f} s, {per} each", file=sys.stderr)
    return 0
