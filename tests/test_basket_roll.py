import pandas as pd
import pytest

import marquel.core.cache as cache
from marquel.endpoints import basket_roll, indices
from marquel.format.record_codec import to_json

URL = "https://dps.psx.com.pk/indices/KSE30"
KEY = "GET::text::" + URL


@pytest.fixture
def page(portal):
    portal.page("/indices/KSE30", "basket_roll_kse30.html")
    return portal


@pytest.fixture
def fetches(spy):
    return spy(basket_roll, "fetch_html")


def test_constituents_as_a_frame_only_for_exactly_dataframe(page, logged):
    df = basket_roll.get_basket_roll("KSE30")
    assert df.index.tolist() == ["OGDC", "HUBC", "LUCK"]
    assert df.loc["OGDC", ["%CHANGE", "VOLUME", "MARKET_CAP"]].tolist() == [-0.43, 5233000, 459768.21]
    for format in ("json", "JSON", "records", "DataFrame"):
        assert basket_roll.get_basket_roll("KSE30", format) == to_json(df)
    assert logged == []


def test_the_page_is_cached_for_basket_roll_ttl(page, fetches):
    basket_roll.get_basket_roll("KSE30")
    basket_roll.get_basket_roll("KSE30", force_refresh=True)  # its own request, not stored
    basket_roll.get_basket_roll("KSE30")                      # requests again and stores
    basket_roll.get_basket_roll("KSE30")
    assert len(page.calls) == 3
    assert [kwargs for _, kwargs in fetches] == [{"timeout": 30.0, "ttl": 60}, {"timeout": 30.0, "ttl": None},
                                                 {"timeout": 30.0, "ttl": 60}, {"timeout": 30.0, "ttl": 60}]


def test_forced_refreshes_leave_nothing_cached(page):
    basket_roll.get_basket_roll("KSE30")
    assert cache.cache_get(KEY) is not None
    basket_roll.get_basket_roll("KSE30", "dataframe", "yes")
    basket_roll.get_basket_roll("KSE30", force_refresh=True)
    assert len(page.calls) == 3 and cache.cache_get(KEY) is None


def test_a_failed_forced_refresh_still_drops_the_page(portal):
    cache.cache_set(KEY, "<html></html>", 300)
    portal.text("/indices/KSE30", "down", status=503)
    assert basket_roll.get_basket_roll("KSE30", force_refresh=True) is None
    assert cache.cache_get(KEY) is None


def test_the_page_stored_by_the_index_lookup_is_shared(page):
    page.page("/indices", "indices_overview.html")
    pd.testing.assert_frame_equal(indices.get_index("KSE30"), basket_roll.get_basket_roll("KSE30"))
    assert [call.request.url for call in page.calls].count(URL) == 1


@pytest.mark.parametrize("ttl, used", [(30.9, 30), (45, 45), (None, None), (0, 0), (True, True)])
def test_basket_roll_ttl_is_read_at_each_call(page, fetches, monkeypatch, ttl, used):
    monkeypatch.setattr(basket_roll, "BASKET_ROLL_TTL", ttl)
    basket_roll.get_basket_roll("KSE30")
    assert fetches[0][1]["ttl"] == used and type(fetches[0][1]["ttl"]) is type(used)
    assert (cache.cache_get(KEY) is not None) == bool(used)


def test_a_text_ttl_fails_before_anything_is_deleted_or_fetched(page, fetches, monkeypatch, logged):
    cache.cache_set(KEY, "<html></html>", 300)
    monkeypatch.setattr(basket_roll, "BASKET_ROLL_TTL", "60")
    assert basket_roll.get_basket_roll("KSE30", force_refresh=True) is None
    assert logged == [("ERROR", "Error getting constituents for KSE30: Expected int, got str")]
    assert fetches == [] and cache.cache_get(KEY) == "<html></html>"


def test_a_page_without_constituents(portal, logged):
    portal.page("/indices/XYZ", "indices_overview.html")
    assert basket_roll.get_basket_roll("XYZ") is None
    assert logged == [("ERROR", "Failed to parse constituents for XYZ")]
    portal.text("/indices/KSE30", "gone", status=404)
    assert basket_roll.get_basket_roll("KSE30") is None
    assert logged[-1] == ("ERROR", f"Error getting constituents for KSE30: HTTP 404 for {URL}")


class Untestable:
    def __bool__(self):
        raise ValueError("no truth")


@pytest.mark.parametrize("call, error, message", [
    (lambda: basket_roll.get_basket_roll(), TypeError, None),
    (lambda: basket_roll.get_basket_roll(None), TypeError,
     "Argument 'index_code' has incorrect type (expected str, got NoneType)"),
    (lambda: basket_roll.get_basket_roll("KSE30", None), TypeError,
     "Argument 'format' has incorrect type (expected str, got NoneType)"),
    (lambda: basket_roll.get_basket_roll("KSE30", force_refresh=Untestable()), ValueError, "no truth"),
])
def test_wrong_arguments_raise(portal, call, error, message, logged):
    with pytest.raises(error) as raised:
        call()
    assert message is None or str(raised.value) == message
    assert logged == [] and len(portal.calls) == 0
