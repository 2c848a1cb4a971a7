"""define_records, Python records handed in with define, aggregated in the engine, handed back.

A program of the work quorvex is embedded for: 100,000 ten-field records made in Python
(make_input, outside the timing) as dicts with string keys, grouped by department with per
department the count, the salary and bonus sums, the count of active records and the best
score; the answer goes back to Python. Timed: quorvex's engine.define of the records, the
aggregation in the engine and the conversion of the answer; CPython's aggregation over the
dicts; Lua's table_from(records, recursive=True) and the aggregation in Lua.
"""

from collections import defaultdict

SIZE = 100_000
SMALL = 2_000

CITIES = ["Oslo", "Lima", "Pune", "Kyiv", "Riga", "Baku", "Doha", "Rome"]
DEPTS = ["eng", "ops", "sales", "support", "legal"]


def next_seed(seed):
    return (seed * 1103515245 + 12345) % 2147483648


def make_input(n):
    records = []
    seed = 42
    for i in range(n):
        seed = next_seed(seed)
        r = seed // 65536
        seed = next_seed(seed)
        s = seed // 65536
        records.append({"id": i, "name": f"user{i}", "city": CITIES[r % 8],
                        "dept": DEPTS[r // 8 % 5], "age": 20 + r // 40 % 45,
                        "salary": 30_000 + s, "bonus": s // 10 % 5000, "active": r % 3 != 0,
                        "score": s % 101, "joined": 2000 + r % 25})
    return records


def run(n, records):
    groups = defaultdict(list)
    for r in records:
        groups[r["dept"]].append(r)
    return {
        dept: [len(rs), sum(r["salary"] for r in rs), sum(r["bonus"] for r in rs),
               sum(1 for r in rs if r["active"]), max(r["score"] for r in rs)]
        for dept, rs in groups.items()
    }
