"""records, maps as records: group-by, frequencies, sort-by, update and merge over 100k records.

A program of the work quorvex is embedded for: 100,000 employee records made from a linear
congruential generator (id, name, city, department, age, salary), then a raise for one
department (update), two derived fields on every record (merge), the records grouped by city
with a count, a salary total and the oldest age per city (group-by), the records counted per
age band and the seniors per department (frequencies), and the ids of the ten best paid
(sort-by, ties in id order). quorvex makes new maps (update, merge); CPython and Lua change their
freshly made dicts and tables in place, as their users would.
"""

from collections import Counter, defaultdict

SIZE = 100_000
SMALL = 2_000

CITIES = ["Oslo", "Lima", "Pune", "Kyiv", "Riga", "Baku", "Doha", "Rome"]
DEPTS = ["eng", "ops", "sales", "support", "legal"]


def make_records(n):
    records = []
    seed = 42
    for i in range(n):
        seed = (seed * 1103515245 + 12345) % 2147483648
        r = seed // 65536
        seed = (seed * 1103515245 + 12345) % 2147483648
        records.append({
            "id": i,
            "name": f"user{i}",
            "city": CITIES[r % 8],
            "dept": DEPTS[r // 8 % 5],
            "age": 20 + r // 40 % 45,
            "salary": 30_000 + seed // 32768,
        })
    return records


def run(n):
    records = make_records(n)
    for r in records:
        if r["dept"] == "ops":
            r["salary"] = r["salary"] * 11 // 10
        r.update({"band": r["age"] // 10 * 10, "senior": r["age"] >= 50})

    by_city = defaultdict(list)
    for r in records:
        by_city[r["city"]].append(r)
    cities = {
        city: [len(rs), sum(r["salary"] for r in rs), max(r["age"] for r in rs)]
        for city, rs in by_city.items()
    }
    bands = dict(Counter(r["band"] for r in records))
    seniors = dict(Counter(r["dept"] for r in records if r["senior"]))
    top = [r["id"] for r in sorted(records, key=lambda r: -r["salary"])[:10]]
    return [cities, bands, seniors, top]
