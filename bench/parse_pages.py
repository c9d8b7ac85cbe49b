"""Page parsers of marquel beside pandas.read_html on the same pages.

    PYTHONPATH=src .venv/bin/python bench/parse_pages.py

For every fixture page under tests/pages that has a page parser, times the
parser (page text -> returned frame), pandas.read_html(io.StringIO(html),
flavor="lxml") of the same text, and BeautifulSoup(html, "lxml") alone: the
tree that a parser built on Beautiful Soup would have to build before reading
a single cell. Prints milliseconds per call (best of several runs) and the
ratios of marquel to each. Pages that are missing are skipped.
"""
import io
import timeit
from pathlib import Path

import pandas as pd
from bs4 import BeautifulSoup

from marquel.core import parsers

PAGES = Path(__file__).resolve().parent.parent / "tests" / "pages"

# page file -> name of its parser in marquel.core.parsers
PARSERS = {
    "market_watch.html": "parse_quote_sheet_html",
    "trading_board.html": "parse_bid_ladder_html",
    "performers.html": "parse_performers_html",
    "sector_summary.html": "parse_sector_summary_html",
    "basket_roll_kse30.html": "parse_basket_roll_html",
}
REPEAT = 9


def best_ms(work, number):
    return min(timeit.repeat(work, number=number, repeat=REPEAT)) / number * 1e3


def main():
    print(f"{'page':<24} {'rows':>5} {'marquel ms':>11} {'read_html ms':>13} {'bs4 tree ms':>12}"
          f" {'/read_html':>11} {'/bs4 tree':>10}")
    for name, parser_name in PARSERS.items():
        path = PAGES / name
        parser = getattr(parsers, parser_name, None)
        if not path.exists() or parser is None:
            print(f"{name:<24} skipped")
            continue
        html = path.read_text(encoding="utf-8")
        result = parser(html)
        frames = result.values() if isinstance(result, dict) else [result]
        rows = sum(len(frame) for frame in frames)
        number = 3 if len(html) > 100_000 else 20
        ours = best_ms(lambda: parser(html), number)
        read_html = best_ms(lambda: pd.read_html(io.StringIO(html), flavor="lxml"), number)
        soup = best_ms(lambda: BeautifulSoup(html, "lxml"), number)
        print(f"{name:<24} {rows:>5} {ours:>11.2f} {read_html:>13.2f} {soup:>12.2f}"
              f" {ours / read_html:>11.2f} {ours / soup:>10.2f}")


if __name__ == "__main__":
    main()
