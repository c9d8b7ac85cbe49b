"""The five index detail panels of the home page beside the trees they are read from.

    .venv/bin/python bench/index_panels.py

get_all_gauge_strip_detailed fetches the portal's home page once per index
(KSE100, KMI30, KSE30, ALLSHR, KMIALLSHR), builds its tree with Beautiful
Soup's "html.parser" and reads one detail panel into a frame. Here the HTTP
layer answers from memory with tests/pages/home.html (a streamed response
whose body the library's bounded reader reads), and the whole call is
timed beside BeautifulSoup(page, "html.parser") run five times: the tree
building that the call cannot avoid. Goal: at most 1.2 times that floor.
Prints milliseconds (best of several runs) and the ratio.
"""
import io
import timeit
import types
from pathlib import Path

import requests
import urllib3
from bs4 import BeautifulSoup
from loguru import logger

from marquel.endpoints import gauge_depth

PAGE = (Path(__file__).resolve().parent.parent / "tests" / "pages" / "home.html").read_text(encoding="utf-8")
BODY = PAGE.encode("utf-8")
REPEAT = 15


def in_memory_response(url):
    """The home page as requests hands over a streamed answer, its body unread."""
    response = requests.Response()
    response.status_code = 200
    response.url = url
    response.headers["Content-Type"] = "text/html; charset=utf-8"
    response.encoding = "utf-8"
    response.raw = urllib3.HTTPResponse(body=io.BytesIO(BODY), preload_content=False, status=200,
                                        headers={"Content-Type": "text/html; charset=utf-8"})
    return response


def serve_from_memory():
    def get(url, **options):
        return in_memory_response(url)
    gauge_depth.requests = types.SimpleNamespace(get=get, exceptions=requests.exceptions)


def best_ms(*works):
    """The best time of each work in milliseconds, the works run in turns so
    that a busy machine weighs on all of them alike."""
    best = [float("inf")] * len(works)
    for _ in range(REPEAT):
        for i, work in enumerate(works):
            best[i] = min(best[i], timeit.timeit(work, number=1) * 1e3)
    return best


def main():
    serve_from_memory()
    logger.remove()
    detailed = gauge_depth.get_all_gauge_strip_detailed()
    assert detailed is not None and len(detailed.index.unique("INDEX")) == 5
    floor, ours = best_ms(lambda: [BeautifulSoup(PAGE, "html.parser") for _ in range(5)],
                          gauge_depth.get_all_gauge_strip_detailed)
    print(f"home page {len(PAGE) / 1024:.0f} KiB, five panels, {len(detailed)} metrics")
    print(f"{'five html.parser trees ms':>26} {'get_all_gauge_strip_detailed ms':>32} {'ratio':>6}")
    print(f"{floor:>26.1f} {ours:>32.1f} {ours / floor:>6.2f}")


if __name__ == "__main__":
    main()
