"""The module under hosts that do unusual things: objects dropped while an exception is on its way,
interruptions that arrive while the module is busy with Python objects, threads left running when
the interpreter exits.

Cases that would end the interpreter run in a child process, whose exit status and standard error
the test reads."""

import os
import subprocess
import sys
import textwrap
import threading

import pytest

from conftest import child_env, run_child
from quorvex import EvalError


def expect_clean_exit(done, out=None):
    err = done.stderr.decode()
    assert done.returncode == 0, err
    assert "Fatal" not in err and "FATAL" not in err and "terminate" not in err, err
    if out is not None:
        assert done.stdout.decode() == out, err


# ---------------------------------------------------------------------------------------------
# Deallocation with an exception in flight

# Each object is made on the main thread and dropped on a worker thread as the argument list of a
# call that is failing: the list goes while the call's TypeError is the current exception.
DROPPED_WHILE_FAILING = {
    "journal": "quorvex.AgentJournal()",
    "engine": "quorvex.Engine.bare()",
    "engine holding callables": """(lambda e: (e.define_fn("f", Finalized()),
                                         e.register_handler("console", Finalized()), e)[-1])(
                                  quorvex.Engine.bare())""",
}


def test_objects_dropped_on_another_thread_keep_the_exception_in_flight():
    done = run_child(
        f"""
        import sys, threading
        reported = []
        sys.unraisablehook = lambda info: reported.append(str(info.exc_value))

        class Finalized:
            # Python code run by the release, which must neither see nor lose the exception.
            def __call__(self, *args):
                return None
            def __del__(self):
                assert sys.exc_info() == (None, None, None)
                try:
                    raise LookupError("inside __del__")
                except LookupError:
                    pass

        made = {{name: eval(src) for name, src in {DROPPED_WHILE_FAILING!r}.items()}}
        outcome = {{}}

        def drop(name):
            try:
                sorted([made.pop(name), 1])
            except TypeError as exc:
                outcome[name] = "TypeError"
            except BaseException as exc:
                outcome[name] = repr(exc)

        for name in list(made):
            t = threading.Thread(target=drop, args=(name,))
            t.start()
            t.join()
        print(sorted(outcome.items()))
        print(reported)
        """
    )
    expect_clean_exit(done)
    outcome, reported = done.stdout.decode().splitlines()
    assert outcome == str(sorted((name, "TypeError") for name in DROPPED_WHILE_FAILING))
    # The journal is freed like the engine: nothing to report.
    assert reported == "[]"


# ---------------------------------------------------------------------------------------------
# Interruptions while the module reads a failing callback's exception

# What the exception's __str__ does while the module makes the handler error's text; each must
# end the run with the exception named, leaving the engine usable.
STOPPING_STR = [
    ("raise KeyboardInterrupt", "KeyboardInterrupt"),
    ("raise SystemExit(3)", "SystemExit"),
    # Ctrl-C proper: the signal is only seen by the handler Python runs at its next check.
    ("_thread.interrupt_main(); [0 for _ in range(100000)]", "KeyboardInterrupt"),
    ("os.kill(os.getpid(), signal.SIGINT); [0 for _ in range(100000)]", "KeyboardInterrupt"),
]


@pytest.mark.parametrize("how", ["handler", "function"])
@pytest.mark.parametrize("action, expected", STOPPING_STR)
def test_an_interruption_while_the_callbacks_exception_is_read_ends_the_run(action, expected, how):
    done = run_child(
        f"""
        import _thread, os, signal
        signal.signal(signal.SIGINT, signal.default_int_handler)

        class Failure(Exception):
            def __str__(self):
                {action}
                return "unreached"

        def fail(*args):
            raise Failure()

        e = quorvex.Engine.bare()
        if {how!r} == "handler":
            e.register_handler("console", fail)
            src = "(console/println 1)"
        else:
            e.define_fn("fail", fail)
            src = "(fail)"
        # Caught by the program's exn handler, were it a language error.
        guarded = "(with-handler [exn] :handle (raise [err k] :caught) " + src + ")"
        try:
            e.eval(guarded)
        except BaseException as exc:
            print(type(exc).__name__)
        else:
            print("not stopped")
        print(e.eval("(+ 1 2)"))
        """
    )
    expect_clean_exit(done, f"{expected}\n3\n")


def test_a_str_that_raises_an_error_still_gives_a_handler_error(bare):
    class Failure(Exception):
        def __str__(self):
            raise ValueError("no text")

    def fail(*args):
        raise Failure()

    bare.define_fn("fail", fail)
    with pytest.raises(EvalError) as info:
        bare.eval("(fail)")
    assert str(info.value) == (
        "Value error: handler error: test_a_str_that_raises_an_error_still_gives_a_handler_error"
        ".<locals>.Failure: <exception str() failed>"
    )


# ---------------------------------------------------------------------------------------------
# The instance test against fractions.Fraction


class Stop(BaseException):
    pass


def _class_raising(exc_type):
    # An object of no converted type: only the Fraction test and then str() look at it. That test
    # reads __class__.
    class Shifty:
        @property
        def __class__(self):
            raise exc_type("from __class__")

        def __str__(self):
            return "shifty"

    return Shifty()


# How the object enters the machine: each route converts it.
ENTRIES = {
    "define": lambda e, obj: e.define("x", obj),
    "function result": lambda e, obj: (e.define_fn("f", lambda: obj), e.eval("(f)")),
    "handler answer": lambda e, obj: (
        e.register_handler("console", lambda op, args: ("resume", obj)),
        e.eval("(console/println 1)"),
    ),
    "nested in a list": lambda e, obj: e.define("x", [1, {"k": obj}]),
}


@pytest.mark.parametrize("exc_type", [KeyboardInterrupt, SystemExit, Stop])
@pytest.mark.parametrize("entry", ENTRIES)
def test_a_stop_raised_by_the_fraction_test_propagates(bare, entry, exc_type):
    with pytest.raises(exc_type, match="^from __class__$"):
        ENTRIES[entry](bare, _class_raising(exc_type))
    assert bare.effect_id("x") is None
    assert bare.eval("(+ 1 2)") == 3


@pytest.mark.parametrize("exc_type, raises", [(Stop, True), (LookupError, False)])
def test_a_failing_look_up_of_fraction(bare, monkeypatch, exc_type, raises):
    class Fractions:
        def __getattr__(self, name):
            raise exc_type(name)

    monkeypatch.setitem(sys.modules, "fractions", Fractions())
    if raises:
        with pytest.raises(Stop, match="^Fraction$"):
            bare.define("x", [object()])
    else:
        bare.define("x", [Marker()])
        assert bare.eval("x") == ["marker"]


class Marker:
    def __str__(self):
        return "marker"


def test_an_error_raised_by_the_fraction_test_means_not_a_fraction(bare):
    bare.define("x", [_class_raising(LookupError)])
    assert bare.eval("x") == ["shifty"]


def test_ctrl_c_during_the_fraction_test_stops_the_conversion():
    done = run_child(
        """
        import _thread, signal
        signal.signal(signal.SIGINT, signal.default_int_handler)

        class Slow:
            @property
            def __class__(self):
                _thread.interrupt_main()
                [0 for _ in range(100000)]
                return Slow

        e = quorvex.Engine.bare()
        try:
            e.define("x", [Slow()])
        except KeyboardInterrupt:
            print("KeyboardInterrupt")
        print(e.eval("(+ 1 2)"))
        """
    )
    expect_clean_exit(done, "KeyboardInterrupt\n3\n")


# ---------------------------------------------------------------------------------------------
# Daemon threads in the middle of an engine call when the interpreter exits

EXIT_WITH_A_BUSY_DAEMON = """
import sys, threading, time

started = threading.Event()

def spin(*args):
    started.set()
    return sum(range(100000))

def nap(*args):
    started.set()
    time.sleep(0.2)
    return 1

def work(how, callback):
    e = quorvex.Engine.bare()
    if how == "function":
        e.define_fn("cb", callback)
        e.eval("(loop [i 0] (cb) (recur (+ i 1)))")
    else:
        e.register_handler("console", lambda op, args: ("resume", callback()))
        e.eval("(loop [i 0] (console/println i) (recur (+ i 1)))")

threading.Thread(target=work, args=(HOW, CALLBACK), daemon=True).start()
started.wait()
time.sleep(0.05)
print("exiting")
"""


# Python flushes the standard streams after it has begun to finalize; a flush that waits lets a
# daemon thread ask for the interpreter lock back while the interpreter finalizes.
EXIT_SLOWLY = """
import sys, time

class SlowFlush:
    def __init__(self, out):
        self.out = out
    def write(self, text):
        return self.out.write(text)
    def flush(self, sleep=time.sleep):
        self.out.flush()
        sleep(0.5)

sys.stdout = SlowFlush(sys.stdout)
"""


@pytest.mark.parametrize("how", ["function", "handler"])
@pytest.mark.parametrize("callback", ["spin", "nap"])
def test_a_daemon_thread_inside_a_callback_does_not_break_the_exit(how, callback):
    src = EXIT_WITH_A_BUSY_DAEMON.replace("HOW", repr(how)).replace("CALLBACK", callback)
    expect_clean_exit(run_child(src + EXIT_SLOWLY), "exiting\n")


def test_a_thread_running_a_runaway_loop_leaves_the_process_responsive():
    src = """
        import signal, sys, threading, time

        def loop_forever():
            e = quorvex.Engine.bare()
            started.set()
            e.eval("(loop [i 0] (recur (+ i 1)))")

        def on_alarm(signum, frame):
            raise KeyboardInterrupt("from the timer")

        started = threading.Event()
        threading.Thread(target=loop_forever, daemon=True).start()
        started.wait()
        # Other threads, the main thread's signal handlers, and finally the exit all need the
        # interpreter lock that the run holds.
        ticks = []
        ticker = threading.Thread(target=lambda: [ticks.append(time.sleep(0.01)) for _ in range(5)])
        ticker.start()
        ticker.join()
        signal.signal(signal.SIGALRM, on_alarm)
        signal.setitimer(signal.ITIMER_REAL, 0.1)
        try:
            time.sleep(30)
        except KeyboardInterrupt:
            print("interrupted", len(ticks))
        """
    expect_clean_exit(run_child(textwrap.dedent(src) + EXIT_SLOWLY), "interrupted 5\n")


def test_a_thread_waiting_in_read_line_leaves_the_process_responsive():
    src = """
        import signal, threading, time

        def read_forever():
            e = quorvex.Engine()
            started.set()
            e.eval("(console/read-line)")

        def on_alarm(signum, frame):
            raise KeyboardInterrupt("from the timer")

        started = threading.Event()
        threading.Thread(target=read_forever, daemon=True).start()
        started.wait()
        time.sleep(0.1)
        signal.signal(signal.SIGALRM, on_alarm)
        signal.setitimer(signal.ITIMER_REAL, 0.1)
        try:
            time.sleep(30)
        except KeyboardInterrupt:
            print("interrupted")
        """
    # Standard input is a pipe kept open and empty: the read waits for good.
    read_end, write_end = os.pipe()
    try:
        done = run_child(textwrap.dedent(src) + EXIT_SLOWLY, stdin=read_end)
    finally:
        os.close(read_end)
        os.close(write_end)
    expect_clean_exit(done, "interrupted\n")


def test_a_signal_handler_that_reads_a_line_while_a_read_waits():
    # The waiting read runs the host's signal handlers; this one reads a line itself, through
    # another engine, and only then interrupts the first read.
    src = """
        import os, signal

        read_end, write_end = os.pipe()
        os.dup2(read_end, 0)
        waiting = quorvex.Engine()
        other = quorvex.Engine()

        def on_alarm(signum, frame):
            os.write(write_end, b"from the handler\\n")
            print("handler read", other.eval("(console/read-line)"))
            raise KeyboardInterrupt("from the timer")

        signal.signal(signal.SIGALRM, on_alarm)
        signal.setitimer(signal.ITIMER_REAL, 0.2)
        try:
            waiting.eval("(console/read-line)")
        except KeyboardInterrupt as exc:
            print("interrupted", exc)
        os.write(write_end, b"next\\n")
        print("then", waiting.eval("(console/read-line)"))
        """
    expect_clean_exit(
        run_child(textwrap.dedent(src)),
        "handler read from the handler\ninterrupted from the timer\nthen next\n",
    )


# ---------------------------------------------------------------------------------------------
# Containers that item code keeps growing while they are converted


class Endless(BaseException):
    """Raised by a grower once it has clearly run away: the conversion should have stopped it."""


def _grower(grow):
    calls = [0]

    class Grower:
        def __str__(self):
            calls[0] += 1
            if calls[0] > 10_000:
                raise Endless()
            grow(calls[0])
            return "g"

    return Grower


def _growing_list():
    victim = []
    victim.append(_grower(lambda n: victim.append(victim[0]))())
    return victim


def _growing_dict():
    # Only the value's own code runs: the size is read again after it, though no code ran
    # before it in this dict.
    victim = {"a": 1, "b": "text"}
    victim["k"] = _grower(lambda n: victim.__setitem__(f"new{n}", n))()
    return victim


def _endless_set():
    counted = _grower(lambda n: None)

    class Endlessly(set):
        def __iter__(self):
            while True:
                yield counted()

    return Endlessly({1})


@pytest.mark.parametrize(
    "make, message",
    [
        (_growing_list, "list changed size during iteration"),
        (_growing_dict, "dictionary changed size during iteration"),
        (_endless_set, "Set changed size during iteration"),
    ],
)
def test_a_container_growing_while_it_is_converted_is_reported(bare, make, message):
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        bare.define("x", make())
    assert bare.effect_id("x") is None


# ---------------------------------------------------------------------------------------------
# Printing to a standard output that nobody reads


def run_child_with_unread_stdout(body):
    """Runs `body` in a child whose standard output is a pipe that nothing reads, and answers
    the child's exit status and standard error. With `fill_stdout()` first, the child's next
    write to standard output waits for good."""
    read_end, write_end = os.pipe()
    prelude = textwrap.dedent(
        """
        import fcntl, os, signal

        def fill_stdout():
            flags = fcntl.fcntl(1, fcntl.F_GETFL)
            fcntl.fcntl(1, fcntl.F_SETFL, flags | os.O_NONBLOCK)
            for size in (65536, 4096, 1):
                try:
                    while True:
                        os.write(1, b"." * size)
                except BlockingIOError:
                    pass
            fcntl.fcntl(1, fcntl.F_SETFL, flags)

        def interrupt_after(seconds):
            def on_alarm(signum, frame):
                raise KeyboardInterrupt("from the timer")

            signal.signal(signal.SIGALRM, on_alarm)
            signal.setitimer(signal.ITIMER_REAL, seconds)

        def eval_stopped_while_stdout_is_full(e, source):
            # The KeyboardInterrupt that ends the evaluation goes to standard error.
            fill_stdout()
            interrupt_after(0.2)
            try:
                e.eval(source)
            except KeyboardInterrupt as exc:
                os.write(2, f"{exc}\\n".encode())
        """
    )
    try:
        child = subprocess.Popen(
            [sys.executable, "-c", "import quorvex\n" + prelude + textwrap.dedent(body)],
            stdin=subprocess.DEVNULL,
            stdout=write_end,
            stderr=subprocess.PIPE,
            env=child_env(),
        )
        os.close(write_end)
        write_end = None
        try:
            err = child.stderr.read() if child.wait(timeout=60) is not None else b""
        finally:
            child.kill()
            child.stderr.close()
    finally:
        os.close(read_end)
        if write_end is not None:
            os.close(write_end)
    return child.returncode, err.decode()


@pytest.mark.parametrize("printer", ["println", "console/println"])
@pytest.mark.parametrize("where", ["main", "daemon"])
def test_printing_into_a_full_pipe_leaves_the_process_responsive(printer, where):
    # The writes fill the pipe and then wait for good. The child reports on standard error and
    # leaves without flushing.
    status, err = run_child_with_unread_stdout(
        f"""
        import threading, time

        def print_forever():
            e = quorvex.Engine()
            e.eval('(loop [] ({printer} (apply str (repeat 1000 "x"))) (recur))')

        if {where!r} == "main":
            interrupt_after(1.0)
            try:
                print_forever()
            except KeyboardInterrupt:
                os.write(2, b"interrupted\\n")
        else:
            threading.Thread(target=print_forever, daemon=True).start()
            time.sleep(1.0)
            interrupt_after(0.1)
            try:
                time.sleep(30)
            except KeyboardInterrupt:
                os.write(2, b"interrupted\\n")
        os._exit(0)
        """
    )
    assert status == 0, err
    assert err == "interrupted\n"


@pytest.mark.parametrize("prompt", ['(console/print "name? ")', '(print "name? ")'])
def test_ctrl_c_stops_a_read_line_whose_prompt_cannot_be_written(prompt):
    # The prompt has no newline: the read flushes it first, and that write waits for good.
    status, err = run_child_with_unread_stdout(
        f"""
        e = quorvex.Engine()
        eval_stopped_while_stdout_is_full(e, '(do {prompt} (console/read-line))')
        os.write(2, f"{{e.eval('(+ 1 2)')}}\\n".encode())
        os._exit(0)
        """
    )
    assert status == 0, err
    assert err == "from the timer\n3\n"


@pytest.mark.parametrize("printer", ["println", "console/println", "print", "console/print"])
def test_the_exit_does_not_wait_for_text_that_ctrl_c_stopped(printer):
    # A print stopped by Ctrl-C leaves its text pending; the process exits normally, and its
    # exit must not wait for good to write that text.
    status, err = run_child_with_unread_stdout(
        f"""
        eval_stopped_while_stdout_is_full(
            quorvex.Engine(), '({printer} (apply str (repeat 20000 "x")))'
        )
        """
    )
    assert status == 0, err
    assert err == "from the timer\n"


# ---------------------------------------------------------------------------------------------
# A read of standard input that fails while the interpreter lock is let go


@pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""),
    reason="the address sanitizer's allocator ends the process when the address space runs out",
)
def test_a_line_that_outgrows_memory_raises_memory_error():
    src = """
        import resource
        e = quorvex.Engine()
        with open("/proc/self/statm") as f:
            in_use = int(f.read().split()[0]) * resource.getpagesize()
        limit = in_use + 256 * 1024 * 1024
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        try:
            e.eval("(console/read-line)")
        except MemoryError:
            print("MemoryError")
        print(e.eval("(+ 1 2)"))
        """
    read_end, write_end = os.pipe()

    def feed():
        # One line without end, far beyond the child's memory, until the child stops reading.
        chunk = b"x" * (1 << 20)
        try:
            for _ in range(4096):
                os.write(write_end, chunk)
        except OSError:
            pass
        finally:
            os.close(write_end)

    feeder = threading.Thread(target=feed)
    feeder.start()
    try:
        done = run_child(textwrap.dedent(src), stdin=read_end)
    finally:
        os.close(read_end)
        feeder.join()
    expect_clean_exit(done, "MemoryError\n3\n")


# ---------------------------------------------------------------------------------------------
# A fork while other threads use the module

# Threads run engines and end one after another (a thread that ends gives the storage it kept back,
# without the interpreter lock) while the main thread forks; each child evaluates a program that
# builds and drops a few megabytes, and must finish: a lock held at the fork by a thread the child
# does not have would stop it for good (the alarm ends such a child). Not under the address
# sanitizer: this toolchain's sanitizer allocator takes no lock around fork, so a child forked
# while another thread is inside it can hang there whatever the module does.
@pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""),
    reason="the sanitizer's allocator is not fork-safe while other threads allocate",
)
def test_a_child_forked_while_threads_run_engines_evaluates():
    done = run_child(
        """
        import os, signal, threading

        PROGRAM = "(count (reduce (fn [m i] (assoc m i [i (str i)])) {} (range 20000)))"
        quorvex.Engine().eval(PROGRAM)
        stop = False

        def churn():
            while not stop:
                t = threading.Thread(target=lambda: quorvex.Engine().eval(PROGRAM))
                t.start()
                t.join()

        workers = [threading.Thread(target=churn) for _ in range(3)]
        for w in workers:
            w.start()
        clean = 0
        for _ in range(40):
            pid = os.fork()
            if pid == 0:
                signal.alarm(20)
                ok = quorvex.Engine().eval(PROGRAM) == 20000
                os._exit(0 if ok else 1)
            _, status = os.waitpid(pid, 0)
            clean += os.waitstatus_to_exitcode(status) == 0
        stop = True
        for w in workers:
            w.join()
        print(clean)
        """,
        timeout=600,
    )
    expect_clean_exit(done, "40\n")
