"""The compliant listings of marquel beside the same steps written in plain pandas.

    .venv/bin/python bench/listings.py          (PYTHONPATH=src for the in-place build)

A listings page of 1,000 companies, shaped as the portal writes it, is served
from memory at the portal's address (the `responses` library, so both sides
pay the same for the request). Two timings, each as marquel's time over plain
pandas's:

- whole: page answer to the beautified frame indexed by SYMBOL; marquel's
  get_approved_roll with its slot emptied before every call, beside
  requests.get, the same Beautiful Soup reader ("html.parser") in Python, the
  cleaning below, set_index and beautify_dataframe;
- cleaning alone: _clean_approved_roll_data on the raw frame of page texts,
  beside the cleaning in plain pandas (column-wise pandas calls, Series.apply
  of small Python functions for the sector names, index codes and share-count
  buckets). The goal is 0.8 or less.
"""
import math
import random
import re
import timeit

import pandas as pd
import requests
import responses
from bs4 import BeautifulSoup

import marquel.core.cache as cache
from marquel.core.utils import beautify_dataframe
from marquel.endpoints import approved_roll
from marquel.endpoints.constants import LISTINGS_NC_URL

ROWS = 1000
REPEAT = 7

SECTORS = ["CEMENT", "COMMERCIAL BANKS", "OIL & GAS EXPLORATION", "OIL & GAS MARKETING", "TEXTILE SPINNING",
           "TEXTILE COMPOSITE", "FERTILIZER", "POWER GENERATION & DISTRIBUTION", "PHARMACEUTICALS",
           "INV. BANKS / INV. COS. / SECURITIES COS.", "TECHNOLOGY & COMMUNICATION", "MISCELLANEOUS",
           "FOOD & PERSONAL CARE PRODUCTS", "LEASING COMPANIES", "AUTOMOBILE PARTS & ACCESSORIES"]
LISTED_IN = ["ALLSHR", "ALLSHRKSE100", "ALLSHRKSE100KSE30KMI30KMIALLSHRMII30", "ALLSHRKMIALLSHR",
             "ALLSHRKSE100PR", "ALLSHRKSE100KMIALLSHR", ""]
HEADINGS = ["Symbol", "Name", "Sector", "ClearingType", "Shares", "Free Float", "Listed In"]


def page(rows=ROWS, seed=7):
    rng = random.Random(seed)
    body = []
    for i in range(rows):
        shares = rng.choice(["-", "0"]) if i % 97 == 0 else f"{rng.randrange(1_000_000, 5_000_000_000):,}"
        free_float = "-" if shares == "-" else f"{rng.randrange(0, 1_000_000_000):,}"
        cells = [f'<a href="/company/S{i:04d}">S{i:04d}</a>', f"Company {i}, Limited", rng.choice(SECTORS),
                 rng.choice(["CDS", "Non-CDS"]), shares, free_float, rng.choice(LISTED_IN)]
        body.append("<tr>" + "".join(f"<td>{c.replace('&', '&amp;') if '<' not in c else c}</td>" for c in cells)
                    + "</tr>")
    head = "".join(f"<th>{h}</th>" for h in HEADINGS)
    return (f'<html><body><div class="tbl__wrapper"><table class="tbl"><thead><tr>{head}</tr></thead>'
            f'<tbody>{"".join(body)}</tbody></table></div></body></html>')


# ---------------------------------------------------------------- plain pandas

SECTOR_NAMES = {
    "INV. BANKS / INV. COS. / SECURITIES COS.": "Investment Banks and Securities",
    "SUGAR & ALLIED INDUSTRIES": "Sugar and Allied Industries", "TEXTILE SPINNING": "Textile Spinning",
    "COMMERCIAL BANKS": "Commercial Banks", "PHARMACEUTICALS": "Pharmaceuticals", "CEMENT": "Cement",
    "OIL & GAS EXPLORATION": "Oil and Gas Exploration", "OIL & GAS MARKETING": "Oil and Gas Marketing",
    "OIL & GAS REFINERIES": "Oil and Gas Refineries", "TEXTILE COMPOSITE": "Textile Composite",
    "TEXTILE WEAVING": "Textile Weaving", "TEXTILE FINISHING": "Textile Finishing", "ENGINEERING": "Engineering",
    "CHEMICAL": "Chemical", "FERTILIZER": "Fertilizer",
    "POWER GENERATION & DISTRIBUTION": "Power Generation and Distribution",
    "TELECOMMUNICATIONS": "Telecommunications", "AUTOMOBILE ASSEMBLER": "Automobile Assembler",
    "AUTOMOBILE PARTS & ACCESSORIES": "Automobile Parts and Accessories",
    "FOOD & PERSONAL CARE PRODUCTS": "Food and Personal Care Products", "INSURANCE": "Insurance",
    "REAL ESTATE INVESTMENT TRUST": "Real Estate Investment Trust",
    "REAL ESTATE DEVELOPMENT": "Real Estate Development", "LEATHER & TANNERIES": "Leather and Tanneries",
    "PAPER & BOARD": "Paper and Board", "GLASS & CERAMICS": "Glass and Ceramics",
    "SYNTHETIC & RAYON": "Synthetic and Rayon", "VANASPATI & ALLIED INDUSTRIES": "Vanaspati and Allied Industries",
    "JUTE": "Jute", "WOOLLEN": "Woollen", "MODARABA": "Modaraba", "CLOSE-END MUTUAL FUND": "Close-End Mutual Fund",
    "OPEN-END MUTUAL FUND": "Open-End Mutual Fund", "EXCHANGE TRADED FUNDS": "Exchange Traded Funds",
    "ISLAMIC BONDS": "Islamic Bonds", "TERM FINANCE CERTIFICATES": "Term Finance Certificates", "SUKUK": "Sukuk",
    "PREFERENCE SHARES": "Preference Shares", "WARRANTS": "Warrants", "RIGHTS": "Rights",
}
COLUMNS = {"Symbol": "SYMBOL", "Name": "NAME", "Sector": "SECTOR", "ClearingType": "CLEARING_TYPE",
           "Shares": "SHARES", "Free Float": "FREE_FLOAT", "Listed In": "LISTED_IN"}
CODES = ["ALLSHR", "KSE100", "KSE100PR", "KMIALLSHR", "MII30", "KSE30", "KMI30"]


def sector_name(sector):
    if sector is None or (isinstance(sector, float) and math.isnan(sector)) or sector == "":
        return "Unknown"
    if sector in SECTOR_NAMES:
        return SECTOR_NAMES[sector]
    name = re.sub(r"\s+&\s+", " and ", sector.title())
    return re.sub(r"\s+", " ", re.sub(r"\s+/\s+", " / ", name))


def memberships(listed_in):
    if listed_in is None or (isinstance(listed_in, float) and math.isnan(listed_in)) or listed_in == "":
        return []
    return [code for code in CODES if code in listed_in]


def category(shares):
    if shares is None or math.isnan(shares):
        return "Unknown"
    shares = int(shares)
    if shares >= 1_000_000_000:
        return "Large Cap"
    if shares >= 100_000_000:
        return "Mid Cap"
    return "Small Cap" if shares >= 10_000_000 else "Micro Cap"


def plain_clean(df):
    df = df.rename(columns=COLUMNS)
    df["SECTOR"] = df["SECTOR"].apply(sector_name)
    for label in ("SHARES", "FREE_FLOAT"):
        df[label] = pd.to_numeric(df[label], errors="coerce")
    df["NAME"] = df["NAME"].str.strip()
    df["INDEX_MEMBERSHIPS"] = df["LISTED_IN"].apply(memberships)
    df["FREE_FLOAT_PERCENTAGE"] = (df["FREE_FLOAT"] / df["SHARES"] * 100).round(2).where(df["SHARES"] != 0)
    df["MARKET_CAP_CATEGORY"] = df["SHARES"].apply(category)
    return df


def plain_read(html):
    table = BeautifulSoup(html, "html.parser").find("table", class_="tbl")
    headings = [th.get_text(strip=True) for th in table.find("thead").find_all("th")]
    rows = [[cell.get_text(strip=True).replace(",", "") for cell in tr.find_all(["td", "th"])]
            for tr in table.find("tbody").find_all("tr")]
    return pd.DataFrame(rows, columns=headings)


def plain_roll():
    response = requests.get(LISTINGS_NC_URL, timeout=15)
    response.raise_for_status()
    return beautify_dataframe(plain_clean(plain_read(response.text)).set_index("SYMBOL"))


def marquel_roll():
    cache.cache_clear()
    return approved_roll.get_approved_roll()


def best(work, number):
    return min(timeit.repeat(work, number=number, repeat=REPEAT)) / number


def main():
    html = page()
    raw = plain_read(html)
    with responses.RequestsMock() as mock:
        mock.add("GET", LISTINGS_NC_URL, body=html, content_type="text/html; charset=utf-8")
        ours, plain = marquel_roll(), plain_roll()
        pd.testing.assert_frame_equal(ours, plain)
        whole = best(marquel_roll, 2), best(plain_roll, 2)
    pd.testing.assert_frame_equal(approved_roll._clean_approved_roll_data(raw), plain_clean(raw))
    cleaning = best(lambda: approved_roll._clean_approved_roll_data(raw), 20), best(lambda: plain_clean(raw), 20)

    print(f"{ROWS} rows            marquel ms   pandas ms   ratio")
    for name, (mine, theirs) in (("whole", whole), ("cleaning alone", cleaning)):
        print(f"{name:<20} {mine * 1e3:>10.2f} {theirs * 1e3:>11.2f} {mine / theirs:>7.2f}")


if __name__ == "__main__":
    main()
