"""Reading the cells of a 600-row Market Watch table.

Times marquel's parse_number and parse_symbol_from_td against plain Python
functions that do the same work, and prints both timings and their ratio.

    PYTHONPATH=src .venv/bin/python bench/cells.py
"""

import random
import re
import time

from bs4 import BeautifulSoup, Tag

from marquel.core.code_reader import parse_symbol_from_td
from marquel.core.parse import parse_number

ROWS = 600
REPEAT = 5


# ------------------------------------------------------------ plain Python


def py_clean_text(text):
    if not text:
        return None
    cleaned = text.strip()
    if cleaned == "" or cleaned == "-":
        return None
    return cleaned


def py_parse_number(value):
    if not value:
        return None
    cleaned = py_clean_text(value)
    if cleaned is None:
        return None
    try:
        return float(cleaned.replace(",", ""))
    except ValueError:
        return None


def py_parse_symbol_from_td(td_element):
    if not isinstance(td_element, Tag):
        return {"symbol": "", "tags": []}
    symbol = ""
    tags = []
    data_search = td_element.get("data-search")
    if data_search:
        symbol = str(data_search).strip().upper()
    if not symbol:
        link = td_element.find("a", href=True)
        if link:
            match = re.search(r"/company/([A-Z0-9]+)", link.get("href", ""), re.IGNORECASE)
            if match:
                symbol = match.group(1).upper()
    if not symbol:
        link = td_element.find("a", class_="tbl__symbol")
        if link:
            strong = link.find("strong")
            text = (strong or link).get_text(strip=True).upper()
            symbol = re.sub(r"(XD|XR|NC|DC)$", "", text, flags=re.IGNORECASE).strip()
    if not symbol:
        match = re.match(r"^([A-Z0-9]{2,6})", td_element.get_text(strip=True), re.IGNORECASE)
        if match:
            symbol = match.group(1).upper()
    for box in td_element.find_all("div", class_="tag"):
        text = box.get_text(strip=True)
        if text:
            tags.append(text.upper())
    if not tags:
        words = re.findall(r"\b(XD|NC|DC|XR)\b", td_element.get_text(), re.IGNORECASE)
        tags = [word.upper() for word in words]
    return {"symbol": symbol, "tags": tags}


# ------------------------------------------------------------ the table


def symbol_cell(rng, symbol):
    tags = "".join(f'<div class="tag">{t}</div>' for t in rng.choice([[], [], ["XD"], ["NC"], ["XD", "XR"]]))
    name = f"{symbol.title()} Limited &amp; Co"
    if rng.random() < 0.9:
        return (f'<td data-search="{symbol}"><a class="tbl__symbol" href="/company/{symbol}" '
                f'data-title="{name}"><strong>{symbol}</strong></a>{tags}</td>')
    # cells without data-search fall through to the link sources
    return f'<td><a class="tbl__symbol" href="/company/{symbol}"><strong>{symbol}</strong></a>{tags}</td>'


def number_cell(rng):
    kind = rng.random()
    if kind < 0.1:
        return "-"
    if kind < 0.25:
        return f"{rng.uniform(-9, 9):.2f}%"
    if kind < 0.4:
        return f"{rng.randint(1, 9_999_999):,}"
    return f"{rng.uniform(-50, 5000):,.2f}"


def market_watch(rows):
    rng = random.Random(7)
    head = ("<tr><th>SYMBOL</th><th>SECTOR</th><th>LISTED IN</th><th>LDCP</th><th>OPEN</th>"
            "<th>HIGH</th><th>LOW</th><th>CURRENT</th><th>CHANGE</th><th>CHANGE (%)</th>"
            "<th>VOLUME</th></tr>")
    body = []
    for i in range(rows):
        symbol = "".join(rng.choice("ABCDEFGHIJKLMNOPQRSTUVWXYZ") for _ in range(rng.randint(3, 5)))
        numbers = "".join(f'<td class="right">{number_cell(rng)}</td>' for _ in range(8))
        body.append(f"<tr>{symbol_cell(rng, symbol)}<td>0823</td><td>KSE100,ALLSHR</td>{numbers}</tr>")
    html = f'<table class="tbl"><thead>{head}</thead><tbody>{"".join(body)}</tbody></table>'
    return BeautifulSoup(html, "html.parser")


def best_of(work):
    best = float("inf")
    for _ in range(REPEAT):
        start = time.perf_counter()
        work()
        best = min(best, time.perf_counter() - start)
    return best


def compare(title, ours, plain, items):
    assert [ours(x) for x in items] == [plain(x) for x in items], title
    ours_time = best_of(lambda: [ours(x) for x in items])
    plain_time = best_of(lambda: [plain(x) for x in items])
    print(f"{title:<22} {len(items):>6} cells   marquel {ours_time * 1e3:8.3f} ms   "
          f"plain Python {plain_time * 1e3:8.3f} ms   ratio {plain_time / ours_time:6.1f}x")


def main():
    soup = market_watch(ROWS)
    rows = soup.find("tbody").find_all("tr")
    symbol_cells = [row.find("td") for row in rows]
    number_texts = [td.get_text() for row in rows for td in row.find_all("td", class_="right")]
    print(f"Market Watch table: {ROWS} rows (best of {REPEAT}; ratio = plain / marquel)")
    compare("parse_number", parse_number, py_parse_number, number_texts)
    compare("parse_symbol_from_td", parse_symbol_from_td, py_parse_symbol_from_td, symbol_cells)


if __name__ == "__main__":
    main()
