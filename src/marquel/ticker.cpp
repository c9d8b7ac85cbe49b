// marquel.ticker: PSXTicker, one symbol of the exchange and everything the
// library knows about it.
//
// PSXTicker is a plain Python class (mq::ClassBuilder): its members are the
// C++ functions below, bound and called as Python methods, and they reach
// each other through the instance, so a subclass that overrides orderbook()
// or quote_sheet() is what order_book(), fast_info and info call. An instance
// holds its symbol and nothing else; every call fetches anew through the
// endpoints and the fetch layer's cache.
//
// quote_sheet(), orderbook() and constituents() read their page themselves
// and pick the symbol's rows out of the market-wide table. Table labels may
// carry status tags (OGDCXD, BOPXDNC): after the exact label, a label counts
// without all its trailing upper-case XD, XR and NC tags (never stripped to
// nothing), compared with normalize_symbol() of the ticker's symbol.
#include "support/declarations.hpp"
#include "support/endpoint.hpp"
#include "support/frames.hpp"
#include "support/function.hpp"
#include "support/guard.hpp"
#include "support/method.hpp"
#include "support/symbol_cell.hpp"

#include <cmath>
#include <string>
#include <vector>

namespace py = pybind11;
using namespace py::literals;

namespace {

// Python objects looked up at load and kept for the process.
PyObject* data_frame = nullptr;  // pandas.DataFrame
PyObject* is_na = nullptr;       // pandas.isna

// Read from the instance on each call, so a symbol assigned after construction takes effect at
// once. Such a value is used as it stands, because upper-casing and stripping happen in init().
py::object symbol_of(py::handle self) { return mq::attr(self, MQ_NAME("symbol")); }

// The exception type is looked up by name when the error is raised, so the names passed here must
// be among those the module init binds.
[[noreturn]] void raise_error(const mq::Call& call, py::handle type_name, const std::string& message) {
    mq::raise(call.global(type_name), message);
}

py::object empty_frame() { return mq::vcall(data_frame); }

// The frame has the given columns and no rows. announcements() returns it as it is or adds one row
// to it.
py::object frame_with_columns(std::initializer_list<const char*> columns) {
    return py::handle(data_frame)("columns"_a = mq::text_list(columns));
}

// ---------------------------------------------------------------- status tags

// The length of a label without its trailing upper-case XD, XR and NC tags
// (never stripped to nothing).
Py_ssize_t bare_length(PyObject* label) {
    return mq::cell_text::length_without_status_tags(label, /*spaced=*/false);
}

// Compares the first `length` characters of label with text without building a substring. The
// length test comes first because the tail match, with direction -1, tests a prefix: for OGDCXD
// and length 4, OGDC matches, while OGD would also pass as a prefix if the lengths were not
// compared. Both arguments must be str objects, as the length macro does not check.
bool equals_prefix(PyObject* label, Py_ssize_t length, PyObject* text) {
    if (PyUnicode_GET_LENGTH(text) != length) return false;
    Py_ssize_t match = PyUnicode_Tailmatch(label, text, 0, length, -1);
    if (match < 0) throw py::error_already_set();
    return match == 1;
}

py::object upper(py::handle text) { return mq::cell_text::upper(text); }

py::object bare(py::handle label) {
    return mq::steal_or_throw(PyUnicode_Substring(label.ptr(), 0, bare_length(label.ptr())));
}

// The table's labels as text (df.index.astype(str)).
std::vector<py::object> labels_of(py::handle df) {
    // Gives one label per row, in row order. rows_where() relies on this, since it uses a label's
    // place in the vector as the row's position in the frame.
    py::object texts = mq::attr(df, MQ_NAME("index")).attr("astype")(py::str("str"));
    std::vector<py::object> labels;
    for (py::handle label : texts) {
        py::object text = py::reinterpret_borrow<py::object>(label);
        // The conversion of the index may leave an entry that is not a str, such as a missing
        // value. The label helpers use unchecked unicode macros, so the entry is made text here.
        if (!PyUnicode_Check(text.ptr())) text = py::str(text);
        labels.push_back(std::move(text));
    }
    return labels;
}

// df.iloc[positions] of the labels that `matches`, or a null object when none does.
template <class Matches>
py::object rows_where(py::handle df, const std::vector<py::object>& labels, Matches&& matches) {
    // Positions are used instead of labels, so rows with duplicate labels are picked one by one
    // and keep the table's order.
    py::list positions;
    for (size_t i = 0; i < labels.size(); ++i)
        if (matches(labels[i])) positions.append(py::int_(i));
    // The null object lets callers write `if (py::object rows = ...)`, which tests the pointer.
    // Testing a DataFrame's own truth value would raise.
    if (positions.empty()) return py::object();
    // A list of positions makes iloc return a DataFrame even for a single match. A bare integer
    // would give a Series.
    return mq::steal_or_throw(PyObject_GetItem(mq::attr(df, MQ_NAME("iloc")).ptr(), positions.ptr()));
}

bool has_label(py::handle df, py::handle label) {
    return mq::contains(mq::attr(df, MQ_NAME("index")), label);
}

// The label is wrapped in a list so that loc returns a DataFrame even for one row, and returns
// each row when the label is duplicated. The label must be in the index, or loc raises KeyError;
// callers test has_label() first.
py::object rows_labelled(py::handle df, py::handle label) {
    py::list key;
    key.append(label);
    return mq::steal_or_throw(PyObject_GetItem(mq::attr(df, MQ_NAME("loc")).ptr(), key.ptr()));
}

// The labels whose bare form equals the bare symbol. A replaced
// normalize_symbol may give something other than text: it is then compared
// with each bare label by ==, as pandas compares it.
py::object rows_of_bare_symbol(py::handle df, const std::vector<py::object>& labels, py::handle bare_symbol) {
    if (!PyUnicode_Check(bare_symbol.ptr()))
        return rows_where(df, labels, [&](const py::object& label) { return bare(label).equal(bare_symbol); });
    // Every matching row is returned, not just the first: for a bare symbol of OGDC, the labels
    // OGDCXD and OGDCXR both match. The comparison works on a prefix length, so no substring is
    // made for each label.
    return rows_where(df, labels, [&](const py::object& label) {
        return equals_prefix(label.ptr(), bare_length(label.ptr()), bare_symbol.ptr());
    });
}

// ---------------------------------------------------------------- construction and price history

const mq::Param kInit[] = {{"self"}, {"symbol", mq::Kind::Text}};

// text.upper().strip()
py::object upper_stripped(py::handle text) {
    py::object upper_text = upper(text);
    // ASCII text stays ASCII when upper-cased and takes the direct strip. Other text goes through
    // Python's own strip, which also knows the Unicode spaces.
    if (PyUnicode_IS_ASCII(text.ptr())) return mq::cell_text::strip(upper_text);
    return mq::vcall_method(upper_text, MQ_NAME("strip"));
}

// The text is not checked against the exchange, so an unknown symbol shows up when a method looks
// for its data. A text of blanks is kept as an empty symbol.
py::object init(const mq::Call& call) {
    mq::set_attr(call[0], MQ_NAME("symbol"), upper_stripped(call[1]));
    return py::none();
}

// The order here fixes the indices used in history(): call[1] is period, call[2] is interval and
// call[3] is to_csv. The other parameter tables work the same way.
const mq::Param kHistory[] = {
    {"self"},
    {"period", mq::Kind::Text, mq::text("1y")},
    {"interval", mq::Kind::Text, mq::text("1d")},
    {"to_csv", mq::Kind::Text, mq::none()},
};

// The interval chooses the source: "1d" passes the period to get_history, while "1m" calls
// get_intraday and leaves the period unread. The comparison is exact, so "1D" raises PSXScopeError
// before anything is fetched.
py::object history(const mq::Call& call) {
    py::object symbol = symbol_of(call[0]);
    py::object df;
    if (PyUnicode_CompareWithASCIIString(call[2].ptr(), "1d") == 0)
        df = mq::vcall_keywords(call.global(MQ_NAME("get_history")), MQ_KEYWORDS("period", "format"), symbol,
                                call[1], MQ_NAME("dataframe"));
    else if (PyUnicode_CompareWithASCIIString(call[2].ptr(), "1m") == 0)
        df = mq::vcall_keywords(call.global(MQ_NAME("get_intraday")), MQ_KEYWORDS("format"), symbol,
                                MQ_NAME("dataframe"));
    else
        raise_error(call, MQ_NAME("PSXScopeError"), "interval must be '1d' or '1m'");
    // A None result and an empty frame are reported alike. The test comes before the CSV step, so
    // no file is written for a request that returned no data.
    if (mq::is_missing_or_empty(df))
        raise_error(call, MQ_NAME("PSXNotFoundError"), "No data returned for requested timeseries");
    // An empty path counts as no path. The frame is returned either way, so saving is an extra
    // step and not another kind of result.
    if (!call.is_none(3) && PyUnicode_GET_LENGTH(call[3].ptr()) > 0)
        mq::vcall_method(df, MQ_NAME("to_csv"), call[3]);
    return df;
}

const mq::Param kSelf[] = {{"self"}};

// Goes through the instance's history(), so it shares that method's errors and any override of it.
// The period is passed for completeness; history() does not read it for "1m".
py::object intraday(const mq::Call& call) {
    return mq::vcall_method_keywords(call[0], MQ_NAME("history"), MQ_KEYWORDS("period", "interval"),
                                     MQ_NAME("1d"), MQ_NAME("1m"));
}

const mq::Param kGetHistorical[] = {
    {"self"},
    // Checked in the body, after max_workers is converted.
    {"start_date", mq::Kind::Any, mq::none(), "Optional[str]"},
    {"end_date", mq::Kind::Any, mq::none(), "Optional[str]"},
    {"max_workers", mq::Kind::Int, mq::integer(5)},
    {"show_progress", mq::Kind::Flag, mq::yes()},
};

// None is allowed, since both dates are optional. The check is for exactly str, so a subclass of
// str is refused as well. The index must be the parameter's place in kGetHistorical.
void check_date(const mq::Call& call, size_t index, const char* name) {
    if (!call.is_none(index) && !PyUnicode_CheckExact(call[index].ptr()))
        mq::raise_argument_type(name, "str", call[index]);
}

py::object get_historical(const mq::Call& call) {
    // The worker count is a plain int: True gives 1.
    py::object workers = PyBool_Check(call[3].ptr()) ? py::object(py::int_(call[3].ptr() == Py_True ? 1 : 0))
                                                     : py::reinterpret_borrow<py::object>(call[3]);
    // start_date is checked first, so when both dates have a wrong type the error names
    // start_date. Both checks come before the lookup of get_historical_data, so nothing is fetched
    // for a bad argument.
    check_date(call, 1, "start_date");
    check_date(call, 2, "end_date");
    return mq::vcall(call.global(MQ_NAME("get_historical_data")), symbol_of(call[0]), call[1], call[2], workers,
                     py::bool_(call.flag(4)));
}

// ---------------------------------------------------------------- quote sheet, order book, constituents

const mq::Param kFindSymbol[] = {{"self"}, {"df", mq::Kind::Any, {}, "pd.DataFrame"}};

// Tries four matches from strict to loose, and the first that finds anything decides; later ones
// do not add rows. For a bare symbol of OGDC and the label ogdcXD, the exact, bare and upper-cased
// label tests fail (ogdcXD, ogdc and OGDCXD), and the last one upper-cases the bare label to OGDC
// and matches. A label ogdcxd stays unmatched, because lower-case tags are not stripped.
py::object find_symbol_in_quote_sheet(const mq::Call& call) {
    py::handle df = call[1];
    if (mq::is_empty(df)) raise_error(call, MQ_NAME("PSXNotFoundError"), "Market Watch is empty");
    py::object symbol = symbol_of(call[0]);
    // The exact label comes first so that a symbol listed with its tag gets that very row, and so
    // that the whole index need not be turned into text in the usual case.
    if (has_label(df, symbol)) return rows_labelled(df, symbol);

    py::object bare_symbol = mq::vcall(call.global(MQ_NAME("normalize_symbol")), symbol);
    std::vector<py::object> labels = labels_of(df);
    if (py::object rows = rows_of_bare_symbol(df, labels, bare_symbol)) return rows;
    // This compares the whole label, tags included, with the symbol as held by the instance, while
    // the next test compares the stripped label with the bare symbol.
    if (py::object rows = rows_where(df, labels, [&](const py::object& label) { return upper(label).equal(symbol); }))
        return rows;
    if (py::object rows = rows_where(df, labels, [&](const py::object& label) {
            return upper(bare(label)).equal(bare_symbol);
        }))
        return rows;

    std::string message = "Symbol '" + mq::to_utf8(symbol) + "' not found in Market Watch";
    std::string sample;
    // At most ten labels are named, in table order, which keeps the message short for a
    // market-wide table.
    for (size_t i = 0; i < labels.size() && i < 10; ++i) sample += (i ? ", " : "") + mq::to_utf8(labels[i]);
    if (!sample.empty()) message += ". Available symbols (sample): " + sample;
    raise_error(call, MQ_NAME("PSXNotFoundError"), message);
}

// A parser's frame; an empty frame in place of None.
py::object parsed(const mq::Call& call, py::handle parser_name, py::handle html) {
    // Turning None into an empty frame lets callers handle a page without a table and a table
    // without rows through one is_empty() test.
    py::object df = mq::vcall(call.global(parser_name), html);
    return df.is_none() ? empty_frame() : df;
}

// Fetches the market-wide page with a 30 second timeout, then once more with 45 seconds if that
// fails. Two failures become one PSXNotFoundError. The row lookup at the end raises the same type
// for a symbol that is not listed, so callers see one error type for both cases.
py::object quote_sheet(const mq::Call& call) {
    py::object html;
    auto attempt = [&](double timeout) {
        // The timeout is captured by value because it is a parameter of the outer lambda, which
        // has returned by the time this one runs. html and call belong to quote_sheet() and
        // outlive it, so references will do.
        return [&, timeout] {
            py::object fetch = call.global(MQ_NAME("fetch_html"));
            html = mq::vcall_keywords(fetch, MQ_KEYWORDS("timeout", "ttl"), call.global(MQ_NAME("QUOTE_SHEET_URL")),
                                      py::float_(timeout), py::int_(30));
        };
    };
    py::object first;
    if (!mq::guard(attempt(30.0), first)) {
        mq::while_handling(first, [&] {  // the retry runs in the first failure's handler
            py::object second;
            if (mq::guard(attempt(45.0), second)) return;
            mq::while_handling(second, [&] {
                py::object not_found = call.global(MQ_NAME("PSXNotFoundError"));
                // The message carries the text of the first failure, while the second is attached
                // as the exception's context, so both can be read from the traceback.
                mq::raise_in_context(not_found, "Failed to fetch Market Watch: " + mq::to_utf8(first), second);
            });
        });
    }
    // Reached once either attempt has filled html. Parsing stands outside the guarded attempts, so
    // a parser's exception passes through unchanged and does not cause another fetch.
    py::object df = parsed(call, MQ_NAME("parse_quote_sheet_html"), html);
    // Called by name on the instance, so a subclass can replace the matching while keeping the
    // fetch and its retry.
    return mq::vcall_method(call[0], MQ_NAME("_find_symbol_in_quote_sheet"), df);
}

py::object quotesheet(const mq::Call& call) { return mq::vcall_method(call[0], MQ_NAME("quote_sheet")); }

const char* const kFastInfoFields[] = {"Current", "Change", "Change %", "Volume", "LDCP", "Open", "High", "Low"};

// {field: first row's cell} for each field that is a column of the rows, in the given order.
template <size_t N>
py::dict first_row_fields(py::handle rows, const char* const (&fields)[N]) {
    // Fields without a column are left out instead of being set to None, so callers must test for
    // a key before reading it.
    py::dict result;
    py::object first;
    for (const char* field : fields) {
        py::str name(field);
        if (!mq::has_column(rows, name)) continue;
        // The first row is fetched once, and only after a wanted column has been found. A frame
        // with none of the columns therefore gives an empty dictionary even if it has no rows,
        // while a frame with a wanted column and no rows raises.
        if (!first)
            first = mq::steal_or_throw(PySequence_GetItem(mq::attr(rows, MQ_NAME("iloc")).ptr(), 0));
        result[name] = mq::steal_or_throw(PyObject_GetItem(first.ptr(), name.ptr()));
    }
    return result;
}

py::object fast_info(const mq::Call& call) {
    // A failed fetch or a symbol that is not listed raises from here to the reader of the
    // property. info() differs: it catches the same failure and stores a note.
    py::object rows = mq::vcall_method(call[0], MQ_NAME("quotesheet"));
    py::dict result = first_row_fields(rows, kFastInfoFields);
    // This is the label of the row that was found, not the instance's symbol: when OGDC is matched
    // by the label OGDCXD, the result says OGDCXD. info() reports the instance's own symbol
    // instead.
    result["symbol"] = mq::steal_or_throw(PySequence_GetItem(mq::attr(rows, MQ_NAME("index")).ptr(), 0));
    return std::move(result);
}

// Makes a single fetch, with no second attempt as in quote_sheet(), so a fetch error reaches the
// caller as it was raised.
py::object orderbook(const mq::Call& call) {
    py::object html = call.global(MQ_NAME("fetch_html"))(call.global(MQ_NAME("BID_LADDER_URL")),
                                                         "timeout"_a = 20.0, "ttl"_a = 30);
    py::object df = parsed(call, MQ_NAME("parse_bid_ladder_html"), html);
    if (mq::is_empty(df)) raise_error(call, MQ_NAME("PSXNotFoundError"), "Trading board is empty");
    py::object symbol = symbol_of(call[0]);
    if (has_label(df, symbol)) return rows_labelled(df, symbol);
    py::object bare_symbol = mq::vcall(call.global(MQ_NAME("normalize_symbol")), symbol);
    // The board is searched by exact label and then by bare label. There are no case-blind steps
    // here, so a label in lower case is not found.
    if (py::object rows = rows_of_bare_symbol(df, labels_of(df), bare_symbol)) return rows;
    raise_error(call, MQ_NAME("PSXNotFoundError"), "Symbol " + mq::to_utf8(symbol) + " not found on trading board");
}

py::object order_book(const mq::Call& call) { return mq::vcall_method(call[0], MQ_NAME("orderbook")); }

py::object constituents(const mq::Call& call) {
    // The address is made for this symbol, so the parsed table already belongs to it and is
    // returned whole, without a label lookup.
    py::object url = mq::vcall(call.global(MQ_NAME("get_index_url")), symbol_of(call[0]));
    py::object html = call.global(MQ_NAME("fetch_html"))(url, "timeout"_a = 30.0, "ttl"_a = 300);
    py::object df = parsed(call, MQ_NAME("parse_basket_roll_html"), html);
    // A page without rows is taken to mean that the symbol is not an index, hence PSXScopeError
    // where the other pages raise PSXNotFoundError.
    if (mq::is_empty(df))
        raise_error(call, MQ_NAME("PSXScopeError"), "Constituents available only for index symbols");
    return df;
}

// ---------------------------------------------------------------- company information

// Runs body; an exception of the Exception family runs on_error instead.
template <class Body, class OnError>
void guarded(Body&& body, OnError&& on_error) {
    // The failure's text is dropped, so on_error has to supply whatever the user should see.
    // on_error itself runs outside the guard, and an exception from it goes on to the caller.
    std::string ignored;
    if (!mq::guard(body, ignored)) on_error();
}

py::dict note(const std::string& text) {
    py::dict result;
    result["Note"] = mq::to_str(text);
    return result;
}

const char* const kMarketWatchFields[] = {"Sector", "Current", "Change", "Change %", "Volume",
                                          "LDCP",   "Open",    "High",   "Low"};
// These fields are copied from the market dictionary to the top level of info. Each of them must
// also be in kMarketWatchFields, or it would not be there to copy; sector() depends on the Sector
// entry.
const char* const kTopLevelFields[] = {"Sector", "Current", "Change", "Change %", "Volume"};

// Text is not missing, even when it is empty. None and plain floats are settled here without a
// call into pandas; other types, such as pandas' own missing markers, go to pandas.isna.
bool is_missing(py::handle value) {
    if (value.is_none()) return true;
    if (PyUnicode_Check(value.ptr())) return false;
    if (PyFloat_CheckExact(value.ptr())) return std::isnan(PyFloat_AS_DOUBLE(value.ptr()));
    return mq::truth(mq::vcall(is_na, value));
}

// A profile value is kept when it is true, and its text is neither blank nor "nan".
bool is_kept(py::handle value) {
    // Drops None, False, an empty text and the number 0, while the text "0" is kept. NaN is true
    // in Python and passes this test, so it is caught below by its text, "nan".
    if (!mq::truth(value)) return false;
    // A str subclass may strip to anything: no text internals are read.
    py::object text = mq::vcall_method(py::str(value), MQ_NAME("strip"));
    return mq::truth(text) && !mq::is_text(text, "nan");
}

py::list column_values(py::handle df, const char* label) {
    return mq::vcall_method(mq::column(df, py::str(label)), MQ_NAME("tolist"));
}

// One dictionary of metric -> value per category, categories in order of
// first appearance. Each is stored as soon as it is complete, so the
// categories read before one that fails stay in the info.
void add_categories(py::dict& info, py::handle profile) {
    // The three lists run in parallel: index i is the same profile row in each of them.
    py::list categories = column_values(profile, "CATEGORY");
    py::list metrics = column_values(profile, "METRIC");
    py::list values = column_values(profile, "VALUE");
    py::dict order;                                  // category -> its place in `rows`
    std::vector<std::pair<py::object, std::vector<size_t>>> rows;  // each category's rows
    // Groups row numbers by category before any cell is read. Categories A, B, A give order {A: 0,
    // B: 1} and rows A: {0, 2} and B: {1}, so A's entries end up in one dictionary although its
    // rows are apart.
    for (size_t i = 0; i < categories.size(); ++i) {
        py::object category = categories[i];
        PyObject* place = PyDict_GetItemWithError(order.ptr(), category.ptr());
        // A null result means either an absent key or an exception raised while hashing or
        // comparing the category. Without this test, an error would be taken for a new category.
        if (!place && PyErr_Occurred()) throw py::error_already_set();
        if (!place) {
            // The size is read before the new entry is added, so it is the index that entry is
            // about to get.
            order[category] = py::int_(rows.size());
            rows.emplace_back(category, std::vector<size_t>());
        }
        // A category's own == can change the places stored in `order`.
        size_t at = place ? PyLong_AsSize_t(place) : rows.size() - 1;
        if (PyErr_Occurred()) throw py::error_already_set();
        // The place comes back from a Python dictionary, so it is checked before it indexes the
        // C++ vector.
        if (at >= rows.size()) mq::raise(PyExc_IndexError, "list index out of range");
        rows[at].second.push_back(i);
    }
    for (const auto& [category, positions] : rows) {
        // Tested before the category is made text; otherwise a NaN category would appear in the
        // info under the name "nan".
        if (is_missing(category)) continue;
        py::str name(category);
        py::dict entries;
        for (size_t i : positions) {
            // Held: testing and reading them runs the cells' own code.
            py::object value = values[i];
            if (!is_kept(value)) continue;
            py::object metric = metrics[i];
            // A missing metric is filed under the empty text, so its value is not lost. When a
            // metric occurs twice in a category, the later value replaces the earlier one.
            entries[is_missing(metric) ? py::object(py::str("")) : py::object(py::str(metric))] = value;
        }
        // A category whose values were all dropped gets no key, so a key for a category means that
        // it holds at least one value.
        if (py::len(entries) > 0) info[name] = entries;
    }
}

void add_profile(const mq::Call& call, py::dict& info, py::handle symbol) {
    py::object df = mq::vcall_keywords(call.global(MQ_NAME("get_issuer_profile")), MQ_KEYWORDS("format"), symbol,
                                       MQ_NAME("dataframe"));
    // Having no profile is not a failure: nothing is added and info()'s fallback texts are not
    // used. If the market part added nothing either, info() puts in its "Limited data" note.
    if (mq::is_missing_or_empty(df)) return;
    // Moves index levels into columns, so CATEGORY, METRIC and VALUE are found whether the frame
    // holds them as columns or in its index.
    py::object reset = mq::vcall_method(df, MQ_NAME("reset_index"));
    if (mq::has_column(reset, MQ_NAME("CATEGORY")) && mq::has_column(reset, MQ_NAME("METRIC")) &&
        mq::has_column(reset, MQ_NAME("VALUE"))) {
        add_categories(info, reset);
        return;
    }
    // Without the three columns the frame is taken column by column, each becoming a dictionary of
    // index label to value. The original df is used, so its index supplies the keys and does not
    // become an entry of its own.
    for (py::handle column : mq::attr(df, MQ_NAME("columns"))) {
        if (PyUnicode_Check(column.ptr()) && (PyUnicode_CompareWithASCIIString(column.ptr(), "SYMBOL") == 0 ||
                                              PyUnicode_CompareWithASCIIString(column.ptr(), "symbol") == 0))
            continue;
        info[column] = mq::vcall_method(mq::column(df, column), MQ_NAME("to_dict"));
    }
}

// Builds the dictionary in two guarded parts, market data and profile, so a failure in one leaves
// the other's entries in place. The symbol is read outside both guards, since neither part can
// work without it.
py::object info(const mq::Call& call) {
    py::object symbol = symbol_of(call[0]);
    std::string name = mq::to_utf8(symbol);
    py::dict info;
    info["symbol"] = symbol;

    guarded(
        [&] {
            py::object rows = mq::vcall_method(call[0], MQ_NAME("quote_sheet"));
            if (mq::is_empty(rows)) return;
            py::dict market = first_row_fields(rows, kMarketWatchFields);
            if (py::len(market) > 0) info["Market Watch"] = market;
        },
        [&] { info["Market Watch"] = note("Market watch data unavailable for " + name); });

    guarded([&] { add_profile(call, info, symbol); },
            [&] {
                // add_profile() may have stored categories before it failed. A category named
                // Profile is left as it is, and other stored categories stay beside the fallback.
                if (info.contains("Profile")) return;
                py::dict fallback;
                fallback["Business Description"] =
                    mq::to_str("No business description available for " + name + " on PSX website.");
                fallback["Website"] = mq::to_str("No website available for " + name + " on PSX website.");
                info["Profile"] = fallback;
            });

    // A length of 1 means that only "symbol" is there. If the quote sheet failed, its note already
    // makes the length 2, so this text is not added even when the profile was empty.
    if (py::len(info) == 1) info["Profile"] = note("Limited data available for " + name + " on PSX website.");

    // Done last, so a market value replaces a profile category of the same name, such as Sector.
    // When the entry is only the failure note, none of the fields are in it and nothing is copied.
    if (info.contains("Market Watch")) {
        py::object market = info["Market Watch"];
        for (const char* field : kTopLevelFields)
            if (mq::contains(market, py::str(field))) info[field] = market[py::str(field)];
    }
    return std::move(info);
}

// Reading info runs its quote sheet and profile lookups. If the market data failed or has no
// Sector, the default "" leads to an empty frame, not an exception.
py::object sector(const mq::Call& call) {
    py::object details = mq::attr(call[0], MQ_NAME("info"));
    py::object sector_name = mq::vcall_method(details, MQ_NAME("get"), MQ_NAME("Sector"), MQ_NAME(""));
    if (!mq::truth(sector_name)) return empty_frame();
    py::object summary =
        mq::vcall_keywords(call.global(MQ_NAME("get_sector_summary")), MQ_KEYWORDS("format"), MQ_NAME("dataframe"));
    if (mq::is_missing_or_empty(summary)) return empty_frame();
    // The summary's heading is SECTOR NAME; Sector Name is read where a summary has it.
    for (const char* heading : {"SECTOR NAME", "Sector Name"}) {
        py::str label(heading);
        if (!mq::has_column(summary, label)) continue;
        py::object column = mq::column(summary, label);
        // The rich comparison gives one truth value per row, which is then used as a mask; equal()
        // would ask for a single answer. A name that matches no row gives a frame with the
        // summary's columns and no rows. The first heading found decides, and the other is not
        // tried after it.
        py::object mask = mq::steal_or_throw(PyObject_RichCompare(column.ptr(), sector_name.ptr(), Py_EQ));
        return mq::steal_or_throw(PyObject_GetItem(summary.ptr(), mask.ptr()));
    }
    return empty_frame();
}

// df.drop(columns=[label]) when the frame also has an index named label.
bool drop_index_copy(py::object& df, const char* label) {
    py::str name(label);
    if (!mq::has_column(df, name)) return false;
    // The column is dropped only when it repeats the index. A frame with the same column but an
    // unnamed or differently named index keeps it, since the symbol would otherwise be lost.
    py::object index_name = mq::attr(mq::attr(df, MQ_NAME("index")), MQ_NAME("name"));
    if (!index_name.equal(name)) return false;
    py::list columns;
    columns.append(name);
    // drop() returns a new frame, and df is a reference, so the caller's variable now holds the
    // new frame while the one the lookup returned is unchanged.
    df = mq::attr(df, MQ_NAME("drop"))("columns"_a = columns);
    return true;
}

py::object dividends(const mq::Call& call) {
    py::object df, failure;
    bool found = mq::guard(
        [&] {
            // Imported at the time of the call and inside the guard, so a failing import is
            // reported as PSXNotFoundError just like a failing lookup.
            py::object lookup = mq::import_from("marquel.endpoints.dividends", "get_dividend_info");
            df = mq::vcall(lookup, symbol_of(call[0]));
            // Only a frame with rows is tidied. None, an empty frame or a result of another type
            // passes through to the caller unchanged.
            if (mq::is_instance(df, data_frame) && !mq::is_empty(df)) {
                if (!drop_index_copy(df, "SYMBOL")) drop_index_copy(df, "Symbol");
            }
        },
        failure);
    if (!found)
        mq::while_handling(failure, [&] {
            py::object not_found = call.global(MQ_NAME("PSXNotFoundError"));
            mq::raise_in_context(not_found, "Dividends not available: " + mq::exception_text(failure), failure);
        });
    return df;
}

py::object announcements(const mq::Call& call) {
    py::object symbol = symbol_of(call[0]);
    py::object df = mq::vcall_keywords(call.global(MQ_NAME("get_announcements")), MQ_KEYWORDS("format"), symbol,
                                       MQ_NAME("dataframe"));
    auto columns = {"TITLE", "SECTION", "IMAGE_LINK", "PDF_LINK"};
    // A result that is not a frame gives the four columns and no rows, whereas an empty frame
    // gives one placeholder row further down. A caller that counts rows sees 0 in the first case
    // and 1 in the second.
    if (df.is_none() || !mq::is_instance(df, data_frame)) return frame_with_columns(columns);
    if (!mq::is_empty(df)) return df;
    py::object placeholder = frame_with_columns(columns);
    // The values must follow the order of `columns`: a message as TITLE, "N/A" as SECTION and None
    // for both links.
    py::list row;
    row.append(mq::to_str("No announcements available for " + mq::to_utf8(symbol) + " on PSX website."));
    row.append("N/A");
    row.append(py::none());
    row.append(py::none());
    // Assigning to label 0, which is not there yet, makes pandas add a row. The list needs one
    // value for each column, or pandas raises.
    mq::attr(placeholder, MQ_NAME("loc"))[py::int_(0)] = row;
    return placeholder;
}

py::object snapshot(const mq::Call& call) {
    py::object result;
    guarded(
        [&] {
            py::object data = mq::vcall_keywords(call.global(MQ_NAME("get_snapshot")), MQ_KEYWORDS("format"),
                                                 symbol_of(call[0]), MQ_NAME("dict"));
            // Anything but a plain dict leaves result null and is treated like a failure.
            if (PyDict_CheckExact(data.ptr())) result = std::move(data);
        },
        [] {});
    // Tests for a null object, not for an empty dictionary: an empty dict from the lookup is
    // returned itself, and a new one is made when the lookup failed or gave something else.
    if (result) return result;
    return py::dict();
}

// ---------------------------------------------------------------- the class

void define_ticker(py::module_& m) {
    mq::ClassBuilder ticker(
        m, "PSXTicker",
        "One symbol of the Pakistan Stock Exchange: PSXTicker(\"OGDC\").\n\n"
        "Price history, intraday ticks, the full daily OHLCV history, the symbol's quote-sheet\n"
        "row, order book, sector, company information, dividends, announcements and the company\n"
        "page's snapshot; for an index symbol (\"KSE100\") its constituents. The symbol is\n"
        "upper-cased and stripped; every call fetches anew (through the fetch layer's cache).");
    ticker.method(init, "__init__", kInit, "Keep the symbol, stripped and upper-cased (\" ogdc \" gives OGDC).", "");
    ticker.attribute("symbol", "str");
    // quote_sheet() calls this method by the name given here, so the two texts must stay the same.
    // The same holds for history, orderbook, quote_sheet and quotesheet, which other methods also
    // call by name.
    ticker.method(find_symbol_in_quote_sheet, "_find_symbol_in_quote_sheet", kFindSymbol,
                  "Find symbol in Market Watch DataFrame with robust matching.\n\n"
                  "The exact label first, then the label without its trailing XD, XR and NC tags\n"
                  "compared with the bare symbol, then both case-blind. Raises PSXNotFoundError\n"
                  "when the sheet is empty or holds no such label (naming ten labels it holds).",
                  "pd.DataFrame");
    // As a property it is read without parentheses, which is how sector() gets it. Each read
    // repeats the lookups, so a caller who needs several entries should keep the dictionary.
    ticker.property(info, "info",
                    "Get comprehensive company info from company fundamentals and market watch.\n\n"
                    "Organized by category: business description, key people (CEO, directors, etc.),\n"
                    "address and website, equity profile, financials (annual and quarterly),\n"
                    "financial ratios, and current market data (Sector, Current Price, etc.).\n\n"
                    "    info.get('Market Watch', {}).get('Sector')",
                    "Dict[str, Any]");
    ticker.method(history, "history", kHistory,
                  "Get historical price data (EOD or Intraday).\n\n"
                  "period: a time period such as \"1y\" or \"5y\".\n"
                  "interval: \"1d\" for end-of-day data, \"1m\" for intraday data.\n"
                  "to_csv: an optional CSV file path to save the data.\n"
                  "Full OHLCV data comes from get_historical() instead.",
                  "pd.DataFrame");
    ticker.method(sector, "sector", kSelf,
                  "Get sector information for this symbol.\n\nReturns a DataFrame with sector-level data.",
                  "pd.DataFrame");
    ticker.method(intraday, "intraday", kSelf, "Convenience method for 1m intraday data (last ~2 days).",
                  "pd.DataFrame");
    ticker.method(dividends, "dividends", kSelf,
                  "Get dividend information for this symbol.\n\n"
                  "None when the dividend lookup gives nothing; PSXNotFoundError when it fails.",
                  "pd.DataFrame");
    ticker.property(fast_info, "fast_info", "Quick metrics from Market Watch row (price, change, volume).",
                    "Dict[str, Any]");
    ticker.method(get_historical, "get_historical", kGetHistorical,
                  "Get full OHLCV historical data for this symbol.\n\n"
                  "Fetches the portal's \"/historical\" page by POST for each month.\n"
                  "start_date, end_date: \"YYYY-MM-DD\" texts (default: one month ago and today).\n"
                  "max_workers: the number of parallel threads (default 5).\n"
                  "show_progress: show a progress bar (default True).\n"
                  "Returns a DataFrame with TIME as index and OPEN, HIGH, LOW, CLOSE, VOLUME columns.",
                  "pd.DataFrame");
    ticker.method(orderbook, "orderbook", kSelf, "Get orderbook/trading board data for this symbol.",
                  "pd.DataFrame");
    ticker.method(order_book, "order_book", kSelf, "Alias for orderbook(). Deprecated - use orderbook() instead.",
                  "pd.DataFrame");
    ticker.method(announcements, "announcements", kSelf,
                  "Get company announcements (financial results, board meetings, etc.).", "pd.DataFrame");
    ticker.method(quote_sheet, "quote_sheet", kSelf, "Get Market Watch row for this symbol.", "pd.DataFrame");
    ticker.method(quotesheet, "quotesheet", kSelf,
                  "Alias for quote_sheet(). Deprecated - use quote_sheet() instead.", "pd.DataFrame");
    ticker.property(snapshot, "snapshot", "Get comprehensive snapshot data from all tabs on company page.",
                    "Dict[str, Any]");
    ticker.method(constituents, "constituents", kSelf, "Get index constituents. Only valid for index tickers.",
                  "pd.DataFrame");
    m.attr("Ticker") = ticker.finish();
    // dividends() hands on get_dividend_info()'s None when the dividend site has nothing.
    mq::declare_stub_result(m, "PSXTicker.dividends", "Optional[pd.DataFrame]");
}

}  // namespace

PYBIND11_MODULE(ticker, m) {
    m.doc() = "PSXTicker (alias Ticker): one symbol of the Pakistan Stock Exchange and everything "
              "marquel knows about it.";
    mq::bind_from(m, "typing", {"Optional", "Dict", "Any", "cast", "Union"});
    py::object pd = mq::import("pandas");
    m.attr("pd") = pd;
    // release() gives up ownership, so these two references are not dropped at exit, when the
    // interpreter may already be gone. Both pointers must be set before a method runs, since
    // empty_frame() and is_missing() use them without a null test.
    data_frame = mq::attr(pd, MQ_NAME("DataFrame")).release().ptr();
    is_na = mq::attr(pd, MQ_NAME("isna")).release().ptr();
    // The methods look these names up when they are called, so a name taken out here or in the
    // calls below would let the module load and then fail inside the method that needs it.
    // get_dividend_info is not among them, because dividends() imports it itself.
    mq::bind_from(m, "marquel.core.errors", {"PSXScopeError", "PSXNotFoundError"});
    mq::bind_from(m, "marquel.core.utils", {"normalize_symbol"});
    mq::bind_from(m, "marquel.core.fetchers", {"fetch_html", "fetch_json"});
    mq::bind_from(m, "marquel.core.parsers",
                  {"parse_quote_sheet_html", "parse_timeseries_intraday_json", "parse_timeseries_eod_json",
                   "parse_basket_roll_html", "parse_bid_ladder_html"});
    mq::bind_from(m, "marquel.endpoints.constants",
                  {"QUOTE_SHEET_URL", "get_timeseries_intraday_url", "get_timeseries_eod_url", "get_index_url",
                   "BID_LADDER_URL"});
    mq::bind_from(m, "marquel.endpoints.announcements", {"get_announcements"});
    mq::bind_from(m, "marquel.endpoints.historical", {"get_historical_data"});
    mq::bind_from(m, "marquel.endpoints.quote_sheet", {"get_quote_sheet"});
    mq::bind_from(m, "marquel.endpoints.sectors", {"get_sector_summary"});
    mq::bind_from(m, "marquel.endpoints.timeseries", {"get_intraday", "get_history"});
    mq::bind_from(m, "marquel.endpoints.issuer_profile", {"get_issuer_profile"});
    mq::bind_from(m, "marquel.endpoints.snapshot", {"get_snapshot"});
    define_ticker(m);
}
