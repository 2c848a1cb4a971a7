"""A long-lived engine: evaluating one small form after another, or defining one value after
another, keeps memory flat. Each case runs in a child process, which reports how much its resident
set grew over the loop after a warm-up."""

import os
import textwrap

import pytest
import quorvex

from conftest import MAPPED_SOURCE, PEAK_KIB_SOURCE, run_child

# Evaluations per case, and the growth they may cause: 20 MB per million evaluations.
EVALS = 200_000
BOUND_MB = 20 * EVALS / 1_000_000


def resident_growth_mb(prologue, measured, timeout=900):
    """Runs `prologue`, then `measured`, in a child process; answers how many MB its resident set
    grew over `measured`."""

    def placed(code):
        return textwrap.indent(textwrap.dedent(code), " " * 8).lstrip()

    done = run_child(
        f"""
        def resident_mb():
            with open("/proc/self/statm") as f:
                return int(f.read().split()[1]) * {os.sysconf("SC_PAGE_SIZE")} / 1e6

        {placed(prologue)}
        before = resident_mb()
        {placed(measured)}
        print(resident_mb() - before)
        """,
        timeout=timeout,
        text=True,
    )
    assert done.returncode == 0, done.stderr
    return float(done.stdout.strip())


@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="reads /proc/self/statm")
@pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""),
    reason="the sanitizer's allocator keeps and pads freed memory; its resident set says nothing "
    "of the program's",
)
@pytest.mark.parametrize(
    "setup, loop_body",
    [
        # The same text again and again: its forms are read once, compiled every time.
        ("(defn f [x] (+ x 1))", 'assert e.eval("(f 1)") == 2'),
        # A new text every time.
        ("(defn f [x] (+ x 1))", 'assert e.eval(f"(f {i})") == i + 1'),
        # A function redefined every time; the old ones are garbage.
        ("nil", 'e.eval(f"(defn g [x] (+ x {i})) (g 1)")'),
        # Forms that make closures and drop them.
        ("nil", 'assert e.eval("((fn [x] ((fn [y] (+ x y)) 2)) 1)") == 3'),
        # A host that only defines, never evaluating: every value replaced is garbage.
        ("nil", 'e.define("x", "y" * 200 + str(i))'),
        ("nil", 'e.define("x", {"k": [i, "y" * 200, {"n": str(i)}]})'),
    ],
)
def test_many_small_evaluations_keep_memory_flat(setup, loop_body):
    grown = resident_growth_mb(
        f"""
        e = quorvex.Engine()
        e.eval({setup!r})
        def step(i):
            {loop_body}
        for i in range(20_000):
            step(i)
        """,
        f"""
        for i in range({EVALS}):
            step(i)
        """,
    )
    assert grown < BOUND_MB, f"resident set grew {grown:.1f} MB over {EVALS} evaluations"


NOT_UNDER_ASAN = pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""),
    reason="the sanitizer's allocator keeps freed memory and reserves address space of its own",
)


# Loops that make large collections or strings and drop them at once: few objects, many bytes.
# Each is bounded by a few hundred megabytes over its largest live data (a vector of five million
# elements and the range it came from, some 130 MB); paced by objects alone they kept 1.4 to 2.4 GB.
@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="reads /proc/self/statm")
@NOT_UNDER_ASAN
@pytest.mark.parametrize(
    "loop, bound_mb",
    [
        pytest.param(
            'for _ in range(20):\n    e.eval("(count (vec (range 5000000)))")', 600,
            id="host loop over vectors of 5M",
        ),
        pytest.param(
            'e.eval("(dotimes [i 2000] (count (vec (range 100000))))")', 300,
            id="language loop over vectors of 100k",
        ),
        pytest.param(
            'e.eval("(dotimes [i 300] (count (apply str (repeat 100000 \\"ab\\"))))")', 300,
            id="strings of 200 KB",
        ),
    ],
)
def test_large_garbage_keeps_memory_in_proportion_to_live_data(loop, bound_mb):
    grown = resident_growth_mb('e = quorvex.Engine()\ne.eval("(+ 1 2)")', loop, timeout=300)
    assert grown < bound_mb, f"resident set grew {grown:.0f} MB"


# Work that outgrows an address-space limit, as in a container: every case ends in MemoryError,
# never in a crash, and the engine answers afterwards. The limits are set over what the child
# has already mapped, and the host data is made before the limit is set.
OUT_OF_MEMORY = {
    "a host string": ("big = 'a' * 2**30", 'e.define("x", big)'),
    "doubled strings": ("", 'e.eval(\'(loop [s "a"] (recur (str s s)))\')'),
    "upper-cased strings": ("", 'e.eval(\'(loop [s "\\u00df"] (recur (upper-case (str s s))))\')'),
    "formatted strings": ("", 'e.eval(\'(loop [s "ab"] (recur (format "%s%s" s s)))\')'),
    "substrings": ("", 'e.eval(\'(loop [s "abcdefgh"] (recur (str (subs s 1) s s)))\')'),
    "printed text": ("", 'e.eval("(loop [s [1]] (recur (pr-str [s s])))")'),
    "a vector": ("", 'e.eval("(count (vec (range 100000000)))")'),
    "a map": ("", 'e.eval("(count (zipmap (range 100000000) (range 100000000)))")'),
    "a set": ("", 'e.eval("(count (set (range 100000000)))")'),
    "conversion to Python": ("", 'e.eval("(vec (repeat 2000000 (vec (range 1000))))")'),
    "conversion from Python": ("big = [[0] * 1000 for _ in range(10)] * 200_000", 'e.define("x", big)'),
    "the reader": ("big = '[' + '1 ' * 150_000_000 + ']'", "e.eval(big)"),
}


@NOT_UNDER_ASAN
@pytest.mark.parametrize("name", list(OUT_OF_MEMORY))
def test_running_out_of_address_space_raises_memory_error(name):
    setup, action = OUT_OF_MEMORY[name]
    done = run_child(
        f"""
        import resource

        e = quorvex.Engine()
        {setup}
        with open("/proc/self/statm") as f:
            mapped = int(f.read().split()[0]) * {os.sysconf("SC_PAGE_SIZE")}
        _, hard = resource.getrlimit(resource.RLIMIT_AS)
        for extra in (2**26, 2**27, 2**28, 2**29, 2**30):
            resource.setrlimit(resource.RLIMIT_AS, (mapped + extra, hard))
            try:
                {action}
            except MemoryError:
                pass
            else:
                raise SystemExit(f"no MemoryError with {{extra >> 20}} MB to spare")
            assert e.eval("(+ 1 2)") == 3
        resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
        print(e.eval("(count (vec (range 1000000)))"))
        """,
        timeout=300,
        text=True,
    )
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout == "1000000\n", done.stderr[-2000:]


# Results converted to Python under address-space limits from 40 MB to a gigabyte above what the
# child has mapped once the module is imported: memory runs out at another point of a conversion
# at each (Python objects, the data in between, the lists that hold a stopped conversion's
# objects for their later release, the text of eval_text). Each limit is a fresh child, whose
# first failed conversion meets the release of what it had made for the first time. Every child
# ends normally, each call in MemoryError and the engine answering after it. Once, at about one
# limit in four below 100 MB, the child ended in SIGABRT instead: the release of what it had made
# allocated its queue on first use, inside a function that may not throw.
SWEEP_EXTRA_MB = list(range(40, 100, 2)) + [130, 200, 400, 1000]
SWEEP_RESULTS = [
    "(vec (repeat 2000000 (vec (range 1000))))",
    "(into {} (map (fn [i] [i (vec (range i (+ i 300)))]) (range 3000000)))",
    "(vec (repeat 3000 (vec (repeat 1000 (vec (range 300))))))",
]


@NOT_UNDER_ASAN
@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="reads /proc/self/statm")
@pytest.mark.parametrize("extra_mb", SWEEP_EXTRA_MB)
def test_converting_large_results_under_an_address_space_limit_raises_memory_error(extra_mb):
    done = run_child(
        MAPPED_SOURCE
        + textwrap.dedent(
            f"""
        import resource

        _, hard = resource.getrlimit(resource.RLIMIT_AS)
        resource.setrlimit(resource.RLIMIT_AS, (mapped() + {extra_mb << 20}, hard))
        e = quorvex.Engine()
        journal = quorvex.AgentJournal()
        for src in {SWEEP_RESULTS!r}:
            for call in (
                lambda: e.eval(src),
                lambda: e.eval_agent(src, journal),
                lambda: e.eval_text(src, journal),
            ):
                try:
                    call()
                except MemoryError:
                    pass
                else:
                    raise SystemExit("no MemoryError")
                assert e.eval("(+ 1 2)") == 3
        print("ok")
        """
        ),
        timeout=300,
        text=True,
    )
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout == "ok\n", done.stdout + done.stderr[-2000:]


# Large vectors made and dropped call after call, under an address-space limit half a gigabyte
# above what the engines mapped at the start, in one engine and taking turns between two: each
# call's garbage is collected in time (by the pace, or by the collection that a failed allocation
# runs before it tries again), so the loop runs to the end. Once, paced by objects alone and with
# no second try, the loop ran out of memory and every later call failed too, in either engine.
@NOT_UNDER_ASAN
@pytest.mark.parametrize("engines", [1, 2])
def test_large_garbage_never_exhausts_an_address_space_limit(engines):
    done = run_child(
        f"""
        import resource

        es = [quorvex.Engine() for _ in range({engines})]
        for e in es:
            e.eval("(+ 1 2)")
        with open("/proc/self/statm") as f:
            mapped = int(f.read().split()[0]) * {os.sysconf("SC_PAGE_SIZE")}
        _, hard = resource.getrlimit(resource.RLIMIT_AS)
        resource.setrlimit(resource.RLIMIT_AS, (mapped + 2**29, hard))
        print(sum(es[i % {engines}].eval("(count (vec (range 5000000)))") for i in range(40)))
        """,
        timeout=300,
        text=True,
    )
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout == f"{40 * 5_000_000}\n"


# Work that fits under an address-space limit only once the garbage of an earlier call is
# collected. Nothing collects inside a builtin, so its first try runs out of memory; the call
# collects, runs the builtin once more and succeeds. Above what is mapped once the garbage is
# made, the limit leaves an eighth of what making it mapped.
@NOT_UNDER_ASAN
def test_a_builtin_that_fits_after_collecting_garbage_succeeds_in_the_same_call():
    done = run_child(
        MAPPED_SOURCE
        + textwrap.dedent(
            """
        import resource

        e = quorvex.Engine()
        before = mapped()
        e.eval("(def junk (vec (range 500000))) (def junk nil)")
        room = mapped() - before
        _, hard = resource.getrlimit(resource.RLIMIT_AS)
        resource.setrlimit(resource.RLIMIT_AS, (mapped() + room // 8, hard))
        print(e.eval("(count (vec (range 500000)))"))
        print(e.eval("(count (vec (range 500000)))"))
        """
        ),
        timeout=300,
        text=True,
    )
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout == "500000\n500000\n", done.stderr[-2000:]


# Engine.define of a nested structure of plain Python objects, under an address-space limit that
# leaves room for it only once the garbage of an earlier call is collected: the conversion
# collects and is made again. A structure whose conversion may run its own Python code is not converted twice: first,
# a __str__ that counts its calls is called once, and that define ends in MemoryError.
@NOT_UNDER_ASAN
def test_a_conversion_from_python_that_fits_after_collecting_garbage_succeeds_in_the_same_call():
    done = run_child(
        MAPPED_SOURCE
        + textwrap.dedent(
            """
        import resource

        class Counted:
            calls = 0
            def __str__(self):
                Counted.calls += 1
                return "counted"

        plain = [[i] for i in range(300_000)]
        counted = [Counted()] + [[i] for i in range(300_000)]
        e = quorvex.Engine()
        before = mapped()
        e.eval("(def junk (vec (range 8000000))) (def junk nil)")
        room = mapped() - before
        _, hard = resource.getrlimit(resource.RLIMIT_AS)
        resource.setrlimit(resource.RLIMIT_AS, (mapped() + room // 16, hard))
        try:
            e.define("y", counted)
        except MemoryError:
            print("MemoryError", Counted.calls)
        else:
            print("defined", Counted.calls)
        e.define("x", plain)
        print(e.eval("(count x)"))
        resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
        print(e.eval("(+ 1 2)"))
        """
        ),
        timeout=300,
        text=True,
    )
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout == "MemoryError 1\n300000\n3\n", done.stdout + done.stderr[-2000:]


# Engine.define of a long text holds two copies of it at the most: Python's and the engine's.
@NOT_UNDER_ASAN
def test_a_long_text_defined_is_copied_once():
    size = 64 * 2**20
    done = run_child(
        PEAK_KIB_SOURCE
        + textwrap.dedent(
            f"""
        e = quorvex.Engine()
        text = "a" * {size}
        before = peak_kib()
        e.define("t", text)
        grown = (peak_kib() - before) * 1024
        assert e.eval("(count t)") == {size}
        print(grown / {size})
        """
        ),
        timeout=300,
        text=True,
    )
    assert done.returncode == 0, done.stderr[-2000:]
    assert float(done.stdout) < 1.5, f"the define grew the peak by {done.stdout.strip()} texts"


def test_a_text_python_cannot_encode_is_refused_by_define():
    e = quorvex.Engine()
    with pytest.raises(UnicodeEncodeError):
        e.define("t", "\ud800")
    assert e.eval("(+ 1 2)") == 3
