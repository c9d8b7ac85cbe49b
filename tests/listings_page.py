"""Listings pages shaped as the portal writes them ("/listings-table/main/nc"
and "/listings-table/main/dc"), for tests that need a page of their own."""

from html import escape

COMPLIANT = ["Symbol", "Name", "Sector", "ClearingType", "Shares", "Free Float", "Listed In"]
NON_COMPLIANT = COMPLIANT[:3] + ["Non-Compliance of PSX Regulations"] + COMPLIANT[3:]


def listings_page(headings, rows, *, table_class="tbl", head=True, body=True):
    """A page whose one table has a thead of `headings` and a tbody of `rows`
    (lists of cell texts, escaped here). head=False or body=False leaves that
    part out."""
    thead = "<thead><tr>" + "".join(f"<th>{escape(h)}</th>" for h in headings) + "</tr></thead>"
    tbody = "<tbody>" + "".join(
        "<tr>" + "".join(f"<td>{escape(cell)}</td>" for cell in row) + "</tr>" for row in rows) + "</tbody>"
    return (f'<html><body><div class="tbl__wrapper"><table class="{table_class}">'
            f'{thead if head else ""}{tbody if body else ""}</table></div></body></html>')


def company(symbol, sector="CEMENT", shares="1,000", free_float="250", listed_in="ALLSHR", name=None):
    """One compliant row."""
    return [symbol, name or f"{symbol} Limited", sector, "CDS", shares, free_float, listed_in]


def defaulter(symbol, clauses="5.11.1.(a)", **fields):
    """One non-compliant row."""
    row = company(symbol, **fields)
    return row[:3] + [clauses] + row[3:]
