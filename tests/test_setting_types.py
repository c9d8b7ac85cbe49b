"""Every text setting of the package (a module attribute that is a str, read at
call time, so that an application may replace it) replaced by a value that is
no text: the call that reads it raises, or gives what it gives for any other
failure, and the process goes on. A setting that reaches a C API call reading
it as text unchecked would end the process, and pytest with it."""

import importlib
import pkgutil

import pandas as pd
import pytest

import marquel
import marquel.core.fetch as fetch
import marquel.core.utils as utils
import marquel.endpoints.announcements as announcements
import marquel.endpoints.approved_roll as approved_roll
import marquel.endpoints.barred_roll as barred_roll
import marquel.endpoints.bid_ladder as bid_ladder
import marquel.endpoints.gauge_depth as gauge_depth
import marquel.endpoints.gauge_strip as gauge_strip
import marquel.endpoints.historical as historical
import marquel.endpoints.performers as performers
import marquel.endpoints.quote_sheet as quote_sheet
import marquel.endpoints.sectors as sectors
from marquel.ticker import PSXTicker

# Read only by the modules that import them, as those load; each keeps its own
# copy, a setting of its own below.
READ_AT_LOAD = {"marquel.endpoints.constants"}

# The one page served: a company page whose only announcement needs the
# portal's address for its image link. Every other request is refused.
COMPANY_PAGE = ('<div class="tabs__panel"><table class="tbl"><tbody><tr><td>Oct 28, 2024</td>'
                '<td>Results</td><td><a data-images="1.gif">View</a></td></tr></tbody></table></div>')


def raises_only(result):
    return False


def is_none(result):
    return result is None


def no_rows(*columns):
    return lambda df: isinstance(df, pd.DataFrame) and df.empty and list(df.columns) == list(columns)


# The call that reads each setting, and whether a result (rather than an
# exception) is that call's failure.
CALLS = {
    "core.fetch.BASE_URL": (lambda: fetch.get_html("https://dps.psx.com.pk/"), is_none),
    "core.utils.INDICES_OVERVIEW_URL": (utils.get_psx_gauge_strip_codes, raises_only),
    "endpoints.announcements.BASE_URL": (lambda: announcements.get_announcements("OGDC"),
                                         no_rows("TITLE", "SECTION", "IMAGE_LINK", "PDF_LINK")),
    "endpoints.approved_roll.LISTINGS_NC_URL": (approved_roll.get_approved_roll, is_none),
    "endpoints.barred_roll.LISTINGS_DC_URL": (barred_roll.get_barred_roll, is_none),
    "endpoints.bid_ladder.BID_LADDER_URL": (bid_ladder.get_symbols, no_rows("Symbol", "Name", "Tag")),
    "endpoints.gauge_depth.BASE_URL": (lambda: gauge_depth.get_gauge_depth("KSE100"), is_none),
    "endpoints.gauge_strip.INDICES_OVERVIEW_URL": (gauge_strip.get_gauge_strip, is_none),
    "endpoints.gauge_strip.HOME_URL": (gauge_strip.get_homepage_gauge_strip, is_none),
    "endpoints.historical.HISTORICAL_URL": (
        lambda: historical.get_historical_data("OGDC", "2024-01-01", "2024-01-31", show_progress=False),
        raises_only),
    "endpoints.performers.PERFORMERS_URL": (performers.get_performers, is_none),
    "endpoints.quote_sheet.QUOTE_SHEET_URL": (quote_sheet.get_quote_sheet, is_none),
    "endpoints.sectors.SECTOR_SUMMARY_URL": (sectors.get_sector_summary, is_none),
    "ticker.QUOTE_SHEET_URL": (lambda: PSXTicker("OGDC").quote_sheet(), raises_only),
    "ticker.BID_LADDER_URL": (lambda: PSXTicker("OGDC").orderbook(), raises_only),
}

NOT_TEXT = {
    "int": lambda url: 12345,
    "None": lambda url: None,
    "bytes": str.encode,  # the same address, which requests would send as it is
    "object": lambda url: object(),
}


def text_settings():
    """Every text setting, named below the package: "endpoints.bid_ladder.BID_LADDER_URL"."""
    for info in pkgutil.walk_packages(marquel.__path__, "marquel."):
        module = importlib.import_module(info.name)
        if info.name in READ_AT_LOAD:
            continue
        for name, value in vars(module).items():
            if isinstance(value, str) and not name.startswith("__"):
                yield f"{info.name.removeprefix('marquel.')}.{name}"


@pytest.mark.parametrize("kind", NOT_TEXT)
@pytest.mark.parametrize("setting", list(text_settings()))
def test_a_setting_that_is_no_text_fails_the_call_that_reads_it(portal, monkeypatch, setting, kind):
    call, is_failure = CALLS[setting]
    module_name, name = setting.rsplit(".", 1)
    module = importlib.import_module(f"marquel.{module_name}")
    portal.text("/company/OGDC", COMPANY_PAGE)
    monkeypatch.setattr(module, name, NOT_TEXT[kind](getattr(module, name)))
    try:
        result = call()
    except Exception:
        return
    assert is_failure(result), result
