"""Writes market_watch.html: a Market Watch page of about 600 rows shaped as
the portal writes it (symbol cells with data-search, a tbl__symbol link and
tag boxes; sector codes; index lists; numbers with thousands separators and
"-" where there is none).

The first rows are fixed, for the tests; the rest are random but repeatable.

    .venv/bin/python tests/pages/make_market_watch.py
"""

import random
from html import escape
from pathlib import Path

ROWS = 600
HEADINGS = ["SYMBOL", "SECTOR", "LISTED IN", "LDCP", "OPEN", "HIGH", "LOW", "CURRENT",
            "CHANGE", "CHANGE (%)", "VOLUME"]
SECTOR_CODES = [f"08{n:02d}" for n in range(1, 39) if n != 17]
INDEX_LISTS = ["KSE100,ALLSHR,KMI30", "ALLSHR", "KSE100,ALLSHR,KSE30,KMI30,KMIALLSHR",
               "ALLSHR,KMIALLSHR", ""]

# symbol, tags, name, sector cell, listed in, LDCP, open, high, low, current, change,
# change (%), volume: the texts as the page shows them
FIXED = [
    ("HUBC", [], "The Hub Power Company Limited", "0824", "KSE100,ALLSHR,KMI30",
     "101.50", "102.00", "104.25", "101.00", "103.75", "2.25", "2.22%", "3,456,789"),
    ("OGDC", ["XD"], "Oil & Gas Development Company Limited", "0820",
     "KSE100,ALLSHR,KSE30,KMI30", "1,234.56", "1,240.00", "1,250.10", "1,230.00",
     "1,245.60", "11.04", "0.89%", "12,345,678"),
    ("KEL", ["NC"], "K-Electric Limited", "0824", "ALLSHR", "4.51", "4.55", "4.60", "4.40",
     "4.42", "-0.09", "-2.00%", "98,765,432"),
    ("PSO", ["XR"], "Pakistan State Oil Company Limited", "0821", "KSE100,ALLSHR",
     "380.00", "381.00", "385.00", "379.50", "384.10", "4.10", "1.08%", "1,234,567"),
    ("BOP", ["XD", "NC"], "The Bank of Punjab", "0807", "KSE100,ALLSHR", "7.10", "7.15",
     "7.20", "7.05", "7.12", "0.02", "0.28%", "25,000,000"),
    ("TELE", ["DC"], "Telecard Limited", "0828", "ALLSHR", "9.80", "-", "-", "-", "9.80",
     "0.00", "0.00%", "-"),
    ("MEBL", [], "Meezan Bank Limited", "Commercial Banks", "KSE100,ALLSHR,KMI30",
     "230.00", "231.00", "233.00", "229.00", "232.50", "2.50", "1.09%", "2,000"),
    ("JSGCL", [], "JS Global Capital Limited", "0813", "", "55.00", "-", "-", "-", "-",
     "-", "-", "0"),
]


def symbol_cell(symbol, tags, name):
    boxes = "".join(f'<div class="tag">{tag}</div>' for tag in tags)
    return (f'<td data-search="{symbol}"><a class="tbl__symbol" href="/company/{symbol}" '
            f'data-title="{escape(name)}"><strong>{symbol}</strong></a>{boxes}</td>')


def number_cell(text):
    order = text.replace(",", "").replace("%", "")
    order = "0" if order == "-" else order
    return f'<td class="right" data-order="{order}">{text}</td>'


def row(symbol, tags, name, sector, listed_in, *numbers):
    cells = "".join(number_cell(text) for text in numbers)
    return f"<tr>{symbol_cell(symbol, tags, name)}<td>{escape(sector)}</td><td>{listed_in}</td>{cells}</tr>"


def random_row(rng, symbol):
    tags = rng.choice([[]] * 8 + [["XD"], ["XR"], ["NC"], ["DC"]])
    ldcp = rng.uniform(1, 3000)
    if rng.random() < 0.08:  # no trades today
        numbers = [f"{ldcp:,.2f}", "-", "-", "-", "-", "-", "-", "-"]
    else:
        current = ldcp * rng.uniform(0.93, 1.07)
        low, high = min(ldcp, current) * 0.99, max(ldcp, current) * 1.01
        change = current - ldcp
        numbers = [f"{ldcp:,.2f}", f"{rng.uniform(low, high):,.2f}", f"{high:,.2f}",
                   f"{low:,.2f}", f"{current:,.2f}", f"{change:,.2f}",
                   f"{change / ldcp * 100:.2f}%", f"{rng.randint(1, 50_000_000):,}"]
    return row(symbol, tags, f"{symbol.title()} Limited", rng.choice(SECTOR_CODES),
               rng.choice(INDEX_LISTS), *numbers)


def page():
    rng = random.Random(20240105)
    symbols = {fixed[0] for fixed in FIXED}
    rows = [row(*fixed) for fixed in FIXED]
    while len(rows) < ROWS:
        symbol = "".join(rng.choice("ABCDEFGHIJKLMNOPQRSTUVWXYZ") for _ in range(rng.randint(3, 5)))
        if symbol in symbols or symbol[-2:] in ("XD", "XR", "NC", "DC"):
            continue
        symbols.add(symbol)
        rows.append(random_row(rng, symbol))
    head = "".join(f"<th>{heading}</th>" for heading in HEADINGS)
    body = "\n".join(rows)
    return f"""<!DOCTYPE html>
<html lang="en">
<head><meta charset="utf-8"><title>Market Watch | PSX Data Portal</title></head>
<body>
<div class="inner-content">
<h1 class="page__title">Market Watch</h1>
<div class="tbl__wrapper">
<table class="tbl">
<thead><tr>{head}</tr></thead>
<tbody class="tbl__body">
{body}
</tbody>
</table>
</div>
</div>
</body>
</html>
"""


if __name__ == "__main__":
    Path(__file__).with_name("market_watch.html").write_text(page(), encoding="utf-8")
