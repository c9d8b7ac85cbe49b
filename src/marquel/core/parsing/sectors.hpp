// Parser of the summary table of the portal's sector page
// "/sector-summary/sectorwise": the table headed Sector Code, Sector Name,
// Advance, Decline, Unchange, Turnover and Market Cap. (B); the page's other
// tables list each sector's companies.
//
// One row per sector, indexed by the sector code as the page writes it (text:
// "0801", never 801), with SECTOR NAME upper-cased (the portal's own sector
// names, as marquel.core.utils.get_sector_code_to_name_map gives them), the
// counts ADVANCE, DECLINE and UNCHANGE (Int64, float64 when a count has a
// fraction), TURNOVER (float64) and MARKET CAP (B) (float64, billions of rupees
// as the page shows them).
// Thousands separators are removed; a cell that holds no number is missing.
#pragma once

#include "table_layout.hpp"

namespace sector_parsers {

namespace py = pybind11;
using namespace page_tables;

inline bool is_code(std::string_view h) { return h == "SECTOR CODE" || h == "CODE"; }
inline bool is_name(std::string_view h) { return h == "SECTOR NAME" || h == "NAME" || h == "SECTOR"; }
inline bool is_advance(std::string_view h) { return starts_with(h, "ADVANCE"); }
inline bool is_decline(std::string_view h) { return starts_with(h, "DECLINE"); }
inline bool is_unchanged(std::string_view h) { return starts_with(h, "UNCHANGE"); }
inline bool is_turnover(std::string_view h) { return starts_with(h, "TURNOVER"); }
inline bool is_market_cap(std::string_view h) { return starts_with(h, "MARKET CAP"); }

inline const Layout<6> kSummary = {
    "SECTOR CODE",
    Key::Text,
    is_code,
    {
        {"SECTOR NAME", Values::UpperText, is_name},
        {"ADVANCE", Values::Count, is_advance},
        {"DECLINE", Values::Count, is_decline},
        {"UNCHANGE", Values::Count, is_unchanged},
        {"TURNOVER", Values::Number, is_turnover},
        {"MARKET CAP (B)", Values::Number, is_market_cap},
    },
};

inline py::object parse_sector_summary_html(const mq::Call& call) { return first_frame(call[0], kSummary); }

inline const mq::Param kPage[] = {{"html", mq::Kind::Text}};

inline void register_sector_parsers(py::module_& m) {
    load_table_reading();
    mq::def<parse_sector_summary_html>(
        m, "parse_sector_summary_html", kPage,
        "The sector summary of the sector page: one row per sector indexed by its code (text, "
        "such as \"0801\") with SECTOR NAME, ADVANCE, DECLINE, UNCHANGE (Int64), TURNOVER and "
        "MARKET CAP (B) (float); an empty frame of these columns for a page without the "
        "summary table.",
        mq::Returns::Any, "pd.DataFrame");
}

}  // namespace sector_parsers

using sector_parsers::register_sector_parsers;
