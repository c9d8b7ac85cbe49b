// The cleaning that turns a listings table of the portal (the compliant or the
// non-compliant companies) into the listings frame, and the rules for its cells.
//
// Both listings modules run the same steps on a frame of page texts:
//   1. relabel the headings by the page's heading map (a new frame);
//   2. SECTOR becomes the sector's display name;
//   3. SHARES and FREE_FLOAT, where present, become numbers (pd.to_numeric,
//      errors="coerce");
//   4. NAME is stripped;
//   5. INDEX_MEMBERSHIPS: the index codes found in LISTED_IN;
//   6. FREE_FLOAT_PERCENTAGE = FREE_FLOAT / SHARES * 100 rounded to 2, missing
//      where the share count is 0;
//   7. MARKET_CAP_CATEGORY: the share-count bucket of SHARES;
//   8. COMPLIANCE_STATUS, for a page that names its rows' status.
// A step that fails (a column the page lacks, a cell of the wrong kind) ends the
// cleaning, and the frame as it stands is kept: the later steps' columns are then
// absent, which the combined listing relies on. What differs between the pages
// is data only: the Rules below.
#pragma once

#include "support/function.hpp"

#include <cstddef>

namespace mq::listings {

struct Pair {
    const char* from;
    const char* to;
};

// The tables of one listings page. The dictionaries are made from the pairs
// on first use (under the GIL) and kept for the life of the process.
struct Rules {
    const Pair* headings;  // page heading -> column label
    size_t heading_count;
    const Pair* sectors;  // sector text on the page -> display name
    size_t sector_count;
    const char* status;  // COMPLIANCE_STATUS of every row, or nullptr for none
    mutable PyObject* heading_map = nullptr;
    mutable PyObject* sector_map = nullptr;
};

template <size_t H, size_t S>
constexpr Rules rules(const Pair (&headings)[H], const Pair (&sectors)[S], const char* status) {
    return {headings, H, sectors, S, status};
}

// The characters that str.isspace() and the `\s` of a str pattern take for
// white space, in the ASCII range (the separators \x1c-\x1f included).
inline bool is_ascii_space(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f');
}

// Makes the rules' dictionaries and compiles the patterns of the cell rules;
// called at module load (define_cleaning does).
void prepare(const Rules& rules);

// None, NaN, or another value that pandas.isna takes for a missing scalar.
bool is_missing(py::handle value);

// The display name of a sector text: "Unknown" for a missing value or "", the
// page table's name for one of its keys (exact text), else the text title-cased
// with " and " for a spaced "&", " / " for a spaced "/" and every run of white
// space made one blank (nothing stripped). Anything but a str or a missing
// value raises the argument type error for `sector`.
py::object sector_display_name(py::handle sector, const Rules& rules);

// The index codes (ALLSHR, KSE100, KSE100PR, KMIALLSHR, MII30, KSE30, KMI30, in
// that order) that occur anywhere in a "Listed In" text, as a new list; the
// portal runs the codes together, so KMIALLSHR also yields ALLSHR. A missing
// value or "" gives []; anything else but a str raises the argument type error.
py::object index_memberships(py::handle listed_in);

// "Large Cap" (1e9 shares or more), "Mid Cap" (1e8), "Small Cap" (1e7) or
// "Micro Cap" for a number truncated to an integer; "Unknown" for a missing or
// non-finite value. A value that is no number raises the argument type error.
py::object market_cap_category(py::handle shares);

// Steps 1 to 8 on a frame of page texts; never raises an `Exception`. The
// frame passed in is not changed. pandas is the caller's module global `pd`.
py::object clean(const Call& call, py::handle raw, const Rules& rules);

}  // namespace mq::listings

namespace mq::listings {

// ---------------------------------------------------------------- module functions
// The cleaning function and the three cell functions of a listings module,
// bound to the module's rules:
//   mq::listings::define_cleaning<kRules>(m, "_clean_approved_roll_data");

// The cell functions also take None and NaN, so their declared types are
// annotations only; the bodies check the values.
inline const Param kRawFrame[] = {{"df"}};
inline const Param kSector[] = {{"sector", Kind::Any, {}, "str"}};
inline const Param kListedIn[] = {{"listed_in", Kind::Any, {}, "str"}};
inline const Param kShares[] = {{"shares", Kind::Any, {}, "int"}};

template <const Rules& R>
py::object clean_entry(const Call& call) {
    return clean(call, call[0], R);
}

template <const Rules& R>
py::object sector_name_entry(const Call& call) {
    return sector_display_name(call[0], R);
}

py::object memberships_entry(const Call& call);
py::object category_entry(const Call& call);

template <const Rules& R>
void define_cleaning(py::module_& m, const char* clean_name) {
    prepare(R);
    def<clean_entry<R>>(
        m, clean_name, kRawFrame,
        "Clean a raw listings table (a frame of page texts under the page's headings): the\n"
        "columns relabelled, SECTOR as display names, SHARES and FREE_FLOAT as numbers, NAME\n"
        "stripped, then INDEX_MEMBERSHIPS, FREE_FLOAT_PERCENTAGE and MARKET_CAP_CATEGORY\n"
        "appended. A step that cannot run (a heading the page lacks) ends the cleaning and the\n"
        "frame as far as it got is returned; the frame passed in is not changed.",
        Returns::Any, "");
    def<sector_name_entry<R>>(
        m, "_normalize_sector_name", kSector,
        "The display name of a sector text of the listings page: \"Unknown\" for None, NaN or\n"
        "\"\", the page's own name for a known sector, else the text title-cased with \" and \"\n"
        "for \" & \" and single blanks.",
        Returns::Text);
    def<memberships_entry>(
        m, "_parse_index_memberships", kListedIn,
        "The index codes found in a \"Listed In\" text (ALLSHR, KSE100, KSE100PR, KMIALLSHR,\n"
        "MII30, KSE30, KMI30, in that order); [] for None, NaN or \"\".",
        Returns::Any, "");
    def<category_entry>(
        m, "_categorize_market_cap", kShares,
        "The share-count bucket: \"Large Cap\" (1,000,000,000 shares or more), \"Mid Cap\"\n"
        "(100,000,000), \"Small Cap\" (10,000,000) or \"Micro Cap\"; \"Unknown\" for None, NaN\n"
        "or an infinite count.",
        Returns::Text);
}

}  // namespace mq::listings
