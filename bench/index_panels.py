"""The five index detail panels of the home page beside the trees they are read from.

    .venv/bin/python bench/index_panels.py

get_all_gauge_strip_detailed fetches the portal's home page once per index
(KSE100, KMI30, KSE30, ALLSHR, KMIALLSHR), builds its tree with Beautiful
Soup's "html.parser" and reads one detail panel into a frame. Here the HTTP
layer answers from memory with tests/pages/home.html, and the whole call is
timed beside BeautifulSoup(page, "html.parser") run five times: the tree
building that the call cannot avoid. Goal: at most 1.2 times that floor.
Prints milliseconds (best of several runs) and the ratio.
"""
import timeit
import types
from pathlib import Path

from bs4 import BeautifulSoup
from loguru import logger

from marquel.endpoints import gauge_depth

PAGE = (Path(__file__).resolve().parent.parent / "tests" / "pages" / "home.html").read_text(encoding="utf-8")
REPEAT = 9


class InMemoryResponse:
    """The home page as the HTTP library would hand it over."""
    status_code = 200
    text = PAGE

    def raise_for_status(self):
        pass


def serve_from_memory():
    def get(url, **options):
        return InMemoryResponse()
    gauge_depth.requests = types.SimpleNamespace(get=get, exceptions=gauge_depth.requests.exceptions)


def best_ms(work):
    return min(timeit.repeat(work, number=1, repeat=REPEAT)) * 1e3


def main():
    serve_from_memory()
    logger.remove()
    detailed = gauge_depth.get_all_gauge_strip_detailed()
    assert detailed is not None and len(detailed.index.unique("INDEX")) == 5
    floor = best_ms(lambda: [BeautifulSoup(PAGE, "html.parser") for _ in range(5)])
    ours = best_ms(gauge_depth.get_all_gauge_strip_detailed)
    print(f"home page {len(PAGE) / 1024:.0f} KiB, five panels, {len(detailed)} metrics")
    print(f"{'five html.parser trees ms':>26} {'get_all_gauge_strip_detailed ms':>32} {'ratio':>6}")
    print(f"{floor:>26.1f} {ours:>32.1f} {ours / floor:>6.2f}")


if __name__ == "__main__":
    main()
