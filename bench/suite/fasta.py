"""fasta, the Benchmarks Game program: DNA sequences by copying and by weighted random choice.

The algorithm of the Benchmarks Game's fasta: the ALU sequence repeated for 2n characters, then
3n characters drawn from the IUB ambiguity codes and 5n from the Homo sapiens frequencies, with
the benchmark's linear congruential generator (seed 42, shared by both random parts) and the
first entry of the cumulative probability table above the random number; lines of 60. The
answer is the whole output, as the Benchmarks Game checks it.
"""

SIZE = 100_000
SMALL = 1_000

ALU = (
    "GGCCGGGCGCGGTGGCTCACGCCTGTAATCCCAGCACTTTGG"
    "GAGGCCGAGGCGGGCGGATCACCTGAGGTCAGGAGTTCGAGA"
    "CCAGCCTGGCCAACATGGTGAAACCCCGTCTCTACTAAAAAT"
    "ACAAAAATTAGCCGGGCGTGGTGGCGCGCGCCTGTAATCCCA"
    "GCTACTCGGGAGGCTGAGGCAGGAGAATCGCTTGAACCCGGG"
    "AGGCGGAGGTTGCAGTGAGCCGAGATCGCGCCACTGCACTCC"
    "AGCCTGGGCGACAGAGCGAGACTCCGTCTCAAAAA"
)

IUB = [
    ("a", 0.27), ("c", 0.12), ("g", 0.12), ("t", 0.27),
    ("B", 0.02), ("D", 0.02), ("H", 0.02), ("K", 0.02), ("M", 0.02), ("N", 0.02),
    ("R", 0.02), ("S", 0.02), ("V", 0.02), ("W", 0.02), ("Y", 0.02),
]

HOMO_SAPIENS = [
    ("a", 0.3029549426680), ("c", 0.1979883004921),
    ("g", 0.1975473066391), ("t", 0.3015094502008),
]

IM, IA, IC = 139968, 3877, 29573
WIDTH = 60

seed = 42


def gen_random(limit):
    global seed
    seed = (seed * IA + IC) % IM
    return limit * seed / IM


def cumulative(table):
    total = 0.0
    out = []
    for char, p in table:
        total += p
        out.append((char, total))
    return out


def pick(table, r):
    for char, p in table:
        if r < p:
            return char
    return table[-1][0]


def repeat_lines(src, n, lines):
    r = len(src)
    s = src + src
    i = 0
    while n > 0:
        k = min(WIDTH, n)
        lines.append(s[i:i + k])
        i = (i + k) % r
        n -= k


def random_lines(table, n, lines):
    table = cumulative(table)
    while n > 0:
        k = min(WIDTH, n)
        lines.append("".join(pick(table, gen_random(1.0)) for _ in range(k)))
        n -= k


def run(n):
    global seed
    seed = 42
    lines = [">ONE Homo sapiens alu"]
    repeat_lines(ALU, 2 * n, lines)
    lines.append(">TWO IUB ambiguity codes")
    random_lines(IUB, 3 * n, lines)
    lines.append(">THREE Homo sapiens frequency")
    random_lines(HOMO_SAPIENS, 5 * n, lines)
    return "\n".join(lines) + "\n"
