// The rules that read a symbol and its status tags out of a table cell of a
// portal page, written once for every tree the cell may come from.
//
// A cell type gives, each only when asked:
//   py::object data_search() const       the "data-search" attribute, or None
//   py::object first_href() const        the href of the first <a> that has one, or None
//   py::object symbol_link_text() const  the first a.tbl__symbol's text: its first
//                                        <strong>'s get_text(strip=True) when it holds
//                                        one, else its own; None without such a link
//   py::object stripped_text() const     get_text(strip=True) of the cell
//   py::object raw_text() const          get_text() of the cell
//   py::list tag_box_texts() const       get_text(strip=True) of every div.tag, in order
// Texts are str objects. `read_symbol_cell(cell)` then gives
// {"symbol": ..., "tags": [...]}: the symbol from the first of the attribute, the
// first link's /company/ path, the link text without one trailing XD/XR/NC/DC, and
// two to six letters or digits starting the cell text; the tags from the boxes,
// else from the words XD, NC, DC and XR of the raw text.
//
// Call load_symbol_cell_rules() from the init of a module that reads cells.
#pragma once

#include "support/python.hpp"

namespace mq {

// Compiles the patterns of the non-ASCII fallbacks; safe to call more than once.
void load_symbol_cell_rules();

namespace cell_text {

// The interned "".
py::handle empty();
bool is_empty(py::handle text);
// text.strip() and text.upper(), exactly as str does them.
py::object strip(py::handle text);
py::object upper(py::handle text);

// re.search("/company/([A-Z0-9]+)", href, re.I)[1].upper(), or None.
py::object company_symbol(py::handle href);

// The four symbol sources; each gives "" when it yields nothing.
py::object symbol_from_attribute(py::handle value);
py::object symbol_from_href(py::handle href);
py::object symbol_from_link_text(py::handle text);
py::object symbol_from_cell_text(py::handle text);

// Appends the non-empty box texts upper-cased.
void append_box_tags(py::handle box_texts, py::list& tags);
// Appends the whole words XD, NC, DC and XR of the text, upper-cased.
void append_tag_words(py::handle text, py::list& tags);

// {"symbol": symbol, "tags": tags}, a new dict.
py::object make_cell(py::handle symbol, py::handle tags);

// The length of a str without all its trailing upper-case status tags XD, XR
// and NC ("BOPXDNC" gives 3); with `spaced`, white space before a tag goes
// with it ("HBL XD" gives 3). At least one character is kept ("XD" gives 2).
Py_ssize_t length_without_status_tags(PyObject* text, bool spaced);

}  // namespace cell_text

// {"symbol": "", "tags": []}, new every call.
inline py::object empty_symbol_cell() { return cell_text::make_cell(cell_text::empty(), py::list()); }

template <class Cell>
py::object read_symbol_cell(const Cell& cell) {
    using namespace cell_text;
    py::object symbol = symbol_from_attribute(cell.data_search());
    if (cell_text::is_empty(symbol)) symbol = symbol_from_href(cell.first_href());
    if (cell_text::is_empty(symbol)) symbol = symbol_from_link_text(cell.symbol_link_text());
    if (cell_text::is_empty(symbol)) symbol = symbol_from_cell_text(cell.stripped_text());
    py::list tags;
    append_box_tags(cell.tag_box_texts(), tags);
    if (tags.empty()) append_tag_words(cell.raw_text(), tags);
    return make_cell(symbol, tags);
}

}  // namespace mq
