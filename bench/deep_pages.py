"""Page readers on deeply nested pages, beside the plain Beautiful Soup steps.

    PYTHONPATH=src .venv/bin/python bench/deep_pages.py
    PYTHONPATH=src .venv/bin/python bench/deep_pages.py --depths 5000 20000 --readers all --repeat 3

A page from the dividend site or the portal is outside input, and may wrap its
content in any number of elements. Each fixture page under tests/pages is
wrapped in N nested elements (<div> for the dividend page, <table><tr><td>
for the company page) and parsed once with BeautifulSoup(page, "html.parser"),
as get_html does. Then, on that tree:

    ours     the reader: get_dividend_info / get_dividend_history with
             get_html handing over the tree, _parse_fundamentals_html,
             _parse_announcements_html
    plain    the same reading written plainly on Beautiful Soup: select(),
             select_one(), find(), get_text() and the frame built by pandas

Prints seconds (best of --repeat runs) for the parse, ours and plain, the
ratio ours / plain of the reading alone, and the ratio of the whole steps
(parse + reading), and checks that both give the same frame.
Goal: both ratios at most 1 at every depth. The 100,000 case takes minutes.
"""
import argparse
import re
import time
from pathlib import Path
from urllib.parse import quote, urljoin

import pandas as pd
from bs4 import BeautifulSoup
from loguru import logger

from marquel.core.utils import beautify_dataframe
from marquel.endpoints import announcements, dividends, issuer_profile

PAGES = Path(__file__).resolve().parent.parent / "tests" / "pages"
BASE_URL = "https://dps.psx.com.pk"

DIVIDEND_LABELS = ["Dividend Yield", "Annual Dividend", "Ex-Dividend Date", "Payout Frequency", "Payout Ratio",
                   "Dividend Growth"]
HISTORY_COLUMNS = ["Ex-Dividend Date", "Cash Amount", "Record Date", "Pay Date"]


# ---------------------------------------------------------------- plain steps

def plain_dividend_info(soup):
    cards = [text for card in soup.select(".grid div") if (text := card.get_text(strip=True))]
    summary = {}
    for label in DIVIDEND_LABELS:
        for card in cards:
            if card.startswith(label):
                summary[label] = card.replace(label, "").strip()
                break
    return beautify_dataframe(pd.DataFrame([summary]), "OGDC") if summary else None


def plain_dividend_history(soup):
    rows = []
    table = soup.select_one("table")
    if table:
        for tr in table.select("tbody tr"):
            cells = [td.get_text(strip=True) for td in tr.select("td")]
            if cells:
                rows.append(cells)
    if not rows:
        return None
    width = min(max(len(row) for row in rows), len(HISTORY_COLUMNS))  # longer rows cut, shorter ones padded
    return beautify_dataframe(pd.DataFrame([row[:width] for row in rows], columns=HISTORY_COLUMNS[:width]), "OGDC")


WEBSITE_SELECTORS = ["#profile .profile__items .profile__item a", "#profile a[href^='http']", ".profile__item a",
                     "a[href*='www']", "a[href*='http']", ".profile__items a", "#profile a"]
FIGURE_TABLES = [("Financials Annual", "#financials .tabs__panel[data-name='Annual'] table.tbl tbody tr"),
                 ("Financials Quarterly", "#financials .tabs__panel[data-name='Quarterly'] table.tbl tbody tr"),
                 ("Ratios", ".company__ratios table.tbl tbody tr")]


def plain_fundamentals(soup):
    rows = []

    def add(category, metric, value):
        rows.append({"CATEGORY": category, "METRIC": metric, "VALUE": value})

    description = soup.select_one("#profile .profile__item--decription p")
    if description:
        add("Profile", "Business Description", description.get_text(strip=True))
    for row in soup.select("#profile .profile__item--people table.tbl tbody tr"):
        name, title = row.select_one("td strong"), row.select_one("td:nth-child(2)")
        if name and title:
            add("Governance", name.get_text(strip=True), title.get_text(strip=True))
    address = soup.select_one("#profile .profile__items .profile__item p")
    if address:
        add("Profile", "Address", address.get_text(strip=True))
    website = None
    for selector in WEBSITE_SELECTORS:
        for link in soup.select(selector):
            href = link.get("href", "")
            if href and ("http" in href or "www" in href):
                website = href
                break
        if website:
            break
    if not website:
        for item in soup.select("#profile .profile__item"):
            text = item.get_text(strip=True)
            if "www." in text or "http" in text:
                found = re.search(r"(https?://[^\s]+|www\.[^\s]+)", text)
                if found:
                    website = found.group(1)
                    break
    if website:
        add("Profile", "Website", website)
    for item in soup.select("#equity .stats_item"):
        label, value = item.select_one(".stats_label"), item.select_one(".stats_value")
        if label and value:
            add("Equity Profile", label.get_text(strip=True), value.get_text(strip=True))
    for category, selector in FIGURE_TABLES:
        for row in soup.select(selector):
            cells = row.select("td")
            if len(cells) >= 2:
                add(category, cells[0].get_text(strip=True),
                    " | ".join(cell.get_text(strip=True) for cell in cells[1:]))
    if not rows:
        return None
    df = pd.DataFrame(rows)
    df["SYMBOL"] = "OGDC"
    return df.set_index(["SYMBOL", "CATEGORY", "METRIC"])


def plain_announcements(soup):
    sections = ["Financial Results", "Board Meetings", "Others"]
    rows = []
    for position, table in enumerate(soup.select("div.tabs__panel table.tbl")[:3]):
        for row in table.select("tbody tr"):
            cells = row.find_all("td")
            if len(cells) < 3:
                continue
            date, title = cells[0].get_text(strip=True), cells[1].get_text(strip=True)
            image = cells[2].find("a", {"data-images": True})
            document = cells[2].find("a", href=True, target="_blank")
            if date and title:
                reference = image and quote(image["data-images"], safe="")
                rows.append({"DATE": date, "TITLE": title, "SECTION": sections[position],
                             "IMAGE_LINK": BASE_URL + "/download/image/" + reference
                             if reference and reference not in (".", "..") else None,
                             "PDF_LINK": document and urljoin(BASE_URL, document["href"])})
    if not rows:
        return None
    df = pd.DataFrame(rows)
    df["SYMBOL"] = "OGDC"
    return df.set_index(["SYMBOL", "DATE"])


# ---------------------------------------------------------------- our readers

def with_page(module, read):
    def run(soup):
        module.get_html = lambda url: soup
        return read()
    return run


READERS = {
    # name: (page, wrapper, ours, plain)
    "dividend info": ("dividend_ogdc.html", "div",
                      with_page(dividends, lambda: dividends.get_dividend_info("OGDC")), plain_dividend_info),
    "dividend history": ("dividend_ogdc.html", "div",
                         with_page(dividends, lambda: dividends.get_dividend_history("OGDC")),
                         plain_dividend_history),
    "company fundamentals": ("company_ogdc.html", "table",
                             lambda soup: issuer_profile._parse_fundamentals_html(soup, "OGDC"),
                             plain_fundamentals),
    "announcements": ("company_ogdc.html", "table",
                      lambda soup: announcements._parse_announcements_html(soup, "OGDC"), plain_announcements),
}
DEFAULT_READERS = ["dividend info", "company fundamentals"]

WRAPPERS = {"div": ("<div>", "</div>"), "table": ("<table><tr><td>", "</td></tr></table>")}


def nested(page, wrapper, depth):
    opening, closing = WRAPPERS[wrapper]
    return opening * depth + (PAGES / page).read_text(encoding="utf-8") + closing * depth


def best(work, repeat):
    times, result = [], None
    for _ in range(repeat):
        start = time.perf_counter()
        result = work()
        times.append(time.perf_counter() - start)
    return min(times), result


def same_values(ours, plain):
    if ours is None or plain is None:
        return ours is None and plain is None
    return ours.shape == plain.shape and ours.astype(str).values.tolist() == plain.astype(str).values.tolist()


def main():
    options = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    options.add_argument("--depths", type=int, nargs="+", default=[5000, 20000, 100000])
    options.add_argument("--readers", nargs="+", default=DEFAULT_READERS,
                         help="names from: " + ", ".join(READERS) + "; or all")
    options.add_argument("--repeat", type=int, default=1)
    args = options.parse_args()
    names = list(READERS) if args.readers == ["all"] else args.readers
    logger.remove()

    print(f"{'reader':<21} {'depth':>7} {'parse s':>8} {'ours s':>8} {'plain s':>8} {'ours/plain':>11}"
          f" {'with parse':>11}  same")
    for name in names:
        page, wrapper, ours, plain = READERS[name]
        for depth in args.depths:
            html = nested(page, wrapper, depth)
            parse, soup = best(lambda: BeautifulSoup(html, "html.parser"), args.repeat)
            ours_s, our_frame = best(lambda: ours(soup), args.repeat)
            plain_s, plain_frame = best(lambda: plain(soup), args.repeat)
            same = same_values(our_frame, plain_frame)
            print(f"{name:<21} {depth:>7} {parse:>8.2f} {ours_s:>8.2f} {plain_s:>8.2f} {ours_s / plain_s:>11.2f}"
                  f" {(parse + ours_s) / (parse + plain_s):>11.2f}  {'yes' if same else 'NO'}", flush=True)
            del soup


if __name__ == "__main__":
    main()
