"""textbuild, text building: an HTML table and a log of orders made with str and format.

A program of the work quorvex is embedded for: orders made from a linear congruential generator
(id, customer, item, quantity, unit price in cents) rendered as text: per order one HTML table
row built by concatenation (str in quorvex, an f-string here, .. in Lua) with the amount as
money ("12.05", cents padded to two digits), and one log line from a format template (format,
the % operator, string.format); then per customer, in a fixed order, a total line. The answer is
the whole text.
"""

SIZE = 100_000
SMALL = 1_000

CUSTOMERS = ["acme", "globex", "initech", "umbrella", "hooli", "vandelay",
             "stark", "wayne", "tyrell", "wonka", "cyberdyne", "soylent"]
ITEMS = ["bolt", "nut", "gear", "spring", "valve", "pipe", "lever"]


def money(cents):
    return f"{cents // 100}.{cents % 100:02d}"


def run(n):
    lines = ["<table>"]
    log = []
    totals = {}
    seed = 42
    for i in range(n):
        seed = (seed * 1103515245 + 12345) % 2147483648
        r = seed // 65536
        seed = (seed * 1103515245 + 12345) % 2147483648
        customer = CUSTOMERS[r % 12]
        item = ITEMS[r // 12 % 7]
        qty = 1 + r // 84 % 9
        amount = qty * (199 + seed // 65536 % 9800)
        lines.append(f"<tr><td>{i}</td><td>{customer}</td><td>{item}</td>"
                     f"<td>{qty}</td><td>{money(amount)}</td></tr>")
        log.append("order %d for %s: %d x %s" % (i, customer, qty, item))
        totals[customer] = totals.get(customer, 0) + amount
    lines.append("</table>")
    lines.extend(log)
    lines.extend("%s: %s" % (c, money(totals.get(c, 0))) for c in CUSTOMERS)
    return "\n".join(lines) + "\n"
