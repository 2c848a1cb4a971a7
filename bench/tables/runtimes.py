"""The interpreters a table runs: the quorvex module and Lua 5.4 through lupa."""

from __future__ import annotations

import importlib
import signal
import subprocess
import sys
from dataclasses import dataclass
from typing import Any, Callable

# The small runs of a child process take milliseconds even on a slow interpreter.
PROBE_TIMEOUT = 20.0


def signal_name(returncode: int) -> str:
    try:
        return signal.Signals(-returncode).name
    except ValueError:
        return f"signal {-returncode}"


def load_quorvex(guarded: bool = False) -> tuple[Any, str | None]:
    """The quorvex module, or None and the reason it cannot be used.

    Guarded, the import is tried in a child process first, so that a module that crashes on
    import costs the quorvex column only.
    """
    if guarded:
        try:
            proc = subprocess.run(  # noqa: S603
                [sys.executable, "-c", "import quorvex"],
                capture_output=True, text=True, timeout=PROBE_TIMEOUT, check=False,
            )
        except subprocess.TimeoutExpired:
            return None, f"importing the module did not finish in {PROBE_TIMEOUT:.0f} s"
        if proc.returncode < 0:
            return None, f"importing the module crashed the process ({signal_name(proc.returncode)})"
    try:
        import quorvex  # noqa: PLC0415
    except ImportError as exc:
        return None, f"module does not import ({exc}); build it with `make module`"
    except Exception as exc:  # noqa: BLE001 - a half-built module may raise anything on import
        return None, f"module import failed: {type(exc).__name__}: {exc}"
    if not hasattr(quorvex, "Engine"):
        return None, "module has no Engine class yet"
    return quorvex, None


@dataclass
class Lua:
    factory: Callable[[], Any] | None
    label: str
    is_54: bool
    reason: str | None  # why there is no Lua column


def install_lupa() -> str | None:
    """Installs lupa with pip; answers None on success or the reason it did not install."""
    print("lupa is not installed: installing it with pip for the Lua column", file=sys.stderr)
    try:
        proc = subprocess.run(  # noqa: S603
            [sys.executable, "-m", "pip", "install", "-q", "lupa"],
            capture_output=True, text=True, timeout=600, check=False,
        )
    except subprocess.TimeoutExpired:
        return "pip install lupa did not finish in 600 s"
    if proc.returncode != 0:
        tail = (proc.stderr.strip().splitlines() or ["no output"])[-1]
        return f"pip install lupa failed: {tail}"
    importlib.invalidate_caches()
    return None


def load_lua(install: bool) -> Lua:
    try:
        import lupa  # noqa: PLC0415
    except ImportError:
        problem = install_lupa() if install else "lupa is not installed (pip install lupa)"
        if problem:
            return Lua(None, "Lua 5.4", False, problem)
        try:
            import lupa  # noqa: PLC0415
        except ImportError as exc:
            return Lua(None, "Lua 5.4", False, f"lupa does not import after installing: {exc}")
    try:
        from lupa import lua54  # noqa: PLC0415

        factory = lua54.LuaRuntime
    except ImportError:
        factory = lupa.LuaRuntime
    try:
        version = str(factory().eval("_VERSION"))
    except Exception as exc:  # noqa: BLE001
        return Lua(None, "Lua 5.4", False, f"lupa cannot start a Lua runtime: {exc}")
    return Lua(factory, version, version == "Lua 5.4", None)
