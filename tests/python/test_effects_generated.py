"""Generated programs of effects and continuations against a model in Python generators.

Each case is a small random program mixing let-bound locals at several depths, closures called
more than once, loop/recur, nested `with-handler` forms (clause and direct shapes) whose clauses
resume in tail position, resume with work before and after, resume twice or never, performs in
call arguments, runtime errors and `exn/raise` caught by `exn` clauses that resume or not,
performs and errors inside callbacks of `map` (also where `reduce`'s walk calls it), `filter`,
`reduce`, `sort-by`, `sort` with a comparator, `apply` and `swap!`, and of the optic engines (the
function of `over`, a `_when` or `filtered` predicate, the getter of a lens read by `view`, the
function of `over` through a lens, the setter of a lens written by `sett`, `map` called by the
function of `over`, `over` and `view` called by `apply`, `swap!` and `reduce`), handlers installed
by a function's frame whose clauses move that frame by performing to a handler of the caller
before they resume, a handler at each level of a recursion and in each turn of a loop, clauses that
forward their own effect outward before or after resuming, raise after the resumption returned or
drop its value, and resume from deeper frames, from a closure called later or from a loop, and
performs of an effect a Python handler answers. Also: continuations a clause hands out and that are
called after their form returned, clauses resumed from the clause of a handler they installed,
resumptions whose argument installs a handler, guards of several clauses that perform to handlers
of their own, destructuring `let`, `match` over variants, `and`/`or` that skip performs, recursion
thousands of frames deep, and entries moved three or four handlers deep. An atom counts the steps
that ran, so a computation that runs twice or not at all shows in the result.

The model evaluates the same tree with Python generators: a perform is a `yield`, a handler drives
the body's generator and a continuation drives it further, under the same handler, once. A
builtin's callback is like any other call: its performs and errors resume. A perform that left a
clause guard carries that along, and its continuation refuses to resume. Runtime errors are `raise` performs of `exn`; the ones nothing handles end the program.

Run it as a script for more cases: `python3 test_effects_generated.py COUNT [FIRST_SEED]`.
"""

import os
import random
import subprocess
import sys

import pytest
from quorvex import Engine, EvalError

PRELUDE = (
    "(def A (effect (ask [x]) (put [x]))) (def B (effect (tell [x]))) (def H (effect (io [x]))) "
    "(def ctr (atom 0)) "
    # Frames of a named function between the perform and its handler.
    "(defn down [n f] (if (< n 1) (f n) (+ 1 (down (- n 1) f)))) "
    "(defn call-k [k v] (k v)) "
    # A handler per level of a recursion: `h` installs one around the thunk of the level below.
    "(defn down-h [n h f] (if (< n 1) (f n) (h (fn [] (+ 1 (down-h (- n 1) h f)))))) "
    # A continuation a clause hands out, called later by whatever finds it there.
    "(def kc (atom nil)) "
    "(defdata Sh (Ci [r]) (Sq [a b])) "
    # The prelude's `cond`: clauses reach their resumptions through its expansion.
    "(defmacro cond [& cs] (if (empty? cs) nil "
    "(list 'if (first cs) (first (rest cs)) (cons 'cond (rest (rest cs))))))"
)
ARITY = "Value error: Wrong number of arguments (2), function expects [1]"
NOT_CALLABLE = "Value is not callable"
OPS = {"A": ["ask", "put"], "B": ["tell"], "H": ["io"], "exn": ["raise"]}
NATIVE_RESUME = "Value error: a continuation captured across a native function call cannot be resumed"


def host_answer(x):
    # Odd arguments are answered "abort": the value is the perform's all the same.
    return ("abort" if x % 2 else "resume", 3 * x + 1)


# ---------------------------------------------------------------------------------------------
# Programs: trees of tuples, rendered to text and evaluated by the model.


class Gen:
    def __init__(self, seed):
        self.r = random.Random(seed)
        self.names = 0
        # The effects of the `with-handler` bodies being generated, innermost last.
        self.handled = []

    def fresh(self, stem):
        self.names += 1
        return f"{stem}{self.names}"

    def pick(self, weighted):
        total = sum(w for w, _ in weighted)
        x = self.r.uniform(0, total)
        for w, f in weighted:
            x -= w
            if x <= 0:
                return f()
        return weighted[-1][1]()

    def small(self):
        return self.r.randint(-3, 9)

    def leaf(self, scope):
        if scope and self.r.random() < 0.6:
            return ("var", self.r.choice(scope))
        return ("int", self.small())

    def int_expr(self, d, scope):
        if d <= 0:
            return self.leaf(scope)
        r = self.r
        sub = lambda: self.int_expr(d - 1, scope)  # noqa: E731

        def let():
            names = [self.fresh("l") for _ in range(r.randint(1, 3))]
            binds, inner = [], list(scope)
            for n in names:
                binds.append((n, self.int_expr(d - 1, inner)))
                inner.append(n)
            return ("let", binds, self.int_expr(d - 1, inner))

        def perform():
            # Mostly effects that a form around handles; now and then one that nothing does.
            handled = [e for e in self.handled if e != "exn"] + ["H"]
            effect = r.choice(handled if r.random() < 0.95 else "AB")
            return ("perform", effect, r.choice(OPS[effect]), sub())

        def raise_():
            if "exn" in self.handled or r.random() < 0.1:
                return ("raise", sub())
            return ("rem", sub(), ("int", 2))

        def fn_twice():
            p, f = self.fresh("p"), self.fresh("f")
            body = self.int_expr(d - 1, scope + [p])
            return ("fn2", f, p, body, sub(), sub())

        def fn_now():
            p = self.fresh("p")
            return ("fn1", p, self.int_expr(d - 1, scope + [p]), sub())

        def loop():
            i, acc = self.fresh("i"), self.fresh("acc")
            return ("loop", i, acc, sub(), r.randint(1, 3), self.int_expr(d - 1, scope + [i, acc]))

        def native():
            y = self.fresh("y")
            kind = r.choice(
                ["reduce", "map", "map_by_reduce", "filter", "sort_by", "sort_cmp", "apply", "swap"]
                + ["over", "over_when", "over_filtered", "lens_view", "lens_over", "lens_set"]
                + ["over_map", "over_by_apply", "over_by_swap", "view_by_reduce"]
            )
            if kind == "reduce":
                acc = self.fresh("acc")
                return ("reduce", acc, y, self.int_expr(d - 1, scope + [acc, y]), sub())
            if kind == "sort_cmp":
                a = self.fresh("a")
                return ("sort_cmp", a, y, self.int_expr(d - 1, scope + [a, y]))
            if kind in ("apply", "swap"):
                return (kind, y, self.int_expr(d - 1, scope + [y]), sub())
            return (kind, y, self.int_expr(d - 1, scope + [y]))

        def guarded():
            g = self.fresh("g")
            inner = scope + [g]
            return ("guarded", g, sub(), self.int_expr(d - 1, inner), self.int_expr(d - 1, inner), self.int_expr(d - 1, inner))

        def down():
            p = self.fresh("p")
            return ("down", r.randint(0, 4), p, self.int_expr(d - 1, scope + [p]))

        def frame_handlers():
            # Under a handler, a function whose frame installs two more and performs to the inner
            # one, then to the outer one: the inner resumption shares the frame's locals, and a
            # clause of the outer one that performs to the first handler moves the frame before
            # it resumes.
            p = self.fresh("p")
            inner = scope + [p]
            e = max(d, 4)

            def two_performs():
                names = [self.fresh("l"), self.fresh("l")]
                binds = []
                for name, effect in zip(names, (self.handled[-1], self.handled[-2])):
                    binds.append((name, self.perform_to(effect, self.int_expr(e - 3, inner))))
                return ("let", binds, self.int_expr(e - 3, inner + names))

            def call():
                body = self.handler(
                    e - 1, inner, "int", lambda: self.handler(e - 1, inner, "int", two_performs)
                )
                return ("fn1", p, body, self.int_expr(e - 3, scope))

            return self.handler(e, scope, "int", call)

        def down_h():
            # A handler at each level of a recursion, the innermost level's body performing.
            t, p = self.fresh("t"), self.fresh("p")
            held = []

            def body():
                held.append(self.int_expr(max(d - 1, 2), scope + [p]))
                return ("thunk", t)

            handle = self.handler(max(d, 3), scope, "int", body)
            return ("down_h", r.randint(1, 4), t, handle, p, held[0])

        def loop_handler():
            # A handler installed by each turn of a loop, its body performing to it and beyond.
            i, acc = self.fresh("i"), self.fresh("acc")
            inner = scope + [i, acc]

            def body():
                effect = self.handled[-1]
                arg = ("add", ("var", i), self.int_expr(d - 2, inner))
                return ("add", self.perform_to(effect, arg), self.int_expr(d - 2, inner))

            handle = self.handler(max(d - 1, 2), inner, "int", body)
            return ("loop", i, acc, sub(), r.randint(1, 3), handle)

        def moved_entry():
            # A clause of the middle handler installs another and resumes under it; the resumed
            # body performs to that one, whose clause performs to the outer handler, whose clause
            # installs a handler before it resumes. That capture takes the middle entry along and
            # puts it back above the outer clause's entry: a perform to the middle handler or the
            # return of its clause must still find it.
            e = max(d, 4)
            installed = []
            outer_clause, middle_clause = self.moving_clauses(e, installed)

            def body():
                own = self.handled[-1]
                binds = []
                for effect in (own, installed[0], own):
                    name, arg = self.fresh("l"), self.int_expr(e - 3, scope)
                    binds.append((name, self.perform_to(effect, arg)))
                return ("let", binds, self.int_expr(e - 3, scope + [b[0] for b in binds]))

            middle = lambda: self.handler(e - 1, scope, "int", body, middle_clause)  # noqa: E731
            return self.handler(e, scope, "int", middle, outer_clause)

        def escape():
            # Every clause of the handler hands its continuation out before it goes on; after the
            # form returned, calling it is an error, whether or not the clause resumed it.
            body = lambda: self.int_expr(max(d - 1, 2), scope)  # noqa: E731
            handle = self.handler(max(d, 3), scope, "int", body, self.storing_clause)
            return ("escape", handle, sub())

        def guarded_handler():
            # A guard that installs a handler, performs to it and perhaps beyond, and is resumed
            # inside the guard.
            g = self.fresh("g")
            inner = scope + [g]

            def body():
                effect = self.handled[-1]
                own = self.perform_to(effect, self.int_expr(d - 2, inner))
                return ("add", own, self.int_expr(d - 2, inner))

            guards = [self.handler(max(d - 1, 2), inner, "int", body) for _ in range(2)]
            if r.random() < 0.3:
                guards[r.randint(0, 1)] = self.int_expr(d - 1, inner)
            bodies = [self.int_expr(d - 1, inner) for _ in range(3)]
            return ("guarded2", g, sub(), guards[0], guards[1], bodies)

        def dlet():
            a, b = self.fresh("a"), self.fresh("b")
            kind = r.choice(["vec", "variant"])
            return ("dlet", kind, a, b, sub(), sub(), self.int_expr(d - 1, scope + [a, b]))

        def match():
            x, y = self.fresh("m"), self.fresh("m")
            return ("match", sub(), sub(), x, y, self.int_expr(d - 1, scope + [x]),
                    self.int_expr(d - 1, scope + [x, y]))

        def short():
            return ("short", r.choice(["and", "or"]), sub(), sub(), sub(), sub(), sub(), sub())

        def deep():
            p = self.fresh("p")
            return ("down", r.choice([1500, 3000]), p, self.int_expr(d - 1, scope + [p]))

        def moved_chain():
            # Moved entries three or four handlers deep: each clause but the outermost installs a
            # handler whose clause forwards to the handler outside its own, and resumes under it.
            levels = r.randint(3, 4)
            e = max(d, 4)
            installed = []
            outer_clause, middle_clause = self.moving_clauses(e, installed)

            def body():
                binds = []
                effects = list(self.handled[-levels:]) + installed
                for _ in range(r.randint(3, 5)):
                    effect = r.choice(effects)
                    name, arg = self.fresh("l"), self.int_expr(e - 3, scope)
                    binds.append((name, self.perform_to(effect, arg)))
                return ("let", binds, self.int_expr(e - 3, scope + [b[0] for b in binds]))

            def level(i):
                if i == levels:
                    return body()
                clause = outer_clause if i == 0 else middle_clause
                return self.handler(e, scope, "int", lambda: level(i + 1), clause)

            return level(0)

        return self.pick(
            [
                (1 if d >= 2 else 0, down_h),
                (1 if d >= 2 else 0, escape),
                (0.3, lambda: ("call_kc", sub())),
                (1 if d >= 2 else 0, guarded_handler),
                (1, dlet),
                (1, match),
                (0.7, short),
                (0.3, deep),
                (0.7 if d >= 3 else 0, moved_chain),
                (1 if d >= 2 else 0, loop_handler),
                (1, lambda: self.leaf(scope)),
                (2, lambda: ("add", sub(), sub())),
                (3, let),
                (1, lambda: ("if", sub(), sub(), sub(), sub())),
                (4, perform),
                (4, lambda: self.handler(d, scope, "int")),
                (1.5, fn_twice),
                (1, fn_now),
                (1.5, loop),
                (1.5, native),
                (1, lambda: ("rem", sub(), r.choice([("int", 0), ("int", 2), sub()]))),
                (1, raise_),
                (1, lambda: ("tick", sub())),
                (1, lambda: ("do", sub(), sub())),
                (0.5, lambda: ("badcall", r.choice(["arity", "nil"]), sub())),
                (1, down),
                (1, guarded),
                (1, frame_handlers),
                # Shapes of a fixed depth of their own, not grown from the leaves.
                (1 if d >= 3 else 0, moved_entry),
            ]
        )

    def vec_expr(self, d, scope):
        r = self.r
        if d <= 0 or r.random() < 0.4:
            return ("vec", [self.int_expr(d - 1, scope) for _ in range(r.randint(1, 3))])

        def let():
            n = self.fresh("l")
            return ("let", [(n, self.int_expr(d - 1, scope))], self.vec_expr(d - 1, scope + [n]))

        return self.pick([(3, lambda: self.handler(d, scope, "vec")), (1, let)])

    def expr(self, d, scope, kind):
        return self.int_expr(d, scope) if kind == "int" else self.vec_expr(d, scope)

    def handler(self, d, scope, kind, body=None, clause=None):
        r = self.r
        effect = r.choice(["A", "A", "B", "H", "exn"])
        shape = "clause"
        if effect != "exn" and r.random() < 0.35:
            shape = r.choice(["direct", "map"])
        if shape == "direct":
            clauses = [(None,) + self.clause(d, scope, kind, effect, clause)]
        else:
            # Now and then an operation of the effect is left out: performing it is an error.
            ops = [op for op in OPS[effect] if r.random() < 0.9] or OPS[effect][:1]
            clauses = [(op,) + self.clause(d, scope, kind, effect, clause) for op in ops]
        self.handled.append(effect)
        if body is None:
            body = self.expr(d - 1, scope, kind)
        else:
            body = body()
        self.handled.pop()
        return ("handle", shape, effect, clauses, body)

    def perform_to(self, effect, arg):
        """A perform of one of the effect's operations, or a raise for `exn`."""
        if effect == "exn":
            return ("raise", arg)
        return ("perform", effect, self.r.choice(OPS[effect]), arg)

    def moving_clauses(self, e, installed):
        """The clauses of the shapes whose entries outer captures move: the outer one installs a
        handler and resumes under it; a middle one installs a handler whose clause forwards to the
        handler outside its own, resumes under it, and adds that handler's effect to
        `installed`."""

        def resumed_then(k, inner):
            after = self.int_expr(e - 3, inner)
            return ("add", ("resume", k, self.int_expr(e - 3, inner)), after)

        def outer_clause(x, k, inner):
            return self.handler(e - 2, inner, "int", lambda: resumed_then(k, inner))

        def forward(x, k, inner):
            return ("resume", k, self.perform_to(self.handled[-1], ("var", x)))

        def middle_clause(x, k, inner):
            def resumed():
                installed.append(self.handled[-1])
                return resumed_then(k, inner)

            return self.handler(e - 2, inner, "int", resumed, forward)

        return outer_clause, middle_clause

    def storing_clause(self, x, k, inner):
        def then_the_stored():
            return ("add", ("resume", k, self.int_expr(2, inner)), ("call_kc", self.int_expr(1, inner)))

        templates = [
            (3, lambda: ("resume", k, self.int_expr(2, inner))),
            (1, lambda: self.int_expr(2, inner)),
            (1, then_the_stored),
            (1, lambda: self.installed_resumes(4, inner, k)),
        ]
        return ("store", k, self.pick(templates))

    def installed_resumes(self, d, inner, k):
        """The clause installs a handler, performs to it, and resumes its own continuation from
        that handler's clause (and that one's perhaps after)."""
        r = self.r

        def body():
            effect = self.handled[-1]
            own = self.perform_to(effect, self.int_expr(max(d - 2, 1), inner))
            return ("add", own, self.int_expr(max(d - 2, 1), inner))

        def inner_clause(x2, k2, inner2):
            sub = lambda: self.int_expr(max(d - 2, 1), inner2)  # noqa: E731
            return self.pick([
                (2, lambda: ("resume", k, sub())),
                (1, lambda: ("add", ("resume", k, sub()), ("resume", k2, sub()))),
                (1, lambda: ("resume", k2, ("resume", k, sub()))),
                (1, lambda: ("add", ("resume", k2, sub()), ("resume", k, sub()))),
            ])

        handle = self.handler(max(d - 1, 2), inner, "int", body, inner_clause)
        if r.random() < 0.4:
            return ("fn1", self.fresh("p"), handle, self.int_expr(1, inner))
        return handle

    def tail_resume(self, depth, d, scope, k):
        """A resumption in tail position of a clause, reached through `let`, `do`, both branches
        of `if` or one of them, `match` clauses, the last operand of `and` and `or`, and `cond`:
        the clause runs in place above the perform where it can."""
        sub = lambda s=scope: self.int_expr(d - 2, s)  # noqa: E731
        if depth <= 0:
            return ("resume", k, sub())
        tail = lambda s=scope: self.tail_resume(depth - 1, d, s, k)  # noqa: E731

        def let():
            n = self.fresh("l")
            return ("let", [(n, sub())], tail(scope + [n]))

        def match():
            x, y = self.fresh("m"), self.fresh("m")
            return ("match", sub(), sub(), x, y, tail(scope + [x]), tail(scope + [x, y]))

        def vmatch():
            # Vector patterns: the clauses become a function of their own, called in the clause's
            # frame.
            x, y = self.fresh("m"), self.fresh("m")
            return ("vmatch", sub(), sub(), x, y, tail(scope + [x]), tail(scope + [x, y]))

        return self.pick([
            (1, let),
            (1, vmatch),
            (1, lambda: ("do", sub(), tail())),
            (1, lambda: ("if", sub(), sub(), tail(), tail())),
            (1, lambda: ("if", sub(), sub(), tail(), sub())),
            (1, match),
            (1, lambda: ("and_last", sub(), tail())),
            (1, lambda: ("or_last", sub(), sub(), sub(), tail())),
            (1, lambda: ("cond", sub(), sub(), tail(), sub(), sub(), sub(), tail())),
        ])

    def clause(self, d, scope, kind, effect, forced=None):
        r = self.r
        x, k = self.fresh("x"), self.fresh("k")
        inner = scope + [x]
        sub = lambda: self.int_expr(d - 2, inner)  # noqa: E731

        def resumed_under_handler():
            return self.handler(d - 1, inner, "int", lambda: ("add", ("resume", k, sub()), sub()))

        if kind == "int":
            templates = [
                (3, lambda: ("resume", k, sub())),
                (2, lambda: ("add", sub(), ("resume", k, sub()))),
                (2, lambda: ("around", self.fresh("t"), sub(), k, sub())),
                (2, lambda: self.int_expr(d - 2, inner)),
                (0.3, lambda: ("add", ("resume", k, sub()), ("resume", k, sub()))),
                (1, lambda: ("resume_in_fn", k, sub())),
                (1, lambda: ("resume_via_global", k, sub())),
                (0.5, lambda: ("guarded", self.fresh("g"), sub(), ("resume", k, sub()), sub(), sub())),
                (1, lambda: ("resume_in_callback", self.fresh("y"), k, sub())),
                # The resumed computation runs under a handler the clause installed.
                (1, resumed_under_handler),
                # The same, from a frame of a function the clause calls.
                (0.7, lambda: ("fn1", self.fresh("p"), resumed_under_handler(), sub())),
                # Forwarding: the clause performs its own effect to the handlers outside its entry
                # before or after resuming.
                (1.5, lambda: ("resume", k, forward())),
                (1, lambda: ("add", forward(), ("resume", k, sub()))),
                (1, lambda: ("add", ("resume", k, sub()), forward())),
                # An error after the resumption returned, its value discarded.
                (1, lambda: ("add", ("resume", k, sub()), ("rem", sub(), ("int", 0)))),
                (1, lambda: ("do", ("resume", k, sub()), sub())),
                # Resumed from deeper frames than the clause's, or by a closure called later.
                (1, lambda: ("resume_deep", r.randint(1, 3), self.fresh("p"), k, sub())),
                (1, lambda: ("resume_later", self.fresh("r"), self.fresh("v"), k, sub(), sub())),
                (0.7, lambda: ("resume_in_loop", self.fresh("i"), self.fresh("acc"), k, sub())),
                # Resumed from the clause of a handler the clause installed.
                (1, lambda: self.installed_resumes(d, inner, k)),
                # In place, the resumption's argument installs a handler and performs to it.
                (1, lambda: ("resume", k, self.handler(max(d - 1, 2), inner, "int"))),
                # Resumed from the clause's tail position through forms that keep it there, and
                # on some paths not resumed at all.
                (3, lambda: self.tail_resume(r.randint(1, 3), d, inner, k)),
            ]
        else:
            templates = [
                (3, lambda: ("resume", k, sub())),
                (3, lambda: ("vec", [sub(), ("resume", k, sub()), sub()])),
                (2, lambda: self.vec_expr(d - 2, inner)),
            ]

        def forward():
            return self.perform_to(effect, r.choice([("var", x), sub()]))

        if forced is not None:
            return (x, k, forced(x, k, inner))
        return (x, k, self.pick(templates))


def render(n):
    tag = n[0]
    if tag == "int":
        return str(n[1])
    if tag == "var":
        return n[1]
    if tag == "add":
        return f"(+ {render(n[1])} {render(n[2])})"
    if tag == "let":
        binds = " ".join(f"{name} {render(v)}" for name, v in n[1])
        return f"(let [{binds}] {render(n[2])})"
    if tag == "if":
        return f"(if (< {render(n[1])} {render(n[2])}) {render(n[3])} {render(n[4])})"
    if tag == "perform":
        return f"({n[1]}/{n[2]} {render(n[3])})"
    if tag == "fn2":
        _, f, p, body, a, b = n
        return f"(let [{f} (fn [{p}] {render(body)})] (+ ({f} {render(a)}) ({f} {render(b)})))"
    if tag == "fn1":
        return f"((fn [{n[1]}] {render(n[2])}) {render(n[3])})"
    if tag == "loop":
        _, i, acc, init, count, body = n
        return (
            f"(loop [{i} 0 {acc} {render(init)}] "
            f"(if (< {i} {count}) (recur (+ {i} 1) (+ {acc} {render(body)})) {acc}))"
        )
    if tag == "reduce":
        _, acc, y, body, init = n
        return f"(reduce (fn [{acc} {y}] (+ {acc} {render(body)})) {render(init)} [1 2 3])"
    if tag == "map":
        return f"(reduce + 0 (map (fn [{n[1]}] {render(n[2])}) [1 2]))"
    if tag == "map_by_reduce":
        # `map` called by `reduce`'s walk, not by compiled code.
        return f"(reduce + 0 (reduce map (fn [{n[1]}] {render(n[2])}) [[1 2]]))"
    if tag == "filter":
        return f"(count (filter (fn [{n[1]}] (< {render(n[2])} 3)) [1 2 3]))"
    if tag == "over":
        return f"(reduce + 0 (over each (fn [{n[1]}] {render(n[2])}) [1 2]))"
    if tag == "over_map":
        # `map`'s walk above the optic's.
        return f"(reduce + 0 (first (over each (fn [r] (map (fn [{n[1]}] {render(n[2])}) r)) [[1 2]])))"
    if tag == "over_by_apply":
        # The optic builtins called by another builtin, not by compiled code.
        return f"(reduce + 0 (apply over [each (fn [{n[1]}] {render(n[2])}) [1 2]]))"
    if tag == "over_by_swap":
        return f"(reduce + 0 (swap! (atom each) over (fn [{n[1]}] {render(n[2])}) [1 2]))"
    if tag == "view_by_reduce":
        return f"(reduce view (lens (fn [{n[1]}] {render(n[2])}) (fn [s v] v)) [1])"
    if tag == "over_when":
        return (
            f"(reduce + 0 (over [each (_when (fn [{n[1]}] (< {render(n[2])} 3)))] "
            f"(fn [z] 10) [1 2 3]))"
        )
    if tag == "over_filtered":
        return (
            f"(reduce + 0 (over [each (filtered (fn [{n[1]}] (< {render(n[2])} 3)))] "
            f"(fn [z] 10) [1 2 3]))"
        )
    if tag == "lens_view":
        return f"(view (lens (fn [{n[1]}] {render(n[2])}) (fn [s v] v)) 1)"
    if tag == "lens_set":
        return f"(sett (lens (fn [s] s) (fn [s {n[1]}] {render(n[2])})) 5 1)"
    if tag == "lens_over":
        return f"(over (lens (fn [s] s) (fn [s v] v)) (fn [{n[1]}] {render(n[2])}) 1)"
    if tag == "sort_by":
        return f"(first (sort-by (fn [{n[1]}] (rem {render(n[2])} 3)) [1 2 3]))"
    if tag == "sort_cmp":
        _, a, y, body = n
        return f"(first (sort (fn [{a} {y}] (- (rem {render(body)} 3) 1)) [3 1 2]))"
    if tag == "apply":
        return f"(apply (fn [{n[1]}] {render(n[2])}) [{render(n[3])}])"
    if tag == "swap":
        return f"(swap! (atom {render(n[3])}) (fn [{n[1]}] {render(n[2])}))"
    if tag == "rem":
        return f"(rem {render(n[1])} {render(n[2])})"
    if tag == "raise":
        return f"(exn/raise {render(n[1])})"
    if tag == "tick":
        return f"(do (reset! ctr (+ (deref ctr) {render(n[1])})) (deref ctr))"
    if tag == "do":
        return f"(do {render(n[1])} {render(n[2])})"
    if tag == "vec":
        return "[" + " ".join(render(e) for e in n[1]) + "]"
    if tag == "resume":
        return f"({n[1]} {render(n[2])})"
    if tag == "around":
        _, t, before, k, after = n
        return f"(let [{t} {render(before)}] (+ ({k} {t}) {render(after)}))"
    if tag == "resume_in_fn":
        return f"((fn [] ({n[1]} {render(n[2])})))"
    if tag == "resume_via_global":
        return f"(call-k {n[1]} {render(n[2])})"
    if tag == "badcall":
        if n[1] == "arity":
            return f"((fn [a] a) {render(n[2])} 1)"
        return f"(nil {render(n[2])})"
    if tag == "guarded":
        _, g, arg, guard, then, other = n
        return (
            f"((fn ([{g} :when (< {render(guard)} 3)] {render(then)}) ([{g}] {render(other)})) "
            f"{render(arg)})"
        )
    if tag == "down":
        _, depth, p, body = n
        return f"(down {depth} (fn [{p}] {render(body)}))"
    if tag == "down_h":
        _, depth, t, handle, p, body = n
        return f"(down-h {depth} (fn [{t}] {render(handle)}) (fn [{p}] {render(body)}))"
    if tag == "thunk":
        return f"({n[1]})"
    if tag == "resume_deep":
        _, depth, p, k, arg = n
        return f"(down {depth} (fn [{p}] ({k} {render(arg)})))"
    if tag == "resume_later":
        _, f, v, k, before, arg = n
        return f"(let [{f} (fn [{v}] ({k} {v}))] (+ {render(before)} ({f} {render(arg)})))"
    if tag == "resume_in_loop":
        _, i, acc, k, arg = n
        step = f"(recur (+ {i} 1) (+ {acc} ({k} {render(arg)})))"
        return f"(loop [{i} 0 {acc} 0] (if (< {i} 1) {step} {acc}))"
    if tag == "resume_in_callback":
        _, y, k, arg = n
        return f"(reduce + 0 (map (fn [{y}] ({k} {render(arg)})) [1]))"
    if tag == "escape":
        return f"(+ (do (reset! kc nil) {render(n[1])}) {render(('call_kc', n[2]))})"
    if tag == "call_kc":
        return f"((fn [kk] (if (nil? kk) 0 (kk {render(n[1])}))) (deref kc))"
    if tag == "store":
        return f"(do (reset! kc {n[1]}) {render(n[2])})"
    if tag == "guarded2":
        _, g, arg, g1, g2, (b1, b2, b3) = n
        return (
            f"((fn ([{g} :when (< {render(g1)} 3)] {render(b1)}) "
            f"([{g} :when (< {render(g2)} 5)] {render(b2)}) "
            f"([{g}] {render(b3)})) {render(arg)})"
        )
    if tag == "dlet":
        _, kind, a, b, e1, e2, body = n
        if kind == "vec":
            return f"(let [[{a} {b}] [{render(e1)} {render(e2)}]] {render(body)})"
        return f"(let [(Sq {a} {b}) (Sq {render(e1)} {render(e2)})] {render(body)})"
    if tag == "match":
        _, s1, s2, x, y, b1, b2 = n
        return (
            f"(match (let [s {render(s1)}] (if (< s 3) (Ci s) (Sq s {render(s2)}))) "
            f"(Ci {x}) {render(b1)} (Sq {x} {y}) {render(b2)})"
        )
    if tag == "short":
        _, op, a, b, c, dd, then, other = n
        return (
            f"(if ({op} (< {render(a)} {render(b)}) (< {render(c)} {render(dd)})) "
            f"{render(then)} {render(other)})"
        )
    if tag == "vmatch":
        _, s1, s2, x, y, b1, b2 = n
        return f"(match [{render(s1)} {render(s2)}] [{x} 0] {render(b1)} [{x} {y}] {render(b2)})"
    if tag == "and_last":
        # An integer is true: the last operand gives the value.
        return f"(and {render(n[1])} {render(n[2])})"
    if tag == "or_last":
        _, a, b, v, last = n
        return f"(or (and (< {render(a)} {render(b)}) {render(v)}) {render(last)})"
    if tag == "cond":
        _, a, b, then, c, dd, then2, other = n
        return (
            f"(cond (< {render(a)} {render(b)}) {render(then)} "
            f"(< {render(c)} {render(dd)}) {render(then2)} :else {render(other)})"
        )
    if tag == "handle":
        _, shape, effect, clauses, body = n
        texts = []
        for op, x, k, clause in clauses:
            if effect == "exn":
                # The error map of a runtime error, or the raised number.
                clause_text = f"(let [{x} (if (map? {x}) 7 {x})] {render(clause)})"
            else:
                clause_text = render(clause)
            if shape == "direct":
                return f"(with-handler {effect} (fn [{x} {k}] {clause_text}) {render(body)})"
            texts.append((op, x, k, clause_text))
        if shape == "map":
            table = " ".join(f"'{op} (fn [{x} {k}] {text})" for op, x, k, text in texts)
            return f"(with-handler {effect} {{{table}}} {render(body)})"
        texts = " ".join(f":handle ({op} [{x} {k}] {text})" for op, x, k, text in texts)
        return f"(with-handler [{effect}] {texts} {render(body)})"
    raise AssertionError(tag)


# ---------------------------------------------------------------------------------------------
# The model.


class Fatal(Exception):
    """An error that ends the program: its text."""


class Overflow(Exception):
    """A number the machine's integers cannot hold: the case is left out."""


def rem3(v):
    # `rem` by 3: the remainder takes the dividend's sign.
    return abs(v) % 3 if v >= 0 else -(abs(v) % 3)


def fit(v):
    if abs(v) >= 2**62:
        raise Overflow
    return v


class Perform:
    def __init__(self, effect, op, arg, error_text=None, crossed=False):
        self.effect = effect
        self.op = op
        self.arg = arg
        # Runtime errors are raises of exn whose argument is the error map; its text ends the
        # program when nothing handles it.
        self.error_text = error_text
        # Left a callback of a native function on its way to the handler.
        self.crossed = crossed
        # Set by a resumption of an entry for the effect: the entry it resumes, which takes the
        # perform unless a handler the clause installed around the resumption takes it first.
        self.want = None


# The answer to a perform that a resumption offered to the handlers its clause installed, and that
# came back to the clause: the resumption handles it itself.
BOUNCE = object()


class Entry:
    def __init__(self):
        # The entry's form has returned: its continuations cannot be resumed.
        self.dead = False
        # How many performs from inside the entry's body or clause are being handled outside it:
        # meanwhile an outer capture holds the entry off the machine, and its continuations
        # cannot be resumed either.
        self.suspended = 0


class Continuation:
    def __init__(self, gen, handler, env, crossed, entry):
        self.entry = entry
        self.gen = gen
        self.handler = handler
        self.env = env
        self.crossed = crossed
        self.resumed = False


def runtime_error(text):
    v = yield Perform("exn", "raise", "error-map", error_text=text)
    return v


def as_clause_arg(p):
    return 7 if p.error_text is not None else p.arg


class Model:
    def __init__(self):
        self.ctr = 0
        self.kc = None

    def run(self, node):
        gen = self.ev(node, {})
        send = None
        while True:
            try:
                p = gen.send(send)
            except StopIteration as stop:
                return stop.value
            if p.effect == "H":
                send = fit(host_answer(p.arg)[1])
            elif p.error_text is not None:
                raise Fatal(p.error_text)
            else:
                raise Fatal(f"Unhandled effect: {p.effect}")

    def ev(self, n, env):
        tag = n[0]
        if tag == "int":
            return n[1]
        if tag == "var":
            return env[n[1]]
        if tag == "add":
            a = yield from self.ev(n[1], env)
            b = yield from self.ev(n[2], env)
            return fit(a + b)
        if tag == "let":
            inner = dict(env)
            for name, v in n[1]:
                inner[name] = yield from self.ev(v, inner)
            return (yield from self.ev(n[2], inner))
        if tag == "if":
            a = yield from self.ev(n[1], env)
            b = yield from self.ev(n[2], env)
            return (yield from self.ev(n[3] if a < b else n[4], env))
        if tag == "perform":
            a = yield from self.ev(n[3], env)
            return (yield Perform(n[1], n[2], a))
        if tag == "fn2":
            _, f, p, body, a, b = n
            x = yield from self.ev(a, env)
            r1 = yield from self.ev(body, {**env, p: x})
            y = yield from self.ev(b, env)
            r2 = yield from self.ev(body, {**env, p: y})
            return fit(r1 + r2)
        if tag == "fn1":
            x = yield from self.ev(n[3], env)
            return (yield from self.ev(n[2], {**env, n[1]: x}))
        if tag == "loop":
            _, i, acc, init, count, body = n
            total = yield from self.ev(init, env)
            for step in range(count):
                v = yield from self.ev(body, {**env, i: step, acc: total})
                total = fit(total + v)
            return total
        if tag == "reduce":
            _, acc, y, body, init = n
            total = yield from self.ev(init, env)
            for item in (1, 2, 3):
                v = yield from self.callback(body, {**env, acc: total, y: item})
                total = fit(total + v)
            return total
        if tag in ("map", "map_by_reduce"):
            total = 0
            for item in (1, 2):
                total += yield from self.callback(n[2], {**env, n[1]: item})
            return fit(total)
        if tag in ("over", "over_map", "over_by_apply", "over_by_swap"):
            total = 0
            for item in (1, 2):
                total += yield from self.callback(n[2], {**env, n[1]: item})
            return fit(total)
        if tag in ("over_when", "over_filtered"):
            total = 0
            for item in (1, 2, 3):
                v = yield from self.callback(n[2], {**env, n[1]: item})
                total += 10 if v < 3 else item
            return fit(total)
        if tag in ("lens_view", "lens_over", "view_by_reduce"):
            return (yield from self.callback(n[2], {**env, n[1]: 1}))
        if tag == "lens_set":
            # The setter alone, given the value written.
            return (yield from self.callback(n[2], {**env, n[1]: 5}))
        if tag == "filter":
            kept = 0
            for item in (1, 2, 3):
                v = yield from self.callback(n[2], {**env, n[1]: item})
                kept += v < 3
            return kept
        if tag == "sort_by":
            keys = []
            for item in (1, 2, 3):
                v = yield from self.callback(n[2], {**env, n[1]: item})
                keys.append(rem3(v))
            # Stable: the first element of the smallest key.
            return 1 + keys.index(min(keys))
        if tag == "sort_cmp":
            # The native sort's insertion of each element into the run before it.
            _, a, y, body = n
            data = [3, 1, 2]
            for i in range(1, len(data)):
                moving, j = data[i], i
                while j > 0:
                    v = yield from self.callback(body, {**env, a: moving, y: data[j - 1]})
                    if rem3(v) - 1 >= 0:
                        break
                    data[j] = data[j - 1]
                    j -= 1
                data[j] = moving
            return data[0]
        if tag in ("apply", "swap"):
            x = yield from self.ev(n[3], env)
            return (yield from self.callback(n[2], {**env, n[1]: x}))
        if tag == "rem":
            a = yield from self.ev(n[1], env)
            b = yield from self.ev(n[2], env)
            if b == 0:
                return (yield from runtime_error("Division by zero"))
            r = abs(a) % abs(b)
            return r if a >= 0 else -r
        if tag == "raise":
            a = yield from self.ev(n[1], env)
            return (yield Perform("exn", "raise", a))
        if tag == "tick":
            # The counter is read before the operand runs, as the rendered text does.
            before = self.ctr
            a = yield from self.ev(n[1], env)
            self.ctr = fit(before + a)
            return self.ctr
        if tag == "do":
            yield from self.ev(n[1], env)
            return (yield from self.ev(n[2], env))
        if tag == "vec":
            out = []
            for e in n[1]:
                out.append((yield from self.ev(e, env)))
            return out
        if tag == "resume":
            k = env[n[1]]
            v = yield from self.ev(n[2], env)
            return (yield from self.resume(k, v))
        if tag == "escape":
            self.kc = None
            a = yield from self.ev(n[1], env)
            b = yield from self.ev(("call_kc", n[2]), env)
            return fit(a + b)
        if tag == "call_kc":
            k = self.kc
            if k is None:
                return 0
            v = yield from self.ev(n[1], env)
            return (yield from self.resume(k, v))
        if tag == "store":
            self.kc = env[n[1]]
            return (yield from self.ev(n[2], env))
        if tag == "guarded2":
            _, g, arg, g1, g2, bodies = n
            a = yield from self.ev(arg, env)
            inner = {**env, g: a}
            for guard, limit, body in ((g1, 3, bodies[0]), (g2, 5, bodies[1])):
                failed, v = yield from self.guard(self.ev(guard, inner))
                if failed:
                    return (yield from runtime_error(v))
                if v < limit:
                    return (yield from self.ev(body, inner))
            return (yield from self.ev(bodies[2], inner))
        if tag == "dlet":
            _, kind, a, b, e1, e2, body = n
            x = yield from self.ev(e1, env)
            y = yield from self.ev(e2, env)
            return (yield from self.ev(body, {**env, a: x, b: y}))
        if tag == "match":
            _, s1, s2, x, y, b1, b2 = n
            s = yield from self.ev(s1, env)
            if s < 3:
                return (yield from self.ev(b1, {**env, x: s}))
            t = yield from self.ev(s2, env)
            return (yield from self.ev(b2, {**env, x: s, y: t}))
        if tag == "short":
            _, op, a, b, c, dd, then, other = n
            av = yield from self.ev(a, env)
            bv = yield from self.ev(b, env)
            ok = av < bv
            if ok == (op == "and"):
                cv = yield from self.ev(c, env)
                dv = yield from self.ev(dd, env)
                ok = cv < dv
            return (yield from self.ev(then if ok else other, env))
        if tag == "vmatch":
            _, s1, s2, x, y, b1, b2 = n
            sv = yield from self.ev(s1, env)
            tv = yield from self.ev(s2, env)
            if tv == 0:
                return (yield from self.ev(b1, {**env, x: sv}))
            return (yield from self.ev(b2, {**env, x: sv, y: tv}))
        if tag == "and_last":
            yield from self.ev(n[1], env)
            return (yield from self.ev(n[2], env))
        if tag == "or_last":
            _, a, b, v, last = n
            av = yield from self.ev(a, env)
            bv = yield from self.ev(b, env)
            if av < bv:
                return (yield from self.ev(v, env))
            return (yield from self.ev(last, env))
        if tag == "cond":
            _, a, b, then, c, dd, then2, other = n
            av = yield from self.ev(a, env)
            bv = yield from self.ev(b, env)
            if av < bv:
                return (yield from self.ev(then, env))
            cv = yield from self.ev(c, env)
            dv = yield from self.ev(dd, env)
            return (yield from self.ev(then2 if cv < dv else other, env))
        return (yield from self.ev_more(n, env))

    def resume(self, k, v):
        # A continuation whose form has returned, or whose entry an outer capture holds, is
        # invalid, whatever it crossed on its way out.
        if k.entry.dead or k.entry.suspended:
            raise Fatal("Invalid continuation")
        if k.crossed:
            return (yield from runtime_error(NATIVE_RESUME))
        if k.resumed:
            raise Fatal("Invalid continuation")
        k.resumed = True
        return (yield from self.drive(k.gen, k.handler, k.env, v, k.entry))

    def ev_more(self, n, env):
        # The rest of `ev`: the forms of continuations, clauses and handlers.
        tag = n[0]
        if tag == "around":
            _, t, before, k, after = n
            tv = yield from self.ev(before, env)
            inner = {**env, t: tv}
            r = yield from self.ev(("resume", k, ("var", t)), inner)
            a = yield from self.ev(after, inner)
            return fit(r + a)
        if tag in ("resume_in_fn", "resume_via_global"):
            return (yield from self.ev(("resume", n[1], n[2]), env))
        if tag == "badcall":
            yield from self.ev(n[2], env)
            return (yield from runtime_error(ARITY if n[1] == "arity" else NOT_CALLABLE))
        if tag == "guarded":
            _, g, arg, guard, then, other = n
            a = yield from self.ev(arg, env)
            inner = {**env, g: a}
            failed, v = yield from self.guard(self.ev(guard, inner))
            if failed:
                # The error that ended the guard is the call's: resuming gives the call its value.
                return (yield from runtime_error(v))
            return (yield from self.ev(then if v < 3 else other, inner))
        if tag == "down":
            _, depth, p, body = n
            v = yield from self.ev(body, {**env, p: 0})
            return fit(depth + v)
        if tag == "down_h":
            _, depth, t, handle, p, body = n

            def level(m):
                if m < 1:
                    return (yield from self.ev(body, {**env, p: 0}))
                return (yield from self.drive(plus_one(m - 1), handle, env, None))

            def plus_one(m):
                v = yield from level(m)
                return fit(1 + v)

            return (yield from level(depth))
        if tag == "resume_deep":
            _, depth, p, k, arg = n
            v = yield from self.ev(("resume", k, arg), env)
            return fit(depth + v)
        if tag == "resume_later":
            _, f, v, k, before, arg = n
            b = yield from self.ev(before, env)
            a = yield from self.ev(("resume", k, arg), env)
            return fit(b + a)
        if tag == "resume_in_loop":
            return (yield from self.ev(("resume", n[3], n[4]), env))
        if tag == "resume_in_callback":
            _, y, k, arg = n
            return (yield from self.callback(("resume", k, arg), {**env, y: 1}))
        if tag == "handle":
            return (yield from self.drive(self.ev(n[4], env), n, env, None))
        raise AssertionError(tag)

    def callback(self, body, env):
        # A builtin's callback runs in the calling run, its walk on the machine's stacks: what it
        # performs or raises resumes as anywhere else.
        return (yield from self.ev(body, env))

    def guard(self, gen):
        """Runs a clause guard: (True, error text) when an error ends it, else (False, value)."""
        send = None
        while True:
            try:
                p = gen.send(send)
            except StopIteration as stop:
                return False, stop.value
            if p.error_text is not None and p.want is None:
                return True, p.error_text
            # Like a callback's: a perform that leaves the guard cannot be resumed. An error that a
            # resumption inside the guard offers its own entry goes by (the generated programs
            # install nothing of that effect between the guard and the clause that resumed).
            out = Perform(p.effect, p.op, p.arg, p.error_text, crossed=True)
            out.want = p.want
            send = yield out

    def drive(self, gen, handler, env, send, resumes=None):
        """Runs a `with-handler` body (or, with `resumes`, that entry's resumed body)."""
        entry = resumes if resumes is not None else Entry()
        try:
            return (yield from self.drive_entry(gen, handler, env, send, resumes, entry))
        except GeneratorExit:
            # Dropped while suspended: a clause outside aborted the form, which is gone as if it
            # had returned (a resumption dropped so leaves its form to the clause that resumed it).
            if resumes is None:
                entry.dead = True
            raise

    def drive_entry(self, gen, handler, env, send, resumes, entry):
        _, _, effect, clauses, _ = handler
        while True:
            try:
                p = gen.send(send)
            except StopIteration as stop:
                if resumes is None:
                    entry.dead = True
                return stop.value
            if p.effect != effect:
                send = yield from self.outward(p, entry)
                continue
            if resumes is not None:
                # The resumed entry keeps its place on the handler stack, below the handlers its
                # clause installed before resuming: a perform of the effect reaches those first.
                # One that a deeper resumption offers to its own clause's handlers (`want`) reaches
                # these too, and this entry before the ones below it: this entry and the handlers
                # of its clause were installed by that clause.
                deeper = p.want
                p.want = entry
                send = yield p
                p.want = deeper
                if send is not BOUNCE:
                    continue
            found = [c for c in clauses if c[0] in (None, p.op)]
            if not found:
                raise Fatal(f"Unhandled operation '{p.effect}/{p.op}' ")
            _, x, k, clause = found[0]
            cont = Continuation(gen, handler, env, p.crossed, entry)
            clause_env = {**env, x: as_clause_arg(p), k: cont}
            v = yield from self.in_clause(self.ev(clause, clause_env), entry)
            if resumes is None:
                entry.dead = True
            return v

    def in_clause(self, gen, entry):
        send = None
        while True:
            try:
                p = gen.send(send)
            except StopIteration as stop:
                return stop.value
            send = BOUNCE if p.want is entry else (yield from self.outward(p, entry))

    def outward(self, p, entry):
        """Passes a perform to the handlers outside `entry`, which is suspended meanwhile."""
        entry.suspended += 1
        try:
            return (yield p)
        finally:
            entry.suspended -= 1


# ---------------------------------------------------------------------------------------------


def expected_of(tree):
    model = Model()
    try:
        return ("value", model.run(tree))
    except Fatal as f:
        return ("error", str(f))
    except (RecursionError, Overflow):
        return None


def actual_of(engine, text):
    try:
        return ("value", engine.eval(text))
    except EvalError as e:
        return ("error", str(e))


def new_engine():
    engine = Engine.bare()
    engine.eval(PRELUDE)
    engine.register_handler("H", lambda op, args: host_answer(args[0]))
    return engine


def case(seed):
    g = Gen(seed)
    kind = "vec" if g.r.random() < 0.3 else "int"
    tree = g.expr(g.r.randint(2, 6), [], kind)
    return tree, render(tree)


def check(engine, seed):
    tree, text = case(seed)
    expected = expected_of(tree)
    if expected is None:
        return None
    engine.eval("(reset! ctr 0) (reset! kc nil)")
    actual = actual_of(engine, text)
    if actual != expected:
        return f"seed {seed}\n{text}\nexpected {expected}\nactual   {actual}"
    return None


@pytest.mark.parametrize("block", range(8))
def test_generated_programs(block):
    engine = new_engine()
    failures = []
    for seed in range(block * 400, (block + 1) * 400):
        failure = check(engine, seed)
        if failure:
            failures.append(failure)
    assert not failures, "\n\n".join(failures[:3])


def test_generated_programs_under_collector_stress():
    # A collection at every allocation where one may run finds what a clause run in place, a
    # capture and a resumption hold. The mode is read once per process: the cases run in a child.
    env = {**os.environ, "QUORVEX_GC_STRESS": "1"}
    child = subprocess.run(
        [sys.executable, __file__, "500", "100000"],
        env=env, capture_output=True, text=True, timeout=600,
    )
    assert child.returncode == 0, child.stderr[-3000:]
    assert child.stdout.endswith("0 of 500 differ\n"), child.stdout[-3000:]


def test_the_generator_reaches_every_construct():
    # The cases above exercise what the model says they do only when the generator produces it.
    seen = set()

    def walk(n):
        if isinstance(n, tuple):
            seen.add(n[0] if n[0] != "handle" else ("handle", n[1], n[2]))
            for c in n[1:]:
                walk(c)
        elif isinstance(n, list):
            for c in n:
                walk(c)

    outcomes = set()
    for seed in range(1200):
        tree, _ = case(seed)
        walk(tree)
        expected = expected_of(tree)
        if expected:
            outcomes.add(expected[1] if expected[0] == "error" else "value")
    tags = {"add", "let", "if", "perform", "fn2", "fn1", "loop", "reduce", "map", "filter"}
    tags.add("map_by_reduce")
    tags |= {"sort_by", "sort_cmp", "apply", "swap", "over", "over_when", "over_filtered"}
    tags |= {"lens_view", "lens_over", "lens_set"}
    tags |= {"over_map", "over_by_apply", "over_by_swap", "view_by_reduce"}
    tags |= {"rem", "raise", "tick", "do", "vec", "resume", "around", "resume_in_fn"}
    tags |= {"resume_in_callback", "resume_via_global", "badcall", "down", "guarded"}
    tags |= {"down_h", "thunk", "resume_deep", "resume_later", "resume_in_loop"}
    tags |= {"escape", "call_kc", "store", "guarded2", "dlet", "match", "short"}
    tags |= {"and_last", "or_last", "cond", "vmatch"}
    tags |= {("handle", s, e) for s in ("direct", "clause", "map") for e in "ABH"}
    tags.add(("handle", "clause", "exn"))
    assert tags <= seen
    assert {"value", "Invalid continuation", "Division by zero", NATIVE_RESUME} <= outcomes
    assert {ARITY, NOT_CALLABLE} <= outcomes
    assert {"Unhandled effect: A", "Unhandled effect: exn", "Unhandled operation 'A/put' "} <= outcomes


if __name__ == "__main__":
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 10000
    first = int(sys.argv[2]) if len(sys.argv) > 2 else 0
    engine = new_engine()
    bad = 0
    for seed in range(first, first + count):
        failure = check(engine, seed)
        if failure:
            bad += 1
            print(failure, "\n", flush=True)
            engine = new_engine()
    print(f"{bad} of {count} differ")
