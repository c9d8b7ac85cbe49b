"""Reading a company page beside the Beautiful Soup trees it needs.

    .venv/bin/python bench/company_page.py          (the installed package)
    PYTHONPATH=src .venv/bin/python bench/company_page.py

The fundamentals and the announcements each get the company page as a
Beautiful Soup document ("html.parser"), so the two tree builds are a floor
that no reader of those documents can go below. Times, on the fixture page
tests/pages/company_ogdc.html:

    floor        two BeautifulSoup(page, "html.parser") builds
    parsers      each build followed by its parser (_parse_fundamentals_html,
                 _parse_announcements_html): page text -> the two frames
    endpoints    get_issuer_profile + get_announcements with get_html
                 building the tree from the page text (no network): symbol
                 check, address, tree, parser, beautify

and prints milliseconds (best of several runs) and the ratios to the floor.
Goal: parsers at most 1.3 x the floor.
"""
import timeit
from pathlib import Path

from bs4 import BeautifulSoup

from marquel.endpoints import announcements, issuer_profile

PAGE = Path(__file__).resolve().parent.parent / "tests" / "pages" / "company_ogdc.html"
NUMBER, REPEAT = 10, 9


def best_ms(work):
    return min(timeit.repeat(work, number=NUMBER, repeat=REPEAT)) / NUMBER * 1e3


def main():
    html = PAGE.read_text(encoding="utf-8")

    def floor():
        BeautifulSoup(html, "html.parser")
        BeautifulSoup(html, "html.parser")

    def parsers():
        issuer_profile._parse_fundamentals_html(BeautifulSoup(html, "html.parser"), "OGDC")
        announcements._parse_announcements_html(BeautifulSoup(html, "html.parser"), "OGDC")

    def page_from_text(url):
        return BeautifulSoup(html, "html.parser")

    issuer_profile.get_html = announcements.get_html = page_from_text

    def endpoints():
        issuer_profile.get_issuer_profile("OGDC")
        announcements.get_announcements("OGDC")

    fundamentals = issuer_profile._parse_fundamentals_html(BeautifulSoup(html, "html.parser"), "OGDC")
    notices = announcements._parse_announcements_html(BeautifulSoup(html, "html.parser"), "OGDC")
    print(f"company page: {len(html) / 1024:.0f} KiB, {len(fundamentals)} facts, {len(notices)} announcements")

    base = best_ms(floor)
    print(f"{'':<10} {'ms':>8} {'/floor':>7}")
    print(f"{'floor':<10} {base:>8.2f} {1:>7.2f}")
    for name, work in (("parsers", parsers), ("endpoints", endpoints)):
        ms = best_ms(work)
        print(f"{name:<10} {ms:>8.2f} {ms / base:>7.2f}")


if __name__ == "__main__":
    main()
