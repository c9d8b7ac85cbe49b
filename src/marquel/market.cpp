// marquel.market: the market as a whole. Top performers, the sector summary,
// the quote sheet, the indices overview and the home page's indices strip,
// each a DataFrame that is never None (an empty one when the endpoint gives
// nothing), and two breakdowns that count the constituents of every index and
// the listed companies of every sector.
//
// Nothing here catches an endpoint's exception (the endpoints give None for
// their own failures), except the indices breakdown, which gives an index
// whose constituents fail the count 0.
#include "support/endpoint.hpp"
#include "support/frames.hpp"
#include "support/function.hpp"
#include "support/guard.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_map>
#include <vector>

namespace py = pybind11;

namespace {

// These four stay null until the module's init fills them. Each then owns a reference that is not
// given back, and as plain pointers they run no destructor after the interpreter has gone.
PyObject* data_frame = nullptr;  // pandas.DataFrame
PyObject* to_numeric = nullptr;  // pandas.to_numeric
PyObject* not_na = nullptr;      // pandas.notna
PyObject* is_na = nullptr;       // pandas.isna

py::object empty_frame() { return mq::vcall(data_frame); }

// endpoint(format="dataframe")
py::object frame_of(const mq::Call& call, py::handle endpoint) {
    // The endpoint is passed as a name and looked up in the module's globals on each call, so a
    // replaced attribute is used. The result may be None, which the callers have to handle.
    return mq::vcall_keywords(call.global(endpoint), MQ_KEYWORDS("format"), MQ_NAME("dataframe"));
}

// Only None is replaced; an empty frame from the endpoint passes through with its columns intact.
py::object or_empty(py::object df) { return df.is_none() ? empty_frame() : df; }

// ---------------------------------------------------------------- thin functions

py::object top_performers(const mq::Call& call) {
    py::object performers = call.global(MQ_NAME("get_performers"));
    auto category = [&](py::handle name) {
        // The category goes in by position and the format by keyword, as in
        // get_performers("advancers", format="dataframe").
        return or_empty(mq::vcall_keywords(performers, MQ_KEYWORDS("format"), name, MQ_NAME("dataframe")));
    };
    py::object gainers = category(MQ_NAME("advancers"));
    py::object decliners = category(MQ_NAME("decliners"));
    py::object actives = category(MQ_NAME("active"));
    py::dict result;
    result["top_gainers"] = gainers;
    result["top_decliners"] = decliners;
    result["top_actives"] = actives;
    return std::move(result);
}

py::object sector_summary(const mq::Call& call) { return or_empty(frame_of(call, MQ_NAME("get_sector_summary"))); }

py::object quote_sheet(const mq::Call& call) { return or_empty(frame_of(call, MQ_NAME("get_quote_sheet"))); }

py::object get_indices(const mq::Call& call) {
    py::object df = frame_of(call, MQ_NAME("get_gauge_strip"));
    // Stricter than or_empty: any answer that is not a DataFrame, not just None, gives an empty
    // frame.
    return mq::is_instance(df, data_frame) ? df : empty_frame();
}

py::object get_homepage_indices(const mq::Call& call) {
    return or_empty(frame_of(call, MQ_NAME("get_homepage_gauge_strip")));
}

// ---------------------------------------------------------------- indices breakdown

struct IndexEntry {
    py::object code;
    size_t count;
    py::object stats;
};

// Sorts by count, largest first; equal counts keep their order.
template <class Entry, class Count>
void sort_by_count(std::vector<Entry>& entries, Count&& count) {
    // The comparison must be a strict "greater than", since the sort needs equal entries to
    // compare false both ways. Counts 3, 5, 3 become 5, 3, 3, with the first 3 still ahead of the
    // second.
    std::stable_sort(entries.begin(), entries.end(),
                     [&](const Entry& a, const Entry& b) { return count(a) > count(b); });
}

// {column.lower(): cell} of an index's overview row; null when the row cannot be read.
py::object stats_of(py::handle indices, py::handle code) {
    py::dict stats;
    py::object failure;
    // A failure while reading the row is kept from the caller and the error itself is dropped.
    // Cells already stored go with it, so the result is a full dict or null, not half a row.
    bool read = mq::guard(
        [&] {
            py::object row =
                mq::steal_or_throw(PyObject_GetItem(mq::attr(indices, MQ_NAME("loc")).ptr(), code.ptr()));
            // Keys are lower-cased, so HIGH is stored as high; two columns that differ only in
            // case would share one key, and the later one would win.
            for (py::handle column : mq::attr(row, MQ_NAME("index")))
                stats[mq::vcall_method(column, MQ_NAME("lower"))] =
                    mq::steal_or_throw(PyObject_GetItem(row.ptr(), column.ptr()));
        },
        failure);
    return read ? py::object(std::move(stats)) : py::object();
}

py::object get_indices_breakdown(const mq::Call& call) {
    py::object indices = frame_of(call, MQ_NAME("get_gauge_strip"));
    py::dict result;
    if (mq::is_missing_or_empty(indices)) {
        // The same four keys are set as in the full result, so callers can read them without
        // testing for an empty answer.
        result["total_indices"] = 0;
        result["indices"] = py::list();
        result["total_symbols_analyzed"] = 0;
        result["unique_symbols"] = 0;
        return std::move(result);
    }
    // Held apart from any list: reading a row runs the labels' own code.
    std::vector<py::object> codes = mq::held_items(mq::attr(indices, MQ_NAME("index")));
    std::vector<py::object> stats;
    // stats runs parallel to codes: stats[i] belongs to codes[i], and a null keeps the place of a
    // row that could not be read. All rows are read before the first constituents are fetched.
    for (const py::object& code : codes) stats.push_back(stats_of(indices, code));

    py::object basket_roll = call.global(MQ_NAME("get_basket_roll"));
    py::set symbols;
    size_t total = 0;
    std::vector<IndexEntry> breakdown;
    for (size_t i = 0; i < codes.size(); ++i) {
        const py::object& code = codes[i];
        // The entry starts as count 0 with empty stats, and stays so when the constituents are
        // missing, empty or fail. The index is still listed in that case.
        IndexEntry entry{code, 0, py::dict()};
        py::object failure;
        // The guard is set around one index at a time, so a failing one does not stop the rest.
        mq::guard(
            [&] {
                py::object constituents = mq::vcall(basket_roll, code);
                if (mq::is_missing_or_empty(constituents)) return;
                size_t count = py::len(constituents);
                // Building the set hashes every symbol of the index before the shared set is
                // touched, so a failure here leaves both symbols and total unchanged.
                py::set in_index(mq::attr(constituents, MQ_NAME("index")));
                for (py::handle symbol : in_index) symbols.add(symbol);
                // total adds up rows, while symbols keeps each symbol once. Two indices with 3 and
                // 2 constituents and one in common give a total of 5 and 4 unique symbols.
                total += count;
                // Assigned last, once the constituents have been read without error. A null from
                // stats_of becomes an empty dict, so an unreadable row costs the stats but not the
                // count.
                entry = {code, count, stats[i] ? stats[i] : py::dict()};
            },
            failure);
        breakdown.push_back(std::move(entry));
    }
    sort_by_count(breakdown, [](const IndexEntry& entry) { return entry.count; });

    py::list entries;
    for (const IndexEntry& entry : breakdown) entries.append(py::make_tuple(entry.code, entry.count, entry.stats));
    // Every index of the strip is counted, including those with no constituents.
    result["total_indices"] = codes.size();
    result["indices"] = entries;
    result["total_symbols_analyzed"] = total;
    result["unique_symbols"] = py::len(symbols);
    return std::move(result);
}

// ---------------------------------------------------------------- sector breakdown

const char* const kAveraged[] = {"LDCP", "Open", "High", "Low", "Current", "Change", "Change %", "Volume"};

// The quote sheet's "Sector" cells as text, each with the positions of its rows.
struct SectorRows {
    // While this is false, sectors is null and rows is empty, so positions_of must not be asked to
    // compare a name that is not text.
    bool has_sector = false;
    py::object sectors;  // the "Sector" column
    // The key is the cell's exact text, with no trimming or change of case, so a summary name must
    // match it letter for letter.
    std::unordered_map<std::string, std::vector<Py_ssize_t>> rows;
};

SectorRows sector_rows(py::handle sheet) {
    SectorRows result;
    if (sheet.is_none() || !mq::has_column(sheet, MQ_NAME("Sector"))) return result;
    result.has_sector = true;
    result.sectors = mq::column(sheet, MQ_NAME("Sector"));
    py::list cells = mq::vcall_method(result.sectors, MQ_NAME("tolist"));
    // Cells that are not plain strings, such as NaN, are left out of the map. Positions are added
    // in rising order: Bank, Oil, Bank gives Bank 0 and 2, and Oil 1.
    for (size_t i = 0; i < cells.size(); ++i)
        if (PyUnicode_CheckExact(cells[i].ptr()))
            result.rows[mq::to_utf8(cells[i])].push_back(static_cast<Py_ssize_t>(i));
    return result;
}

// The positions of the sheet's rows whose "Sector" equals the name, in sheet order.
py::list positions_of(const SectorRows& sheet, py::handle name) {
    py::list positions;
    if (PyUnicode_CheckExact(name.ptr())) {
        // A name that no row carries gives an empty list, and so a company count of 0.
        auto found = sheet.rows.find(mq::to_utf8(name));
        if (found != sheet.rows.end())
            for (Py_ssize_t at : found->second) positions.append(at);
        return positions;
    }
    // Another kind of name is compared cell by cell, as == compares it.
    py::object mask = mq::steal_or_throw(PyObject_RichCompare(sheet.sectors.ptr(), name.ptr(), Py_EQ));
    py::list flags = mq::vcall_method(mask, MQ_NAME("tolist"));
    // The comparison gives one flag per row, so False, True, True becomes positions 1 and 2. A NaN
    // name selects nothing, because NaN is not equal to itself.
    for (size_t i = 0; i < flags.size(); ++i)
        if (mq::truth(flags[i])) positions.append(i);
    return positions;
}

// float(cell); a missing count (None, NaN, pandas' NA) gives NaN.
py::object count_value(py::handle cell) {
    // A NaN float passes the number check and stays NaN in the conversion below. Text does not
    // count as a number, so isna is asked first and "12" then converts to 12.0. Text such as "abc"
    // raises ValueError, which ends the whole breakdown.
    if (cell.is_none() || (!PyNumber_Check(cell.ptr()) && mq::truth(mq::vcall(is_na, cell))))
        return py::float_(std::nan(""));
    return mq::steal_or_throw(PyNumber_Float(cell.ptr()));
}

struct SectorEntry {
    py::dict data;
    // Repeats company_count from data, so that sorting and summing need no lookup in the dict.
    size_t count;
};

py::object get_sector_breakdown(const mq::Call& call) {
    py::object summary = frame_of(call, MQ_NAME("get_sector_summary"));
    // Both endpoints are called before the summary is tested, so the sheet is fetched even when
    // the summary turns out empty.
    py::object sheet = frame_of(call, MQ_NAME("get_quote_sheet"));
    py::dict result;
    if (mq::is_missing_or_empty(summary)) {
        result["total_sectors"] = 0;
        result["sectors"] = py::list();
        result["total_companies"] = 0;
        return std::move(result);
    }

    // A missing quote sheet counts as one without a "Sector" column: no company anywhere.
    SectorRows sectors = sector_rows(sheet);
    std::vector<std::pair<py::str, py::object>> numeric;  // (key, the column as numbers)
    if (sectors.has_sector) {
        // Each column is converted once here and reused for every sector. Labels the sheet lacks
        // are skipped, and their keys then appear in no sector's averages.
        for (const char* label : kAveraged) {
            py::str column(label);
            if (!mq::has_column(sheet, column)) continue;
            std::string key = label;
            // Only spaces and case change, so "Change %" becomes change_% and LDCP becomes ldcp.
            // The cast to unsigned char is needed because tolower is undefined for negative char
            // values.
            for (char& c : key) c = c == ' ' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            numeric.emplace_back(py::str(key), py::handle(to_numeric)(mq::column(sheet, column),
                                                                      py::arg("errors") = "coerce"));
        }
    }

    // The summary's cells by column, as its rows hold them; none for a column it
    // lacks (a column it has holds a cell per row). Held apart from any list: a
    // cell's own code runs while they are read.
    using Cells = std::vector<py::object>;
    auto cells = [&](const char* label) -> Cells {
        py::str column(label);
        if (!mq::has_column(summary, column)) return {};
        return mq::held_items(mq::vcall_method(mq::column(summary, column), MQ_NAME("tolist")));
    };
    Cells names = cells("SECTOR NAME"), advances = cells("ADVANCE"), declines = cells("DECLINE"),
          unchanged = cells("UNCHANGE"), turnover = cells("TURNOVER");
    // The index sets the number of sectors. The column lists run parallel to it, so one row number
    // reads the same sector in all of them.
    Cells codes = mq::held_items(mq::attr(summary, MQ_NAME("index")));
    auto cell = [](const Cells& column, size_t row) {
        // Vector indexing has no bounds check, so a list shorter than the index has to raise here
        // before the read.
        if (row >= column.size()) mq::raise(PyExc_IndexError, "list index out of range");
        return column[row];
    };

    py::object round_numeric_values = mq::import_from("marquel.core.utils", "round_numeric_values");
    std::vector<SectorEntry> breakdown;
    for (size_t i = 0; i < codes.size(); ++i) {
        py::str code(codes[i]);
        // Without a SECTOR NAME column the code, as text, stands in for the name and is also what
        // gets matched against the sheet's Sector cells.
        py::object name = names.empty() ? py::object(code) : cell(names, i);
        py::list rows = sectors.has_sector ? positions_of(sectors, name) : py::list();
        py::dict averages;
        // A sector with no rows keeps an empty averages dict.
        if (!rows.empty()) {
            for (auto& [key, values] : numeric) {
                // iloc is needed because rows holds positions counted from 0; loc would take them
                // for index labels.
                py::object picked = mq::steal_or_throw(PyObject_GetItem(mq::attr(values, MQ_NAME("iloc")).ptr(), rows.ptr()));
                py::object mean = mq::vcall_method(picked, MQ_NAME("mean"));
                // mean skips missing cells, so 10, NaN and 20 give 15. It is NaN only when no
                // number is left, and the key is then left out of averages.
                if (!mq::truth(mq::vcall(not_na, mean))) continue;
                py::object rounded = mq::vcall_keywords(round_numeric_values, MQ_KEYWORDS("decimals"), mean, py::int_(2));
                // The conversion stores a plain Python float, whatever number type the rounding
                // returns.
                averages[key] = mq::steal_or_throw(PyNumber_Float(rounded.ptr()));
            }
        }
        auto count_or_zero = [&](const Cells& column) -> py::object {
            // A column the summary lacks gives the integer 0, while a missing cell in a column it
            // has gives NaN, so the two cases can be told apart.
            return column.empty() ? py::object(py::int_(0)) : count_value(cell(column, i));
        };
        py::dict data;
        data["code"] = code;
        data["name"] = name;
        data["advances"] = count_or_zero(advances);
        data["declines"] = count_or_zero(declines);
        data["unchanged"] = count_or_zero(unchanged);
        // Unlike the three counts, turnover is handed on exactly as the summary holds it, with no
        // conversion to float.
        data["turnover"] = turnover.empty() ? py::object(py::int_(0)) : cell(turnover, i);
        data["company_count"] = rows.size();
        data["averages"] = averages;
        breakdown.push_back({data, rows.size()});
    }
    sort_by_count(breakdown, [](const SectorEntry& entry) { return entry.count; });

    py::list entries;
    size_t companies = 0;
    for (const SectorEntry& entry : breakdown) {
        entries.append(entry.data);
        // The total adds up the matches per summary row: companies whose sector is not in the
        // summary are not counted, and a name that appears in two rows counts its companies twice.
        companies += entry.count;
    }
    result["total_sectors"] = breakdown.size();
    result["sectors"] = entries;
    result["total_companies"] = companies;
    return std::move(result);
}

}  // namespace

PYBIND11_MODULE(market, m) {
    m.doc() = "Market-level functions of marquel.\n\n"
              "Provides general market data endpoints like top performers, sector summary, market "
              "watch, and indices overview.";
    mq::bind_from(m, "typing", {"Dict", "List", "Tuple", "Any", "cast"});
    py::object pd = mq::import("pandas");
    m.attr("pd") = pd;
    // release() passes the reference to the global pointer; without it the temporary would drop
    // its reference and leave the pointer with no claim on the object. All four are set before any
    // function is registered.
    data_frame = mq::attr(pd, MQ_NAME("DataFrame")).release().ptr();
    to_numeric = mq::attr(pd, MQ_NAME("to_numeric")).release().ptr();
    not_na = mq::attr(pd, MQ_NAME("notna")).release().ptr();
    is_na = mq::attr(pd, MQ_NAME("isna")).release().ptr();
    // The functions above find the endpoints by these names in the module's globals, so a name
    // changed here must be changed in the matching MQ_NAME as well.
    mq::bind_from(m, "marquel.endpoints.quote_sheet", {"get_quote_sheet"});
    mq::bind_from(m, "marquel.endpoints.performers", {"get_performers"});
    mq::bind_from(m, "marquel.endpoints.sectors", {"get_sector_summary"});
    mq::bind_from(m, "marquel.endpoints.gauge_strip", {"get_gauge_strip", "get_homepage_gauge_strip"});
    mq::bind_from(m, "marquel.endpoints.basket_roll", {"get_basket_roll"});

    // No parameter table is passed in the registrations below, because none of these functions
    // reads an argument; the call object serves only to look up globals.
    mq::def<top_performers>(
        m, "top_performers",
        "Get top performers data.\n\n"
        "A dict of three DataFrames: \"top_gainers\" (the advancers), \"top_decliners\" (the\n"
        "decliners) and \"top_actives\" (the most active symbols); an empty DataFrame for a\n"
        "category the portal does not give.",
        mq::Returns::Any, "Dict[str, pd.DataFrame]");
    mq::def<sector_summary>(m, "sector_summary",
                            "Get sector summary data.\n\nOne row per sector; an empty DataFrame when "
                            "the portal does not give it.",
                            mq::Returns::Any, "pd.DataFrame");
    mq::def<quote_sheet>(m, "quote_sheet",
                         "Get full market watch data.\n\nOne row per listed symbol with the portal's own "
                         "headings (Sector, Listed In, LDCP, ..., Change %, Volume); an empty DataFrame "
                         "when the portal does not give it.",
                         mq::Returns::Any, "pd.DataFrame");
    mq::def<get_indices>(m, "get_indices",
                         "Get indices overview.\n\nHIGH, LOW, CURRENT, CHANGE and PERCENTAGE_CHANGE of "
                         "each live index, indexed by INDEX; an empty DataFrame when the portal does not "
                         "give it.",
                         mq::Returns::Any, "pd.DataFrame");
    mq::def<get_indices_breakdown>(
        m, "get_indices_breakdown",
        "Get complete breakdown of all PSX indices with constituent counts and statistics.\n\n"
        "total_indices: total number of indices.\n"
        "indices: list of tuples (index_code, symbol_count, stats_dict), most constituents first.\n"
        "total_symbols_analyzed: total symbols across all indices (with duplicates).\n"
        "unique_symbols: total unique symbols across all indices.",
        mq::Returns::Any, "Dict[str, Any]");
    mq::def<get_sector_breakdown>(
        m, "get_sector_breakdown",
        "Get complete breakdown of all PSX sectors with company counts and computed statistics.\n\n"
        "total_sectors: the number of sectors.\n"
        "sectors: list of dicts with sector info, company count and averages, most companies\n"
        "first.\n"
        "total_companies: the companies counted over all sectors.\n\n"
        "    for sector in get_sector_breakdown()['sectors']:\n"
        "        print(sector['name'], sector['company_count'])",
        mq::Returns::Any, "Dict[str, Any]");
    mq::def<get_homepage_indices>(
        m, "get_homepage_indices",
        "Get indices snapshot from PSX homepage.\n\n"
        "The top indices shown on the portal's home page (such as KSE100, KSE30, ALLSHR, KMI30)\n"
        "with their current values, changes and percentage changes, indexed by NAME; an empty\n"
        "DataFrame when the portal does not give it.",
        mq::Returns::Any, "pd.DataFrame");
}
