"""Writes home.html: the portal's home page as the index readers see it, the
strip of top indices (div.topIndices__item) and the detail panel of each of
KSE100, KMI30, KSE30, ALLSHR and KMIALLSHR (.tabs__panel.marketIndices__details
with a price, a date, stats items with .numRange elements, further metrics and
a small table), amid the rest of the page: the menu, the market summary tabs,
the most active and top moving symbols, and the footer.

The strip and the panels are fixed, for the tests; the symbol tables are random
but repeatable.

    .venv/bin/python tests/pages/make_home.py
"""

import random
from pathlib import Path

# name, value, change, percentage, date: the texts as the strip shows them
STRIP = [
    ("KSE100", "162,163.81", "-1,140.32", "(-0.70%)", "Oct 27, 2025"),
    ("KSE30", "49,512.07", "+487.24", "(+0.99%)", "Oct 27, 2025"),
    ("KMI30", "238,110.55", "-1,521.39", "-487.24 (-0.95%)", "Oct 27, 2025"),
    ("ALLSHR", "n/a", "unchanged", "-0.93%", None),
    ("BKTi", "41,005.10", "1.2.3", "(1,234.5%)", "Oct 27, 2025"),
    ("   ", "1.00", "1.00", "(1.00%)", "Oct 27, 2025"),  # no name: no row
    ("KSE100", "162,163.81", "-1,140.32", "(-0.70%)", "Oct 27, 2025"),  # shown twice
]

# One panel per code: price text (its parts as markup), date markup, stats items
# (label, value, numRange attributes or None), further metrics, table rows.
PANELS = {
    "KSE100": (
        '162,163.81 <span class="change">-1,140.32 (-0.70%)</span>',
        'As of <span>Oct 27, 2025</span>',
        [
            ("High", "163,570.83", None),
            ("Low", "161,766.61", None),
            ("Volume", "412,345,678", None),
            ("Day Range", "161,766.61 \u2014 163,570.83",
             {"data-low": "161766.61", "data-high": "163570.83", "data-current": "162163.81"}),
            ("52-Week Range", "98,012.44 \u2013 165,301.20",
             {"data-low": "98012.44", "data-high": "165301.20", "data-current": "162163.81"}),
            ("Previous Close", "163,304.13", None),
        ],
        [("Trades", "198,765"), ("", "ignored")],
        [("Market Cap", "14,321,000,000,000"), ("Volume", "412,345,679")],
    ),
    "KMI30": (
        '238,110.55 <span class="change">-1,521.39 (-0.63%)</span>',
        'As of <span>Oct 27, 2025</span>',
        [
            ("Volume", "201,000,000", None),
            ("Day Range", "237,002.10 \u2014 240,115.00 (238,110.55)", {"data-low": "237002.10"}),
            ("Volume", "201,000,001", None),  # the same label again: replaces in place
            ("1-Year Change", "-5.2 - -3.1", None),
        ],
        [],
        [],
    ),
    "KSE30": (
        '49,512.07 <span class="change">+487.24 (+0.99%)</span>',
        'As of <span>Oct 27, 2025</span>',
        [
            ("Day Range", "49,001.00 - 49,600.00", None),
            ("52-Week Range", "30,100.00 to 50,200.00", {"data-low": "30100", "data-high": "50200"}),
        ],
        [],
        [],
    ),
    "ALLSHR": (
        '98,765.43 <span class="change">-312.10 (-0.32%)</span>',
        'As of <span>Oct 27, 2025</span>',
        [("Day Range", "98,001.50 \u2014 99,020.75", None), ("Volume", "880,000,000", None)],
        [],
        [],
    ),
    "KMIALLSHR": (
        '61,234.00 <span class="change">-201.55 (-0.33%)</span>',
        'As of <span>Oct 27, 2025</span>',
        [("Day Range", "61,000.00 \u2014 61,500.00", None)],
        [],
        [],
    ),
}

MENU = ["Market Summary", "Indices", "Sector Summary", "Market Watch", "Trading Board",
        "Performers", "Historical Data", "Listings", "Announcements", "Downloads"]


def strip_item(name, value, change, percent, date):
    date_div = f'<div class="topIndices__item__date">{date}</div>' if date else ""
    return (f'<div class="topIndices__item"><div class="topIndices__item__name">{name}</div>'
            f'<div class="topIndices__item__val">{value}</div>'
            f'<div class="topIndices__item__change"><span>{change}</span></div>'
            f'<div class="topIndices__item__changep">{percent}</div>{date_div}</div>')


def panel(code, price, date, stats, metrics, rows):
    items = []
    for label, value, attributes in stats:
        range_div = ""
        if attributes:
            shown = " ".join(f'{name}="{text}"' for name, text in attributes.items())
            range_div = f'<div class="numRange" {shown}><span class="numRange__bar"></span></div>'
        items.append(f'<div class="stats_item"><div class="stats_label">{label}</div>'
                     f'<div class="stats_value">{value}</div>{range_div}</div>')
    metric_divs = "".join(f'<div class="marketIndices__metric"><span class="label">{label}</span>'
                          f'<span class="value">{value}</span></div>' for label, value in metrics)
    table = ("<table><tbody>" + "".join(f"<tr><td>{a}</td><td>{b}</td></tr>" for a, b in rows)
             + "<tr><th>Heading</th><td>not read</td></tr></tbody></table>") if rows else ""
    return (f'<div class="tabs__panel marketIndices__details" data-name="{code}">'
            f'<div class="marketIndices__price">{price}</div>'
            f'<div class="marketIndices__date">{date}</div>'
            f'<div class="stats">{"".join(items)}</div>{metric_divs}{table}'
            f'<div class="marketIndices__chart" id="chart-{code}"></div></div>')


def symbol_table(rng, title, rows):
    body = []
    for _ in range(rows):
        symbol = "".join(rng.choice("ABCDEFGHIJKLMNOPQRSTUVWXYZ") for _ in range(rng.randint(3, 5)))
        price = rng.uniform(5, 2000)
        change = rng.uniform(-5, 5)
        body.append(
            f'<tr><td><a class="tbl__symbol" href="/company/{symbol}"><strong>{symbol}</strong></a></td>'
            f'<td data-order="{price:.2f}">{price:,.2f}</td>'
            f'<td data-order="{change:.2f}" class="change">{change:+.2f} ({change / price * 100:+.2f}%)</td>'
            f'<td data-order="{rng.randint(1000, 90_000_000)}">{rng.randint(1000, 90_000_000):,}</td></tr>')
    return (f'<div class="tabs__panel" data-name="{title}"><table class="tbl"><thead><tr><th>SYMBOL</th>'
            f'<th>PRICE</th><th>CHANGE</th><th>VOLUME</th></tr></thead><tbody>{"".join(body)}</tbody>'
            f'</table></div>')


def page():
    rng = random.Random(20251027)
    menu = "".join(f'<li class="menu__item"><a href="/{item.lower().replace(" ", "-")}/{n}">{item} {n}</a></li>'
                   for item in MENU for n in range(12))
    summary = "".join(
        f'<div class="tabs__panel" data-name="{market}"><div class="stats">'
        + "".join(f'<div class="stats_item"><div class="stats_label">{label}</div>'
                  f'<div class="stats_value">{rng.randint(1, 10**9):,}</div></div>'
                  for label in ("Volume", "Value", "Trades", "Advanced", "Declined", "Unchanged"))
        + "</div></div>" for market in ("REG", "FUT", "ODL", "BNB"))
    tabs = "".join(f'<li class="tabs__tab" data-tab="{code}">{code}</li>' for code in PANELS)
    panels = "".join(panel(code, *parts) for code, parts in PANELS.items())
    tables = "".join(symbol_table(rng, title, 60) for title in ("active", "advancers", "decliners", "value"))
    news = "".join(f'<article class="news__item"><h3>Notice {n}</h3><p>{"Lorem ipsum dolor sit amet. " * 6}'
                   f'</p><a href="/download/document/{n}.pdf">PDF</a></article>' for n in range(40))
    return f"""<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Pakistan Stock Exchange | Data Portal</title>
<link rel="stylesheet" href="/assets/css/app.css">
<script>window.__STATE__ = {{"market": "REG", "refresh": 30}};</script>
</head>
<body>
<header class="header"><nav><ul class="menu">{menu}</ul></nav></header>
<main>
<section class="topIndices">{"".join(strip_item(*item) for item in STRIP)}</section>
<section class="marketSummary">{summary}</section>
<section class="marketIndices"><ul class="tabs__list">{tabs}</ul>{panels}</section>
<section class="marketMovers">{tables}</section>
<section class="news">{news}</section>
</main>
<footer class="footer"><p>&copy; Pakistan Stock Exchange Limited</p></footer>
</body>
</html>
"""


if __name__ == "__main__":
    Path(__file__).with_name("home.html").write_text(page(), encoding="utf-8")
