import math
import sys
import threading
import time

import pandas as pd
import pytest

from marquel.core import cache

SLOTS = [
    (cache.get_cached_approved_roll, cache.set_cached_approved_roll),
    (cache.get_cached_barred_roll, cache.set_cached_barred_roll),
    (cache.get_cached_combined_listings, cache.set_cached_combined_listings),
]


def test_entry_is_served_until_its_ttl_ends():
    cache.cache_set("k", "page", 0.2)
    assert cache.cache_get("k") == "page"
    time.sleep(0.3)
    assert cache.cache_get("k") is None


def test_hit_returns_the_stored_object():
    value = {"rows": [1, 2]}
    cache.cache_set("k", value, 60)
    assert cache.cache_get("k") is value


@pytest.mark.parametrize("ttl", [0, 0.0, -5, -math.inf, math.nan])
def test_ttl_that_is_not_positive_keeps_nothing(ttl):
    cache.cache_set("k", "old", 60)
    cache.cache_set("k", "new", ttl)
    assert cache.cache_get("k") is None


@pytest.mark.parametrize("ttl", [1e10, 1e300, sys.float_info.max, math.inf])
def test_ttl_too_long_for_the_clock_never_ends(ttl):
    cache.cache_set("k", "page", ttl)
    assert cache.cache_get("k") == "page"


def test_none_stored_reads_as_a_miss():
    cache.cache_set("k", None, 60)
    assert cache.cache_get("k") is None


@pytest.mark.parametrize("key", ["", "a\x00b", "ü", "u\u0308", "\ud800"])
def test_keys_are_kept_apart_by_their_exact_text(key):
    cache.cache_set("a", "plain", 60)
    cache.cache_set(key, "odd", 60)
    assert cache.cache_get(key) == "odd"
    assert cache.cache_get("a") == "plain"


def test_delete_removes_the_entry_and_a_missing_key_is_no_error():
    cache.cache_set("k", "page", 60)
    assert cache.cache_delete("k") is None
    assert cache.cache_get("k") is None
    assert cache.cache_delete("k") is None


@pytest.mark.parametrize("call, name", [
    (lambda: cache.cache_get(1), "int"),
    (lambda: cache.cache_set(b"k", "v", 60), "bytes"),
    (lambda: cache.cache_delete(None), "NoneType"),
])
def test_key_must_be_text(call, name):
    with pytest.raises(TypeError) as raised:
        call()
    assert str(raised.value) == f"Argument 'key' has incorrect type (expected str, got {name})"


def test_ttl_must_be_a_real_number():
    with pytest.raises(TypeError, match="^must be real number, not str$"):
        cache.cache_set("k", "v", "60")


def test_listing_slots_are_independent_and_hand_back_the_frame():
    assert cache.LISTINGS_TTL == 3600.0
    frames = [pd.DataFrame({"SYMBOL": [name]}) for name in ("OGDC", "PPL", "HBL")]
    assert [get() for get, _ in SLOTS] == [None, None, None]
    for (_, put), frame in zip(SLOTS, frames):
        assert put(frame) is None
    assert all(get() is frame for (get, _), frame in zip(SLOTS, frames))


def test_clear_empties_entries_and_slots():
    cache.cache_set("k", "page", 60)
    for _, put in SLOTS:
        put(pd.DataFrame())
    cache.cache_clear()
    assert cache.cache_get("k") is None
    assert [get() for get, _ in SLOTS] == [None, None, None]


def test_threads_setting_and_getting_at_once():
    failures = []
    start = threading.Barrier(8)

    def work(n):
        start.wait()
        for i in range(2000):
            mine = (n, i)
            cache.cache_set(f"own-{n}", mine, 60)
            cache.cache_set("shared", mine, 60)
            if cache.cache_get(f"own-{n}") is not mine:
                failures.append(("own", n, i))
            shared = cache.cache_get("shared")
            if not (shared is None or type(shared) is tuple):
                failures.append(("shared", n, shared))
            if i % 100 == 0:
                cache.cache_delete("shared")

    threads = [threading.Thread(target=work, args=(n,)) for n in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(30)
    assert failures == []
    assert [cache.cache_get(f"own-{n}") for n in range(8)] == [(n, 1999) for n in range(8)]
