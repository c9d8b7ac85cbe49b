import math

import pandas as pd
import pytest
import requests
from loguru import logger

import marquel.core.cache as cache
import marquel.core.code_reader as code_reader
import marquel.core.fetchers as fetchers
from marquel.core.parsers import parse_bid_ladder_html
from marquel.endpoints import bid_ladder
from marquel.endpoints.bid_ladder import get_orderbook, get_symbol_orderbook, get_symbols
from marquel.endpoints.constants import BID_LADDER_URL
from portal import read_page

PATH = "/trading-board/REG/main"
BOOK = ["BID_PRICE", "BID_VOLUME", "ASK_PRICE", "ASK_VOLUME", "SPREAD"]
HEADER_ONLY = "<table><tr><th>SYMBOL</th><th>BID PRICE</th></tr></table>"


@pytest.fixture
def board(portal):
    portal.page(PATH, "trading_board.html")
    return portal


# ---------------------------------------------------------------- the page


def test_board_parser():
    df = parse_bid_ladder_html(read_page("trading_board.html"))
    assert list(df.columns) == BOOK and df.index.name == "SYMBOL"
    # rows without a symbol (an empty cell, a dash) are left out; tags are not part of it
    assert list(df.index) == ["OGDC", "KEL", "HUBC", "PSO", "TELE", "BOP"]
    assert df.loc["KEL"].tolist() == [4.41, 1500000, 4.42, 2250500, pytest.approx(0.01)]
    assert math.isnan(df.loc["HUBC", "ASK_PRICE"]) and math.isnan(df.loc["HUBC", "SPREAD"])
    assert df.loc["HUBC", "ASK_VOLUME"] is pd.NA


@pytest.mark.parametrize("html", ["", "<p>closed</p>", HEADER_ONLY])
def test_board_without_rows_gives_an_empty_frame(html):
    df = parse_bid_ladder_html(html)
    assert df.empty and list(df.columns) == BOOK


# ---------------------------------------------------------------- order book


def test_whole_board(board, logged):
    df = get_orderbook()
    assert list(df.columns) == BOOK and df.index.name == "SYMBOL" and len(df) == 6
    assert logged == [("INFO", "Fetching trading board data"),
                      ("INFO", "Successfully fetched trading board data: 6 entries")]


@pytest.mark.parametrize(
    "call",
    [lambda: get_orderbook(""), lambda: get_symbol_orderbook(""),
     lambda: get_orderbook(None, "JSON")],
)
def test_empty_symbol_gives_the_whole_board(board, call):
    assert list(call().index) == ["OGDC", "KEL", "HUBC", "PSO", "TELE", "BOP"]


def test_one_symbol(board):
    df = get_orderbook("kel")
    assert list(df.index) == ["KEL"] and list(df.columns) == BOOK
    assert get_symbol_orderbook("OGDC", "json") == get_orderbook("OGDC", "json") == [
        {"BID_PRICE": 1245.5, "BID_VOLUME": 12500, "ASK_PRICE": 1245.75, "ASK_VOLUME": 8000,
         "SPREAD": 0.25}]


def test_symbol_not_on_the_board(board, logged):
    assert get_orderbook("ogdcxd") is None
    assert ("WARNING", "No order book data found for symbol ogdcxd") in logged


@pytest.mark.parametrize("symbol", [None, "KEL"])
def test_board_without_rows(portal, logged, symbol):
    portal.text(PATH, HEADER_ONLY)
    assert get_orderbook(symbol) is None
    assert logged[-1] == ("WARNING", "No trading board data parsed")


def test_failed_fetch(portal, logged):
    portal.text(PATH, "busy", status=503)
    assert get_orderbook("KEL") is None
    assert logged[-1] == ("ERROR", "Error fetching trading board data: HTTP 503 for " + BID_LADDER_URL)


def test_selection_value_error(board, logged, monkeypatch):
    class Board(pd.DataFrame):
        def __getitem__(self, key):
            raise ValueError("no such rows")

    monkeypatch.setattr(bid_ladder, "parse_bid_ladder_html", lambda html: Board({"BID_PRICE": [1.0]}))
    assert get_orderbook("Kel") is None
    assert logged[-1] == ("ERROR", "Invalid symbol Kel: no such rows")


def test_order_book_is_cached_for_30_seconds(board):
    get_orderbook()
    get_orderbook("KEL")
    assert len(board.calls) == 1


@pytest.mark.parametrize(
    "call, message",
    [(lambda: get_orderbook(5), "Argument 'symbol' has incorrect type (expected str, got int)"),
     (lambda: get_orderbook("KEL", None),
      "Argument 'format' has incorrect type (expected str, got NoneType)"),
     (lambda: get_symbol_orderbook(None),
      "Argument 'symbol' has incorrect type (expected str, got NoneType)")],
)
def test_argument_types(call, message):
    with pytest.raises(TypeError) as raised:
        call()
    assert str(raised.value) == message


def test_logger_is_loguru():
    assert bid_ladder.logger is logger and not hasattr(bid_ladder, "_N")


# ---------------------------------------------------------------- symbol list


def test_symbol_list(board, logged):
    df = get_symbols()
    assert list(df.columns) == ["Symbol", "Name", "Tag"]
    assert list(df.index) == [0, 2, 3, 4, 6, 7]  # the rows without a symbol leave gaps
    assert df.to_dict("records") == [
        {"Symbol": "OGDC", "Name": "Oil & Gas Development Company Limited", "Tag": "XD"},
        {"Symbol": "KEL", "Name": "K-Electric Limited", "Tag": "XD,NC"},
        {"Symbol": "HUBC", "Name": "The Hub Power Company Limited", "Tag": ""},
        {"Symbol": "PSO", "Name": "Pakistan State Oil Company Limited", "Tag": ""},
        {"Symbol": "TELE", "Name": "Telecard Limited", "Tag": "DC"},
        {"Symbol": "BOP", "Name": "The Bank of Punjab", "Tag": ""},
    ]
    assert logged[-1] == ("INFO", "Successfully extracted 6 symbols from trading board")


def test_symbol_cells_are_read_by_code_reader_at_call_time(board, monkeypatch):
    monkeypatch.setattr(code_reader, "parse_symbol_from_td",
                        lambda td: {"symbol": td.get_text(strip=True)[:1], "tags": ["Z"]})
    assert get_symbols()["Symbol"].tolist() == ["O", "K", "H", "P", "-", "T", "B"]


def test_row_with_one_cell_and_no_link(portal):
    portal.text(PATH, "<table><tr><th>SYMBOL</th></tr><tr><td>EFERT</td></tr></table>")
    assert get_symbols().to_dict("records") == [{"Symbol": "EFERT", "Name": "", "Tag": ""}]


def test_a_first_cell_that_spans_columns_is_no_symbol(portal):
    portal.text(PATH, '<table><tr><th>SYMBOL</th><th>NAME</th></tr><tr><td colspan="2">No records found</td></tr>'
                      "<tr><td>EFERT</td><td>Engro Fertilizers</td></tr></table>")
    assert get_symbols().to_dict("records") == [{"Symbol": "EFERT", "Name": "Engro Fertilizers", "Tag": ""}]


@pytest.mark.parametrize(
    "answer, line",
    [(dict(body="<p>closed</p>"), ("WARNING", "No table found in trading board HTML")),
     (dict(body=HEADER_ONLY), ("ERROR", "Error fetching symbols from trading board: 'Symbol'")),
     (dict(body=requests.ConnectionError("down")),
      ("ERROR", "Error fetching symbols from trading board: down"))],
)
def test_symbol_list_failures(portal, logged, answer, line):
    portal.mock.add("GET", portal.url(PATH), **answer)
    df = get_symbols()
    assert df.empty and list(df.columns) == ["Symbol", "Name", "Tag"]
    assert logged[-1] == line


# ---------------------------------------------------------------- freshness of the order book


def test_symbol_list_never_keeps_the_order_book_page_longer(board, monkeypatch):
    stored = []
    real_set = cache.cache_set
    monkeypatch.setattr(fetchers, "cache_set", lambda k, v, ttl: stored.append((k, ttl)) or real_set(k, v, ttl))
    monkeypatch.setattr(bid_ladder, "cache_set", lambda k, v, ttl: stored.append((k, ttl)) or real_set(k, v, ttl))
    get_symbols()
    assert stored == [("GET::text::" + BID_LADDER_URL, 30.0),
                      ("symbol-list::" + BID_LADDER_URL, 300.0)]


def test_symbol_list_and_order_book_age_apart(portal):
    portal.page(PATH, "trading_board.html")
    assert len(get_symbols()) == 6
    # 30 seconds on, the order book's entry is gone; the symbol list keeps its copy
    cache.cache_delete("GET::text::" + BID_LADDER_URL)
    portal.mock.replace("GET", portal.url(PATH), body=HEADER_ONLY)
    assert len(get_symbols()) == 6
    assert len(portal.calls) == 1
    assert get_orderbook() is None  # the fresh board, not the list's copy
    assert len(portal.calls) == 2


def test_symbol_list_is_fetched_again_when_its_copy_expires(portal):
    portal.page(PATH, "trading_board.html")
    assert len(get_symbols()) == 6
    one_row = "<table><tr><th>SYMBOL</th></tr><tr><td>EFERT</td></tr></table>"
    portal.mock.replace("GET", portal.url(PATH), body=one_row)
    # 300 seconds on, the list's copy and the page's 30-second entry are both gone
    cache.cache_delete("symbol-list::" + BID_LADDER_URL)
    cache.cache_delete("GET::text::" + BID_LADDER_URL)
    assert get_symbols()["Symbol"].tolist() == ["EFERT"]
    assert len(portal.calls) == 2
    assert get_symbols()["Symbol"].tolist() == ["EFERT"]  # the new copy is kept
    assert len(portal.calls) == 2


def test_order_book_page_serves_the_symbol_list(board):
    get_orderbook()
    assert len(get_symbols()) == 6
    assert len(board.calls) == 1
