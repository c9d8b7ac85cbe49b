import pandas as pd
import pytest

from marquel.endpoints import dividends
from marquel.endpoints.dividends import get_dividend_history, get_dividend_info
from portal import read_page

URL = "https://stockanalysis.com/quote/psx/OGDC/dividend/"
HISTORY = ["EX-DIVIDEND DATE", "CASH AMOUNT", "RECORD DATE", "PAY DATE"]


@pytest.fixture
def site(portal):
    """Answers the stock-analysis website's dividend page of a symbol."""
    def serve(body, symbol="OGDC", status=200):
        url = f"https://stockanalysis.com/quote/psx/{symbol}/dividend/"
        portal.mock.add("GET", url, body=body, status=status, content_type="text/html; charset=utf-8")
        return url
    serve.calls = portal.calls
    return serve


def grid(*cards):
    return '<div class="grid">' + "".join(f"<div>{card}</div>" for card in cards) + "</div>"


def history(*rows, head=True):
    body = "".join("<tr>" + "".join(f"<td>{cell}</td>" for cell in row) + "</tr>" for row in rows)
    return f"<table>{'<thead><tr><th>Ex-Dividend Date</th></tr></thead>' if head else ''}<tbody>{body}</tbody></table>"


# ---------------------------------------------------------------- summary


def test_the_summary_cards_give_one_row(site, logged):
    site(read_page("dividend_ogdc.html"))
    df = get_dividend_info("ogdc")
    assert df.index.name == "SYMBOL" and len(df) == 1
    assert df.iloc[0].to_dict() == {"DIVIDEND YIELD": "5.61%", "ANNUAL DIVIDEND": "13.25 PKR",
                                    "EX-DIVIDEND DATE": "Oct 25, 2024", "PAYOUT FREQUENCY": "Quarterly",
                                    "PAYOUT RATIO": "27.64%", "DIVIDEND GROWTH": "31.19%"}
    assert [call.request.url for call in site.calls] == [URL]
    assert logged == [("INFO", "Fetching dividend summary for OGDC")]
    assert get_dividend_info("OGDC", "json") == [df.iloc[0].to_dict()]


@pytest.mark.parametrize("cards, summary", [
    # the first text that starts with the label decides; the label is removed wherever it stands
    (['<div>Payout Ratio</div>', "Payout Ratio: 30% of Payout Ratio", "Dividend Yield 4.1%"],
     {"DIVIDEND YIELD": "4.1%", "PAYOUT RATIO": ""}),
    (["Payout Ratio 30% (Payout Ratio)", "Dividend Growth"], {"PAYOUT RATIO": "30% ()", "DIVIDEND GROWTH": ""}),
    (["Yield: Dividend Yield 3%", "dividend yield 3%"], None),
    ([""], None),
])
def test_each_label_takes_the_first_text_that_starts_with_it(site, cards, summary, logged):
    site(grid(*cards))
    df = get_dividend_info("OGDC")
    if summary is None:
        assert df is None
        assert logged[-1] == ("WARNING", "No dividend summary parsed for OGDC")
    else:
        assert df.iloc[0].to_dict() == summary


# ---------------------------------------------------------------- history


def test_the_history_keeps_rows_of_every_length(site, logged):
    site(read_page("dividend_ogdc.html"))
    df = get_dividend_history("OGDC")
    assert df.index.name == "SYMBOL" and list(df.columns) == HISTORY
    assert df.values.tolist() == [
        ["Oct 25, 2024", "4.00 PKR", "Oct 28, 2024", "Nov 15, 2024"],
        ["Sep 20, 2024", "4.00 PKR", "Sep 23, 2024", "Oct 18, 2024"],  # a fifth cell is cut
        ["Feb 27, 2024", "3.50 PKR", "Feb 28, 2024", None],            # a missing cell is None
        ["Nov 01, 2023", "2.25 PKR", "Nov 02, 2023", "Nov 24, 2023"],
    ]
    assert logged == [("INFO", "Fetching dividend history for OGDC")]


@pytest.mark.parametrize("rows, columns, values", [
    ([["a", "b", "c"], ["d", "e", "f"]], HISTORY[:3], [["a", "b", "c"], ["d", "e", "f"]]),
    ([["a", "b", "c"], ["d", "e", "f", "g"]], HISTORY, [["a", "b", "c", None], ["d", "e", "f", "g"]]),
    ([["a", "b", "c", "d", "e"]], HISTORY, [["a", "b", "c", "d"]]),
    ([["a"], ["", ""]], HISTORY[:2], [["a", None], ["", ""]]),
])
def test_the_width_is_that_of_the_longest_row_up_to_four(site, rows, columns, values):
    site(history(*rows))
    df = get_dividend_history("OGDC")
    assert list(df.columns) == columns and df.values.tolist() == values


@pytest.mark.parametrize("page", [
    "<p>no table</p>",
    history(["x"], head=False).replace("<tbody>", "").replace("</tbody>", "") + history(["later"]),
    "<table><tbody><tr><th>Ex-Dividend Date</th></tr></tbody></table>",
])
def test_no_history_rows_give_none(site, page, logged):
    site(page)
    assert get_dividend_history("OGDC") is None
    assert logged[-1] == ("WARNING", "No dividend history found for OGDC")


def test_records_for_json_only(site):
    site(read_page("dividend_ogdc.html"))
    records = get_dividend_history("OGDC", format="json")
    assert records[2] == {"EX-DIVIDEND DATE": "Feb 27, 2024", "CASH AMOUNT": "3.50 PKR",
                          "RECORD DATE": "Feb 28, 2024", "PAY DATE": None}
    assert isinstance(get_dividend_history("OGDC", "JSON"), pd.DataFrame)


# ---------------------------------------------------------------- both


def test_each_call_fetches_the_page_without_the_portals_headers(site, portal):
    site(read_page("dividend_ogdc.html"))
    portal.page("/company/OGDC", "company_ogdc.html")
    get_dividend_info("OGDC")
    get_dividend_history("OGDC")
    from marquel.endpoints.issuer_profile import get_issuer_profile
    get_issuer_profile("OGDC")
    sent = [call.request for call in site.calls]
    assert [request.url for request in sent] == [URL, URL, "https://dps.psx.com.pk/company/OGDC"]
    for request in sent[:2]:
        assert "Referer" not in request.headers and "Sec-Fetch-Site" not in request.headers
        assert request.headers["Accept-Encoding"] == "gzip, deflate, br"
    assert sent[2].headers["Referer"] == "https://dps.psx.com.pk/"
    assert sent[2].headers["Sec-Fetch-Site"] == "same-origin"


@pytest.mark.parametrize("function, what", [(get_dividend_info, "summary"), (get_dividend_history, "history")])
def test_failures_give_none(site, monkeypatch, function, what, logged):
    assert function("OG DC") is None
    assert logged == [("ERROR", f"Error fetching dividend {what} for OG DC: Invalid symbol: OG DC")]
    assert len(site.calls) == 0

    logged.clear()
    site("gone", status=404)
    assert function("ogdc") is None
    assert logged == [("INFO", f"Fetching dividend {what} for OGDC"),
                      ("WARNING", f"Failed to fetch page {URL}: HTTP 404"),
                      ("ERROR", "Failed to fetch dividend page for OGDC")]

    logged.clear()
    monkeypatch.setattr(dividends, "get_html", lambda url: 1 / 0)
    assert function("ogdc") is None
    assert logged[-1] == ("ERROR", f"Error fetching dividend {what} for ogdc: division by zero")


@pytest.mark.parametrize("function", [get_dividend_info, get_dividend_history])
def test_wrong_argument_kinds_raise(site, function, logged):
    with pytest.raises(TypeError) as raised:
        function(b"OGDC")
    assert str(raised.value) == "Argument 'symbol' has incorrect type (expected str, got bytes)"
    with pytest.raises(TypeError) as raised:
        function("OGDC", format=None)
    assert str(raised.value) == "Argument 'format' has incorrect type (expected str, got NoneType)"
    assert logged == [] and len(site.calls) == 0


def test_the_module_names_its_source():
    assert dividends.__all__ == ["get_dividend_info", "get_dividend_history"]
    assert "external data source" in dividends.__doc__
    assert get_dividend_info.__doc__.splitlines()[0] == "Get dividend summary information for a stock symbol."
    assert get_dividend_history.__doc__.splitlines()[0] == "Get dividend history table for a stock symbol."
