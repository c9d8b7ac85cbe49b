// Compliant listings endpoint: the portal's listings of the companies that
// comply with the exchange's regulations ("/listings-table/main/nc"), cleaned
// into a frame indexed by SYMBOL with the index memberships, free-float
// percentage and share-count category of every company, and the queries over
// it: by sector, by index, the large caps, and a per-sector summary.
//
// The roll is fetched with a browser GET of its own (outside the shared
// session) and kept in the cache module's compliant-listings slot; every query
// reads it through get_approved_roll, so the page is fetched at most once while
// the slot holds a frame. The frame held is the one returned: nothing here
// changes it, and callers must not either. Failures give None; nothing is
// logged.
#include "support/endpoint.hpp"
#include "support/frames.hpp"
#include "support/function.hpp"
#include "support/guard.hpp"
#include "support/listings_cleaning.hpp"
#include "support/listings_roll.hpp"
#include "support/listings_summary.hpp"
#include "support/logging.hpp"

#include <string>
#include <string_view>

namespace py = pybind11;
using namespace py::literals;

namespace {

namespace listings = mq::listings;

mq::Logger module_log;  // the quiet loguru set-up; nothing here logs

constexpr listings::Pair kHeadings[] = {
    {"Symbol", "SYMBOL"},         {"Name", "NAME"},     {"Sector", "SECTOR"},
    {"ClearingType", "CLEARING_TYPE"}, {"Shares", "SHARES"}, {"Free Float", "FREE_FLOAT"},
    {"Listed In", "LISTED_IN"},
};

constexpr listings::Pair kSectors[] = {
    {"INV. BANKS / INV. COS. / SECURITIES COS.", "Investment Banks and Securities"},
    {"SUGAR & ALLIED INDUSTRIES", "Sugar and Allied Industries"},
    {"TEXTILE SPINNING", "Textile Spinning"},
    {"COMMERCIAL BANKS", "Commercial Banks"},
    {"PHARMACEUTICALS", "Pharmaceuticals"},
    {"CEMENT", "Cement"},
    {"OIL & GAS EXPLORATION", "Oil and Gas Exploration"},
    {"OIL & GAS MARKETING", "Oil and Gas Marketing"},
    {"OIL & GAS REFINERIES", "Oil and Gas Refineries"},
    {"TEXTILE COMPOSITE", "Textile Composite"},
    {"TEXTILE WEAVING", "Textile Weaving"},
    {"TEXTILE FINISHING", "Textile Finishing"},
    {"ENGINEERING", "Engineering"},
    {"CHEMICAL", "Chemical"},
    {"FERTILIZER", "Fertilizer"},
    {"POWER GENERATION & DISTRIBUTION", "Power Generation and Distribution"},
    {"TELECOMMUNICATIONS", "Telecommunications"},
    {"AUTOMOBILE ASSEMBLER", "Automobile Assembler"},
    {"AUTOMOBILE PARTS & ACCESSORIES", "Automobile Parts and Accessories"},
    {"FOOD & PERSONAL CARE PRODUCTS", "Food and Personal Care Products"},
    {"INSURANCE", "Insurance"},
    {"REAL ESTATE INVESTMENT TRUST", "Real Estate Investment Trust"},
    {"REAL ESTATE DEVELOPMENT", "Real Estate Development"},
    {"LEATHER & TANNERIES", "Leather and Tanneries"},
    {"PAPER & BOARD", "Paper and Board"},
    {"GLASS & CERAMICS", "Glass and Ceramics"},
    {"SYNTHETIC & RAYON", "Synthetic and Rayon"},
    {"VANASPATI & ALLIED INDUSTRIES", "Vanaspati and Allied Industries"},
    {"JUTE", "Jute"},
    {"WOOLLEN", "Woollen"},
    {"MODARABA", "Modaraba"},
    {"CLOSE-END MUTUAL FUND", "Close-End Mutual Fund"},
    {"OPEN-END MUTUAL FUND", "Open-End Mutual Fund"},
    {"EXCHANGE TRADED FUNDS", "Exchange Traded Funds"},
    {"ISLAMIC BONDS", "Islamic Bonds"},
    {"TERM FINANCE CERTIFICATES", "Term Finance Certificates"},
    {"SUKUK", "Sukuk"},
    {"PREFERENCE SHARES", "Preference Shares"},
    {"WARRANTS", "Warrants"},
    {"RIGHTS", "Rights"},
};

const listings::Rules kRules = listings::rules(kHeadings, kSectors, nullptr);

const mq::Param kFormat[] = {{"format", mq::Kind::Text, mq::text("dataframe")}};

py::object get_approved_roll(const mq::Call& call) {
    return listings::get_roll(call,
                              {MQ_NAME("get_cached_approved_roll"), MQ_NAME("set_cached_approved_roll"),
                               MQ_NAME("LISTINGS_NC_URL"), MQ_NAME("_clean_approved_roll_data")},
                              call[0]);
}

// ---------------------------------------------------------------- queries

// The roll, or a null object when there is none or it is empty.
py::object roll_of(const mq::Call& call) {
    py::object roll = mq::vcall(call.global(MQ_NAME("get_approved_roll")), MQ_NAME("dataframe"));
    return mq::is_missing_or_empty(roll) ? py::object() : roll;
}

enum class Empty { IsNone, IsAnswer };

// Runs a query on the roll inside one guard: None when there is no roll, when the
// query gives a null object (or an empty frame, unless that is an answer), or on
// any failure.
template <class Query>
py::object answer(const mq::Call& call, py::handle format, Query&& query, Empty empty = Empty::IsNone) {
    py::object result = py::none();
    std::string ignored;
    mq::guard(
        [&] {
            py::object roll = roll_of(call);
            if (!roll) return;
            py::object rows = query(roll);
            if (!rows || (empty == Empty::IsNone && mq::is_empty(rows))) return;
            result = mq::deliver(call, rows, format);
        },
        ignored);
    return result;
}

py::object rows_where(py::handle df, py::handle mask) {
    return mq::steal_or_throw(PyObject_GetItem(df.ptr(), mask.ptr()));
}

py::object str_method(py::handle series, py::handle name) {
    return mq::vcall_method(mq::attr(series, MQ_NAME("str")), name);
}

// series.str.contains(pattern, case=False, na=False)
py::object contains_pattern(py::handle series, py::handle pattern) {
    return mq::attr(mq::attr(series, MQ_NAME("str")), MQ_NAME("contains"))(pattern, "case"_a = false,
                                                                            "na"_a = false);
}

py::object either(py::handle left, py::handle right) {
    return mq::steal_or_throw(PyNumber_Or(left.ptr(), right.ptr()));
}

const mq::Param kSectorQuery[] = {{"sector", mq::Kind::Text}, {"format", mq::Kind::Text, mq::text("dataframe")}};

py::object get_symbols_by_sector(const mq::Call& call) {
    py::handle sector = call[0];
    return answer(call, call[1], [&](py::handle roll) {
        py::object wanted;
        std::string ignored;
        auto normalize = [&] {
            wanted = mq::vcall(call.global(MQ_NAME("_normalize_sector_name")),
                               mq::vcall_method(sector, MQ_NAME("upper")));
        };
        if (!mq::guard(normalize, ignored)) wanted = py::reinterpret_borrow<py::object>(sector);
        py::object text_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyUnicode_Type));
        py::object sectors = mq::vcall_method(mq::column(roll, MQ_NAME("SECTOR")), MQ_NAME("astype"), text_type);
        sectors = str_method(sectors, MQ_NAME("strip"));
        py::object folded = mq::vcall_method(mq::vcall_method(wanted, MQ_NAME("strip")), MQ_NAME("casefold"));
        py::object same = mq::steal_or_throw(
            PyObject_RichCompare(str_method(sectors, MQ_NAME("casefold")).ptr(), folded.ptr(), Py_EQ));
        py::object mask = either(same, contains_pattern(sectors, wanted));
        mask = either(mask, contains_pattern(sectors, sector));
        return rows_where(roll, mask);
    });
}

std::string_view ascii_stripped(py::handle text) {
    std::string_view view(static_cast<const char*>(PyUnicode_DATA(text.ptr())),
                          static_cast<size_t>(PyUnicode_GET_LENGTH(text.ptr())));
    while (!view.empty() && listings::is_ascii_space(view.front())) view.remove_prefix(1);
    while (!view.empty() && listings::is_ascii_space(view.back())) view.remove_suffix(1);
    return view;
}

// text.strip().upper() == target
bool is_index_code(py::handle text, py::handle target) {
    if (PyUnicode_IS_ASCII(text.ptr()) && PyUnicode_IS_ASCII(target.ptr())) {
        std::string_view code = ascii_stripped(text);
        std::string_view wanted(static_cast<const char*>(PyUnicode_DATA(target.ptr())),
                                static_cast<size_t>(PyUnicode_GET_LENGTH(target.ptr())));
        if (code.size() != wanted.size()) return false;
        for (size_t i = 0; i < code.size(); ++i) {
            char c = code[i];
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
            if (c != wanted[i]) return false;
        }
        return true;
    }
    py::object code = mq::vcall_method(mq::vcall_method(text, MQ_NAME("strip")), MQ_NAME("upper"));
    int equal = PyObject_RichCompareBool(code.ptr(), target.ptr(), Py_EQ);
    if (equal < 0) throw py::error_already_set();
    return equal != 0;
}

// Whether a row's memberships (a list) hold the code; an element whose text
// cannot be had is passed over.
bool has_index(py::handle members, py::handle target) {
    if (!PyList_Check(members.ptr())) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(members.ptr()); ++i) {
        py::object member = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(members.ptr(), i));
        PyObject* text = PyObject_Str(member.ptr());
        if (!text) {
            mq::exception_of(mq::pending_error());  // raises again what is not an Exception
            continue;
        }
        if (is_index_code(py::reinterpret_steal<py::object>(text), target)) return true;
    }
    return false;
}

// The live code as the portal spells it (BKTi, OGTi) whose upper case is the
// upper-cased code; the code itself when none is, or the live codes cannot be
// had. The indices endpoint matches codes case by case, so the upper-cased
// query would never pass its gate for such an index.
py::object live_spelling(py::handle indices, py::handle code) {
    py::object spelling = py::reinterpret_borrow<py::object>(code);
    std::string ignored;
    mq::guard(
        [&] {
            py::object codes = mq::vcall(mq::attr(indices, MQ_NAME("get_psx_gauge_strip_codes")));
            for (py::handle key : mq::vcall_method(codes, MQ_NAME("keys"))) {
                if (!PyUnicode_Check(key.ptr())) continue;
                py::object upper = mq::vcall_method(key, MQ_NAME("upper"));
                int equal = PyObject_RichCompareBool(upper.ptr(), code.ptr(), Py_EQ);
                if (equal < 0) throw py::error_already_set();
                if (equal) {
                    spelling = py::reinterpret_borrow<py::object>(key);
                    return;
                }
            }
        },
        ignored);
    return spelling;
}

// The constituents of a live index, from the indices endpoint (loaded now, not
// at load); a null object when it gives none or fails.
py::object live_constituents(py::handle code) {
    py::object live;
    std::string ignored;
    mq::guard(
        [&] {
            py::object indices = mq::import("marquel.endpoints.indices");
            py::object get_index = mq::attr(indices, MQ_NAME("get_index"));
            py::object frame = mq::vcall(get_index, live_spelling(indices, code), MQ_NAME("dataframe"));
            if (!mq::is_missing_or_empty(frame)) live = frame;
        },
        ignored);
    return live;
}

const mq::Param kIndexQuery[] = {{"index_name", mq::Kind::Text}, {"format", mq::Kind::Text, mq::text("dataframe")}};

py::object get_symbols_by_index(const mq::Call& call) {
    return answer(call, call[1], [&](py::handle roll) {
        py::object target = mq::vcall_method(mq::vcall_method(call[0], MQ_NAME("strip")), MQ_NAME("upper"));
        py::object memberships = mq::vcall_method(mq::column(roll, MQ_NAME("INDEX_MEMBERSHIPS")), MQ_NAME("tolist"));
        py::list mask;
        for (py::handle members : memberships) mask.append(py::bool_(has_index(members, target)));
        py::object rows = rows_where(roll, mask);
        return mq::is_empty(rows) ? live_constituents(target) : rows;
    });
}

py::object get_large_cap_stocks(const mq::Call& call) {
    return answer(call, call[0], [&](py::handle roll) {
        py::object large = mq::steal_or_throw(PyObject_RichCompare(
            mq::column(roll, MQ_NAME("MARKET_CAP_CATEGORY")).ptr(), MQ_NAME("Large Cap").ptr(), Py_EQ));
        return rows_where(roll, large);
    });
}

py::object get_sector_summary_from_listings(const mq::Call& call) {
    return answer(
        call, call[0],
        [&](py::handle roll) {
            py::object summary = listings::summarize(roll, MQ_NAME("SECTOR"));
            // Stable: sectors with as many companies stay in name order.
            return mq::attr(summary, MQ_NAME("sort_values"))("COMPANIES_COUNT", "ascending"_a = false,
                                                             "kind"_a = "stable");
        },
        Empty::IsAnswer);
}

}  // namespace

PYBIND11_MODULE(approved_roll, m) {
    m.doc() = "Compliant listings endpoint of marquel: the companies on the PSX data portal's "
              "compliant listings, with their sectors, share counts, free float and index "
              "memberships, and queries and a sector summary over them.";
    listings::bind_page_tools(m);
    module_log.use_loguru_quietly(m);
    mq::bind_from(m, "marquel.core.utils", {"beautify_dataframe"});
    mq::bind_from(m, "marquel.format.record_codec", {"to_json"});
    mq::bind_from(m, "marquel.core.cache", {"get_cached_approved_roll", "set_cached_approved_roll"});
    mq::bind_from(m, "marquel.endpoints.constants", {"LISTINGS_NC_URL"});

    mq::def<get_approved_roll>(
        m, "get_approved_roll", kFormat,
        "The portal's compliant listings as a DataFrame indexed by SYMBOL: NAME, SECTOR (display\n"
        "name), CLEARING_TYPE, SHARES, FREE_FLOAT, LISTED_IN, then INDEX_MEMBERSHIPS (a list of\n"
        "index codes), FREE_FLOAT_PERCENTAGE and MARKET_CAP_CATEGORY (a bucket of the share\n"
        "count); records (without the symbols) with format=\"json\". The frame is kept for an\n"
        "hour and the same object is returned meanwhile: do not change it. None when the page\n"
        "cannot be fetched or read.",
        mq::Returns::Any, "");
    listings::define_cleaning<kRules>(m, "_clean_approved_roll_data");
    mq::def<get_symbols_by_sector>(
        m, "get_symbols_by_sector", kSectorQuery,
        "The compliant companies of a sector, matched without regard to case against the\n"
        "sector's display name (\"cement\", \"OIL & GAS\" and \"textile\" work; the text is\n"
        "a regular expression); records with format=\"json\". None when nothing matches.",
        mq::Returns::Any, "");
    mq::def<get_symbols_by_index>(
        m, "get_symbols_by_index", kIndexQuery,
        "The compliant companies listed in an index (\"KSE100\", any case); when none is, the\n"
        "live constituents of that index from the indices endpoint. Records with\n"
        "format=\"json\"; None when neither gives a row.",
        mq::Returns::Any, "");
    mq::def<get_large_cap_stocks>(
        m, "get_large_cap_stocks", kFormat,
        "The compliant companies with 1,000,000,000 shares or more (\"Large Cap\"); records\n"
        "with format=\"json\"; None when there is none.",
        mq::Returns::Any, "");
    mq::def<get_sector_summary_from_listings>(
        m, "get_sector_summary_from_listings", kFormat,
        "One row per sector of the compliant listings, indexed by SECTOR, most companies first:\n"
        "COMPANIES_COUNT, TOTAL_SHARES, AVG_SHARES, TOTAL_FREE_FLOAT, AVG_FREE_FLOAT,\n"
        "AVG_FREE_FLOAT_PCT and MARKET_CAP_DISTRIBUTION (category -> companies), rounded to 2\n"
        "places; records (without the sector) with format=\"json\". None on failure.",
        mq::Returns::Any, "");

    for (const char* name : {"get_approved_roll", "get_symbols_by_sector", "get_symbols_by_index",
                             "get_large_cap_stocks", "get_sector_summary_from_listings"})
        mq::declare_frame_or_records(m, name);
}
