"""Builtins that call a function of the program for each element (map, filter, reduce, group-by,
sort-by), with no handler of the program's installed: a perform inside the callback is answered by
the host's handler and the walk goes on where it was; a handler's failure ends the walk with its
error and leaves the engine usable. A builtin handed in as the function answers as a closure that
calls it would."""

import pytest

from quorvex import Engine, EvalError

DEFS = "(def Ask (effect (ask [x])))"

# (program, its value, the arguments the handler saw, in order)
WALKS = [
    ("(map (fn [x] (Ask/ask x)) [1 2 3])", [10, 20, 30], [1, 2, 3]),
    ("(filter (fn [x] (> (Ask/ask x) 15)) [1 2 3])", [2, 3], [1, 2, 3]),
    ("(reduce (fn [acc x] (+ acc (Ask/ask x))) 0 [1 2 3])", 60, [1, 2, 3]),
    ("(group-by (fn [x] (Ask/ask (mod x 2))) [1 2 3])", {10: [1, 3], 0: [2]}, [1, 0, 1]),
    ("(reduce + (map (fn [x] (Ask/ask x)) [1 2 3]))", 60, [1, 2, 3]),
    ("(reduce * 1 (map (fn [x] (Ask/ask x)) [1 2 3]))", 6000, [1, 2, 3]),
    # A tail call in the callback leaves the walk's frame to another function's body.
    ("(do (defn twice [x] (* 2 (Ask/ask x))) (map (fn [x] (twice x)) [1 2]))", [20, 40], [1, 2]),
]


@pytest.mark.parametrize("src, value, seen", WALKS)
def test_a_host_handler_answers_performs_inside_each_callback(src, value, seen):
    e = Engine()
    e.eval(DEFS)
    asked = []

    def answer(op, args):
        asked.append(args[0])
        return ("resume", args[0] * 10)

    e.register_handler("Ask", answer)
    assert e.eval(src) == value
    assert asked == seen


def test_sort_by_asks_for_every_key():
    e = Engine()
    e.eval(DEFS)
    asked = []

    def answer(op, args):
        asked.append(args[0])
        return ("resume", -args[0])

    e.register_handler("Ask", answer)
    assert e.eval("(sort-by (fn [x] (Ask/ask x)) [1 3 2])") == [3, 2, 1]
    assert sorted(asked) == [1, 2, 3]


@pytest.mark.parametrize(
    "src",
    [
        "(map (fn [x] (Ask/ask x)) (range 10))",
        "(reduce (fn [acc x] (+ acc (Ask/ask x))) 0 (range 10))",
        "(group-by (fn [x] (Ask/ask x)) (range 10))",
    ],
)
def test_a_failing_host_handler_ends_the_walk_with_its_error(src):
    e = Engine()
    e.eval(DEFS)
    asked = []

    def answer(op, args):
        asked.append(args[0])
        if args[0] == 3:
            raise ValueError("no three")
        return ("resume", args[0])

    e.register_handler("Ask", answer)
    with pytest.raises(EvalError) as info:
        e.eval(src)
    assert info.value.args == ("Value error: handler error: ValueError: no three",)
    # Nothing after the failing element was asked for, and the engine goes on.
    assert asked == [0, 1, 2, 3]
    assert e.eval("(map (fn [x] (* x 2)) [1 2])") == [2, 4]
    assert e.eval("(reduce + [1 2 3])") == 6
