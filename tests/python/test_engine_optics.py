"""Optics and path strings over data that comes from Python, with Python callables doing the
work at the foci: what crosses the boundary in each direction, and what a failure on either side
leaves behind."""

import gc

import pytest

from quorvex import AgentJournal, Engine, EvalError, Keyword


USERS = {
    "users": [
        {Keyword("name"): "ann", Keyword("age"): 31, Keyword("id"): 7},
        {Keyword("name"): "bo", Keyword("age"): 17},
        {Keyword("name"): "cy", Keyword("age"): 40, Keyword("done"): True},
    ]
}


@pytest.mark.parametrize(
    "src, expected",
    [
        # String keys of a Python dict are string keys of the map; a Keyword is a keyword.
        ('(view "users" data)', USERS["users"]),
        ('(view-all ["users" each :name] data)', ["ann", "bo", "cy"]),
        ('(view ["users" -1 :age] data)', 40),
        ('(view-all ["users" (_slice 1 nil) :name] data)', ["bo", "cy"]),
        # Path strings name keywords, so they miss the string key "users" ...
        ('(view-all #x"/users/*/name" data)', []),
        # ... and reach it once the key is a keyword.
        ('(view-all #x"/u/*[.age >= 18]/name" {:u (get data "users")})', ["ann", "cy"]),
        ('(view-all #x"/u/*[!:done]/name" {:u (get data "users")})', ["ann", "bo"]),
        ('(view #x"/#id=7/name" data)', "ann"),
        ('(sett ["users" 0 :age] 32 data)',
         {"users": [{**USERS["users"][0], Keyword("age"): 32}] + USERS["users"][1:]}),
    ],
)
def test_optics_read_and_write_python_data(bare, src, expected):
    bare.define("data", USERS)
    assert bare.eval(src) == expected
    # The global holds what Python gave, whatever was written.
    assert bare.eval("data") == USERS


def test_python_functions_serve_as_update_functions_and_predicates(bare):
    seen = []

    def older(age):
        seen.append(age)
        return age + 1

    bare.define_fn("older", older)
    bare.define_fn("adult?", lambda user: user[Keyword("age")] >= 18)
    bare.define("data", USERS)
    ages = '(view-all ["users" each :age] (over %s older data))'
    assert bare.eval(ages % '["users" each :age]') == [32, 18, 41]
    assert seen == [31, 17, 40]
    assert bare.eval('(view-all ["users" each (filtered adult?) :name] data)') == ["ann", "cy"]
    # A first-focus update calls the function once, on the first focus only.
    seen.clear()
    assert bare.eval(ages % '(_first ["users" each :age])') == [32, 17, 40]
    assert seen == [31]


def test_a_python_function_is_no_lens_getter(bare):
    # A lens holds heap objects; a host function is a native function value, as a builtin is.
    bare.define_fn("get_a", lambda s: s["a"])
    with pytest.raises(EvalError, match="^Type error: lens getter must be a function$"):
        bare.eval("(lens get_a (fn [s v] s))")
    assert bare.eval('(view (lens (fn [s] (get_a s)) (fn [s v] s)) {"a" 5})') == 5


def test_a_failing_python_function_leaves_the_target_whole(bare):
    def explode(x):
        if x == 2:
            raise ValueError("two")
        return x * 10

    bare.define_fn("explode", explode)
    bare.define("v", [1, 2, 3])
    with pytest.raises(EvalError, match=r"^Value error: handler error: ValueError: two$"):
        bare.eval("(over each explode v)")
    assert bare.eval("v") == [1, 2, 3]
    # The program can catch it through exn, as any value error.
    assert bare.eval(
        "(with-handler [exn] :handle (raise [e k] (:type e)) (over each explode v))"
    ) == Keyword("value-error")


def test_values_made_by_python_callbacks_survive_collections_inside_the_walk(bare):
    # Each call answers a fresh structure and makes garbage on both sides; the collector may run
    # between calls while the results of earlier foci are held only by the walk.
    def payload(x):
        gc.collect()
        return {"n": x, "tags": ["t%d" % i for i in range(50)]}

    bare.define_fn("payload", payload)
    result = bare.eval(
        "(over each (fn [x] (do (vec (range 200)) (payload x))) (vec (range 300)))"
    )
    assert [r["n"] for r in result] == list(range(300))
    assert all(r["tags"] == ["t%d" % i for i in range(50)] for r in result)


@pytest.mark.parametrize(
    "path, message",
    [
        ("users", "xpath must start with /"),
        ("/a[]", "unsupported predicate syntax"),
        ("/a[x]", "expected ] after predicate"),
        ("/a[.k]", "expected comparison operator"),
        ("/a[.k ! 1]", "expected = after !"),
        ("/a[!k]", "expected : after ! in predicate"),
        ("/a[.k = :x]", "expected literal value"),
        ("/-", "expected number in xpath"),
        ("/a[.k = -]", "invalid integer"),
        ("/a[.k = -.]", "invalid float"),
        ("/#id 7", "expected '=' after #identifier in xpath"),
    ],
)
def test_path_syntax_errors_raise_eval_error_with_their_text(bare, path, message):
    bare.define("path", path)
    with pytest.raises(EvalError) as caught:
        bare.eval("(xpath path)")
    assert caught.value.args == ("Value error: " + message,)


def test_optics_cross_to_python_as_an_opaque_name(bare):
    assert bare.eval("each") == "optic"
    assert bare.eval('[(xpath "/a") (_idx 0)]') == ["optic", "optic"]
    assert Engine().eval_text("(*> :a :b)", AgentJournal()) == "#<optic>"
    # What comes back is a name, not the optic: defined again, it is a string, which as an optic
    # is a key of that text.
    bare.define("o", bare.eval("(*> :a)"))
    assert bare.eval('(view o {:a 1 "optic" 2})') == 2


def test_agent_updates_through_optics_record_under_the_target():
    engine = Engine()
    journal = AgentJournal()
    engine.define("cfg", {Keyword("port"): 80})
    results = engine.eval_agent("(def cfg cfg) (over :port inc cfg) (sett :port 1 cfg)", journal)
    assert [r["lineage_message"] for r in results] == [
        "Recorded as cfg@1.",
        "Recorded as cfg@2 (from cfg@1).",
        "Recorded as cfg@3 (from cfg@2).",
    ]
    assert engine.eval("[cfg@2 cfg@3 cfg]") == [
        {Keyword("port"): 81},
        {Keyword("port"): 1},
        {Keyword("port"): 80},
    ]
