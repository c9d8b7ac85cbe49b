// Parser of an index's constituents page ("/indices/{CODE}"): the table headed
// SYMBOL, NAME, LDCP, CURRENT, CHANGE, CHANGE (%), IDX WTG (%), IDX POINT,
// VOLUME, FREEFLOAT (M) and MARKET CAP (M).
//
// One row per constituent, indexed by SYMBOL (read from the symbol cell), with
// NAME (text), LDCP, CURRENT, CHANGE, %CHANGE, IDX_WTG (percent), IDX_POINT
// (float64), VOLUME (Int64; float64 when a volume has a fraction), FREE_FLOAT
// and MARKET_CAP (float64, millions as the page shows them). A page without such a table (one that holds no index
// weight or index points column, as a company's page) gives an empty frame of
// these columns.
#pragma once

#include "table_layout.hpp"

namespace basket_roll_parsers {

namespace py = pybind11;
using namespace page_tables;

inline bool is_symbol(std::string_view h) { return h == "SYMBOL"; }
inline bool is_name(std::string_view h) { return h == "NAME" || starts_with(h, "COMPANY"); }
inline bool is_ldcp(std::string_view h) { return starts_with(h, "LDCP"); }
inline bool is_current(std::string_view h) { return starts_with(h, "CURRENT") || h == "PRICE"; }
inline bool is_change(std::string_view h) { return starts_with(h, "CHANGE") && !contains(h, "%"); }
inline bool is_weight(std::string_view h) {
    return starts_with(h, "IDX WTG") || starts_with(h, "IDX WEIGHT") || starts_with(h, "WEIGHT");
}
inline bool is_points(std::string_view h) {
    return starts_with(h, "IDX POINT") || starts_with(h, "CONTRIBUTION");
}
inline bool is_volume(std::string_view h) { return starts_with(h, "VOLUME"); }
inline bool is_free_float(std::string_view h) {
    return starts_with(h, "FREEFLOAT") || starts_with(h, "FREE FLOAT");
}
inline bool is_market_cap(std::string_view h) { return starts_with(h, "MARKET CAP"); }

inline const Layout<10> kConstituents = {
    "SYMBOL",
    Key::Symbol,
    is_symbol,
    {
        {"NAME", Values::Text, is_name},
        {"LDCP", Values::Number, is_ldcp},
        {"CURRENT", Values::Number, is_current},
        {"CHANGE", Values::Change, is_change},
        {"%CHANGE", Values::ChangePercent, is_percent_change},
        {"IDX_WTG", Values::Percent, is_weight},
        {"IDX_POINT", Values::Number, is_points},
        {"VOLUME", Values::Count, is_volume},
        {"FREE_FLOAT", Values::Number, is_free_float},
        {"MARKET_CAP", Values::Number, is_market_cap},
    },
};

// The constituents table has, beside its symbols, an index weight or index points column.
inline bool has_index_column(const std::vector<std::string>& headings) {
    for (const std::string& heading : headings)
        if (is_weight(heading) || is_points(heading)) return true;
    return false;
}

inline py::object parse_basket_roll_html(const mq::Call& call) {
    return first_frame(call[0], kConstituents, has_index_column);
}

inline const mq::Param kPage[] = {{"html", mq::Kind::Text}};

inline void register_basket_roll_parsers(py::module_& m) {
    load_table_reading();
    mq::def<parse_basket_roll_html>(
        m, "parse_basket_roll_html", kPage,
        "The constituents of an index's page: a frame indexed by SYMBOL with NAME, LDCP, "
        "CURRENT, CHANGE, %CHANGE, IDX_WTG, IDX_POINT, VOLUME (Int64, float when a volume has a fraction), FREE_FLOAT and "
        "MARKET_CAP (millions); an empty frame of these columns for a page without the "
        "constituents table.",
        mq::Returns::Any, "pd.DataFrame");
}

}  // namespace basket_roll_parsers

using basket_roll_parsers::register_basket_roll_parsers;
