// Sector data endpoint: the summary of all sectors of the portal's sector page,
// and the constituents of one sector, as DataFrames or records.
//
// The page ("/sector-summary/sectorwise") holds the summary table first, then
// one table of companies per sector. Both endpoints read it through the shared
// access layer, cached for 300 seconds. The summary is parsed by the package's
// page parser; a sector's table is found by its position or by its text and
// read here, its symbols through parse_symbol_from_td. _parse_sector_summary_html,
// _parse_sector_summary_data and _parse_sector_constituents_data are
// standalone parsers that the endpoints do not use.
#include "support/endpoint.hpp"
#include "support/frames.hpp"
#include "support/function.hpp"
#include "support/guard.hpp"
#include "support/logging.hpp"

#include "marquel/core/parsing/page_tables.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace py = pybind11;
using namespace py::literals;

namespace {

// Serves sector data from one portal page that holds all the tables. get_sector_summary and
// get_sector_constituents fetch it through fetch_page, pass the page text or its soup to a parser
// looked up through call.global, beautify the frame and deliver it in the caller's format. For one
// sector the parser picks the table, takes labels from its first row, collects symbols, tags and
// cells row by row, and turns the price columns into numbers. The bodies run inside mq::guard:
// results start as None, and a failure is logged through module_log instead of reaching the
// caller.
mq::Logger module_log;

// Owns one reference that is not given back, so no static destructor touches Python at exit. The
// HTML parsers import pandas themselves; of the parsing code only frame_of_data reads this
// pointer, which is null until the module is initialised.
PyObject* pandas = nullptr;

constexpr double kFetchTimeout = 30.0;
constexpr int kPageTtl = 300;

// The one place that sets address, timeout and cache time, so both endpoints ask for the page in
// the same way and can share its cached copy.
py::object fetch_page(const mq::Call& call) {
    return call.global(MQ_NAME("fetch_html"))(call.global(MQ_NAME("SECTOR_SUMMARY_URL")),
                                              "timeout"_a = kFetchTimeout, "ttl"_a = kPageTtl);
}

// Names Python's built-in parser, so the resulting tree does not depend on which other HTML
// parsers are installed.
py::object soup_of(py::handle html) {
    py::object beautiful_soup = mq::import("bs4").attr("BeautifulSoup");
    return mq::vcall(beautiful_soup, html, py::str("html.parser"));
}

// ---------------------------------------------------------------- endpoints

const mq::Param kSummary[] = {
    {"sector_code", mq::Kind::Text, mq::none()},
    {"format", mq::Kind::Text, mq::text("dataframe")},
};

py::object get_sector_summary(const mq::Call& call) {
    py::object result = py::none();
    std::string error;
    bool done = mq::guard(
        [&] {
            module_log.info("Fetching sector summary data");
            py::object html = fetch_page(call);
            py::handle code = call[0];
            py::object df;
            // None and the empty string both select the summary. The None test must come first,
            // because PyUnicode_GET_LENGTH may only be used on a str. A code of blanks counts as a
            // code here: it goes to the constituents parser, which finds no table for it, and the
            // result is None.
            if (!code.is_none() && PyUnicode_GET_LENGTH(code.ptr()) > 0)
                df = mq::vcall(call.global(MQ_NAME("_parse_sector_constituents_html")), soup_of(html), code);
            else
                df = mq::vcall(call.global(MQ_NAME("parse_sector_summary_html")), html);
            if (mq::is_missing_or_empty(df)) {
                module_log.warning("No sector data parsed");
                return;
            }
            df = mq::vcall(call.global(MQ_NAME("beautify_dataframe")), df);
            module_log.info("Successfully fetched sector summary data: " + mq::count_of(df) + " sectors");
            result = mq::deliver(call, df, call[1]);
        },
        error);
    // An early return from the body counts as done, so an empty result is logged as a warning
    // above and not again as an error.
    if (!done) module_log.error("Error fetching sector summary data: " + error);
    return result;
}

const mq::Param kConstituents[] = {
    {"sector_code", mq::Kind::Text},
    {"format", mq::Kind::Text, mq::text("dataframe")},
};

py::object get_sector_constituents(const mq::Call& call) {
    // Converted ahead of the guard because both the body and the error line after it use the text.
    std::string code = mq::to_utf8(call[0]);
    py::object result = py::none();
    std::string error;
    bool done = mq::guard(
        [&] {
            module_log.info("Fetching constituents for sector " + code);
            py::object html = fetch_page(call);
            py::object soup = soup_of(html);
            py::object df = mq::vcall(call.global(MQ_NAME("_parse_sector_constituents_html")), soup, call[0]);
            // None can mean a missing table or a failure that the parser has already logged, so
            // this warning may follow another message about the same call.
            if (mq::is_missing_or_empty(df)) {
                module_log.warning("No constituents data parsed for sector " + code);
                return;
            }
            df = mq::vcall(call.global(MQ_NAME("beautify_dataframe")), df);
            module_log.info("Successfully fetched constituents for sector " + code + ": " + mq::count_of(df) +
                            " companies");
            result = mq::deliver(call, df, call[1]);
        },
        error);
    if (!done) module_log.error("Error fetching constituents for sector " + code + ": " + error);
    return result;
}

// ---------------------------------------------------------------- a sector's table

struct Position {
    // Compared exactly, case included: "O&GMCs" is found here, while "o&gmcs" goes on to the text
    // search.
    const char* code;
    // Index among all tables of the page in document order, where 0 is the summary table.
    size_t table;
};

// Where the page puts the tables of these sectors; other codes are found by text.
constexpr Position kSectorTables[] = {
    {"0801", 1}, {"0802", 2}, {"0803", 3}, {"0804", 4}, {"0805", 5},
    {"0820", 20}, {"O&GMCs", 20}, {"OIL & GAS", 20},
};

// Label i belongs to cell i, so SYMBOL must stay first to keep the others in line, although the
// row loop uses labels from index 1 on. NAME is turned into COMPANY_NAME once the frame is built.
const char* const kDefaultHeader[] = {"SYMBOL", "NAME", "LDCP", "OPEN", "HIGH", "LOW",
                                      "CURRENT", "CHANGE", "%CHANGE", "VOLUME"};

// These are the names after renaming, as the conversion to numbers runs last. A column that the
// table lacks is skipped.
const char* const kNumericColumns[] = {"LDCP", "OPEN", "HIGH", "LOW", "CURRENT", "CHANGE", "%CHANGE", "VOLUME"};

// text.upper()
py::object upper(py::handle text) { return mq::vcall_method(text, MQ_NAME("upper")); }

// The codes that the page's table of oil and gas companies stands for; their
// table is also found by the words OIL and GAS.
bool is_oil_and_gas_code(py::handle code) {
    // Upper-casing makes "O&GMCs" and "o&gmcs" equal here, unlike in kSectorTables, where the
    // spelling must match exactly.
    std::string text = mq::to_utf8(upper(code));
    return text == "0820" || text == "O&GMCS" || text == "OIL & GAS";
}

// Bytes from 0x80 up count as word characters, so a UTF-8 letter outside ASCII beside a word joins
// it instead of ending it. The cast matters where plain char is signed: there a byte such as 0xC3
// would be negative and fail the comparison.
bool is_word_character(char c) {
    unsigned char byte = static_cast<unsigned char>(c);
    return byte >= 0x80 || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Whether `word` stands in the text as a word of its own (BOILER holds no OIL).
bool has_word(std::string_view text, std::string_view word) {
    // A hit inside a longer word does not end the search. In "BOILER OIL" the hit at 1 follows a B
    // and is passed over; the one at 7 follows a blank and ends the text, so it counts.
    for (size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
        size_t end = at + word.size();
        if ((at == 0 || !is_word_character(text[at - 1])) && (end == text.size() || !is_word_character(text[end])))
            return true;
    }
    return false;
}

// A code that holds nothing but white space matches every table's text; no
// sector has one.
bool is_blank(py::handle code) {
    return PyUnicode_GET_LENGTH(mq::vcall_method(code, MQ_NAME("strip")).ptr()) == 0;
}

py::object get_text(py::handle element) { return mq::vcall_method(element, MQ_NAME("get_text")); }

// The sector's table: by position, else by its text.
py::object find_sector_table(const py::list& tables, py::handle code, const std::string& name) {
    for (const Position& known : kSectorTables) {
        if (PyUnicode_CompareWithASCIIString(code.ptr(), known.code) != 0) continue;
        // The bound check lets a shorter page fall back to the text search. With six tables,
        // "0805" gives index 5, but "0820" would need index 20 and is searched for by text
        // instead.
        if (known.table < tables.size()) return tables[known.table];
        break;
    }
    bool blank = is_blank(code);
    if (!blank) {
        // Starts at 1 because the summary table lists the sectors itself and could match ahead of
        // a sector's own table. This first pass respects case, and the first table that holds the
        // code wins.
        for (size_t i = 1; i < tables.size(); ++i)
            if (mq::contains(get_text(tables[i]), code)) return tables[i];
    }
    // Logged before the second pass, so an info line that the table was found after all may follow
    // it.
    module_log.warning("No table found for sector code " + name);
    if (!blank) {
        // The second pass ignores case: "banks" misses a table that says "Banks" above, but
        // matches it here as BANKS.
        py::object wanted = upper(code);
        bool oil_and_gas = is_oil_and_gas_code(code);
        for (size_t i = 1; i < tables.size(); ++i) {
            py::object text = upper(get_text(tables[i]));
            bool found = mq::contains(text, wanted);
            // A wider test for the oil and gas codes alone, tried when the code's own text is not
            // in the table. Both words must occur, but they need not stand side by side.
            if (!found && oil_and_gas) {
                // Its strings joined by blanks: get_text() runs the texts of
                // adjacent cells together ("OGDCOil & Gas").
                py::object get = mq::attr(tables[i], MQ_NAME("get_text"));
                std::string words = mq::to_utf8(upper(mq::vcall(get, MQ_NAME(" "))));
                found = has_word(words, "OIL") && has_word(words, "GAS");
            }
            if (found) {
                module_log.info("Found sector table at index " + std::to_string(i) + " by content search");
                return tables[i];
            }
        }
    }
    return py::none();
}

// The header row's labels, "%CHANGE" and "COMPANY_NAME" for the change
// percentage and the name; the default header when the row has no cell.
py::list header_labels(py::handle header_row) {
    py::list labels;
    // Held apart from the list found, which reading a cell may change.
    std::vector<py::object> cells =
        mq::held_items(mq::vcall_method(header_row, MQ_NAME("find_all"), mq::text_list({"th", "td"})));
    for (const py::object& cell : cells) {
        py::object label = upper(mq::stripped_text(cell));
        // "Change (%)" holds both parts and becomes %CHANGE, while plain "Change" keeps its own
        // label. NAME, in contrast, must be the whole label: "Company Name" stays COMPANY NAME.
        if (mq::contains(label, MQ_NAME("CHANGE")) && mq::contains(label, MQ_NAME("%")))
            labels.append("%CHANGE");
        else if (mq::is_text(label, "NAME"))
            labels.append("COMPANY_NAME");
        else
            labels.append(label);
    }
    // Without labels the row loop would drop each cell after the first, since it keeps a cell only
    // where a label with the same index exists.
    if (labels.empty())
        for (const char* label : kDefaultHeader) labels.append(label);
    return labels;
}

const mq::Param kConstituentsParser[] = {{"soup"}, {"sector_code", mq::Kind::Text}};

// Works in three stages: labels from the first row, then one dict per company with its symbol and
// tags in separate lists, then renaming, indexing and number conversion on the whole frame. Both
// endpoints rely on it returning None, not raising, when the table cannot be found or read.
py::object parse_sector_constituents_html(const mq::Call& call) {
    py::object result = py::none();
    std::string error;
    bool parsed = mq::guard(
        [&] {
            py::handle soup = call[0], code = call[1];
            std::string name = mq::to_utf8(code);
            py::list tables = mq::vcall_method(soup, MQ_NAME("find_all"), MQ_NAME("table"));
            if (tables.empty()) {
                module_log.warning("No tables found in sector constituents HTML");
                return;
            }
            py::object table = find_sector_table(tables, code, name);
            if (table.is_none()) {
                module_log.warning("Could not find table for sector " + name + " even after content search");
                return;
            }

            py::object pd = mq::import("pandas");
            py::object parse_symbol = mq::import("marquel.core.code_reader").attr("parse_symbol_from_td");
            py::object header_row = mq::vcall_method(table, MQ_NAME("find"), MQ_NAME("tr"));
            if (header_row.is_none()) {
                module_log.warning("No header row found in sector constituents table");
                return;
            }
            py::list labels = header_labels(header_row);

            // find and find_all walk the table in the same order, so entry 0 is the header row
            // read above. That is why at least two rows are needed and the loop starts at 1.
            py::list all_rows = mq::vcall_method(table, MQ_NAME("find_all"), MQ_NAME("tr"));
            if (all_rows.size() < 2) {
                module_log.warning("No data rows found in sector constituents table");
                return;
            }
            // These lists run in step: entry n of each belongs to the same company. Each skip in
            // the loop comes before the first append, so a skipped row leaves no gap. A new skip
            // must keep to this, because pandas refuses a symbol list whose length differs from
            // the frame's.
            py::list symbols, tags_list, rows;
            for (size_t r = 1; r < all_rows.size(); ++r) {
                py::list cells = mq::vcall_method(all_rows[r], MQ_NAME("find_all"), MQ_NAME("td"));
                // A row made only of th cells, such as a repeated heading, has no td and is passed
                // over.
                if (cells.empty()) continue;
                // A first cell that spans columns holds a note ("Total"), no symbol.
                if (page_tables::column_span(cells[0]) > 1) continue;
                py::object read = mq::vcall(parse_symbol, cells[0]);
                py::object symbol = read[py::str("symbol")];
                py::object tags = read[py::str("tags")];
                if (!mq::truth(symbol)) continue;
                symbols.append(symbol);
                // Several tags become one text, so XD and NC give "XD,NC". A row without tags gets
                // None, which keeps its place in the list.
                tags_list.append(mq::truth(tags) ? py::object(py::str(",").attr("join")(tags)) : py::none());
                py::dict row;
                // Cell 0 has already been read as the symbol. Cells beyond the labels are dropped:
                // with 10 labels, a cell at index 10 is ignored. A row with too few cells lacks
                // some keys, and pandas fills those places with NaN.
                for (size_t i = 1; i < cells.size(); ++i)
                    if (i < labels.size()) row[labels[i]] = mq::stripped_text(cells[i]);
                // The second cell is taken as the company's name whatever its heading says, and
                // replaces a value the loop stored under that key. An empty cell leaves the stored
                // value alone.
                if (cells.size() >= 2) {
                    py::object company = mq::stripped_text(cells[1]);
                    if (mq::truth(company)) row["COMPANY_NAME"] = company;
                }
                rows.append(row);
            }
            if (rows.empty()) {
                module_log.warning("No valid data rows extracted from sector constituents table");
                return;
            }

            py::object df = pd.attr("DataFrame")(rows);
            // insert raises if the column already exists; the symbol cell's own label is never a
            // key of the row dicts, as the loop above starts at 1.
            df.attr("insert")(0, "SYMBOL", symbols);
            // TAG is added only if at least one company has a tag, so users of the frame must not
            // count on the column being there.
            bool tagged = false;
            for (py::handle tag : tags_list) tagged = tagged || (!tag.is_none() && mq::truth(tag));
            if (tagged) mq::set_column(df, MQ_NAME("TAG"), tags_list);
            // The default header names the second cell NAME, which the renaming below
            // makes COMPANY_NAME: the copy of its non-empty texts made above would
            // then be a second column of that name.
            if (mq::has_column(df, MQ_NAME("NAME")) && mq::has_column(df, MQ_NAME("COMPANY_NAME")))
                df = df.attr("drop")("columns"_a = "COMPANY_NAME");
            // NAME is still present when the default header was used, since those labels do not
            // pass through the rules in header_labels. rename ignores keys that match no column.
            py::dict mapping;
            mapping["CHANGE (%)"] = "%CHANGE";
            mapping["NAME"] = "COMPANY_NAME";
            df = df.attr("rename")("columns"_a = mapping);
            if (mq::has_column(df, MQ_NAME("SYMBOL"))) df = df.attr("set_index")("SYMBOL");

            // Prices are written with thousands separators too (1,234.50).
            for (const char* label : kNumericColumns) {
                py::str column(label);
                if (!mq::has_column(df, column)) continue;
                // The separators go first, so "12,000" becomes 12000 and "-1.25%" becomes -1.25.
                // With "coerce", text that is no number, such as "-" or an empty cell, turns into
                // NaN instead of failing the whole table.
                py::object text = std::string_view(label) == "%CHANGE"
                                      ? mq::without_characters(df, column, {",", "%", " "})
                                      : mq::without_characters(df, column, {",", " "});
                mq::set_column(df, label, pd.attr("to_numeric")(text, "errors"_a = "coerce"));
            }
            module_log.info("Successfully parsed sector constituents HTML for " + name + ": " + mq::count_of(df) +
                            " stocks");
            // Assigned last, so a failure in an earlier step leaves None and not a half-converted
            // frame.
            result = df;
        },
        error);
    if (!parsed) module_log.error("Error parsing sector constituents HTML: " + error);
    return result;
}

// ---------------------------------------------------------------- standalone parsers

const mq::Param kSoup[] = {{"soup"}};

// The raw heading whose stripped, upper-cased text is `wanted`, or None.
py::object raw_heading(py::handle df, const char* wanted) {
    for (py::handle label : mq::attr(df, MQ_NAME("columns"))) {
        // A table without a heading row gives integer labels, and those have no strip method.
        if (!PyUnicode_Check(label.ptr())) continue;
        py::object normal = upper(mq::vcall_method(label, MQ_NAME("strip")));
        // The label is returned as read, not in its normalised form, because read_html's
        // converters are matched against the raw headings.
        if (mq::is_text(normal, wanted))
            return py::reinterpret_borrow<py::object>(label);
    }
    return py::none();
}

// Reads the table twice when it has a code column: the first read shows how the heading is
// written, and the second uses that heading to keep the codes as text.
py::object parse_sector_summary_html(const mq::Call& call) {
    py::object result = py::none();
    std::string error;
    bool parsed = mq::guard(
        [&] {
            py::list tables = mq::vcall_method(call[0], MQ_NAME("find_all"), MQ_NAME("table"));
            if (tables.empty()) {
                module_log.warning("No tables found in sector summary HTML");
                return;
            }
            py::object main_table = tables[0];
            py::object pd = mq::import("pandas");
            py::object string_io = mq::import("io").attr("StringIO");
            py::object markup = py::str(main_table);
            // Each read gets a new StringIO, as one that has been read stands at its end.
            // read_html raises when it finds no table, and that ends in the error line below.
            py::list frames = pd.attr("read_html")(mq::vcall(string_io, markup));
            if (frames.empty()) {
                module_log.warning("No data extracted from sector summary table");
                return;
            }
            py::object df = frames[0];
            if (mq::is_empty(df)) {
                module_log.warning("Empty DataFrame extracted from sector summary table");
                return;
            }
            // The reader would take the codes for numbers (0801 as 801).
            py::object code_heading = raw_heading(df, "SECTOR CODE");
            // The str type itself serves as the converter and receives each cell's text, so "0801"
            // keeps its leading zero. Without such a heading the frame of the first read is kept.
            if (!code_heading.is_none()) {
                py::dict as_text;
                as_text[code_heading] = py::handle(reinterpret_cast<PyObject*>(&PyUnicode_Type));
                df = py::list(pd.attr("read_html")(mq::vcall(string_io, markup), "converters"_a = as_text))[0];
            }
            // Must follow the second read, which brings the raw headings back. The renaming below
            // matches upper-case names: "Market Cap. (B)" becomes "MARKET CAP. (B)" here and
            // MARKET_CAP there.
            mq::strip_upper_headings(df);
            py::dict mapping;
            for (auto [from, to] : {std::pair{"SECTOR CODE", "SECTOR_CODE"}, {"SECTOR NAME", "SECTOR_NAME"},
                                    {"ADVANCE", "ADVANCES"}, {"DECLINE", "DECLINES"}, {"UNCHANGE", "UNCHANGED"},
                                    {"TURNOVER", "TURNOVER"}, {"MARKET CAP. (B)", "MARKET_CAP"}})
                mapping[from] = to;
            df = df.attr("rename")("columns"_a = mapping);
            if (mq::has_column(df, MQ_NAME("SECTOR_CODE"))) df = df.attr("set_index")("SECTOR_CODE");
            for (const char* label : {"ADVANCES", "DECLINES", "UNCHANGED", "TURNOVER", "MARKET_CAP"}) {
                py::str column(label);
                if (!mq::has_column(df, column)) continue;
                // Commas and blanks are taken out of these two columns only; the three counts are
                // passed on as read. In all five, a value that does not convert becomes NaN.
                bool separated = std::string_view(label) == "TURNOVER" || std::string_view(label) == "MARKET_CAP";
                py::object values = separated ? mq::without_characters(df, column, {",", " "})
                                              : mq::column(df, column);
                mq::set_column(df, label, pd.attr("to_numeric")(values, "errors"_a = "coerce"));
            }
            module_log.info("Successfully parsed sector summary HTML: " + mq::count_of(df) + " sectors");
            result = df;
        },
        error);
    if (!parsed) module_log.error("Error parsing sector summary HTML: " + error);
    return result;
}

// pd.DataFrame(data["data"]) with `stamp` set first, the missing required
// columns added with None after a warning, indexed by the first required column.
template <class Stamp>
py::object frame_of_data(py::handle data, std::initializer_list<const char*> required, const char* what,
                         Stamp&& stamp) {
    py::object values = mq::data_entry(data);
    if (!values) {
        module_log.warning(std::string("No 'data' key found in ") + what + " response");
        return py::none();
    }
    py::object df = mq::vcall(py::handle(pandas).attr("DataFrame"), values);
    // Runs before the check for missing columns, so a column that the stamp sets is not reported
    // as missing. Constituent rows without SECTOR_CODE get it here and cause no warning.
    stamp(df);
    py::list missing = mq::missing_columns(df, required);
    if (!missing.empty()) {
        // `what` also chooses the wording by exact comparison, so changing "sector summary" at the
        // call would switch this message to the constituents text.
        module_log.warning(std::string("Missing columns in ") + (std::string_view(what) == "sector summary"
                                                                     ? "sector data: "
                                                                     : "constituents data: ") +
                           mq::to_utf8(py::repr(missing)));
        mq::add_empty_columns(df, missing);
    }
    // The order of the required list matters: SECTOR_CODE and SYMBOL become the indexes because
    // their callers name them first. The column exists by now, if only filled with None, so
    // set_index does not raise for want of it.
    return df.attr("set_index")(*required.begin());
}

const mq::Param kSummaryData[] = {{"data", mq::Kind::Dict, {}, "Dict[str, Any]"}};

py::object parse_sector_summary_data(const mq::Call& call) {
    py::object result = py::none();
    std::string error;
    bool parsed = mq::guard(
        [&] {
            // UNCHANGED and MARKET_CAP are not required: they stay when the rows have them, but
            // are not added otherwise. The stamp does nothing, as the rows bring their own sector
            // codes.
            result = frame_of_data(call[0], {"SECTOR_CODE", "SECTOR_NAME", "ADVANCES", "DECLINES", "TURNOVER"},
                                   "sector summary", [](py::handle) {});
        },
        error);
    if (!parsed) module_log.error("Error parsing sector summary data: " + error);
    return parsed ? result : py::none();
}

const mq::Param kConstituentsData[] = {{"data", mq::Kind::Dict, {}, "Dict[str, Any]"},
                                       {"sector_code", mq::Kind::Text}};

py::object parse_sector_constituents_data(const mq::Call& call) {
    py::object result = py::none();
    std::string error;
    bool parsed = mq::guard(
        [&] {
            // The stamp writes the caller's code into the whole column, replacing any sector codes
            // that the rows carry.
            result = frame_of_data(call[0], {"SYMBOL", "SECTOR_CODE", "CURRENT", "VOLUME"}, "sector constituents",
                                   [&](py::handle df) { mq::set_column(df, MQ_NAME("SECTOR_CODE"), call[1]); });
        },
        error);
    if (!parsed) module_log.error("Error parsing sector constituents data: " + error);
    return parsed ? result : py::none();
}

}  // namespace

PYBIND11_MODULE(sectors, m) {
    m.doc() = "Sector data endpoint of marquel: fetches sector summaries and constituent data "
              "from the PSX data portal.";
    pandas = mq::import("pandas").release().ptr();
    // The annotation "Optional[pd.DataFrame]" used below names pd, so the module has to hold it
    // under that name.
    m.attr("pd") = py::handle(pandas);
    mq::bind_from(m, "typing", {"Optional", "Dict", "Any", "Union"});
    module_log.use_loguru_quietly(m);
    mq::bind_from(m, "marquel.core.fetchers", {"fetch_html", "fetch_json"});
    // This parser, which takes the page's text, is the one get_sector_summary uses. The module's
    // own parser differs in name only by a leading underscore and takes a soup, so the two must
    // not be swapped.
    mq::bind_from(m, "marquel.core.parsers", {"parse_sector_summary_html"});
    mq::bind_from(m, "marquel.endpoints.constants", {"SECTOR_SUMMARY_URL"});
    mq::bind_from(m, "marquel.core.utils", {"beautify_dataframe"});
    mq::bind_from(m, "marquel.format.record_codec", {"to_json"});

    mq::def<get_sector_summary>(
        m, "get_sector_summary", kSummary,
        "The summary of all sectors (advances, declines, turnover and market capitalisation "
        "per sector) as a DataFrame indexed by sector code, or records with format=\"json\". "
        "Given a sector code (such as \"0801\" or \"Banks\"), the constituents of that sector "
        "instead, as get_sector_constituents gives them. None when nothing can be fetched or "
        "parsed. The page is cached for 300 seconds.",
        mq::Returns::Any, mq::kFrameOrRecords);
    mq::def<get_sector_constituents>(
        m, "get_sector_constituents", kConstituents,
        "The companies of one sector (such as \"0801\" or \"Banks\") as a DataFrame indexed by "
        "SYMBOL with their prices, change and volume (and TAG when the page tags some), or "
        "records with format=\"json\"; None when the sector's table is not found or nothing "
        "can be fetched.",
        mq::Returns::Any, mq::kFrameOrRecords);
    // Both endpoints look this parser up by its underscored name, so it must stay registered under
    // exactly that name.
    mq::def<parse_sector_constituents_html>(
        m, "_parse_sector_constituents_html", kConstituentsParser,
        "Parse the table of one sector of the sector page (a Beautiful Soup document) into a "
        "frame indexed by SYMBOL; None when the table is not found or on failure.",
        mq::Returns::Any, mq::kFrameOrRecords);
    mq::def<parse_sector_summary_html>(
        m, "_parse_sector_summary_html", kSoup,
        "Parse the first table of the sector page (a Beautiful Soup document) into a frame of "
        "sectors indexed by SECTOR_CODE; None on failure.",
        mq::Returns::Any, "Optional[pd.DataFrame]");
    mq::def<parse_sector_summary_data>(
        m, "_parse_sector_summary_data", kSummaryData,
        "Parse a sector summary JSON document {\"data\": ...} into a frame indexed by "
        "SECTOR_CODE; None on failure.",
        mq::Returns::Any, "Optional[pd.DataFrame]");
    mq::def<parse_sector_constituents_data>(
        m, "_parse_sector_constituents_data", kConstituentsData,
        "Parse a sector constituents JSON document {\"data\": ...} into a frame indexed by "
        "SYMBOL, stamped with the sector code; None on failure.",
        mq::Returns::Any, "Optional[pd.DataFrame]");

    for (const char* name : {"get_sector_summary", "get_sector_constituents"})
        mq::declare_frame_or_records(m, name);
}
