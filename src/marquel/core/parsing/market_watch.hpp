// Parser of the portal's Market Watch page "/market-watch": one row per listed
// symbol under the headings SYMBOL, SECTOR, LISTED IN, LDCP, OPEN, HIGH, LOW,
// CURRENT, CHANGE, CHANGE (%) and VOLUME.
//
// The frame keeps the portal's headings: Sector, Listed In, LDCP, Open, High,
// Low, Current, Change, Change % and Volume. It is indexed by the symbol as the
// page shows it: the symbol of the symbol cell followed by its XD, XR and NC
// tags ("OGDCXD"; a DC tag is not part of the symbol's text). Sector is the
// sector's upper-case name, as the sector summary writes it (a sector code
// such as "0820" is mapped to its name); Listed In the page's list of indices
// ("KSE100,ALLSHR,KMI30"); prices, changes and the percentage change (1.15% is
// 1.15) are float64 and Volume is Int64 (float64 when a volume has a
// fraction), missing where a cell holds "-" or no number. Rows without a symbol
// are left out.
#pragma once

#include "support/frames.hpp"
#include "table_layout.hpp"

namespace market_watch_parsers {

namespace py = pybind11;
using namespace page_tables;

inline PyObject* utils_module = nullptr;  // marquel.core.utils, for the sector names

inline bool is_symbol(std::string_view h) { return h == "SYMBOL" || h == "SCRIP"; }
inline bool is_sector(std::string_view h) { return h == "SECTOR"; }
inline bool is_listed_in(std::string_view h) { return starts_with(h, "LISTED"); }
inline bool is_ldcp(std::string_view h) { return h == "LDCP"; }
inline bool is_open(std::string_view h) { return h == "OPEN"; }
inline bool is_high(std::string_view h) { return h == "HIGH"; }
inline bool is_low(std::string_view h) { return h == "LOW"; }
inline bool is_current(std::string_view h) { return h == "CURRENT"; }
inline bool is_change(std::string_view h) { return h == "CHANGE"; }
inline bool is_percent(std::string_view h) { return is_percent_change(h); }
inline bool is_volume(std::string_view h) { return starts_with(h, "VOLUME"); }

inline const Layout<10> kQuoteSheet = {
    "Symbol",
    Key::Symbol,
    is_symbol,
    {
        {"Sector", Values::UpperText, is_sector},
        {"Listed In", Values::Text, is_listed_in},
        {"LDCP", Values::Number, is_ldcp},
        {"Open", Values::Number, is_open},
        {"High", Values::Number, is_high},
        {"Low", Values::Number, is_low},
        {"Current", Values::Number, is_current},
        {"Change", Values::Change, is_change},
        {"Change %", Values::ChangePercent, is_percent},
        {"Volume", Values::Count, is_volume},
    },
};

// XD, XR or NC: the tags that the page's symbol text carries.
inline bool is_symbol_tag(py::handle tag) {
    return mq::is_text(tag, "XD") || mq::is_text(tag, "XR") || mq::is_text(tag, "NC");
}

// The rows of the table, keyed by the symbol with its tags.
struct QuoteRows : HtmlRows {
    py::object key(size_t row, int position, Key) const {
        py::handle cell = cell_at(table.rows[row], position);
        if (!cell) return py::reinterpret_borrow<py::object>(mq::cell_text::empty());
        py::dict read = lxml_cells::read_symbol_cell(cell, around);
        py::object label = read["symbol"];
        if (mq::cell_text::is_empty(label)) return label;
        py::object tags = read["tags"];
        for (py::handle tag : tags)
            if (is_symbol_tag(tag)) label = mq::steal_or_throw(PyUnicode_Concat(label.ptr(), tag.ptr()));
        return label;
    }
};

// Sector codes replaced by the portal's sector names; other texts are kept.
inline void name_sectors(py::handle frame) {
    py::object names = mq::vcall(mq::attr(utils_module, MQ_NAME("get_sector_code_to_name_map")));
    if (!PyDict_Check(names.ptr())) return;
    py::list sectors = mq::vcall_method(mq::column(frame, MQ_NAME("Sector")), MQ_NAME("tolist"));
    for (size_t i = 0; i < sectors.size(); ++i) {
        PyObject* name = PyDict_GetItemWithError(names.ptr(), sectors[i].ptr());
        if (!name && PyErr_Occurred()) throw py::error_already_set();
        if (name) sectors[i] = py::reinterpret_borrow<py::object>(name);
    }
    py::object series = pandas().attr("Series")(sectors, "index"_a = mq::attr(frame, MQ_NAME("index")),
                                                "dtype"_a = "object");
    mq::set_column(frame, MQ_NAME("Sector"), series);
}

inline py::object parse_quote_sheet_html(const mq::Call& call) {
    py::object frame;
    each_table(
        call[0], key_heading_of(kQuoteSheet), any_headings,
        [&](const Table& table, py::handle element) {
            QuoteRows rows{{table, lxml_cells::strings_around(element)}};
            frame = read_frame(rows, table.headings, table.columns, kQuoteSheet);
            if (!mq::is_empty(frame)) name_sectors(frame);
            return false;
        });
    return frame ? frame : empty_frame(kQuoteSheet);
}

inline const mq::Param kPage[] = {{"html", mq::Kind::Text}};

inline void register_market_watch_parsers(py::module_& m) {
    load_table_reading();
    utils_module = mq::import("marquel.core.utils").release().ptr();
    mq::def<parse_quote_sheet_html>(
        m, "parse_quote_sheet_html", kPage,
        "The Market Watch page as a frame indexed by the symbol as the page shows it (OGDC, or "
        "OGDCXD with its XD, XR or NC tag) with the columns Sector (upper-case name), Listed "
        "In, LDCP, Open, High, Low, Current, Change, Change % (float) and Volume (Int64, float when a volume has a fraction); an "
        "empty frame of these columns for a page without rows.",
        mq::Returns::Any, "pd.DataFrame");
}

}  // namespace market_watch_parsers

using market_watch_parsers::register_market_watch_parsers;
