"""Shared helpers of the Python tests.

- `MODULE_DIR`: the directory of the quorvex module under test (the one this interpreter imports).
- `child_env()` and `run_child(body, ...)`: code that may end or hang the interpreter (a crash,
  a signal, a process exit, memory measured from outside) runs in a child process that imports
  the same module. Test modules import them: `from conftest import run_child`.
- `LIVE_MB_SOURCE`: a child's `live_mb()`, its resident megabytes after malloc_trim.
- `MAPPED_SOURCE`: a child's `mapped()`, the bytes of address space it has mapped.
- `peak_kib()` (`PEAK_KIB_SOURCE` for a child) and `reset_peak_rss()`: the high-water mark of
  resident memory, and a fresh start for it in this process.
- `cpu_seconds(pid)` and `CPU_BOUND`: the processor time a child has used, for bounds that a
  loaded machine does not stretch as it stretches wall-clock time (Ctrl-C answered within a
  second of processor time).
- Engine fixtures: `bare` (a fresh Engine.bare() per test), `shared_bare` (one Engine.bare() per
  test module, for property tests whose examples share it) and `shared_engine` (one Engine() with
  the prelude per test module).
- `probe`: the test-only module quorvex_probe (tests/python/probe), built beside the extension
  module but never installed. It gives the tests direct access to the data layer (conversions,
  EDN text, equality and hashing of data values). It is taken from the import path when it is
  there, else from the build that the quorvex module under test came from, else from the newest
  build under build/ that this interpreter can load.
"""

import importlib.util
import inspect
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

import quorvex

ROOT = pathlib.Path(__file__).resolve().parents[2]
MODULE_DIR = str(pathlib.Path(quorvex.__file__).resolve().parent)
# Where a build puts the probe, relative to its build directory.
PROBE_DIR = pathlib.Path("tests/python/probe")


# ---------------------------------------------------------------------------------------------
# Child processes


def child_env():
    """This process's environment, with the module under test first on the import path."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [MODULE_DIR, env.get("PYTHONPATH")]))
    return env


def run_child(body, *, stdin=subprocess.DEVNULL, timeout=60, text=False, env=None):
    """Runs `body` (dedented, after `import quorvex`) in a new interpreter and answers the
    finished process (subprocess.CompletedProcess) with its standard output and error captured.
    `stdin` is bytes to feed it or a file (descriptor) to read from; `text` decodes the output;
    `env` adds to or replaces variables of the child's environment. The exit status is the
    caller's to check."""
    fed = {"input": stdin} if isinstance(stdin, bytes) else {"stdin": stdin}
    return subprocess.run(
        [sys.executable, "-c", "import quorvex\n" + textwrap.dedent(body)],
        capture_output=True,
        env={**child_env(), **(env or {})},
        timeout=timeout,
        text=text,
        check=False,
        **fed,
    )


# Source text for a child process, put before its body: live_mb(), the megabytes it holds resident
# once malloc_trim has handed back what the allocator keeps free, so that the figure follows what
# is live rather than what the allocator holds on to.
LIVE_MB_SOURCE = f"""
import ctypes as _ctypes

def live_mb():
    _ctypes.CDLL(None).malloc_trim(0)
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * {os.sysconf("SC_PAGE_SIZE")} / 1e6
"""


def peak_kib():
    """The high-water mark of this process's resident memory, in KiB. Not ru_maxrss: Linux
    carries that across fork and exec, so a child of a large test process would start at its
    parent's peak and a growth measured from there could read as none."""
    with open("/proc/self/status", encoding="ascii") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise RuntimeError("no VmHWM line in /proc/self/status")


# Source text for a child process, put before its body: its own peak_kib().
PEAK_KIB_SOURCE = inspect.getsource(peak_kib)


def reset_peak_rss():
    """Lowers this process's high-water mark to what it holds resident now, so that peak_kib()
    afterwards sees only later growth; False where the kernel does not allow it."""
    try:
        with open("/proc/self/clear_refs", "w", encoding="ascii") as f:
            f.write("5")
    except OSError:
        return False
    return True


# Source text for a child process, put before its body: mapped(), the bytes of address space it
# has mapped, against which a test sets an address-space limit.
MAPPED_SOURCE = f"""
def mapped():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[0]) * {os.sysconf("SC_PAGE_SIZE")}
"""


def cpu_seconds(pid):
    """The processor time, user and system, that process `pid` has used so far; None where
    /proc does not tell."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            # Past the parenthesised command name: the state, then utime and stime at 11 and 12.
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


# Processor time from Ctrl-C to the KeyboardInterrupt: a second for a release build; a sanitizer
# build runs several times slower.
CPU_BOUND = 3.0 if "libasan" in os.environ.get("LD_PRELOAD", "") else 1.0


# ---------------------------------------------------------------------------------------------
# Engines


@pytest.fixture
def bare():
    return quorvex.Engine.bare()


@pytest.fixture(scope="module")
def shared_bare():
    return quorvex.Engine.bare()


@pytest.fixture(scope="module")
def shared_engine():
    return quorvex.Engine()


# ---------------------------------------------------------------------------------------------
# The probe


def _sanitizer_build(path):
    # Loading a sanitizer build into an interpreter without the sanitizer's runtime preloaded
    # ends the process, so such builds are only candidates when that runtime is there.
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        return False
    return b"libasan.so" in path.read_bytes()


def _candidates():
    # The probe of the build that the quorvex module under test came from (build/<name>/embed),
    # then the newest build.
    build = pathlib.Path(MODULE_DIR).parent
    yield from (build / PROBE_DIR).glob("quorvex_probe*.so")
    yield from sorted(
        ROOT.glob(f"build/*/{PROBE_DIR}/quorvex_probe*.so"),
        key=lambda p: p.stat().st_mtime,
        reverse=True,
    )


def _load_probe():
    try:
        import quorvex_probe

        return quorvex_probe
    except ImportError:
        pass
    for path in _candidates():
        if _sanitizer_build(path):
            continue
        probe_location = importlib.util.spec_from_file_location("quorvex_probe", path)
        module = importlib.util.module_from_spec(probe_location)
        try:
            probe_location.loader.exec_module(module)
        except ImportError:
            continue
        return module
    return None


_PROBE = _load_probe()


@pytest.fixture(scope="session")
def probe():
    if _PROBE is None:
        pytest.skip("quorvex_probe is not built (it is built with the module by CMake)")
    return _PROBE
