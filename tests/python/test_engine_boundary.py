"""The common crossings of the Python boundary take shortcuts: scalars and flat lists of scalars
convert directly, host functions with scalar arguments are called without converting through
data, and Engine.eval reuses the forms of a text it has just read. Each must answer exactly what
the general road answers."""

import enum
import math

import pytest

from quorvex import CompileError, EvalError, Keyword


class Small(int):
    pass


class Color(enum.IntEnum):
    RED = 1


class Ratio(float):
    pass


# Flat sequences of scalars, with sub-types and neighbours that leave the shortcut mid-way.
FLAT = [
    ([], []),
    ((), []),
    ([None, True, False, 0, -1, 1.5, -0.0], [None, True, False, 0, -1, 1.5, -0.0]),
    ((1, 2.0, None), [1, 2.0, None]),
    ([-(2**63), 2**63 - 1], [-(2**63), 2**63 - 1]),
    ([1, Small(2)], [1, 2]),
    ([Color.RED, 3], [1, 3]),
    ([1.0, Ratio(2.5)], [1.0, 2.5]),
    ([1, "two", Keyword("k")], [1, "two", Keyword("k")]),
    ([1, [2, 3]], [1, [2, 3]]),
    (list(range(70_000)), list(range(70_000))),  # beyond the direct bound
]


@pytest.mark.parametrize("value, expected", FLAT)
def test_flat_sequences_round_trip_with_exact_types(bare, value, expected):
    bare.define("v", value)
    back = bare.eval("v")
    assert back == expected
    assert [type(x) for x in back] == [type(x) for x in expected]
    assert [math.copysign(1, x) for x in back if type(x) is float] == [
        math.copysign(1, x) for x in expected if type(x) is float
    ]
    assert bare.eval("(count v)") == len(expected)


def test_a_defined_flat_list_is_a_vector_equal_to_a_literal(bare):
    bare.define("v", [1, 2.5, None, True])
    assert bare.eval("[(vector? v) (= v [1 2.5 nil true]) (get v 1) (conj v 9)]") == [
        True,
        True,
        2.5,
        [1, 2.5, None, True, 9],
    ]


@pytest.mark.parametrize("value", [[1, 2**64], (2**70,), [-(2**63) - 1]])
def test_a_flat_list_with_an_int_out_of_range_defines_nothing(bare, value):
    bare.define("v", 0)
    with pytest.raises(OverflowError, match="int too big to convert"):
        bare.define("v", value)
    assert bare.eval("v") == 0


@pytest.mark.parametrize(
    "src, expected",
    [
        ("[1 2.5 nil true false]", [1, 2.5, None, True, False]),
        ("'(1 2)", [1, 2]),
        ("[]", []),
        ("[1 :k]", [1, Keyword("k")]),
        ('[1 "s" [2]]', [1, "s", [2]]),
        ("(range 3)", [0, 1, 2]),
    ],
)
def test_sequence_results_have_exact_element_types(bare, src, expected):
    back = bare.eval(src)
    assert back == expected
    assert [type(x) for x in back] == [type(x) for x in expected]


# Host functions: every argument count around the direct calls, every scalar type, and answers
# that are not scalars.
@pytest.mark.parametrize("count", range(7))
def test_host_functions_get_scalar_arguments_of_exact_types(bare, count):
    seen = []
    bare.define_fn("f", lambda *args: seen.append(args) or len(args))
    values = ["nil", "true", "false", "-7", "2.5", "9223372036854775807"][:count]
    assert bare.eval(f"(f {' '.join(values)})") == count
    expected = (None, True, False, -7, 2.5, 2**63 - 1)[:count]
    assert seen == [expected]
    assert [type(x) for x in seen[0]] == [type(x) for x in expected]


@pytest.mark.parametrize(
    "answer, expected",
    [
        (True, True),
        (Small(5), 5),
        (Ratio(0.5), 0.5),
        ((1, 2), [1, 2]),
        ("s", "s"),
    ],
)
def test_host_function_answers_of_any_type(bare, answer, expected):
    bare.define_fn("f", lambda x: answer)
    back = bare.eval("(f 1)")
    assert back == expected
    assert type(back) is type(expected)


def test_a_host_function_may_keep_its_arguments(bare):
    kept = []
    bare.define_fn("keep", lambda *args: kept.append(args))
    bare.eval("(keep 1 2) (keep 3 4) (keep 1 2 3 4 5 6)")
    assert kept == [(1, 2), (3, 4), (1, 2, 3, 4, 5, 6)]


def test_a_host_function_error_with_scalar_arguments(bare):
    bare.define_fn("f", lambda a, b: a / b)
    with pytest.raises(EvalError, match="ZeroDivisionError: division by zero"):
        bare.eval("(f 1 0)")
    assert bare.eval("(f 1 2)") == 0.5


# The same text evaluated again is compiled again: only its reading is reused.
def test_the_same_text_sees_changes_made_in_between(bare):
    bare.define("x", 1)
    assert bare.eval("(+ x 1)") == 2
    bare.define("x", 41)
    assert bare.eval("(+ x 1)") == 42
    bare.eval("(defn f [a] (* a 10))")
    assert bare.eval("(f x)") == 410
    bare.eval("(defn f [a] (- a))")
    assert bare.eval("(f x)") == -41


def test_the_same_text_sees_a_macro_defined_in_between(bare):
    with pytest.raises(EvalError, match="Undefined variable: m"):
        bare.eval("(m 5)")
    bare.eval("(defmacro m [x] `(* ~x 2))")
    assert bare.eval("(m 5)") == 10


@pytest.mark.parametrize(
    "src, cls",
    [("(car", CompileError), ("(undefined-name)", EvalError), ("(1 2)", EvalError)],
)
def test_the_same_failing_text_fails_the_same_way_each_time(bare, src, cls):
    messages = []
    for _ in range(3):
        with pytest.raises(cls) as info:
            bare.eval(src)
        messages.append(str(info.value))
    assert messages == [messages[0]] * 3
    assert bare.eval("(+ 1 2)") == 3


def test_texts_that_alternate_and_long_texts_run_each_time(bare):
    bare.define("n", 0)
    long_src = "(def n (+ n " + " ".join(["1"] * 3000) + "))"  # longer than what is kept
    for _ in range(2):
        bare.eval("(def n (+ n 1))")
        assert bare.eval("[1 2]") == [1, 2]
        bare.eval(long_src)
    assert bare.eval("n") == 2 * 3001


# ---------------------------------------------------------------------------------------------
# Records handed in: a conversion shares the values it made for the str objects it meets again
# (a dict's keys, a column's texts). Whatever it shares, the records are the values their
# literals make, equal and found as keys and set elements (by their hashes), and print their
# entries in the dicts' order.


class Text(str):
    pass


def joined(*parts):
    """A str equal to the join of its parts, a new object at each call."""
    return "".join(parts)


def printed(value):
    """The text of a converted value: maps in the dict's order."""
    if isinstance(value, dict):
        return "{" + " ".join(f"{printed(k)} {printed(v)}" for k, v in value.items()) + "}"
    if isinstance(value, (list, tuple)):
        return "[" + " ".join(printed(x) for x in value) + "]"
    if isinstance(value, Keyword):
        return f":{value.name}"
    if isinstance(value, str):
        return f'"{value}"'
    return "nil" if value is None else repr(value)


DEPTS = ["eng", "ops", "sales"]
# More texts than a conversion remembers, each met several times, far apart.
MANY = [f"t{i}" for i in range(300)]

RECORDS = [
    ([{"a": 1, "b": "x"}, {"a": 2, "b": "x"}], '[{"a" 1 "b" "x"} {"a" 2 "b" "x"}]'),
    ({Text("a"): Text("v"), "b": Text("a"), "c": "a"}, '{"a" "v" "b" "a" "c" "a"}'),
    (
        {1: "a", (1, 2): "b", None: "c", 2.5: "d", Keyword("k"): "e", "k": "f"},
        '{1 "a" [1 2] "b" nil "c" 2.5 "d" :k "e" "k" "f"}',
    ),
    ({"a": {"a": {"a": "a"}}, "b": [{"a": 1}, ("a",)]}, '{"a" {"a" {"a" "a"}} "b" [{"a" 1} ["a"]]}'),
    ([{joined("k", "ey"): joined("v", "al")} for _ in range(3)], '(vec (repeat 3 {"key" "val"}))'),
    (
        [{"dept": DEPTS[i % 3], "name": f"u{i}"} for i in range(300)],
        '(mapv (fn [i] {"dept" (nth ["eng" "ops" "sales"] (rem i 3)) "name" (str "u" i)})'
        " (range 300))",
    ),
    ([{"t": MANY[i % 300]} for i in range(1200)], '(mapv (fn [i] {"t" (str "t" (rem i 300))}) (range 1200))'),
]


@pytest.mark.parametrize("value, literal", RECORDS)
def test_records_handed_in_are_the_values_of_their_literals(shared_engine, value, literal):
    shared_engine.define("v", value)
    shared_engine.eval(f"(do (def lit {literal}) nil)")
    assert shared_engine.eval("[(= v lit) (= lit v)]") == [True, True]
    assert shared_engine.eval("(pr-str v)") == printed(value)
    # As keys, either finds the other's entry; so does each element of a vector.
    found = "[(get {lit 1} v) (get {v 1} lit) (contains? #{lit} v) (count (hash-set v lit))]"
    assert shared_engine.eval(found) == [1, 1, True, 1]
    if shared_engine.eval("(vector? v)"):
        assert shared_engine.eval("(= (frequencies v) (frequencies lit))") is True


# A column repeated among texts met once: grouping by it finds one group per text, each row in it.
def test_grouping_records_by_a_repeated_column(shared_engine):
    rows = [{"dept": DEPTS[i % 3], "name": f"u{i}", "n": i} for i in range(3000)]
    shared_engine.define("rows", rows)
    sums = shared_engine.eval(
        '(update-vals (group-by (fn [r] (get r "dept")) rows)'
        ' (fn [rs] [(count rs) (reduce + (map (fn [r] (get r "n")) rs))]))'
    )
    assert sums == {d: [1000, sum(i for i in range(3000) if DEPTS[i % 3] == d)] for d in DEPTS}
    assert shared_engine.eval('(get (group-by (fn [r] (get r "name")) rows) "u7")') == [rows[7]]


class MovesKey:
    """Converted as its text, which takes `key` out of `d` and puts it back at the end: the dict
    keeps its size, and its iteration meets the key twice."""

    def __init__(self, d, key):
        self.d, self.key = d, key

    def __str__(self):
        self.d[self.key] = self.d.pop(self.key)
        return "moved"


# A dict that code changed while it was converted still makes a map with one entry per key.
@pytest.mark.parametrize("nested", [False, True])
def test_a_dict_changed_while_converted_keeps_one_entry_per_key(bare, nested):
    d = {"a": 1, "b": None, "c": 3}
    d["b"] = [MovesKey(d, "a")] if nested else MovesKey(d, "a")
    bare.define("v", d)
    assert bare.eval("(count v)") == 3
    moved = '["moved"]' if nested else '"moved"'
    assert bare.eval(f'(= v {{"a" 1 "b" {moved} "c" 3}})') is True
