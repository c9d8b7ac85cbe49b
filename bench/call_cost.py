"""Per-call cost of argument-checked C++ functions beside Python functions of
the same body.

    PYTHONPATH=src .venv/bin/python bench/call_cost.py

Prints nanoseconds per call (the timing loop's own cost taken off) and the
ratio C++ / Python; the goal is a ratio of at most 1.1.
"""
import threading
import timeit

from marquel.core import cache
from marquel.format import tables


def py_format_currency(value):
    try:
        num_value = float(value)
        return f"{num_value:,.2f}"
    except (ValueError, TypeError, OverflowError):
        return str(value)


def py_format_percentage(value):
    try:
        num_value = float(value)
        return f"{num_value:.2f}%"
    except (ValueError, TypeError, OverflowError):
        return str(value)


def py_format_volume(value):
    try:
        num_value = int(float(value))
        if num_value >= 1_000_000_000:
            return f"{num_value / 1_000_000_000:.1f}B"
        if num_value >= 1_000_000:
            return f"{num_value / 1_000_000:.1f}M"
        if num_value >= 1_000:
            return f"{num_value / 1_000:.1f}K"
        return str(num_value)
    except (ValueError, TypeError, OverflowError):
        return str(value)


_table = {}
_lock = threading.Lock()


def py_cache_get(key):
    if type(key) is not str:
        raise TypeError(f"Argument 'key' has incorrect type (expected str, got {type(key).__name__})")
    with _lock:
        entry = _table.get(key)
    return None if entry is None else entry[0]


CASES = [
    ("format_currency(1234.5)", tables.format_currency, py_format_currency, (1234.5,)),
    ("format_currency(-98765432.125)", tables.format_currency, py_format_currency, (-98765432.125,)),
    ("format_currency('abc')", tables.format_currency, py_format_currency, ("abc",)),
    ("format_percentage(1.15)", tables.format_percentage, py_format_percentage, (1.15,)),
    ("format_volume(1500000)", tables.format_volume, py_format_volume, (1_500_000,)),
    ("format_volume(999)", tables.format_volume, py_format_volume, (999,)),
    ("cache_get('missing')", cache.cache_get, py_cache_get, ("GET::text::missing",)),
]


def per_call_ns(function, args, number):
    timer = timeit.Timer("f(*a)", globals={"f": function, "a": args})
    empty = timeit.Timer("pass")
    best = min(timer.repeat(repeat=7, number=number))
    loop = min(empty.repeat(repeat=7, number=number))
    return (best - loop) / number * 1e9


def main():
    number = 200_000
    print(f"{'call':34} {'C++ ns':>8} {'Python ns':>10} {'ratio':>6}")
    for label, native, python, args in CASES:
        assert native(*args) == python(*args), label
        native_ns = per_call_ns(native, args, number)
        python_ns = per_call_ns(python, args, number)
        print(f"{label:34} {native_ns:8.1f} {python_ns:10.1f} {native_ns / python_ns:6.2f}")


if __name__ == "__main__":
    main()
