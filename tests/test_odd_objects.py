"""Readers given objects that are not what they seem: soup-like or lxml-like
objects whose texts and attributes are no text, records whose keys run code
when compared, and cells, labels and tags whose own code takes them out of the
page or empties the lists that hold them (any list that holds an object, ours
too, is within its reach through the garbage collector). Each case runs in its
own interpreter under Python's debug allocator, which fills freed memory, so
that reading text that is not there, or using an item after its list let it
go, ends the process instead of passing by luck.
"""

import os
import subprocess
import sys
import textwrap

import pytest

import marquel

SECTOR_LABELS_NOT_TEXT = """
from marquel.endpoints.sectors import _parse_sector_constituents_html

class Label:  # upper-cases to itself and holds nothing: never "NAME"
    def upper(self):
        return self
    def __contains__(self, part):
        return False

class Cell:
    def get_text(self, strip=False):
        return Label()
    def get(self, name, default=None):
        return default

class Row:
    def find_all(self, names):
        return [Cell(), Cell()]

class Table:
    def get_text(self, *separator):
        return "0801"
    def find(self, name):
        return Row()
    def find_all(self, name):
        return [Row(), Row()]

class Soup:
    def find_all(self, name):
        return [Table(), Table()]

print(_parse_sector_constituents_html(Soup(), "0801"))
"""

RECORD_EMPTIED_BY_A_KEY = """
from marquel.core.parsers import parse_performers_json

record = {}

class Key(str):
    def __eq__(self, other):
        record.clear()
        return str.__eq__(self, other)
    __hash__ = str.__hash__

for i in range(50):
    record[Key(f"column{i}")] = "x"
record[Key("symbol")] = "OGDC"
record[Key("SYMBOL")] = "OGDC"  # the same heading: the two keys are compared
frames = parse_performers_json({"data": {"top_active": [record]}})
print([len(frame) for frame in frames.values()])
"""

PANEL_TEXT_NOT_TEXT = """
from marquel.endpoints.gauge_depth import _extract_index_data

# Bytes whose content, read as the internals of a str, says "not compact, data at
# address 16": reading them as text ends the process.
BYTES_READ_AS_TEXT = bytes(24) + (16).to_bytes(8, "little") + b"1 - 2" * 20

class Element:
    def __init__(self, text):
        self.text = text
    def get_text(self, *separator, strip=False):
        return self.text
    def select_one(self, selector):
        return {".stats_label": Element("High"), ".stats_value": Element(BYTES_READ_AS_TEXT)}.get(selector)
    def select(self, selector):
        return [Element(None)] if selector == ".stats_item" else []
    def has_attr(self, name):
        return False

data = _extract_index_data(Element(None), "KSE100")
print(sorted(data))
"""

PANEL_LABEL_NOT_TEXT = """
from marquel.endpoints.gauge_depth import _extract_index_data

class Element:  # a stats item whose label is no text, beside a range element
    def get_text(self, *separator, strip=False):
        return 12345
    def select_one(self, selector):
        return Element() if selector in (".stats_label", ".stats_value", ".numRange") else None
    def select(self, selector):
        return [Element()] if selector == ".stats_item" else []
    def has_attr(self, name):
        return True
    def __getitem__(self, name):
        return "1"

print(_extract_index_data(Element(), "KSE100"))  # label + " low" fails: the panel's failure
"""

LXML_LIKE = """
from marquel.core.parsers import _symbol_cell_of_lxml

class Element:
    tail = None
    children = ()
    def __init__(self, tag, text, **attributes):
        self.tag, self.text, self.attributes = tag, text, attributes
    def get(self, name, default=None):
        return self.attributes.get(name, default)
    def __len__(self):
        return len(self.children)
    def __iter__(self):
        return iter(self.children)
    def iterancestors(self, *tags):
        return iter(getattr(self, "ancestors", ()))
"""

CLASS_NOT_TEXT = LXML_LIKE + """
# A class that is no text lists no class: neither a symbol link nor a tag box.
link = Element("a", "OGDC", **{"class": 12345})
box = Element("div", "XD", **{"class": 12345.5})
cell = Element("td", " ")
cell.children = (link, box)
print(_symbol_cell_of_lxml(cell))
"""

TEXT_NOT_TEXT = LXML_LIKE + """
print(_symbol_cell_of_lxml(Element("td", 12345)))
"""

ANCESTOR_TAG_NOT_TEXT = LXML_LIKE + """
cell = Element("td", "OGDC")
cell.ancestors = (Element(12345, None),)
print(_symbol_cell_of_lxml(cell))
"""

PROFILE_VALUE_STRIPPED_TO_NO_TEXT = """
import pandas as pd
import marquel.ticker as ticker

class Value(str):  # str() gives itself, and strip() something that is no text
    def __str__(self):
        return self
    def strip(self, *chars):
        return (1, 2)

ticker.get_issuer_profile = lambda symbol, format: pd.DataFrame(
    {"CATEGORY": ["Profile"], "METRIC": ["Website"], "VALUE": [Value("psx.com.pk")]})
ticker.PSXTicker.quote_sheet = lambda self: pd.DataFrame()
print(ticker.PSXTicker("OGDC").info)
"""


def reading_with(module, function, program):
    """The program with marquel.endpoints.<module>.<function> imported as `read`."""
    return f"from marquel.endpoints.{module} import {function} as read\n" + program


TAG_TAKEN_OUT_BY_ITS_KNOWN_XML = """
import weakref
from bs4 import BeautifulSoup

class TakesTagOut:  # a tag's known_xml: asking for its truth takes the tag out of the page
    def __init__(self, tag):
        self.tag = weakref.ref(tag)
    def __bool__(self):
        self.tag().decompose()
        return False

soup = BeautifulSoup("<p>OGDC</p>", "html.parser")
soup.p.known_xml = TakesTagOut(soup.p)
print(read(soup, "OGDC"))
"""

LISTING_CELL_EMPTIES_ITS_LISTS = """
import gc
from decimal import Decimal
import pandas as pd

class Sector(Decimal):  # missing, and its missing-value test empties every list that holds it
    def __ne__(self, other):
        for holder in gc.get_referrers(self):
            if type(holder) is list:
                holder.clear()
        return True

print(list(read(pd.DataFrame({"Sector": [Sector(1), "CEMENT", "x"]}))["SECTOR"]))
"""

SECTOR_HEADING_CELLS_EMPTIED = """
from marquel.endpoints.sectors import _parse_sector_constituents_html

cells = []

class Cell:  # reading it empties the list of cells it came in
    def get_text(self, strip=False):
        cells.clear()
        return "NAME"
    def get(self, name, default=None):
        return default

class Row:
    def find_all(self, names):
        cells[:] = [Cell(), Cell()]
        return cells

class Table:
    def get_text(self, *separator):
        return "0801"
    def find(self, name):
        return Row()
    def find_all(self, name):
        return [Row(), Row()]

class Soup:
    def find_all(self, name):
        return [Table(), Table()]

print(_parse_sector_constituents_html(Soup(), "0801"))
"""

RECORD_KEYS_EMPTIED_BY_A_KEY = """
import gc
from marquel.core.parsers import parse_performers_json

class Key(str):  # comparing it empties every list that holds it
    def __eq__(self, other):
        for holder in gc.get_referrers(self):
            if type(holder) is list:
                holder.clear()
        return str.__eq__(self, other)
    __hash__ = str.__hash__

record = {Key("symbol"): "OGDC", Key("SYMBOL"): "OGDC", Key("price"): 1.5}
frames = parse_performers_json({"data": {"top_active": [record]}})
print([len(frame) for frame in frames.values()])
"""

PANEL_ITEMS_EMPTIED_BY_A_KEY = """
import gc
from marquel.endpoints.gauge_depth import _create_index_dataframe

class Key(str):  # reading its text empties every list that holds one of its pairs
    def __str__(self):
        for pair in gc.get_referrers(self):
            if type(pair) is tuple:
                for holder in gc.get_referrers(pair):
                    if type(holder) is list:
                        holder.clear()
        return "High"

print(list(_create_index_dataframe({Key("High"): "2", "Low": "1"}, "KSE100").index))
"""

SECTOR_SUMMARY_CELLS_EMPTIED_BY_A_COUNT = """
import gc
import pandas as pd
import marquel.market as market

class Count:  # a number whose value empties every list that holds it
    def __float__(self):
        for holder in gc.get_referrers(self):
            if type(holder) is list:
                holder.clear()
        return 1.0

market.get_sector_summary = lambda format: pd.DataFrame({"ADVANCE": [Count(), 2]}, index=["0801", "0802"])
market.get_quote_sheet = lambda format: None
print([(sector["code"], sector["advances"]) for sector in market.get_sector_breakdown()["sectors"]])
"""

INDEX_CODES_EMPTIED_BY_A_CODE = """
import gc
import pandas as pd
import marquel.market as market

class Code(str):  # looking it up empties every list that holds it
    def __hash__(self):
        for holder in gc.get_referrers(self):
            if type(holder) is list:
                holder.clear()
        return str.__hash__(self)

codes = [Code("KSE100"), Code("KSE30"), Code("KMI30")]
market.get_gauge_strip = lambda format: pd.DataFrame({"CURRENT": [1.0, 2.0, 3.0]}, index=codes)
market.get_basket_roll = lambda code: None
print([entry[0] for entry in market.get_indices_breakdown()["indices"]])
"""

LISTING_LABELS_EMPTIED_BY_A_LABEL = """
import gc
import pandas as pd
import marquel.endpoints.approved_roll as approved_roll
import marquel.endpoints.barred_roll as barred_roll

class Label(str):  # once armed, looking it up empties every list that holds it
    armed = False
    def __hash__(self):
        for holder in gc.get_referrers(self) if self.armed else ():
            if type(holder) is list:
                holder.clear()
        return str.__hash__(self)

compliant = pd.DataFrame({Label("NAME"): ["A"], "SHARES": [1]}, index=["OGDC"])
approved_roll.get_approved_roll = lambda format: compliant
barred_roll.get_barred_roll = lambda format: pd.DataFrame({"NAME": ["B"], "REASON": ["late"]}, index=["HBL"])
Label.armed = True
print(list(barred_roll.get_all_listings_combined().columns))
"""

INDEX_ROWS_EMPTIED_BY_A_ROW = """
import gc
from marquel.endpoints.gauge_strip import _parse_gauge_strip_html

class Row:  # reading it empties every list that holds it
    def select(self, selector):
        for holder in gc.get_referrers(self):
            if type(holder) is list:
                holder.clear()
        return []

class Soup:
    def select(self, selector):
        return [Row(), Row()]

print(_parse_gauge_strip_html(Soup()))
"""

MONTH_PLACES_MOVED_BY_AS_COMPLETED = """
import pandas as pd
import marquel.endpoints.historical as historical

historical._download_data = lambda symbol, month: pd.DataFrame()

def as_completed(position):  # hands the tasks back with their places moved far away
    for task in position:
        position[task] = 10**6
    return list(position)

historical.as_completed = as_completed
try:
    historical.get_historical_data("OGDC", "2024-01-01", "2024-03-01", show_progress=False)
except Exception as error:
    print(type(error).__name__)
"""

PROFILE_PLACES_MOVED_BY_A_CATEGORY = """
import gc
import pandas as pd
import marquel.ticker as ticker

class Category(str):  # comparing it moves every place in the dicts that hold it
    def __eq__(self, other):
        for holder in gc.get_referrers(self):
            if type(holder) is dict and self in holder.keys():
                for key in holder:
                    holder[key] = 10**6
        return str.__eq__(self, other)
    __hash__ = str.__hash__

profile = pd.DataFrame({"CATEGORY": [Category("Profile"), Category("Profile")], "METRIC": ["Website", "CEO"],
                        "VALUE": ["psx.com.pk", "A"]})
ticker.get_issuer_profile = lambda symbol, format: profile
ticker.fetch_html = lambda *a, **k: "<table></table>"
print(ticker.PSXTicker("OGDC").info["Profile"])
"""

ATTRIBUTE_ITEMS_EMPTIED_BY_AN_ITEM = """
import gc
from bs4 import BeautifulSoup

class Target(str):  # comparing it empties every list that holds it
    def __eq__(self, other):
        for holder in gc.get_referrers(self):
            if type(holder) is list:
                holder.clear()
        return False
    __hash__ = str.__hash__

soup = BeautifulSoup('<div class="tabs__panel"><table class="tbl"><tbody><tr><td>1 Jan 2024</td>'
                     '<td>Results</td><td><a href="/r.pdf">PDF</a></td></tr></tbody></table></div>',
                     "html.parser")
soup.a["target"] = [Target("_self"), Target("_top"), Target("x")]
print(read(soup, "OGDC")["PDF_LINK"].tolist())
"""

@pytest.mark.parametrize(
    "program, printed",
    [
        (SECTOR_LABELS_NOT_TEXT, "None"),
        (PANEL_TEXT_NOT_TEXT, "['High', 'Index']"),
        (PANEL_LABEL_NOT_TEXT, "{}"),
        (RECORD_EMPTIED_BY_A_KEY, "[0, 0, 0]"),
        (CLASS_NOT_TEXT, "{'symbol': 'OGDCXD', 'tags': []}"),
        (TEXT_NOT_TEXT, "{'symbol': '', 'tags': []}"),
        (ANCESTOR_TAG_NOT_TEXT, "{'symbol': 'OGDC', 'tags': []}"),
        (PROFILE_VALUE_STRIPPED_TO_NO_TEXT, "{'symbol': 'OGDC', 'Profile': {'Website': 'psx.com.pk'}}"),
        (reading_with("issuer_profile", "_parse_fundamentals_html", TAG_TAKEN_OUT_BY_ITS_KNOWN_XML), "None"),
        (reading_with("announcements", "_parse_announcements_html", TAG_TAKEN_OUT_BY_ITS_KNOWN_XML), "None"),
        (reading_with("approved_roll", "_clean_approved_roll_data", LISTING_CELL_EMPTIES_ITS_LISTS),
         "['Unknown', 'Cement', 'X']"),
        (reading_with("barred_roll", "_clean_barred_roll_data", LISTING_CELL_EMPTIES_ITS_LISTS),
         "['Unknown', 'Cement', 'X']"),
        (SECTOR_HEADING_CELLS_EMPTIED, "None"),
        (RECORD_KEYS_EMPTIED_BY_A_KEY, "[1, 0, 0]"),
        (PANEL_ITEMS_EMPTIED_BY_A_KEY, "['High', 'Low']"),
        (SECTOR_SUMMARY_CELLS_EMPTIED_BY_A_COUNT, "[('0801', 1.0), ('0802', 2.0)]"),
        (INDEX_CODES_EMPTIED_BY_A_CODE, "['KSE100', 'KSE30', 'KMI30']"),
        (LISTING_LABELS_EMPTIED_BY_A_LABEL, "['NAME', 'SHARES', 'COMPLIANCE_STATUS', 'NON_COMPLIANCE', 'REASON']"),
        (INDEX_ROWS_EMPTIED_BY_A_ROW, "None"),
        (MONTH_PLACES_MOVED_BY_AS_COMPLETED, "IndexError"),
        (reading_with("announcements", "_parse_announcements_html", ATTRIBUTE_ITEMS_EMPTIED_BY_AN_ITEM), "[None]"),
        (PROFILE_PLACES_MOVED_BY_A_CATEGORY,
         "{'Business Description': 'No business description available for OGDC on PSX website.', "
         "'Website': 'No website available for OGDC on PSX website.'}"),
    ],
    ids=["sector-labels-not-text", "panel-text-not-text", "panel-label-not-text", "record-emptied-by-a-key", "class-not-text", "text-not-text",
         "ancestor-tag-not-text", "profile-value-stripped-to-no-text", "fundamentals-tag-taken-out-by-its-known-xml",
         "announcements-tag-taken-out-by-its-known-xml", "approved-roll-cell-empties-its-lists",
         "barred-roll-cell-empties-its-lists", "sector-heading-cells-emptied", "record-keys-emptied-by-a-key",
         "panel-items-emptied-by-a-key", "sector-summary-cells-emptied-by-a-count", "index-codes-emptied-by-a-code",
         "listing-labels-emptied-by-a-label", "index-rows-emptied-by-a-row", "month-places-moved-by-as-completed",
         "attribute-items-emptied-by-an-item", "profile-places-moved-by-a-category"],
)
def test_odd_objects_are_read_without_crashing(program, printed):
    env = dict(os.environ, PYTHONMALLOC="debug",
               PYTHONPATH=os.path.dirname(os.path.dirname(marquel.__file__)))
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(program)], env=env,
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.strip() == printed
