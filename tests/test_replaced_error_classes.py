"""An error class of the package replaced by something that makes no exception:
where the call raises that error, it raises the TypeError of Python's own
`raise` instead ("exceptions must derive from BaseException"), chained to the
failure it was reporting, and the process goes on. Each case runs in a fresh
interpreter, so that one that ends the process fails alone."""

import json

import pytest

from http_server import closed_port_url

REPLACEMENTS = ["lambda message: 5", "lambda message: None", "str"]

# place: (setup, the name replaced, the call, the type of the failure reported, if it is always the same)
PLACES = {
    "request failure": ("import marquel.core.fetchers as target",
                        "PSXHTTPError", "target.fetch_json({refused!r})", "ConnectionError"),
    "request time-out": ("import marquel.core.fetchers as target",
                         "PSXTimeoutError", "target.fetch_html({late!r}, timeout=0.3)", "ReadTimeout"),
    "body read deadline": ("import marquel.core.fetchers as target",
                           "PSXTimeoutError", "target.fetch_html({dripping!r}, timeout=0.5)", None),
    "empty history": ("import marquel.endpoints.historical as target\n"
                      "target.fetch_post = down",
                      "PSXNotFoundError",
                      "target.get_historical_data('OGDC', '2024-01-01', '2024-01-31', show_progress=False)",
                      "RuntimeError"),
    "Market Watch retry": ("import marquel.ticker as target\n"
                           "target.fetch_html = down",
                           "PSXNotFoundError", "target.PSXTicker('OGDC').quote_sheet()", "RuntimeError"),
    "dividends": ("import marquel.ticker as target\n"
                  "import marquel.endpoints.dividends as dividends\n"
                  "dividends.get_dividend_info = down",
                  "PSXNotFoundError", "target.PSXTicker('OGDC').dividends()", "RuntimeError"),
}

CASE = """
import json
import marquel.core.fetchers as fetchers
fetchers._MIN_REQUEST_INTERVAL = 0.0

def down(*args, **kwargs):
    raise RuntimeError("the portal is down")

{setup}
target.{name} = {replacement}
try:
    result = {call}
except Exception as error:
    outcome = {{"raised": type(error).__name__, "message": str(error),
                "context": type(error.__context__).__name__}}
else:
    outcome = {{"returned": repr(result)}}
print(json.dumps(outcome))
"""


@pytest.mark.parametrize("replacement", REPLACEMENTS)
@pytest.mark.parametrize("place", PLACES)
def test_an_error_class_that_makes_no_exception_raises_a_type_error(run_python, server, place, replacement):
    urls = {"refused": closed_port_url(), "late": server.serve("/late", "<p>late</p>", delay=3.0),
            "dripping": server.serve("/dripping", "<p>" + "x" * 100 + "</p>", drip=0.1)}
    setup, name, call, failure = PLACES[place]
    done = run_python(CASE.format(setup=setup, name=name, replacement=replacement, call=call.format(**urls)))
    outcome = json.loads(done.stdout)
    assert outcome["raised"] == "TypeError"
    assert outcome["message"] == "exceptions must derive from BaseException"
    if failure:
        assert outcome["context"] == failure
