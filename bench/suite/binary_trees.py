"""binary-trees, the Benchmarks Game program: many short-lived binary trees and one long-lived one.

The algorithm of the Benchmarks Game's binary-trees: a stretch tree of depth n + 1, a long-lived
tree of depth n, and for every second depth d from 4 to n, 2^(n - d + 4) trees of depth d, each
made bottom-up and walked to count its nodes. A node is a pair of children (a tuple here, a
vector of two in quorvex, a table of two in Lua); a leaf's children are empty. The answer is
the program's output lines. The memory table measures this program's peak RSS at depths 16 and
18 (bench/tables/memory.py).
"""

SIZE = 14
SMALL = 6
MIN_DEPTH = 4


def make(depth):
    if depth == 0:
        return (None, None)
    depth -= 1
    return (make(depth), make(depth))


def check(tree):
    left, right = tree
    if left is None:
        return 1
    return 1 + check(left) + check(right)


def run(n):
    max_depth = max(MIN_DEPTH + 2, n)
    stretch = max_depth + 1
    out = [f"stretch tree of depth {stretch}\t check: {check(make(stretch))}"]
    long_lived = make(max_depth)
    for depth in range(MIN_DEPTH, max_depth + 1, 2):
        iterations = 2 ** (max_depth - depth + MIN_DEPTH)
        total = sum(check(make(depth)) for _ in range(iterations))
        out.append(f"{iterations}\t trees of depth {depth}\t check: {total}")
    out.append(f"long lived tree of depth {max_depth}\t check: {check(long_lived)}")
    return out
