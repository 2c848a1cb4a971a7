"""An optic walk stopped in a callback whose handler does not resume (a catch, a kept
continuation that is dropped later) can never go on: the stack its engine stopped on is freed
once nothing names the walk any more, so a loop of such walks stays flat.

Each loop runs in a child process of its own, which reports how far its peak RSS grew over its
iterations after a warm-up; if stopped walks kept their stacks it would grow by gigabytes."""

import os

import pytest

from conftest import PEAK_KIB_SOURCE, run_child

SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")

ITERATIONS = 100_000
GROWTH_LIMIT_KIB = 48 * 1024

CHILD = PEAK_KIB_SOURCE + """
import quorvex

engine = quorvex.Engine.bare()
engine.eval('(def Ask (effect (ask [x]))) (def kept (atom nil))')
body = {body!r}
loop = "(loop [i 0] (if (< i {{n}}) (do " + body + " (recur (+ i 1))) i))"
assert engine.eval(loop.format(n=5_000)) == 5_000
start = peak_kib()
assert engine.eval(loop.format(n={n})) == {n}
print(peak_kib() - start)
"""


@pytest.mark.skipif(SANITIZED, reason="the address sanitizer keeps freed memory in quarantine")
@pytest.mark.parametrize(
    "body",
    [
        # The clause ends the form: the walk is cut away with the perform's frames.
        "(with-handler [Ask] :handle (ask [x k] :stopped) (over each (fn [x] (Ask/ask x)) [1 2]))",
        # The continuation outlives the form until the next turn replaces it.
        "(with-handler [Ask] :handle (ask [x k] (reset! kept k))"
        "  (view-all [each (_when (fn [x] (Ask/ask x)))] [1 2]))",
        # An error that ends the program's callback and the walk with it, caught outside.
        "(with-handler [exn] :handle (raise [e k] :caught)"
        "  (over (lens (fn [s] (/ 1 0)) (fn [s v] v)) (fn [x] x) 1))",
    ],
    ids=["aborted", "continuation-dropped", "error-caught"],
)
def test_stopped_optic_walks_free_their_stacks(body):
    done = run_child(CHILD.format(body=body, n=ITERATIONS), timeout=300, text=True)
    assert done.returncode == 0, done.stderr
    grown_kib = int(done.stdout.strip().splitlines()[-1])
    assert grown_kib < GROWTH_LIMIT_KIB
