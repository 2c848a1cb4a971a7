"""reverse-complement, the Benchmarks Game program: each DNA sequence reversed and complemented.

The algorithm of the Benchmarks Game's reverse-complement: for every sequence of fasta's output
(made by make_input with fasta.py, outside the timing), its header line, then its lines joined,
reversed, every letter replaced by its complement from a table (both cases to the upper-case
complement), and cut again into lines of 60. The answer is the whole output, as the Benchmarks
Game checks it. Each language's own table lookup: str.translate here, a map called as a
function in quorvex, gsub with a table in Lua.
"""

import runpy
from pathlib import Path

SIZE = 250_000
SMALL = 1_000
WIDTH = 60

COMPLEMENT = str.maketrans(
    "ACGTUMRWSYKVHDBNacgtumrwsykvhdbn",
    "TGCAAKYWSRMBDHVNTGCAAKYWSRMBDHVN",
)


def make_input(n):
    return runpy.run_path(str(Path(__file__).with_name("fasta.py")))["run"](n)


def records(text):
    """(header, body lines) of each sequence."""
    out = []
    for line in text.split("\n"):
        if line.startswith(">"):
            out.append((line, []))
        elif line:
            out[-1][1].append(line)
    return out


def run(n, text):
    out = []
    for header, lines in records(text):
        seq = "".join(lines)[::-1].translate(COMPLEMENT)
        out.append(header)
        out.extend(seq[i:i + WIDTH] for i in range(0, len(seq), WIDTH))
    return "\n".join(out) + "\n"
