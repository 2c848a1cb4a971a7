"""`swap!` calling a function of the program: compiled code makes that call in its own run, a
call through `apply` or through a local still goes by the builtin. Whichever way it is made, what
the callback does (fail, perform, recurse without end) shows the same, and the atom keeps what
the callback left in it unless the callback answered."""

import pytest

from quorvex import Engine, EvalError

# How a program reaches swap!: by name (the compiled call), through apply, through a local.
CALL_FORMS = {
    "by name": "(swap! a {f}{extra})",
    "apply": "(apply swap! a {f} [{extra}])",
    "local": "(let [s swap!] (s a {f}{extra}))",
}


def swap_call(form, f, extra=""):
    return CALL_FORMS[form].format(f=f, extra=(" " + extra) if extra and form != "apply" else extra)


DEFS = """
(def a (atom 1))
(def Ask (effect (ask [x])))
(defn down [n] (if (= n 0) 0 (swap! a (fn [_] (down (- n 1))))))
"""

# (function, extra arguments, error text, what @a holds afterwards)
FAILING = [
    ("(fn [x] (quot x 0))", "", "Value error: division by zero", 1),
    ("(fn [x] (reset! a 7) (nth x 0))", "", "Type error: nth requires a sequence", 7),
    ("(fn [] 1)", "", "Wrong number of arguments: expected 0, got 1", 1),
    ("(fn [x y] (+ x y))", "1 2", "Wrong number of arguments: expected 2, got 3", 1),
    ("(fn ([0] :zero))", "", "No matching clause", 1),
    ("(fn [x :when (> x 5)] x)", "", "No matching clause", 1),
    ("(fn [[p q]] p)", "", "Type error: expected sequential", 1),
    ("(fn [{:keys [k]}] k)", "", "Type error: expected map", 1),
    ("(fn [x] (swap! a + 10) (Ask/ask x))", "", "Unhandled effect: Ask", 11),
    ("(fn [x] (swap! a (fn [y] (undefined-thing y))))", "", "Undefined variable: undefined-thing", 1),
]


@pytest.mark.parametrize("form", CALL_FORMS)
@pytest.mark.parametrize("f,extra,error,after", FAILING)
def test_a_failing_callback_leaves_the_atom_as_it_left_it(form, f, extra, error, after):
    e = Engine.bare()
    e.eval(DEFS)
    with pytest.raises(EvalError) as caught:
        e.eval(swap_call(form, f, extra))
    assert str(caught.value) == error
    assert e.eval("@a") == after
    # Nothing of the failed call is left on the machine: the next swap! stores as usual.
    assert e.eval(swap_call(form, "(fn [x y] (+ x y))", "100")) == after + 100


# (function, extra arguments, value answered and stored)
ANSWERING = [
    ("(fn [x] (+ x 1))", "", 2),
    ("(fn [x y z] [x y z])", "2 3", [1, 2, 3]),
    ("(fn [x & more] (apply + x more))", "2 3 4", 10),
    ("(fn ([x] :one) ([x y] :two))", "9", "two"),
    ("(fn ([x :when (> x 5)] :big) ([x] :small))", "", "small"),
    ("(fn [x] (swap! a + 100) (+ x 10))", "", 11),
    ("(fn [x] (with-handler [Ask] :handle (ask [v k] (k (* v 3))) (Ask/ask (+ x 1))))", "", 6),
    ("(fn [x] (with-handler [exn] :handle (raise [err k] -5) (quot x 0)))", "", -5),
    ("(fn [x] (swap! a (fn [y] (* y 7))))", "", 7),
    ("(fn [_] (down 50))", "", 0),
]


@pytest.mark.parametrize("form", CALL_FORMS)
@pytest.mark.parametrize("f,extra,value", ANSWERING)
def test_the_callbacks_answer_is_stored_and_answered(form, f, extra, value):
    e = Engine.bare()
    e.eval(DEFS)
    got = e.eval(swap_call(form, f, extra))
    if isinstance(value, str):
        assert str(got) == value
    else:
        assert got == value
    assert e.eval("(= @a " + swap_call(form, "(fn [x] x)") + ")") is True


@pytest.mark.parametrize("form", CALL_FORMS)
def test_a_host_handler_answers_a_perform_inside_the_callback(form):
    e = Engine.bare()
    e.eval(DEFS)
    seen = []

    def answer(op, args):
        seen.append(args[0])
        return ("resume", args[0] * 10)

    e.register_handler("Ask", answer)
    assert e.eval(swap_call(form, "(fn [x y] (+ (Ask/ask x) (Ask/ask y)))", "4")) == 50
    assert seen == [1, 4]
    assert e.eval("@a") == 50


@pytest.mark.parametrize("form", CALL_FORMS)
def test_recursion_through_swap_ends_with_the_orderly_error(form):
    e = Engine.bare()
    e.eval(DEFS)
    e.eval("(defn deeper [n] " + swap_call(form, "(fn [_] (deeper (+ n 1)))") + ")")
    with pytest.raises(EvalError) as caught:
        e.eval("(deeper 0)")
    assert str(caught.value) == "Stack overflow"
    # The overflow is not offered to the program and leaves the engine usable.
    with pytest.raises(EvalError, match="Stack overflow"):
        e.eval("(with-handler [exn] :handle (raise [err k] :caught) (deeper 0))")
    assert e.eval("@a") == 1
    assert e.eval("(down 100)") == 0
