"""Vectors, lists, maps and sets driven through random sequences of operations in the language,
each step compared with a plain Python model of what the language answers.

Model values are tagged tuples, so that the distinctions the language keeps and Python's own
equality folds stay apart: ("i", 1) and ("f", "1.0") are different map keys and set elements (a
float is kept as its text, which also keeps 0.0 and -0.0 apart, as map keys are), and
so are a vector ("v", ...) and a list ("l", ...) with the same elements, although the language's
`=` calls each pair equal. Map keys and set elements are one when they are strictly equal, which
for these values is equality of the tagged tuples; `=` is modelled by `lang_eq`.
"""

import random
import struct
from collections import Counter

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from quorvex import Engine

# Sizes around the edges of the vector trie and of the map and set nodes: one leaf of 32, one
# level of 32 leaves.
BOUNDARY_SIZES = [0, 1, 2, 31, 32, 33, 63, 64, 65, 1023, 1024, 1025, 1056, 1057]
MISSING = -999  # the default asked of lookups; no model map holds it


# ---------------------------------------------------------------------------------------------
# Model values


def src(x):
    """The language text that builds the model value x."""
    tag, v = x
    if tag == "i":
        return str(v)
    if tag == "f":
        return v
    if tag == "s":
        return '"' + v + '"'
    if tag == "k":
        return ":" + v
    if tag == "v":
        return "[" + " ".join(map(src, v)) + "]"
    if tag == "l":
        # A call takes at most 255 arguments; a vector literal has no such bound.
        return "(apply list [" + " ".join(map(src, v)) + "])"
    if tag == "S":
        return "#{" + " ".join(map(src, v)) + "}"
    assert tag == "M"
    return "{" + " ".join(src(k) + " " + src(w) for k, w in v) + "}"


def shuffled_src(x, rnd):
    """As src, with the elements of sets and maps (at every level) written in a random order."""
    tag, v = x
    if tag in ("v", "l"):
        inner = " ".join(shuffled_src(e, rnd) for e in v)
        return "[" + inner + "]" if tag == "v" else "(apply list [" + inner + "])"
    if tag == "S":
        items = list(v)
        rnd.shuffle(items)
        return "#{" + " ".join(shuffled_src(e, rnd) for e in items) + "}"
    if tag == "M":
        items = list(v)
        rnd.shuffle(items)
        return "{" + " ".join(shuffled_src(k, rnd) + " " + shuffled_src(w, rnd) for k, w in items) + "}"
    return src(x)


def lang_eq(a, b):
    """The language's `=`: numbers across kinds, lists and vectors alike, collections by content.
    Set equality is one-directional (every element of a finds an equal one in b)."""
    ta, va = a
    tb, vb = b
    if ta in "if" and tb in "if":
        return float(va) == float(vb)
    if ta in "vl" and tb in "vl":
        return len(va) == len(vb) and all(lang_eq(x, y) for x, y in zip(va, vb))
    if ta != tb:
        return False
    if ta == "S":
        return len(va) == len(vb) and all(any(lang_eq(x, y) for y in vb) for x in va)
    if ta == "M":
        if len(va) != len(vb):
            return False
        for k, w in va:
            found = [w2 for k2, w2 in vb if lang_eq(k, k2)]
            if not found or not lang_eq(w, found[0]):
                return False
        return True
    return va == vb


def ambiguous(keys):
    """Whether two distinct keys are equal under `=`: a map comparison then takes the first match in
    the other map's iteration order, which is unspecified, so the model cannot say."""
    keys = list(keys)
    return any(lang_eq(a, b) for i, a in enumerate(keys) for b in keys[i + 1 :])


def as_map(d):
    return ("M", frozenset(d.items()))


# The same in the language.
TWIN = """
(defn twin [x]
  (cond (int? x) (* 1.0 x)
        (vector? x) (apply list (map twin x))
        (list? x) (vec (map twin x))
        (map? x) (zipmap (keys x) (map twin (vals x)))
        :else x))
"""


def twin(x):
    """A value equal to x under `=` but made of other kinds: lists for vectors and back, floats for
    integers, in values only (map keys and set elements stay, or the entries would change)."""
    tag, v = x
    if tag == "i":
        return ("f", repr(float(v)))
    if tag in ("v", "l"):
        return ("l" if tag == "v" else "v", tuple(map(twin, v)))
    if tag == "M":
        return ("M", frozenset((k, twin(w)) for k, w in v))
    return x


def define(engine, name, text):
    # The value stays in the engine: maps with collection keys have no Python form.
    engine.eval(f"(do (def {name} {text}) nil)")


ints_small = st.integers(-3, 40).map(lambda n: ("i", n))
scalars = st.one_of(
    ints_small,
    st.sampled_from(["1.0", "2.5", "-0.5", "33.0", "0.0", "-0.0"]).map(lambda f: ("f", f)),
    st.sampled_from(["a", "b", "abc", "zz"]).map(lambda s: ("s", s)),
    st.sampled_from(["a", "b", "k"]).map(lambda s: ("k", s)),
)
small_seq = st.tuples(st.sampled_from("vl"), st.lists(st.integers(0, 3), max_size=3)).map(
    lambda t: (t[0], tuple(("i", n) for n in t[1]))
)
small_set = st.frozensets(st.integers(0, 3), max_size=3).map(
    lambda s: ("S", frozenset(("i", n) for n in s))
)
small_map = st.dictionaries(st.sampled_from("ab"), small_seq, max_size=2).map(
    lambda d: ("M", frozenset((("k", k), v) for k, v in d.items()))
)
keys = st.one_of(scalars, scalars, small_seq, small_set, small_map)


# ---------------------------------------------------------------------------------------------
# Sequences


def seq_src(kind, items):
    return src((kind, tuple(("i", n) for n in items)))


@settings(max_examples=150, deadline=None)
@given(st.data())
def test_sequences_follow_a_python_list(data):
    engine = Engine()
    rnd = random.Random(data.draw(st.integers(0, 2**32), label="seed"))
    size = data.draw(st.sampled_from(BOUNDARY_SIZES + [5, 40]), label="size")
    kind = data.draw(st.sampled_from("vl"), label="kind")
    items = [rnd.randrange(-50, 50) for _ in range(size)]
    define(engine, "s", ("(vec " if kind == "v" else "(apply list ") + seq_src("v", items) + ")")
    vec = kind == "v"

    def step(text, new_vec, new_items):
        nonlocal vec, items
        define(engine, "s", text)
        vec, items = new_vec, new_items

    for _ in range(data.draw(st.integers(1, 12), label="steps")):
        n = len(items)
        i = data.draw(st.integers(-2, n + 2), label="index")
        x = data.draw(st.integers(-5, 5), label="x")
        op = data.draw(
            st.sampled_from(
                "conj conj-many assoc rest take drop drop-last subvec reverse concat into-vec "
                "into-list cons vec map filter sort distinct butlast take-last".split()
            ),
            label="op",
        )
        if op == "conj":
            step(f"(conj s {x})", vec, items + [x] if vec else [x] + items)
        elif op == "conj-many":
            # A list takes them at the front, in their own order.
            more = [x, x + 1, x + 2]
            step(f"(conj s {x} {x + 1} {x + 2})", vec, items + more if vec else more + items)
        elif op == "assoc":
            if vec and 0 <= i < n:
                step(f"(assoc s {i} {x})", True, items[:i] + [x] + items[i + 1 :])
            elif vec:
                # An index at or past the count does not append.
                assert "out of bounds" in error_of(engine, f"(assoc s {i} {x})")
        elif op == "rest":
            step("(rest s)", vec, items[1:])
        elif op == "take":
            step(f"(take {i} s)", vec, items[: max(i, 0)])
        elif op == "drop":
            step(f"(drop {i} s)", vec, items[max(i, 0) :])
        elif op == "drop-last":
            step(f"(drop-last {i} s)", True, items[: n - min(i, n)] if i >= 0 else [])
        elif op == "subvec":
            j = data.draw(st.integers(-1, n + 1), label="end")
            start = i if i >= 0 else 2**64 + i
            stop = min(j if j >= 0 else n, n)
            step(f"(__subvec s {i} {j})", True, items[start:stop] if start < stop else [])
        elif op == "reverse":
            step("(reverse s)", False, items[::-1])
        elif op == "concat":
            step(f"(concat s [{x} {x}] nil (list {x}))", False, items + [x, x, x])
        elif op == "into-vec":
            step(f"(into [{x}] s)", True, [x] + items)
        elif op == "into-list":
            step(f"(into (list {x}) s)", False, items[::-1] + [x])
        elif op == "cons":
            step(f"(cons {x} s)", False, [x] + items)
        elif op == "vec":
            step("(vec s)", True, items)
        elif op == "map":
            step("(map inc s)", vec, [v + 1 for v in items])
        elif op == "filter":
            step("(filter even? s)", vec, [v for v in items if v % 2 == 0])
        elif op == "sort":
            step("(sort s)", False, sorted(items))
        elif op == "distinct":
            step("(distinct s)", True, list(dict.fromkeys(items)))
        elif op == "butlast":
            if items:
                step("(butlast s)", True, items[:-1])
            else:
                assert engine.eval("(butlast s)") is None
        elif op == "take-last":
            step(f"(take-last {i} s)", True, items if n <= i else items[n - max(i, 0) :])

        n = len(items)
        assert engine.eval("[(vector? s) (list? s) (count s) (vec s)]") == [vec, not vec, n, items]
        probes = sorted({0, 31, 32, 33, 1023, 1024, n - 1, n, i})
        got = engine.eval(
            "[" + " ".join(f"[(nth s {p} {MISSING}) (get s {p} {MISSING}) (contains? s {p})]" for p in probes) + "]"
        )
        for p, (nth, get, has) in zip(probes, got):
            inside = 0 <= p < n
            assert nth == (items[p] if inside else MISSING), p
            assert get == nth and has == inside, p
        assert engine.eval("[(first s) (last s) (reduce + 0 s) (empty? s)]") == [
            items[0] if items else None,
            items[-1] if items else None,
            sum(items),
            not items,
        ]
        check_sequence_functions(engine, items, data.draw(st.integers(1, 4), label="k"))
        check_sequence_identity(engine, vec, items, rnd)


def check_sequence_functions(engine, items, k):
    groups = {}
    for v in items:
        groups.setdefault(v % 3, []).append(v)
    got = engine.eval(
        f"[(frequencies s) (group-by (fn [x] (mod x 3)) s) (partition {k} s) (partition-all {k} s)"
        f" (interleave s (range 3)) (split-at {k} s) (some even? s) (every? even? s)]"
    )
    assert got[0] == dict(Counter(items))
    assert got[1] == groups
    assert got[2] == [items[j : j + k] for j in range(0, len(items) - k + 1, k)]
    assert got[3] == [items[j : j + k] for j in range(0, len(items), k)]
    assert got[4] == [v for pair in zip(items, range(3)) for v in pair]
    assert got[5] == [items[:k], items[k:]]
    assert got[6] == next((v for v in items if v % 2 == 0), None)
    assert got[7] == all(v % 2 == 0 for v in items)


def check_sequence_identity(engine, vec, items, rnd):
    """Equality with the same elements built otherwise, and hash-consing: the sequence and an equal
    one made apart are one map key when both are vectors (or both lists), two when they differ."""
    same = seq_src("v" if vec else "l", items)
    other = seq_src("l" if vec else "v", items)
    bigger = seq_src("v", items + [0])
    assert engine.eval(
        f"[(= s {same}) (= s {other}) (= s {bigger}) (get {{s :k}} {same} 0) (get {{s :k}} {other} 0)"
        f" (count (conj #{{s}} {same} {other}))]"
    ) == [True, True, False, engine.eval(":k"), 0, 2]


def error_of(engine, text):
    try:
        engine.eval(text)
    except Exception as e:  # noqa: BLE001 - the message is what is checked
        return str(e)
    raise AssertionError(f"{text} did not fail")


@settings(max_examples=60, deadline=None)
@given(st.lists(keys, max_size=12), st.integers(0, 2**32))
def test_sequence_functions_over_values_of_every_kind(xs, seed):
    # distinct drops what = finds already seen; frequencies and group-by key by strict equality,
    # so 1 and 1.0, or [1] and (1), are counted apart. Results are compared strictly, as keys.
    rnd = random.Random(seed)
    engine = Engine()
    define(engine, "xs", "[" + " ".join(shuffled_src(x, rnd) for x in xs) + "]")
    kept = []
    for x in xs:
        if not any(lang_eq(x, y) for y in kept):
            kept.append(x)
    counts = Counter(xs)
    groups = {}
    for x in xs:
        groups.setdefault(x, []).append(x)
    expected = [
        ("v", tuple(kept)),
        as_map({x: ("i", c) for x, c in counts.items()}),
        as_map({x: ("v", tuple(g)) for x, g in groups.items()}),
        ("v", tuple(xs[::-1])),
    ]
    hit = engine.eval(":hit")
    for text, want in zip(
        ["(distinct xs)", "(frequencies xs)", "(group-by identity xs)", "(vec (reverse xs))"],
        expected,
    ):
        assert engine.eval(f"(get {{{text} :hit}} {shuffled_src(want, rnd)})") == hit, text
    assert engine.eval("(count (set xs))") == len(set(xs))


# ---------------------------------------------------------------------------------------------
# Maps


@settings(max_examples=50, deadline=None)
@given(st.data())
def test_maps_follow_a_python_dict(data):
    engine = Engine()
    rnd = random.Random(data.draw(st.integers(0, 2**32), label="seed"))
    model = {}
    define(engine, "m", "{}")
    engine.eval(TWIN)
    for _ in range(data.draw(st.integers(1, 25), label="steps")):
        k = data.draw(keys, label="key")
        v = data.draw(st.integers(0, 9), label="value")
        op = data.draw(
            st.sampled_from(
                "assoc assoc assoc-value dissoc conj into merge update select-keys zipmap hash-map bulk "
                "drop-bulk".split()
            ),
            label="op",
        )
        if op == "assoc":
            define(engine, "m", f"(assoc m {src(k)} {v})")
            model[k] = ("i", v)
        elif op == "assoc-value":
            w = data.draw(keys, label="collection value")
            define(engine, "m", f"(assoc m {src(k)} {shuffled_src(w, rnd)})")
            model[k] = w
        elif op == "dissoc":
            gone = data.draw(st.sampled_from(sorted(model, key=repr) + [k]), label="gone")
            define(engine, "m", f"(dissoc m {shuffled_src(gone, rnd)} {src(k)})")
            model.pop(gone, None)
            model.pop(k, None)
        elif op == "conj":
            define(engine, "m", f"(conj m [{src(k)} {v}] [{src(k)}])")
            model[k] = ("i", v)
        elif op == "into":
            pairs = data.draw(st.lists(st.tuples(keys, st.integers(0, 9)), max_size=4), label="pairs")
            define(engine, "m", "(into m [" + " ".join(f"[{src(a)} {b}]" for a, b in pairs) + "])")
            model.update((a, ("i", b)) for a, b in pairs)
        elif op == "merge":
            other = dict(data.draw(st.lists(st.tuples(keys, keys), max_size=4), label="other"))
            define(engine, "m", f"(merge nil m {src(as_map(other))})")
            model.update(other)
        elif op == "update":
            if model.get(k, ("",))[0] == "i":
                define(engine, "m", f"(update m {shuffled_src(k, rnd)} inc)")
                model[k] = ("i", model[k][1] + 1)
        elif op == "select-keys":
            chosen = data.draw(st.lists(st.sampled_from(sorted(model, key=repr) + [k])), label="chosen")
            define(engine, "m", "(select-keys m [" + " ".join(map(src, chosen)) + "])")
            model = {a: model[a] for a in chosen if a in model}
        elif op == "zipmap":
            define(engine, "m", "(zipmap (keys m) (map twin (vals m)))")
            model = {a: twin(b) for a, b in model.items()}
        elif op == "bulk":
            # Past the first trie level and back.
            n = data.draw(st.sampled_from([31, 32, 33, 1023, 1024, 1025]), label="n")
            define(engine, "m", f"(merge m (zipmap (range 100 {100 + n}) (range {n})))")
            model.update({("i", 100 + j): ("i", j) for j in range(n)})
        elif op == "drop-bulk":
            gone = [k for k in model if k[0] == "i" and k[1] >= 100 and rnd.random() < 0.9]
            define(engine, "m", "(reduce dissoc m [" + " ".join(map(src, gone)) + "])")
            for k in gone:
                del model[k]
        elif op == "hash-map":
            items = list(model.items())
            rnd.shuffle(items)
            define(engine, "m", "(apply hash-map [" + " ".join(f"{src(a)} {src(b)}" for a, b in items) + "])")
        check_map(engine, model, data.draw(keys, label="absent"), rnd)


def check_map(engine, model, probe, rnd):
    probes = list(model)
    if len(probes) > 40:
        probes = rnd.sample(probes, 40)
    probes.append(probe)
    # A value found is checked strictly: as a key it must be the same key as the expected value.
    got = engine.eval(
        "[(count m) ["
        + " ".join(
            f"[(contains? m {src(p)}) (get {{(get m {shuffled_src(p, rnd)} {MISSING}) :hit}}"
            f" {shuffled_src(model.get(p, ('i', MISSING)), rnd)})]"
            for p in probes
        )
        + "] (count (keys m)) (every? (fn [k] (contains? m k)) (keys m))"
        " (= (vec (vals m)) (vec (map (fn [k] (get m k)) (keys m))))"
        # Entries as [key value] pairs, and back.
        " (reduce (fn [n [k v]] (if (= v (get m k)) (inc n) n)) 0 m) (count (set m))"
        " (get {m :hit} (into {} (into [] m))) (get {m :hit} (apply hash-map (mapcat identity m)))]"
    )
    hit = engine.eval(":hit")
    assert got[0] == len(model)
    for p, (has, value) in zip(probes, got[1]):
        assert has == (p in model), p
        assert value == hit, p
    assert got[2:] == [len(model), True, True, len(model), len(model), hit, hit]
    # The same entries written in another order: equal, and the same key of another map. With
    # values of other kinds: equal, and another key.
    literal = shuffled_src(as_map(model), rnd)
    other = as_map({k: twin(v) for k, v in model.items()})
    got = engine.eval(
        f"[(get {{m :hit}} {literal} 0) (= m (assoc {literal} :extra 1))"
        f" (get {{m :hit}} {shuffled_src(other, rnd)} 0)]"
    )
    assert got == [hit, False, hit if other == as_map(model) else 0]
    if not ambiguous(model):
        assert engine.eval(f"[(= m {literal}) (= m {shuffled_src(other, rnd)})]") == [True, True]


# ---------------------------------------------------------------------------------------------
# Sets


@settings(max_examples=60, deadline=None)
@given(st.data())
def test_sets_follow_a_python_set(data):
    engine = Engine()
    rnd = random.Random(data.draw(st.integers(0, 2**32), label="seed"))
    model = set()
    define(engine, "s", "#{}")
    for _ in range(data.draw(st.integers(1, 25), label="steps")):
        xs = data.draw(st.lists(keys, min_size=1, max_size=4), label="xs")
        op = data.draw(st.sampled_from(["conj", "into", "set", "hash-set", "remove"]), label="op")
        if op == "conj":
            define(engine, "s", "(conj s " + " ".join(shuffled_src(x, rnd) for x in xs) + ")")
            model.update(xs)
        elif op == "into":
            define(engine, "s", "(into s (list " + " ".join(map(src, xs)) + "))")
            model.update(xs)
        elif op == "set":
            items = list(model) + xs
            rnd.shuffle(items)
            define(engine, "s", "(set [" + " ".join(map(src, items)) + "])")
            model.update(xs)
        elif op == "hash-set":
            items = list(model)
            rnd.shuffle(items)
            define(engine, "s", "(apply hash-set [" + " ".join(map(src, items)) + "])")
        elif op == "remove":
            # Removal by `=`: (remove pred s) is a sequence; back into a set.
            define(engine, "s", f"(set (filter (fn [e] (not= e {src(xs[0])})) (into [] s)))")
            model = {e for e in model if not lang_eq(e, xs[0])}
        probes = list(model) + xs
        got = engine.eval(
            "[(count s) [" + " ".join(f"(contains? s {shuffled_src(p, rnd)})" for p in probes) + "]]"
        )
        assert got[0] == len(model)
        # A set answers contains? by `=`: 1.0 is found among the integers.
        assert got[1] == [any(lang_eq(p, e) for e in model) for p in probes]
        literal = shuffled_src(("S", frozenset(model)), rnd)
        assert engine.eval(f"(get {{s :hit}} {literal} 0)") == engine.eval(":hit")
        assert engine.eval(f"(count (conj #{{s}} {literal}))") == 1
        assert engine.eval(
            "[(count (reduce conj [] s)) (every? (fn [e] (contains? s e)) (reduce conj [] s))"
            " (get {s :hit} (into #{} (reverse (into [] s))))"
            f" (every? (fn [e] (= e (get s e))) [{' '.join(map(src, model))}])]"
        ) == [len(model), True, engine.eval(":hit"), True]
        # Every element finds itself: equal, whatever the order.
        assert engine.eval(f"(= s {literal})") is True


# ---------------------------------------------------------------------------------------------
# Sizes at the trie boundaries, built in different orders


@settings(max_examples=30, deadline=None)
@given(st.sampled_from(BOUNDARY_SIZES), st.integers(0, 2**32))
def test_collections_at_trie_boundaries_are_one_value_whatever_the_build_order(n, seed):
    rnd = random.Random(seed)
    engine = Engine()
    xs = list(range(n))
    shuffled = xs[:]
    rnd.shuffle(shuffled)
    vec = lambda v: "[" + " ".join(map(str, v)) + "]"  # noqa: E731
    define(engine, "a", f"(set {vec(xs)})")
    define(engine, "b", f"(into #{{}} (reverse {vec(shuffled)}))")
    define(engine, "ma", f"(zipmap {vec(xs)} {vec(xs)})")
    define(engine, "mb", f"(reduce (fn [m k] (assoc m k k)) {{}} {vec(shuffled)})")
    define(engine, "v", f"(vec (range {n}))")
    define(engine, "w", f"(reduce conj [] {vec(xs)})")
    got = engine.eval(
        "[(= a b) (count a) (count b) (get {a :one} b) (= ma mb) (count mb) (get {ma :one} mb)"
        " (= v w) (get {v :one} w) (get {w :one} (apply list v))"
        " (every? (fn [k] (= k (get mb k))) v) (every? (fn [k] (contains? b k)) v)]"
    )
    one = engine.eval(":one")
    assert got == [True, n, n, one, True, n, one, True, one, None, True, True]
    if n:
        # One element changed, at either end: unequal and a different key.
        k = rnd.choice([0, n - 1])
        define(engine, "c", f"(conj (set (filter (fn [x] (not= x {k})) v)) {n + 5})")
        define(engine, "mc", f"(assoc mb {k} -1)")
        define(engine, "u", f"(assoc w {k} -1)")
        assert engine.eval(
            "[(= a c) (count c) (get {a :one} c) (= ma mc) (get {ma :one} mc) (= v u) (get {v :one} u)"
            " (count (into #{} [a b c])) (count (into #{} [v w u])) (count (hash-map ma 1 mb 2 mc 3))]"
        ) == [False, n, None, False, None, False, None, 2, 2, 2]


# Vectors of one content built in different shapes: pushed at the back (regular trees), joined
# from pieces (relaxed at the seam), cut from a longer one, joined after a drop; then updated near
# both ends and in the middle. Conversion, equality, keys and printing see the same vector.
VECTOR_SHAPES = [
    "(vec (range {n}))",
    "(into (vec (range {k})) (vec (range {k} {n})))",
    "(__subvec (vec (range -70 {n})) 70)",
    "(into (vec (range 7)) (drop 7 (vec (range {n}))))",
]


@pytest.mark.parametrize("n", [40, 1057, 3000, 33000])
def test_vectors_of_every_shape_update_and_convert_alike(n):
    engine = Engine()
    points = sorted({0, 1, n // 3, n // 2, n - 2, n - 1})
    updated = list(range(n))
    for i in points:
        updated[i] = -i - 1
    for j, shape in enumerate(VECTOR_SHAPES):
        name = f"v{j}"
        define(engine, name, shape.format(n=n, k=n // 3 + 5))
        edits = " ".join(f"{i} {-i - 1}" for i in points)
        define(engine, f"u{j}", f"(assoc {name} {edits})")
    for j in range(len(VECTOR_SHAPES)):
        assert engine.eval(f"u{j}") == updated
        assert engine.eval(f"v{j}") == list(range(n))
    us = " ".join(f"u{j}" for j in range(len(VECTOR_SHAPES)))
    assert engine.eval(f"[(apply = [{us}]) (count (set [{us}])) (apply = (map str [{us}]))]") == [
        True,
        1,
        True,
    ]


# ---------------------------------------------------------------------------------------------
# Unequal sets and maps with the same structural hash


def _siphash13(data):
    """SipHash-1-3 with both keys zero, as the structural hashes use it."""
    mask = (1 << 64) - 1
    rotl = lambda x, b: ((x << b) | (x >> (64 - b))) & mask  # noqa: E731
    v0, v1, v2, v3 = 0x736F6D6570736575, 0x646F72616E646F6D, 0x6C7967656E657261, 0x7465646279746573

    def rnd(v0, v1, v2, v3):
        v0 = (v0 + v1) & mask
        v1 = rotl(v1, 13) ^ v0
        v0 = rotl(v0, 32)
        v2 = (v2 + v3) & mask
        v3 = rotl(v3, 16) ^ v2
        v0 = (v0 + v3) & mask
        v3 = rotl(v3, 21) ^ v0
        v2 = (v2 + v1) & mask
        v1 = rotl(v1, 17) ^ v2
        v2 = rotl(v2, 32)
        return v0, v1, v2, v3

    tail = len(data) % 8
    for j in range(0, len(data) - tail, 8):
        m = struct.unpack_from("<Q", data, j)[0]
        v3 ^= m
        v0, v1, v2, v3 = rnd(v0, v1, v2, v3)
        v0 ^= m
    last = (len(data) & 0xFF) << 56
    for j, byte in enumerate(data[len(data) - tail :]):
        last |= byte << (8 * j)
    v3 ^= last
    v0, v1, v2, v3 = rnd(v0, v1, v2, v3)
    v0 ^= last
    v2 ^= 0xFF
    for _ in range(3):
        v0, v1, v2, v3 = rnd(v0, v1, v2, v3)
    return v0 ^ v1 ^ v2 ^ v3


def _int_hash(n):
    return _siphash13(struct.pack("<Bq", 2, n))


def _xor_twins(contribution, start):
    """Two disjoint, equally large sets of integers from `start` up whose contributions XOR to the
    same value: an even-sized dependency of (contribution, 1) over GF(2), split in halves."""
    basis = {}
    n = start
    while True:
        bits, uses = (contribution(n) << 1) | 1, 1 << (n - start)
        while bits:
            top = bits.bit_length() - 1
            if top not in basis:
                basis[top] = (bits, uses)
                break
            bits ^= basis[top][0]
            uses ^= basis[top][1]
        if not bits:
            chosen = [start + j for j in range(uses.bit_length()) if uses >> j & 1]
            half = len(chosen) // 2
            return chosen[:half], chosen[half:]
        n += 1


NIL_HASH = _siphash13(bytes([0]))


@settings(max_examples=10, deadline=None)
@given(st.integers(0, 10**6))
def test_unequal_collections_with_one_structural_hash_stay_distinct_keys(start):
    engine = Engine()
    sets = _xor_twins(_int_hash, start)
    maps = _xor_twins(lambda n: (_int_hash(n) * 31 + NIL_HASH) & ((1 << 64) - 1), start)
    for kind, (xs, ys), build in [
        ("set", sets, lambda v: "(set " + v + ")"),
        ("map", maps, lambda v: "(zipmap " + v + " (repeat 100 nil))"),
    ]:
        vec = lambda v: "[" + " ".join(map(str, v)) + "]"  # noqa: E731
        define(engine, "a", build(vec(xs)))
        define(engine, "b", build(vec(ys)))
        define(engine, "keyed", "{a :a b :b}")
        got = engine.eval(
            f"[(count keyed) (get keyed {build(vec(xs[::-1]))}) (get keyed {build(vec(ys[::-1]))})"
            f" (= a b) (count (into #{{}} [a b {build(vec(xs[::-1]))} {build(vec(ys[::-1]))}]))]"
        )
        assert got == [2, engine.eval(":a"), engine.eval(":b"), False, 2], kind


# ---------------------------------------------------------------------------------------------
# Records of several shapes


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_record_fields_are_found_whatever_shapes_were_read_before(seed):
    """Maps of up to sixteen entries that hold the same keys at different places, read and
    updated in a random interleaving: keywords, strings and integers as keys, and enough
    keywords that many share the low bits of their ids. Every read answers what the record's
    own entries say, whatever was read before it."""
    rng = random.Random(seed)
    pool = ([f":f{i}" for i in range(600)] + [f'"s{i}"' for i in range(12)]
            + [str(i) for i in range(12)])
    shapes = []
    for _ in range(12):
        keys = rng.sample(pool[:40] + rng.sample(pool, 20), rng.randint(1, 16))
        shapes.append(list(dict.fromkeys(keys)))
    records = [{k: 100 * r + i for i, k in enumerate(keys)} for r, keys in enumerate(shapes)]

    lines = ["(def rs ["]
    lines += ["  (atom {" + " ".join(f"{k} {v}" for k, v in rec.items()) + "})" for rec in records]
    lines.append("])")
    reads, expected = [], []
    for step in range(1500):
        r = rng.randrange(len(records))
        rec = records[r]
        key = rng.choice(list(rec) if rng.random() < 0.8 else pool)
        op = rng.randrange(4)
        if op == 0 and key.startswith(":"):
            reads.append(f'({key} @(nth rs {r}) "none")')
        elif op <= 1:
            reads.append(f'(get @(nth rs {r}) {key} "none")')
        elif op == 2:
            reads.append(f"(contains? @(nth rs {r}) {key})")
            expected.append(key in rec)
            continue
        else:
            # A new value through swap!, read back by the next steps.
            rec[key] = step
            reads.append(f"(get (swap! (nth rs {r}) assoc {key} {step}) {key})")
            expected.append(step)
            continue
        expected.append(rec.get(key, "none"))
    program = "\n".join(lines) + "\n[" + "\n".join(reads) + "]"
    engine = Engine()
    assert engine.eval(program) == expected
    # The records end as the model says.
    for r, rec in enumerate(records):
        shown = "{" + ", ".join(f"{k} {v}" for k, v in rec.items()) + "}"
        assert engine.eval(f"(= @(nth rs {r}) {shown})") is True
