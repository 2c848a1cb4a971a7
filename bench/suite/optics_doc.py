"""optics_doc, an optics and xpath transformation of nested JSON-like data.

A program of the work quorvex is embedded for: a shop document (users with an address and
orders) made from a linear congruential generator, then a new version of it: a 10% discount on
every order's amount (over #x"/users/*/orders/*/amount"), a tier set on the users of 65 and
over (sett with a predicate step), the cities upper-cased (over [:users each :address :city]),
the void orders of active users zeroed; then read back through paths: the amounts of the active
users' orders (view-all), the count of void orders, the seniors, the first three cities, a user
found by a deep search for its id (#x"/#id=…"), and the total of the original document, which
the transformation must leave as it was. CPython and Lua write the same steps by hand, copying
what they change (comprehensions with {**d, ...}; a table copy in Lua) so that the original
stays, as the optics leave it.
"""

SIZE = 20_000
SMALL = 500

CITIES = ["oslo", "lima", "pune", "kyiv", "riga", "baku", "doha", "rome"]
STATUSES = ["paid", "open", "void"]


def next_seed(seed):
    return (seed * 1103515245 + 12345) % 2147483648


def make_shop(n):
    users = []
    seed = 42
    for i in range(n):
        seed = next_seed(seed)
        r = seed // 65536
        orders = []
        for j in range(r % 6):
            seed = next_seed(seed)
            s = seed // 65536
            orders.append({"sku": f"sku-{i}-{j}", "amount": 100 + s % 5000,
                           "status": STATUSES[s // 5000 % 3]})
        users.append({"id": i, "name": f"user{i}", "age": 18 + r // 6 % 70,
                      "active": r // 420 % 4 != 0,
                      "address": {"city": CITIES[r // 1680 % 8], "zip": 10000 + r},
                      "orders": orders})
    return {"shop": "main", "users": users}


def find_by_id(node, wanted):
    """The first map, depth first, whose "id" is `wanted`."""
    if isinstance(node, dict):
        if node.get("id") == wanted:
            return node
        children = node.values()
    elif isinstance(node, list):
        children = node
    else:
        return None
    for child in children:
        found = find_by_id(child, wanted)
        if found is not None:
            return found
    return None


def run(n):
    original = make_shop(n)
    users = [{**u, "orders": [{**o, "amount": o["amount"] * 9 // 10} for o in u["orders"]]}
             for u in original["users"]]
    users = [{**u, "tier": "senior"} if u["age"] >= 65 else u for u in users]
    users = [{**u, "address": {**u["address"], "city": u["address"]["city"].upper()}}
             for u in users]
    users = [{**u, "orders": [{**o, "amount": 0} if o["status"] == "void" else o
                              for o in u["orders"]]} if u["active"] else u
             for u in users]
    shop = {**original, "users": users}

    active_amounts = [o["amount"] for u in shop["users"] if u["active"] for o in u["orders"]]
    void = [o for u in shop["users"] for o in u["orders"] if o["status"] == "void"]
    seniors = [u["id"] for u in shop["users"] if u.get("tier") == "senior"]
    cities = [u["address"]["city"] for u in shop["users"][:3]]
    found = find_by_id(shop, n // 2)["name"]
    before = sum(o["amount"] for u in original["users"] for o in u["orders"])
    return [sum(active_amounts), len(void), len(seniors), cities, found, before]
