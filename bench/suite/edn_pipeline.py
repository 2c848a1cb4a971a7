"""edn_pipeline, a parse_edn -> transform -> Python pipeline over 20,000 orders.

A program of the work quorvex is embedded for: orders arrive as text, are parsed, summarised
per user (void orders left out; an order's total is the sum of quantity times price over its
items, less 500 for a gift; per user the count, the sum and the largest total) and handed to
Python. make_input writes the same orders as EDN (keyword keys) and as JSON, outside the
timing. Timed in each language, from the text to the Python answer: quorvex parses the EDN with
quorvex.parse_edn, defines the result in the engine, runs the transformation there and hands
the answer back; CPython parses the JSON with json.loads and transforms in Python; Lua, which
has no parser of its own, gets json.loads's result through lupa's table_from and transforms in
Lua.
"""

import json
import runpy
from collections import defaultdict
from pathlib import Path

SIZE = 20_000
SMALL = 500

USERS = 500
TAGS = ["gift", "rush", "fragile", "bulk"]
SKUS = ["bolt", "nut", "gear", "spring", "valve", "pipe", "lever"]
STATUSES = ["paid", "open", "void", "paid"]


def next_seed(seed):
    return (seed * 1103515245 + 12345) % 2147483648


def make_input(n):
    orders = []
    seed = 42
    for i in range(n):
        seed = next_seed(seed)
        r = seed // 65536
        items = []
        for j in range(1 + r % 4):
            seed = next_seed(seed)
            s = seed // 65536
            items.append({"sku": SKUS[s % 7], "qty": 1 + s // 7 % 5, "price": 100 + s // 35 % 900})
        tags = [t for k, t in enumerate(TAGS) if r // (4 << k) % 2]
        orders.append({"id": i, "user": f"user{r // 64 % USERS}", "status": STATUSES[r // 32 % 4],
                       "tags": tags, "items": items})
    edn_text = runpy.run_path(str(Path(__file__).parent.parent / "edn_text.py"))["edn_text"]
    return {"edn": edn_text(orders, keyword_keys=True), "json": json.dumps(orders)}


def order_total(order):
    total = sum(item["qty"] * item["price"] for item in order["items"])
    return total - 500 if "gift" in order["tags"] else total


def run(n, data):
    by_user = defaultdict(list)
    for order in json.loads(data["json"]):
        if order["status"] != "void":
            by_user[order["user"]].append(order)
    summary = {}
    for user, orders in by_user.items():
        totals = [order_total(o) for o in orders]
        summary[user] = [len(orders), sum(totals), max(totals)]
    return summary


def run_qv(quorvex, engine, n, data):
    engine.define("input", quorvex.parse_edn(data["edn"]))
    return engine.eval(f"(run {n})")


def run_lua(lua, n, data):
    summary = lua.globals().run(n, lua.table_from(json.loads(data["json"]), recursive=True))
    return {user: list(row.values()) for user, row in summary.items()}
