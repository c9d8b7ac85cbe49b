// Non-compliant listings endpoint: the portal's listings of the companies that
// do not comply with the exchange's regulations ("/listings-table/main/dc"),
// cleaned as the compliant listings are, with the breached clauses
// (NON_COMPLIANCE) and COMPLIANCE_STATUS "Non-Compliant"; the combined listing
// of both rolls, the compliance summary, and the companies by breach reason.
//
// The roll and the combined listing are kept in the cache module's frame slots
// and returned as the very frames held there; the combined listing works on
// copies of the two rolls, so neither changes. This module logs through the
// standard library's logger "marquel.endpoints.barred_roll" (module global
// `logger`, read at every call); get_barred_roll itself logs nothing.
#include "support/endpoint.hpp"
#include "support/frames.hpp"
#include "support/function.hpp"
#include "support/guard.hpp"
#include "support/listings_cleaning.hpp"
#include "support/listings_roll.hpp"
#include "support/listings_summary.hpp"

#include <string>
#include <string_view>

namespace py = pybind11;
using namespace py::literals;

namespace {

namespace listings = mq::listings;

// Pairs each page heading with the column name used from here on. The names matter beyond
// cleaning: get_non_compliant_by_reason reads NON_COMPLIANCE, and align_columns matches the two
// rolls by label, so a name that differs from the compliant roll's would give two half-empty
// columns in the combined listing.
constexpr listings::Pair kHeadings[] = {
    {"Symbol", "SYMBOL"},
    {"Name", "NAME"},
    {"Sector", "SECTOR"},
    {"Non-Compliance of PSX Regulations", "NON_COMPLIANCE"},
    {"ClearingType", "CLEARING_TYPE"},
    {"Shares", "SHARES"},
    {"Free Float", "FREE_FLOAT"},
    {"Listed In", "LISTED_IN"},
};

// Pairs the portal's spelling of a sector with the one shown. The left side is spelled exactly as
// here, spaces and punctuation included, as in "CLOSE - END MUTUAL FUND".
constexpr listings::Pair kSectors[] = {
    {"TEXTILE SPINNING", "Textile Spinning"},
    {"SYNTHETIC & RAYON", "Synthetic and Rayon"},
    {"PAPER, BOARD & PACKAGING", "Paper Board and Packaging"},
    {"INV. BANKS / INV. COS. / SECURITIES COS.", "Investment Banks and Securities"},
    {"AUTOMOBILE PARTS & ACCESSORIES", "Automobile Parts and Accessories"},
    {"INSURANCE", "Insurance"},
    {"JUTE", "Jute"},
    {"TEXTILE COMPOSITE", "Textile Composite"},
    {"CEMENT", "Cement"},
    {"MISCELLANEOUS", "Miscellaneous"},
    {"TEXTILE WEAVING", "Textile Weaving"},
    {"ENGINEERING", "Engineering"},
    {"CHEMICAL", "Chemical"},
    {"SUGAR & ALLIED INDUSTRIES", "Sugar and Allied Industries"},
    {"CLOSE - END MUTUAL FUND", "Close-End Mutual Fund"},
    {"GLASS & CERAMICS", "Glass and Ceramics"},
    {"VANASPATI & ALLIED INDUSTRIES", "Vanaspati and Allied Industries"},
    {"LEASING COMPANIES", "Leasing Companies"},
};

// Serves as a template argument of define_cleaning in the module body, so it has to remain a
// namespace-scope object with static storage.
const listings::Rules kRules = listings::rules(kHeadings, kSectors, "Non-Compliant");

// The level is the name of the logger method to call. A Python exception raised by that method
// leaves as a C++ exception, so a log call inside a guarded body can end that body early.
void log(const mq::Call& call, py::handle level, std::string_view message) {
    mq::vcall_method(call.global(MQ_NAME("logger")), level, mq::to_str(message));
}

void info(const mq::Call& call, std::string_view message) { log(call, MQ_NAME("info"), message); }
void error(const mq::Call& call, std::string_view message) { log(call, MQ_NAME("error"), message); }

const mq::Param kFormat[] = {{"format", mq::Kind::Text, mq::text("dataframe")}};

// Hands over the names of the cache getter, the cache setter, the address and the cleaning
// function, in that order. They must match the names bound in the module body.
py::object get_barred_roll(const mq::Call& call) {
    return listings::get_roll(call,
                              {MQ_NAME("get_cached_barred_roll"), MQ_NAME("set_cached_barred_roll"),
                               MQ_NAME("LISTINGS_DC_URL"), MQ_NAME("_clean_barred_roll_data")},
                              call[0]);
}

// ---------------------------------------------------------------- both listings

py::object copy_of(py::handle df) { return mq::vcall_method(df, MQ_NAME("copy")); }

// Gives each frame, with None in every row, the columns that only the other has.
void align_columns(py::handle compliant, py::handle barred) {
    // A new list, so appending to it leaves the frame's own column index alone. The compliant
    // labels come first, followed by those found only in the barred frame.
    py::list labels = py::list(mq::attr(compliant, MQ_NAME("columns")));
    for (py::handle label : mq::attr(barred, MQ_NAME("columns")))
        if (!mq::contains(labels, label)) labels.append(label);
    // Held apart from the list: looking a label up runs the label's own code.
    for (const py::object& label : mq::held_items(labels)) {
        // Each label comes from at least one of the frames, so at most one of these two lines adds
        // a column. With compliant [NAME, X] and barred [NAME, Y], barred gains X and compliant
        // gains Y.
        if (!mq::has_column(compliant, label)) mq::set_column(compliant, label, py::none());
        if (!mq::has_column(barred, label)) mq::set_column(barred, label, py::none());
    }
}

// The result starts as None and is set only by a delivery, so an early return or an exception in
// the guarded body gives None. The exception's text goes to `ignored` and is not logged here.
py::object get_all_listings_combined(const mq::Call& call) {
    py::object result = py::none();
    std::string ignored;
    mq::guard(
        [&] {
            info(call, "Fetching combined listings data (Compliant + Non-Compliant)");
            // Asked before either roll, so a hit needs neither of them. The slot holds a finished
            // frame, and the caller's format is applied only on delivery.
            py::object held = mq::vcall(call.global(MQ_NAME("get_cached_combined_listings")));
            if (!held.is_none()) {
                info(call, "Using cached combined listings data");
                result = mq::deliver(call, held, call[0]);
                return;
            }
            // Looked up at call time, not bound at load, so a replaced get_approved_roll takes
            // effect at the next call that misses the cache.
            py::object get_approved_roll =
                mq::attr(mq::import("marquel.endpoints.approved_roll"), MQ_NAME("get_approved_roll"));
            // Both rolls are requested as frames whatever format the caller wants, because the
            // steps below need columns and an index.
            py::object compliant_roll = mq::vcall(get_approved_roll, MQ_NAME("dataframe"));
            if (mq::is_missing_or_empty(compliant_roll)) {
                error(call, "Failed to get compliant listings data");
                return;
            }
            py::object barred_roll = mq::vcall(call.global(MQ_NAME("get_barred_roll")), MQ_NAME("dataframe"));
            // Returning before the slot is written keeps a one-sided listing out of the cache, and
            // the next call tries both rolls again.
            if (mq::is_missing_or_empty(barred_roll)) {
                error(call, "Failed to get non-compliant listings data");
                return;
            }
            // The rolls are the frames held in their slots: label copies.
            py::object compliant = copy_of(compliant_roll);
            py::object barred = copy_of(barred_roll);
            // Only the compliant copy is labelled here; the barred roll gets its status from
            // kRules during cleaning.
            mq::set_column(compliant, "COMPLIANCE_STATUS", MQ_NAME("Compliant"));
            mq::set_column(compliant, "NON_COMPLIANCE", py::none());
            // Must come before the concatenation: both frames then have the same labels, and
            // concat has no absent column to fill by itself.
            align_columns(compliant, barred);

            py::list parts;
            parts.append(compliant);
            parts.append(barred);
            py::object concat = mq::attr(call.global(MQ_NAME("pd")), MQ_NAME("concat"));
            // Keeping the index preserves the symbols that the sort needs, and repeated symbols
            // are allowed. Compliant [B, D] and barred [A, B] join as B, D, A, B and sort to A, B,
            // B, D, the first B being the compliant one.
            py::object combined = concat(parts, "ignore_index"_a = false);
            // Stable: a symbol in both listings keeps its compliant row first.
            combined = mq::attr(combined, MQ_NAME("sort_index"))("kind"_a = "stable");
            combined = mq::vcall(call.global(MQ_NAME("beautify_dataframe")), combined);
            // Stored after beautifying and before delivery, so later hits skip both steps and a
            // "json" call also fills the slot with a frame.
            mq::vcall(call.global(MQ_NAME("set_cached_combined_listings")), combined);

            info(call, "Successfully created combined listings: " + mq::count_of(combined) + " companies");
            info(call, "  Compliant: " + mq::count_of(compliant_roll) + " companies");
            info(call, "  Non-Compliant: " + mq::count_of(barred_roll) + " companies");
            result = mq::deliver(call, combined, call[0]);
        },
        ignored);
    return result;
}

// Keeps no cache of its own: the summary is computed anew at each call from the combined listing,
// which may come from its slot. As with the combined listing, an exception gives None without a
// log line here.
py::object get_compliance_summary(const mq::Call& call) {
    py::object result = py::none();
    std::string ignored;
    mq::guard(
        [&] {
            info(call, "Creating compliance summary");
            py::object combined =
                mq::vcall(call.global(MQ_NAME("get_all_listings_combined")), MQ_NAME("dataframe"));
            if (mq::is_missing_or_empty(combined)) {
                error(call, "Failed to get combined listings data");
                return;
            }
            // The argument may be the very frame held in the cache slot, so the summary must not
            // write to it. A symbol on both rolls has two rows and counts under both statuses.
            py::object summary = listings::summarize(combined, MQ_NAME("COMPLIANCE_STATUS"));
            info(call, "Created compliance summary for " + mq::count_of(summary) + " compliance statuses");
            result = mq::deliver(call, summary, call[0]);
        },
        ignored);
    return result;
}

// The format is the second argument here, read as call[1], while kFormat has it first.
const mq::Param kReason[] = {{"reason", mq::Kind::Text}, {"format", mq::Kind::Text, mq::text("dataframe")}};

py::object get_non_compliant_by_reason(const mq::Call& call) {
    py::handle reason = call[0];
    // Converted outside the guard because the error line after it needs the text too.
    std::string reason_text = mq::to_utf8(reason);
    py::object result = py::none();
    std::string failure;
    // False only when the body threw. The early returns for a missing roll or no match count as
    // done, so they add no failure line.
    bool done = mq::guard(
        [&] {
            info(call, "Getting non-compliant companies by reason: " + reason_text);
            py::object roll = mq::vcall(call.global(MQ_NAME("get_barred_roll")), MQ_NAME("dataframe"));
            if (mq::is_missing_or_empty(roll)) {
                error(call, "Failed to get non-compliant listings data");
                return;
            }
            py::object clauses = mq::attr(mq::column(roll, MQ_NAME("NON_COMPLIANCE")), MQ_NAME("str"));
            // Rows without a clause count as False, since a mask with missing values cannot select
            // rows. For clauses "5.11.1(a)", None and "5.8.1", the reason "5.11" gives True,
            // False, False. An invalid expression raises and ends in the error line below.
            py::object mask = mq::attr(clauses, MQ_NAME("contains"))(reason, "case"_a = false, "na"_a = false);
            // Indexing with a boolean mask builds a new frame, so the roll held in the cache slot
            // is not changed.
            py::object selected = mq::steal_or_throw(PyObject_GetItem(roll.ptr(), mask.ptr()));
            if (mq::is_empty(selected)) return;
            info(call, "Found " + mq::count_of(selected) + " non-compliant companies for reason: " + reason_text);
            result = mq::deliver(call, selected, call[1]);
        },
        failure);
    if (!done) error(call, "Error filtering non-compliant companies by reason " + reason_text + ": " + failure);
    return result;
}

}  // namespace

PYBIND11_MODULE(barred_roll, m) {
    m.doc() = "Non-compliant listings endpoint of marquel: the companies that the PSX data "
              "portal lists as not complying with its regulations, the combined listing with "
              "compliance status, the compliance summary and the companies by breach reason.";
    listings::bind_page_tools(m);
    // Names bound here become module attributes that the functions look up at each call, so
    // replacing one on the module changes later calls.
    mq::bind_from(m, "marquel.core.utils", {"beautify_dataframe"});
    mq::bind_from(m, "marquel.format.record_codec", {"to_json"});
    mq::bind_from(m, "marquel.core.cache", {"get_cached_barred_roll", "set_cached_barred_roll",
                                             "get_cached_combined_listings", "set_cached_combined_listings"});
    mq::bind_from(m, "marquel.endpoints.constants", {"LISTINGS_DC_URL"});
    py::object logging = mq::import("logging");
    m.attr("logging") = logging;
    // The standard library's logger; no handler or level is set here.
    m.attr("logger") = logging.attr("getLogger")(m.attr("__name__"));

    mq::def<get_barred_roll>(
        m, "get_barred_roll", kFormat,
        "The portal's non-compliant listings as a DataFrame indexed by SYMBOL: the columns of\n"
        "the compliant listings with NON_COMPLIANCE (the breached regulation clauses) and\n"
        "COMPLIANCE_STATUS \"Non-Compliant\"; records (without the symbols) with\n"
        "format=\"json\". The frame is kept for an hour and the same object is returned\n"
        "meanwhile: do not change it. None when the page cannot be fetched or read.",
        mq::Returns::Any, "");
    // Registered under the name that get_barred_roll passes on; the two must change together.
    listings::define_cleaning<kRules>(m, "_clean_barred_roll_data");
    mq::def<get_all_listings_combined>(
        m, "get_all_listings_combined", kFormat,
        "The compliant and the non-compliant listings in one frame indexed by SYMBOL, in symbol\n"
        "order, with COMPLIANCE_STATUS (\"Compliant\" or \"Non-Compliant\") and NON_COMPLIANCE\n"
        "(None for compliant companies). Kept for an hour; records with format=\"json\"; None\n"
        "when either listing is missing.",
        mq::Returns::Any, "");
    mq::def<get_compliance_summary>(
        m, "get_compliance_summary", kFormat,
        "One row per compliance status of the combined listing (\"Compliant\", then\n"
        "\"Non-Compliant\"): COMPANIES_COUNT, TOTAL_SHARES, AVG_SHARES, TOTAL_FREE_FLOAT,\n"
        "AVG_FREE_FLOAT, AVG_FREE_FLOAT_PCT and MARKET_CAP_DISTRIBUTION, rounded to 2 places;\n"
        "records (without the status) with format=\"json\". None on failure.",
        mq::Returns::Any, "");
    mq::def<get_non_compliant_by_reason>(
        m, "get_non_compliant_by_reason", kReason,
        "The non-compliant companies whose breached clauses match `reason`, a regular\n"
        "expression searched without regard to case (escape the dots of \"5.11.1\" to match\n"
        "them literally); records with format=\"json\". None when none matches or on failure.",
        mq::Returns::Any, "");

    // The definitions above pass an empty result declaration; this loop supplies it for the four
    // functions whose result depends on the format. The names must match those definitions.
    for (const char* name :
         {"get_barred_roll", "get_all_listings_combined", "get_compliance_summary", "get_non_compliant_by_reason"})
        mq::declare_frame_or_records(m, name);
}
