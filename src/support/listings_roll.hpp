// The listings frame of one portal page, kept in a frame slot of the cache
// module: the one road of get_approved_roll and get_barred_roll.
//
// The slot is asked first; a frame held there is returned as it is (the very
// object, or its records), with no request. Otherwise the page is fetched with
// the browser GET outside the shared session, its listings table read with
// Beautiful Soup ("html.parser"), cleaned by the module's cleaning function,
// indexed by SYMBOL, passed through beautify_dataframe and stored; the stored
// frame is the one returned. Every failure (the request, a status of 400 or
// more, a page without the table, a row longer than the headings, the slot)
// gives None, with no line logged and nothing stored.
#pragma once

#include "support/function.hpp"

namespace mq::listings {

// Names of the module globals that make up one listings road.
struct Roll {
    py::handle get_cached;  // the slot's getter, e.g. get_cached_approved_roll
    py::handle set_cached;  // its setter
    py::handle url;         // the page's address, e.g. LISTINGS_NC_URL
    py::handle clean;       // the cleaning function, e.g. _clean_approved_roll_data
};

// Binds what a listings module reads the page with, as module globals: pd
// (pandas), the typing names of its signatures, requests, BeautifulSoup and re.
void bind_page_tools(py::module_& module);

// The first table of class "tbl" of the page as a frame of texts: columns named
// by the texts of its thead's th cells, one row per tr of its tbody holding the
// texts of the row's td and th cells with every "," removed (short rows padded
// with None). None when the page has no such table, the table no thead or tbody,
// or the tbody no tr; raises when a row is longer than the headings.
py::object read_table(const Call& call, py::handle html);

// The listings frame (records when format is "json"), or None on any failure.
py::object get_roll(const Call& call, const Roll& roll, py::handle format);

}  // namespace mq::listings
