"""Prints the Python requirements given as arguments that the running interpreter lacks.

The Makefile installs only what this prints, so that a build on a machine that has everything
asks no package index. A requirement is a name with an optional ">=" minimum version.
"""
import importlib.metadata
import re
import sys


def version_tuple(text):
    return tuple(int(part) for part in re.findall(r"\d+", text)[:3])


def missing(requirement):
    name, _, minimum = requirement.partition(">=")
    try:
        installed = importlib.metadata.version(name)
    except importlib.metadata.PackageNotFoundError:
        return True
    return bool(minimum) and version_tuple(installed) < version_tuple(minimum)


if __name__ == "__main__":
    print(" ".join(f'"{r}"' for r in sys.argv[1:] if missing(r)))
