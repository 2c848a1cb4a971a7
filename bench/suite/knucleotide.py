"""k-nucleotide, the Benchmarks Game program: the k-mers of a DNA sequence counted in hash tables.

The algorithm of the Benchmarks Game's k-nucleotide: the >THREE sequence of fasta's output
(made by make_input with fasta.py, outside the timing), upper-cased and joined; every k-mer
counted for k = 1 and 2, then the counts of five given sequences, each from the table of all
k-mers of its length. The answer is the two frequency tables as maps of counts (the
Benchmarks Game prints them sorted, as percentages; quorvex orders numbers only, so a sort by
count could not break ties by name alike in the three languages) and the lines of the five
counts.
"""

import runpy
from collections import Counter
from pathlib import Path

SIZE = 10_000
SMALL = 1_000

QUERIES = ["GGT", "GGTA", "GGTATT", "GGTATTTTAATT", "GGTATTTTAATTTATAGT"]


def make_input(n):
    return runpy.run_path(str(Path(__file__).with_name("fasta.py")))["run"](n)


def sequence(text):
    lines = iter(text.split("\n"))
    for line in lines:
        if line.startswith(">THREE"):
            break
    parts = []
    for line in lines:
        if line.startswith(">"):
            break
        parts.append(line)
    return "".join(parts).upper()


def kmer_counts(seq, k):
    return Counter(seq[i:i + k] for i in range(len(seq) - k + 1))


def run(n, text):
    seq = sequence(text)
    counts = [f"{kmer_counts(seq, len(query))[query]}\t{query}" for query in QUERIES]
    return [dict(kmer_counts(seq, 1)), dict(kmer_counts(seq, 2)), counts]
