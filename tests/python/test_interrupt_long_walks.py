"""Ctrl-C stops every long walk over data within a second, not only runaway loops of compiled code.

Concatenation shares storage, so a vector of 3 * 2^40 elements costs a few kilobytes: comparing,
hashing, printing or copying it walks for hours unless the walk polls for signals. Each case runs
in a child process that installs its own SIGINT handler (the parent may ignore SIGINT) and starts
the walk; the parent sends SIGINT once the child has spent a given processor time on it, and
measures the processor time the child spends from then until the KeyboardInterrupt arrives. On a
loaded machine wall-clock time stretches, processor time does not. The engine stays usable
afterwards, and what the stopped walk had made is freed as the child goes on."""

import os
import select
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from conftest import CPU_BOUND, LIVE_MB_SOURCE, child_env, cpu_seconds, run_child

PRELUDE = """
import os, resource, signal, sys, time
from quorvex import AgentJournal, Engine, parse_edn

# A walk that failed to stop would take all the memory of the machine: it ends in MemoryError
# instead (the sanitizer's allocator needs its own address space).
if "libasan" not in os.environ.get("LD_PRELOAD", ""):
    resource.setrlimit(resource.RLIMIT_AS, (6 << 30, resource.getrlimit(resource.RLIMIT_AS)[1]))
signal.signal(signal.SIGINT, signal.default_int_handler)
e = Engine()
e.eval('''
(defn dbl [v n] (loop [v v i 0] (if (< i n) (recur (vec (concat v v)) (+ i 1)) v)))
(def a (dbl [1 2 3] 40))
(def b (dbl [1 2 3] 40))
(def long-text (dbl [1 2 3] 26))
(def rows (vec (repeat 20000 (vec (range 5000)))))
(def deep (reduce (fn [a _] [a a]) 1 (range 60)))
(defmacro give-deep [] deep)
(def Ask (effect (ask [x])))
nil''')
# Texts that take seconds to read: four million forms, and one vector of as many vectors.
many_forms = "1 " * 4_000_000
e.define("long-data-text", "[" + "[1 2] " * 4_000_000 + "]")

def walk(action):
    before = sys.getallocatedblocks()
    print("ready", flush=True)
    try:
        action()
    except KeyboardInterrupt:
        print("interrupted", time.process_time(), flush=True)
    else:
        print("finished", flush=True)
    # The objects a stopped conversion had made go while Python runs on: bytecode, not a wait.
    deadline = time.monotonic() + 60
    while sys.getallocatedblocks() > before + 100_000 and time.monotonic() < deadline:
        sum(range(1000))
    kept = sys.getallocatedblocks() - before
    print("freed" if kept <= 100_000 else f"{kept} blocks kept", flush=True)
"""

# Each walk would take far longer than the test allows if nothing polled for signals.
WALKS = {
    "equality": 'e.eval("(= a b)")',
    "set element": 'e.eval("(hash-set a)")',
    "map key": 'e.eval("(assoc {} a 1)")',
    "map lookup": 'e.eval("(get {[1 2 3] 1} a)")',
    "printing": 'e.eval("(count (pr-str long-text))")',
    "console printing": 'e.eval("(prn long-text)")',
    "into a set": 'e.eval("(into #{} a)")',
    "join": 'e.eval("(count (join \\",\\" a))")',
    "collecting beside a shared vector": 'e.eval("(loop [i 0 x []] (recur (+ i 1) [i]))")',
    "conversion to Python": 'e.eval("rows")',
    "conversion from Python": 'e.define("big", [list(range(1000))] * 1_000_000)',
    "conversion of records from Python": (
        'e.define("big", [{"id": 1, "dept": "eng", "tags": ["a"]}] * 20_000_000)'
    ),
    "first focus through each": 'e.eval("(view (_first [each (filtered :none)]) a)")',
    "first-focus update through each": 'e.eval("(over (_first [each (filtered :none)]) inc a)")',
    "first-focus write through each": 'e.eval("(sett (_first [each (filtered :none)]) 0 a)")',
    # A vector holding one vector twice, sixty deep: 2^60 leaves by as many paths. Whatever makes
    # a tree of it has one node per path.
    "printing a shared tree": 'e.eval("(count (pr-str deep))")',
    "updating every node of a shared tree": 'e.eval("(count (over DEEP identity deep))")',
    "a macro returning a shared tree": 'e.eval("(count (give-deep))")',
    "a shared tree to Python": 'e.eval("deep")',
    "a shared tree printed by eval_text": 'e.eval_text("deep", AgentJournal())',
    # Under a handler the optic engines run on a stack of their own and their callbacks in the
    # calling run, each perform resumed by the clause.
    "resumed callbacks of an optic walk": (
        'e.eval("(with-handler [Ask] :handle (ask [x k] (k x))'
        ' (count (over DEEP (fn [x] (Ask/ask x)) deep)))")'
    ),
    "resumed predicates of an optic search": (
        'e.eval("(with-handler [Ask] :handle (ask [x k] (k x))'
        ' (view (_first (*> DEEP (_when (fn [x] (Ask/ask false))))) deep))")'
    ),
    "reading a long text": "e.eval(many_forms)",
    "reading a long text with read-string": 'e.eval("(count (read-string long-data-text))")',
}

# Processor time the child spends on a walk before the signal: a few tenths of a second, and
# for the conversion to Python, whose half-made result is the most to free, several seconds too.
CASES = [(name, 0.3) for name in WALKS] + [("a shared tree to Python", 3.0)]



def stop_walk(body, lead):
    """Sends SIGINT once the child has spent `lead` seconds of processor time on the walk;
    answers how the walk ended, the processor and wall-clock time from the signal to the end,
    and the rest of the child's output."""
    with subprocess.Popen(
        [sys.executable, "-c", PRELUDE + textwrap.dedent(body)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        env=child_env(),
        # Unbuffered, so that reading a line leaves the rest of the output to communicate().
        bufsize=0,
    ) as child:
        try:
            assert child.stdout.readline() == b"ready\n"
            started = cpu_seconds(child.pid)
            if started is None:
                time.sleep(lead)
            else:
                deadline = time.monotonic() + 60
                while cpu_seconds(child.pid) - started < lead and time.monotonic() < deadline:
                    time.sleep(0.01)
            sent_cpu = cpu_seconds(child.pid)
            sent = time.monotonic()
            child.send_signal(signal.SIGINT)
            # A walk that never polls would keep the child busy for hours: give up long before.
            readable, _, _ = select.select([child.stdout], [], [], 60)
            if not readable:
                return "still walking", None, time.monotonic() - sent, ""
            outcome, *cpu = child.stdout.readline().decode().split()
            waited = time.monotonic() - sent
            rest, err = child.communicate(timeout=120)
        finally:
            child.kill()
    assert child.returncode == 0, err.decode()
    cpu = float(cpu[0]) - sent_cpu if cpu and sent_cpu is not None else None
    return outcome, cpu, waited, rest.decode()


@pytest.mark.parametrize("name, lead", CASES)
def test_sigint_stops_a_long_walk_within_a_second(name, lead):
    outcome, cpu, waited, rest = stop_walk(
        f"""
        walk(lambda: {WALKS[name]})
        # The engine goes on working, its globals intact.
        print(e.eval("[(count a) (nth b 3298534883327) (+ 1 2)]"))
        """,
        lead,
    )
    assert outcome == "interrupted"
    if cpu is not None:
        assert cpu < CPU_BOUND, f"{cpu:.2f} s of processor time after the signal"
    # Only a backstop: a loaded machine stretches wall-clock time, while an unpolled walk takes
    # hours.
    assert waited < 30, waited
    assert rest == "freed\n[3298534883328, 3, 3]\n"


# parse_edn of a text of some 200 MB, which takes seconds to read: by the route for data, and by
# the general reader, to which a quote form at the end gives the text up once the data route has
# read all the rest. Ctrl-C stops either within a second, wherever it comes.
LONG_EDN = "'[' + '{:id 1 :name \"abc\" :tags [:x :y]} ' * 6_000_000 + ']'"
PARSE_EDN_TEXTS = {"the data route": LONG_EDN, "the general reader": LONG_EDN + " + \" 'x\""}


@pytest.mark.parametrize("name", PARSE_EDN_TEXTS)
def test_sigint_stops_parse_edn_of_a_long_text_within_a_second(name):
    outcome, cpu, waited, rest = stop_walk(
        f"""
        text = {PARSE_EDN_TEXTS[name]}
        walk(lambda: parse_edn(text))
        print(parse_edn("[1 {{:a 2}}]"), e.eval("(+ 1 2)"))
        """,
        1.0,
    )
    assert outcome == "interrupted"
    if cpu is not None:
        assert cpu < CPU_BOUND, f"{cpu:.2f} s of processor time after the signal"
    assert waited < 30, waited
    assert rest == "freed\n[1, {Keyword(\"a\"): 2}] 3\n"


# A signal may come in any phase of a reading: while the text is read, while the finished result
# is shown to Python's collector, or after the last question about it, which only the result's
# return would answer. Each stop here comes from a timer of the child's own processor time set to
# a fraction of what a whole reading took, the late ones landing where the reading finishes; the
# time from the timer to the KeyboardInterrupt is measured in the child. Twelve million small
# vectors take little text and much finishing, and a result that the interpreter dropped whole
# on the way out would take seconds to free.
def test_sigint_stops_parse_edn_in_every_phase_within_a_second():
    done = run_child(
        """
        import os, resource, signal, sys, time
        from quorvex import parse_edn

        if "libasan" not in os.environ.get("LD_PRELOAD", ""):
            resource.setrlimit(resource.RLIMIT_AS, (8 << 30, resource.getrlimit(resource.RLIMIT_AS)[1]))
        signal.signal(signal.SIGPROF, signal.default_int_handler)
        # The sanitizer's allocator is some ten times slower: a tenth of the text is as long.
        n = 1_200_000 if "libasan" in os.environ.get("LD_PRELOAD", "") else 12_000_000
        text = "[" + "[[] []] " * n + "]"
        start = time.process_time()
        result = parse_edn(text)
        whole = time.process_time() - start
        result = None
        late = []
        for fraction in (0.5, 0.8, 0.9, 1.0):
            before = sys.getallocatedblocks()
            lead = whole * fraction
            start = time.process_time()
            signal.setitimer(signal.ITIMER_PROF, lead)
            try:
                result = parse_edn(text)
            except KeyboardInterrupt:
                late.append(time.process_time() - start - lead)
            else:
                signal.setitimer(signal.ITIMER_PROF, 0)
                break
            finally:
                result = None
            # What the stopped reading made goes while Python runs on.
            deadline = time.monotonic() + 60
            while sys.getallocatedblocks() > before + 100_000 and time.monotonic() < deadline:
                sum(range(1000))
        print(*late)
        print(parse_edn("[1 {:a 2}]"))
        """,
        timeout=300,
        text=True,
    )
    assert done.returncode == 0, done.stderr[-2000:]
    late, answer = done.stdout.splitlines()
    late = [float(x) for x in late.split()]
    assert late, "no reading was stopped"
    assert max(late) < CPU_BOUND, f"{max(late):.2f} s of processor time after the signal: {late}"
    assert answer == '[1, {Keyword("a"): 2}]'


# Builtins whose result is a copy of one very long text: the copy itself asks about Ctrl-C.
LONG_TEXT_COPIES = {
    "splitting a long text at a separator it lacks": '(count (split huge ","))',
    "trimming a long text": "(count (trim huge))",
    "a keyword of a long text": "(do (keyword huge) 1)",
}


@pytest.mark.parametrize("name", LONG_TEXT_COPIES)
def test_sigint_stops_a_long_text_copy_within_a_second(name):
    # As long as a string may be: one copy of it takes over a second, so the signal comes early.
    # Handing it to the engine holds three copies at once, more than the prelude's limit allows.
    outcome, cpu, waited, rest = stop_walk(
        f"""
        if "libasan" not in os.environ.get("LD_PRELOAD", ""):
            resource.setrlimit(resource.RLIMIT_AS, (9 << 30, resource.getrlimit(resource.RLIMIT_AS)[1]))
        e.define("huge", "a" * (2**31 - 1))
        walk(lambda: e.eval({LONG_TEXT_COPIES[name]!r}))
        print(e.eval("[(count huge) (+ 1 2)]"))
        """,
        0.1,
    )
    assert outcome == "interrupted"
    if cpu is not None:
        assert cpu < CPU_BOUND, f"{cpu:.2f} s of processor time after the signal"
    assert waited < 30, waited
    assert rest == "freed\n[2147483647, 3]\n"


# Materialisations of the shared tree stopped one after another, as by a user pressing Ctrl-C at
# each: a stopped run's roots are gone, so what it made is garbage, and the next run must not
# add its own on top of it (a builtin allocates with collection held off, so a run that goes
# straight into one does not collect first). The interrupt comes from a timer of the child's own
# processor time. What is live is read after malloc_trim, which hands back what the allocator
# holds free; a stopped update of every node left some 600 MB a round behind.
STOPPED_AGAIN_AND_AGAIN = {
    "printing": "(count (pr-str deep))",
    "updating every node": "(count (over DEEP identity deep))",
    "a macro returning the tree": "(count (give-deep))",
}


@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="reads /proc/self/statm")
@pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""),
    reason="the sanitizer's allocator keeps freed memory in quarantine",
)
@pytest.mark.parametrize("name", STOPPED_AGAIN_AND_AGAIN)
def test_runs_stopped_one_after_another_leave_their_garbage_to_the_collector(name):
    done = run_child(
        LIVE_MB_SOURCE
        + textwrap.dedent(
            f"""
        import signal

        def stop(signum, frame):
            raise KeyboardInterrupt

        signal.signal(signal.SIGPROF, stop)
        e = quorvex.Engine()
        e.eval("(def deep (reduce (fn [a _] [a a]) 1 (range 60))) (defmacro give-deep [] deep)")
        start = live_mb()
        grown = []
        for _ in range(4):
            signal.setitimer(signal.ITIMER_PROF, 0.4)
            try:
                e.eval({STOPPED_AGAIN_AND_AGAIN[name]!r})
            except KeyboardInterrupt:
                pass
            else:
                raise SystemExit("the run was not stopped")
            grown.append(live_mb() - start)
        print(max(grown))
        print(e.eval("(+ 1 2)"))
        """
        ),
        timeout=120,
        text=True,
    )
    assert done.returncode == 0, done.stderr[-2000:]
    grown, answer = done.stdout.split()
    assert float(grown) < 100, f"{float(grown):.0f} MB live after the stopped runs"
    assert answer == "3"
