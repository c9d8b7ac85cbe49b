import inspect
from urllib.parse import quote

import pytest
import requests

from marquel.endpoints import constants

BASE = "https://dps.psx.com.pk"


@pytest.mark.parametrize(
    "name, path",
    [
        ("HOME_URL", "/"),
        ("QUOTE_SHEET_URL", "/market-watch"),
        ("BID_LADDER_URL", "/trading-board/REG/main"),
        ("PERFORMERS_URL", "/performers"),
        ("SECTOR_SUMMARY_URL", "/sector-summary/sectorwise"),
        ("INDICES_OVERVIEW_URL", "/indices"),
        ("HISTORICAL_URL", "/historical"),
        ("LISTINGS_NC_URL", "/listings-table/main/nc"),
        ("LISTINGS_DC_URL", "/listings-table/main/dc"),
    ],
)
def test_page_addresses_share_the_portal_base(name, path):
    assert constants.BASE_URL == BASE
    assert getattr(constants, name) == BASE + path


def test_dividend_site_is_a_separate_https_host():
    assert constants.DIVIDEND_SITE_URL == "https://stockanalysis.com"


BUILDERS = [
    (constants.get_index_url, "/indices/"),
    (constants.get_timeseries_intraday_url, "/timeseries/int/"),
    (constants.get_timeseries_eod_url, "/timeseries/eod/"),
    (constants.get_company_url, "/company/"),
]


@pytest.mark.parametrize("builder, prefix", BUILDERS)
def test_builders_paths(builder, prefix):
    assert builder("OGDC") == BASE + prefix + "OGDC"


@pytest.mark.parametrize(
    "argument, segment",
    [
        ("ogdc", "ogdc"),  # callers pass validated symbols; no case change here
        ("BOP-ETF", "BOP-ETF"),
        ("A_b.c~", "A_b.c~"),
        ("../x", "..%2Fx"),
        ("...", "..."),
        (".a", ".a"),
        ("./", ".%2F"),
        ("A B", "A%20B"),
        ("a?b=1", "a%3Fb%3D1"),
        ("x#top", "x%23top"),
        ("50%", "50%25"),
        ("ü", "%C3%BC"),
        ("€😀", "%E2%82%AC%F0%9F%98%80"),
    ],
)
def test_builders_percent_encode_their_argument(argument, segment):
    assert constants.get_timeseries_eod_url(argument) == BASE + "/timeseries/eod/" + segment


@pytest.mark.parametrize("builder, prefix", BUILDERS)
def test_builders_encode_every_ascii_byte_like_urllib(builder, prefix):
    text = "".join(map(chr, range(128))) + "é\u00a0\u2028"
    assert builder(text) == BASE + prefix + quote(text, safe="")


@pytest.mark.parametrize("text", ["../..", "%2E%2E", "...", "./", "/"])
@pytest.mark.parametrize("builder, prefix", BUILDERS)
def test_requested_path_stays_below_the_builders_prefix(builder, prefix, text):
    sent = requests.Request("GET", builder(text)).prepare()
    assert sent.url.startswith(BASE + prefix)
    assert len(sent.path_url) > len(prefix)


@pytest.mark.parametrize("text", ["", ".", ".."])
@pytest.mark.parametrize("builder, prefix", BUILDERS)
def test_builders_refuse_dot_segments_and_empty_text(builder, prefix, text):
    # Encoded as %2E they would still be sent as dots (requests decodes them), and a
    # server resolving dot segments would serve another page: /indices/.. is "/".
    parameter = next(iter(inspect.signature(builder).parameters))
    with pytest.raises(ValueError) as raised:
        builder(text)
    assert str(raised.value) == f"Invalid {parameter} for a portal address: {text!r}"


@pytest.mark.parametrize(
    "builder, argument", list(zip([builder for builder, _ in BUILDERS], [None, 100, b"OGDC", ["OGDC"]]))
)
def test_builders_take_text_only(builder, argument):
    parameter = next(iter(inspect.signature(builder).parameters))
    with pytest.raises(TypeError) as raised:
        builder(argument)
    assert str(raised.value) == (
        f"Argument '{parameter}' has incorrect type (expected str, got {type(argument).__name__})"
    )


def test_builder_refuses_lone_surrogate():
    with pytest.raises(UnicodeEncodeError):
        constants.get_index_url("\ud800")


@pytest.mark.parametrize("symbol, url", [
    ("OGDC", "https://stockanalysis.com/quote/psx/OGDC/dividend/"),
    ("a/b?c#d", "https://stockanalysis.com/quote/psx/a%2Fb%3Fc%23d/dividend/"),
])
def test_dividend_page_of_a_symbol(symbol, url):
    assert constants.get_dividend_url(symbol) == url
    with pytest.raises(TypeError):
        constants.get_dividend_url(None)
