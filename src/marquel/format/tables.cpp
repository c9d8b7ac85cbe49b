// Upper-case column vocabulary for DataFrames, and display text for prices,
// percentages and volumes.
//
// beautify_dataframe and format_dataframe_display work a whole column at a
// time through pandas. The three cell formatters run once per cell, so they
// convert with the C API's float() and format in C++ (std::to_chars rounds the
// exact binary value, as Python's format() does, and ignores the C locale).
#include "support/declarations.hpp"
#include "support/frames.hpp"
#include "support/function.hpp"
#include "support/logging.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <array>
#include <string_view>

namespace py = pybind11;

namespace {

mq::Logger module_log;  // loads loguru; nothing here logs

// ---------------------------------------------------------------------------
// Cell formatters

// float(value). False with the Python error set when the conversion fails.
bool to_double(PyObject* value, double& number) {
    // Exact floats and ints are read directly. Subclasses, bools, strings and other objects go
    // through PyNumber_Float below, so an overridden __float__ is respected, True gives 1.0 and
    // the text " 12.5 " gives 12.5, while "1,234.5" fails with ValueError.
    if (PyFloat_CheckExact(value)) {
        number = PyFloat_AS_DOUBLE(value);
        return true;
    }
    if (PyLong_CheckExact(value)) {
        number = PyLong_AsDouble(value);
        // -1.0 is both a valid result and the API's error mark, so it counts as a failure only
        // while an error is pending. An int beyond the double range ends here with OverflowError.
        return !(number == -1.0 && PyErr_Occurred());
    }
    PyObject* converted = PyNumber_Float(value);
    if (!converted) return false;
    // PyNumber_Float gives a new reference, so the double must be copied out before the reference
    // is dropped.
    number = PyFloat_AS_DOUBLE(converted);
    Py_DECREF(converted);
    return true;
}

// str(value) when float(value) failed with a value, type or overflow error;
// any other error goes to the caller.
py::object text_of_unconvertible(PyObject* value) {
    // Must run directly after to_double returned false: it reads the error still pending from that
    // call, and error_already_set takes that same error over.
    if (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_TypeError) &&
        !PyErr_ExceptionMatches(PyExc_OverflowError))
        throw py::error_already_set();
    // The error is cleared before str() runs, since Python code must not be called with an
    // exception pending.
    PyErr_Clear();
    return mq::steal_or_throw(PyObject_Str(value));
}

// Room for the longest finite double in fixed notation with thousands
// separators: 309 integer digits, 103 commas, sign, point and decimals.
constexpr size_t kTextRoom = 512;

// format(number, ".{precision}f"), with "," when `grouped`, written at `out`;
// returns the end.
char* write_fixed(double number, int precision, bool grouped, char* out) {
    // NaN and the infinities leave before to_chars, whose spelling of them can differ from
    // Python's. NaN gets no sign whatever its sign bit, and precision and grouping play no part in
    // either.
    if (std::isnan(number)) return std::copy_n("nan", 3, out);
    if (std::isinf(number)) {
        if (number < 0) *out++ = '-';
        return std::copy_n("inf", 3, out);
    }
    // The error code of to_chars is not read, so the text must fit. With the one or two decimals
    // the callers ask for, it needs at most 313 characters: sign, 309 digits, point and two
    // decimals. Check kTextRoom before passing a much larger precision.
    char plain[kTextRoom];
    char* end = std::to_chars(plain, plain + sizeof plain, number, std::chars_format::fixed,
                              precision).ptr;
    if (!grouped) return std::copy(plain, end, out);

    const char* digits = plain;
    // The sign is copied first so that it is not counted as a digit. Counted in, -123.00 would
    // have four places before the point and come out as -,123.00.
    if (*digits == '-') *out++ = *digits++;
    const char* point = std::find(digits, static_cast<const char*>(end), '.');
    size_t count = static_cast<size_t>(point - digits);
    for (size_t i = 0; i < count; ++i) {
        // A comma goes before a digit when the digits still to write are a multiple of three. For
        // 1234567 the count is 7, so commas fall at i = 1 and i = 4, giving 1,234,567. Testing i
        // first keeps 123456 from starting with a comma.
        if (i && (count - i) % 3 == 0) *out++ = ',';
        *out++ = digits[i];
    }
    return std::copy(point, static_cast<const char*>(end), out);
}

// The written text from `text` to `end` as a str.
py::str text_between(const char* text, const char* end) {
    return mq::to_str(std::string_view(text, static_cast<size_t>(end - text)));
}

// format(float(value), ".2f"), with "," when `grouped`, then `suffix`;
// str(value) when it is not a number.
py::object two_decimals_text(PyObject* value, bool grouped, std::string_view suffix) {
    // The suffix is added only to a converted number: with "%" 1.15 gives 1.15% and NaN gives
    // nan%, but the text N/A comes back as N/A and None as None.
    double number;
    if (!to_double(value, number)) return text_of_unconvertible(value);
    char text[kTextRoom];
    char* end = write_fixed(number, 2, grouped, text);
    end = std::copy(suffix.begin(), suffix.end(), end);
    return text_between(text, end);
}

py::object currency_text(PyObject* value) { return two_decimals_text(value, true, ""); }
// The value is taken as already being in percent and is not multiplied by 100, so 0.5 gives 0.50%.
py::object percentage_text(PyObject* value) { return two_decimals_text(value, false, "%"); }

// int(float(value)) scaled to B, M or K with one decimal, else the integer's
// text. Every step stays exact in doubles: the whole number is a double, the
// thresholds are exact, and one IEEE division rounds the quotient correctly,
// as Python's int / int does.
py::object volume_text(PyObject* value) {
    double number;
    if (!to_double(value, number)) return text_of_unconvertible(value);
    // int() of nan raises ValueError and of inf OverflowError: both give str(value).
    if (!std::isfinite(number)) return mq::steal_or_throw(PyObject_Str(value));
    // trunc drops the fraction toward zero, as int() does: 999.9 becomes 999 and gets no suffix.
    // -0.5 becomes -0.0, which the integer cast below turns into 0, so no "-0" is written.
    double whole = std::trunc(number);

    struct Unit {
        double size;
        char suffix;
    };
    // The order must stay largest first, because the loop stops at the first size reached: 1500000
    // passes over B and gives 1.5M. The unit is picked before rounding, so 999999 is divided by
    // 1000 and reads 1000.0K. Negative numbers reach no size and are written in full, -1500000 as
    // -1500000.
    static constexpr Unit kUnits[] = {{1e9, 'B'}, {1e6, 'M'}, {1e3, 'K'}};
    char text[kTextRoom];
    for (const Unit& unit : kUnits) {
        if (whole >= unit.size) {
            char* end = write_fixed(whole / unit.size, 1, false, text);
            *end++ = unit.suffix;
            return text_between(text, end);
        }
    }
    // Only the lower bound needs a test, since a value that gets past the loop is below 1000.
    // Casting a double under -2**63 to long long is undefined, while -2**63 itself fits exactly.
    constexpr double kInt64Limit = 9223372036854775808.0;  // 2**63
    if (whole >= -kInt64Limit) {
        return text_between(text, std::to_chars(text, text + sizeof text,
                                                static_cast<long long>(whole)).ptr);
    }
    // Python's int has no size limit, so it writes the very large negative numbers the cast cannot
    // take.
    py::object integer = mq::steal_or_throw(PyLong_FromDouble(whole));
    return mq::steal_or_throw(PyObject_Str(integer.ptr()));
}

const mq::Param kValue[] = {{"value", mq::Kind::Any, {}, "Union[float, int, str]"}};

py::object format_currency(const mq::Call& call) { return currency_text(call[0].ptr()); }
py::object format_percentage(const mq::Call& call) { return percentage_text(call[0].ptr()); }
py::object format_volume(const mq::Call& call) { return volume_text(call[0].ptr()); }

// ---------------------------------------------------------------------------
// Frames

// Lower-case label -> column label; labels not listed are upper-cased.
PyObject* column_mapping() {
    // Built on the first call and kept for the life of the process. The static is a plain pointer,
    // so no destructor touches Python at exit. If building throws, the static stays unset and the
    // next call tries again. Callers borrow the dict and must not release it.
    static PyObject* const mapping = [] {
        static const char* const kPairs[][2] = {
            {"symbol", "SYMBOL"},       {"current", "CURRENT"},
            {"open", "OPEN"},           {"high", "HIGH"},
            {"low", "LOW"},             {"close", "CLOSE"},
            {"volume", "VOLUME"},       {"change", "CHANGE"},
            {"percent_change", "%CHANGE"}, {"sector", "SECTOR"},
            {"price", "PRICE"},         {"bid", "BID"},
            {"ask", "ASK"},             {"pe_ratio", "PE_RATIO"},
            {"market_cap", "MARKET_CAP"}, {"turnover", "TURNOVER"},
            {"advances", "ADVANCES"},   {"declines", "DECLINES"},
            {"unchanged", "UNCHANGED"}, {"weight", "WEIGHT"},
            {"contribution", "CONTRIBUTION"}, {"timestamp", "TIMESTAMP"},
            {"date", "DATE"},
        };
        PyObject* dict = PyDict_New();
        if (!dict) throw py::error_already_set();
        for (const auto& pair : kPairs)
            if (PyDict_SetItem(dict, mq::intern(pair[0]), mq::intern(pair[1])) < 0)
                throw py::error_already_set();
        return dict;
    }();
    return mapping;
}

// column_mapping.get(label.lower(), label.upper()) for every label.
py::list vocabulary_labels(py::handle columns) {
    // One label is produced per column, in order, so the list can be assigned back to columns.
    // Labels that differ only in case end up equal: close and Close both become CLOSE. Each label
    // must have lower() and upper().
    py::list labels;
    py::object iterator = mq::steal_or_throw(PyObject_GetIter(columns.ptr()));
    while (PyObject* item = PyIter_Next(iterator.ptr())) {
        py::object label = py::reinterpret_steal<py::object>(item);
        py::object lower = mq::vcall_method(label, MQ_NAME("lower"));
        py::object upper = mq::vcall_method(label, MQ_NAME("upper"));
        // The lookup returns a borrowed reference, and null means either absent or failed, which
        // the pending error tells apart. Percent_Change is found as percent_change and gives
        // %CHANGE; eps is not listed and gives EPS.
        PyObject* mapped = PyDict_GetItemWithError(column_mapping(), lower.ptr());
        if (!mapped && PyErr_Occurred()) throw py::error_already_set();
        labels.append(mapped ? py::handle(mapped) : py::handle(upper));
    }
    // PyIter_Next returns null at the end and on failure alike; without this check a broken
    // iteration would pass for a short list.
    if (PyErr_Occurred()) throw py::error_already_set();
    return labels;
}

// Either make the SYMBOL column the index, or name the present index SYMBOL.
py::object index_by_symbol(py::object frame) {
    // The order of the checks matters: an index level already named SYMBOL wins, even over a
    // column of that name. Next a SYMBOL column moves into the index, and only when there is
    // neither is the present index renamed with its values kept.
    py::handle symbol = MQ_NAME("SYMBOL");
    py::object names = mq::attr(mq::attr(frame, MQ_NAME("index")), MQ_NAME("names"));
    if (mq::contains(names, symbol)) return frame;
    if (mq::has_column(frame, symbol)) return mq::vcall_method(frame, MQ_NAME("set_index"), symbol);
    mq::set_attr(mq::attr(frame, MQ_NAME("index")), MQ_NAME("name"), symbol);
    return frame;
}

template <size_t N>
using Labels = std::array<py::handle, N>;

template <size_t N>
Labels<N> intern_all(const char* const (&names)[N]) {
    Labels<N> labels;
    // The handles own no reference, so the interned strings must outlive the static tables that
    // hold them.
    for (size_t i = 0; i < N; ++i) labels[i] = mq::intern(names[i]);
    return labels;
}

// The names are the upper-case forms, so they match only after relabelling. Columns left out, such
// as MARKET_CAP and TURNOVER, keep their values as they came. The length in the return type must
// equal the number of names, or the code does not compile.
const Labels<14>& numeric_columns() {
    static const char* const kNames[] = {"CURRENT", "OPEN",  "HIGH",     "LOW",    "CLOSE",
                                         "VOLUME",  "CHANGE", "%CHANGE", "PRICE",  "BID",
                                         "ASK",     "PE_RATIO", "WEIGHT", "CONTRIBUTION"};
    static const Labels<14> labels = intern_all(kNames);
    return labels;
}

// Each name here must also be in numeric_columns, so that rounding meets numbers and not text.
const Labels<3>& percentage_columns() {
    static const char* const kNames[] = {"%CHANGE", "WEIGHT", "CONTRIBUTION"};
    static const Labels<3> labels = intern_all(kNames);
    return labels;
}

// A display column and the module global that formats its cells.
struct Treatment {
    py::handle column;
    py::handle formatter;
};

const std::array<Treatment, 12>& display_treatments() {
    static const std::array<Treatment, 12> treatments = [] {
        static const char* const kCurrency[] = {"CURRENT", "OPEN", "HIGH", "LOW",
                                                "CLOSE",   "PRICE", "BID", "ASK"};
        static const char* const kPercentage[] = {"%CHANGE", "WEIGHT", "CONTRIBUTION"};
        // The size is 8 currency, 3 percentage and 1 volume column. The index is not checked, so a
        // name added above needs this size and the return type raised too, or the last write goes
        // past the end.
        std::array<Treatment, 12> list;
        size_t next = 0;
        for (const char* name : kCurrency) list[next++] = {mq::intern(name), mq::intern("format_currency")};
        for (const char* name : kPercentage)
            list[next++] = {mq::intern(name), mq::intern("format_percentage")};
        list[next++] = {mq::intern("VOLUME"), mq::intern("format_volume")};
        return list;
    }();
    return treatments;
}

const mq::Param kBeautify[] = {{"df", mq::Kind::Any, {}, "pd.DataFrame"},
                               {"symbol", mq::Kind::Text, mq::none()}};

py::object beautify_dataframe(const mq::Call& call) {
    py::handle df = call[0];
    if (mq::is_empty(df)) return py::reinterpret_borrow<py::object>(df);
    py::object pd = call.global(MQ_NAME("pd"));

    // All later changes go to this copy, so the caller's frame keeps its labels and values.
    py::object frame = mq::vcall_method(df, MQ_NAME("copy"));
    mq::set_attr(frame, MQ_NAME("columns"),
                 vocabulary_labels(mq::attr(frame, MQ_NAME("columns"))));

    py::handle symbol = call[1];
    // The symbol only switches the indexing on; its text is not written to the frame. The step
    // comes after relabelling because index_by_symbol looks for the upper-case SYMBOL. The length
    // macro does not check its argument, so it relies on the parameter being None or a str.
    if (!symbol.is_none() && PyUnicode_GET_LENGTH(symbol.ptr()) > 0)
        frame = index_by_symbol(std::move(frame));

    // With errors="coerce" a cell that cannot be parsed becomes NaN and does not raise: "12.5"
    // gives 12.5 and "N/A" gives NaN.
    py::object to_numeric = mq::attr(pd, MQ_NAME("to_numeric"));
    for (py::handle label : numeric_columns()) {
        if (mq::has_column(frame, label))
            mq::set_column(frame, label,
                           to_numeric(mq::column(frame, label), py::arg("errors") = "coerce"));
    }
    for (py::handle label : percentage_columns()) {
        if (mq::has_column(frame, label))
            mq::set_column(frame, label,
                           mq::vcall_method(mq::column(frame, label), MQ_NAME("round"),
                                            py::int_(2)));
    }
    py::handle volume = MQ_NAME("VOLUME");
    if (mq::has_column(frame, volume))
        mq::set_column(frame, volume,
                       mq::vcall_method(mq::column(frame, volume), MQ_NAME("astype"),
                                        MQ_NAME("Int64")));
    return frame;
}

const mq::Param kFrame[] = {{"df", mq::Kind::Any, {}, "pd.DataFrame"}};

py::object format_dataframe_display(const mq::Call& call) {
    py::handle df = call[0];
    if (mq::is_empty(df)) return py::reinterpret_borrow<py::object>(df);
    py::object frame = mq::vcall_method(df, MQ_NAME("copy"));

    for (const Treatment& treatment : display_treatments()) {
        // Labels are matched exactly in upper case, so a frame with a close column passes through
        // unformatted unless beautify_dataframe has relabelled it first.
        if (!mq::has_column(frame, treatment.column)) continue;
        // The formatter is looked up by name on each call, so a replaced module attribute takes
        // effect here.
        py::object formatter = call.global(treatment.formatter);
        // The column then holds text and no longer suits arithmetic or numeric sorting. Formatting
        // such text again leaves it alone: "1,234.50" is not a float and is returned as it is, and
        // "12.50" reads as 12.5 and is written as 12.50.
        mq::set_column(frame, treatment.column,
                       mq::vcall_method(mq::column(frame, treatment.column), MQ_NAME("apply"),
                                        formatter));
    }
    return frame;
}

}  // namespace

PYBIND11_MODULE(tables, m) {
    m.doc() = "Upper-case column vocabulary for DataFrames and display text for their values.";
    // beautify_dataframe fetches pandas through this attribute, so its name must stay pd.
    m.attr("pd") = mq::import("pandas");
    py::object typing = mq::import("typing");
    for (const char* name : {"Dict", "Optional", "Union", "Any"}) m.attr(name) = typing.attr(name);
    module_log.use_loguru(m);

    mq::def<beautify_dataframe>(
        m, "beautify_dataframe", kBeautify,
        "A copy of df with upper-case column labels (percent_change becomes %CHANGE), the\n"
        "price, change and ratio columns made numeric (unparsable cells missing), %CHANGE,\n"
        "WEIGHT and CONTRIBUTION rounded to 2 places and VOLUME cast to Int64. With a\n"
        "non-empty symbol, the SYMBOL column becomes the index, or the index is named\n"
        "SYMBOL. An empty df is returned itself.",
        mq::Returns::Any, "");
    // The names given to the three formatters must match those in display_treatments, which finds
    // them as module globals.
    mq::def<format_currency>(m, "format_currency", kValue,
                             "The value as text with thousands separators and two decimals "
                             "(1,234.50); str(value) when it is not a number.",
                             mq::Returns::Any, "");
    mq::def<format_percentage>(m, "format_percentage", kValue,
                               "The value with two decimals and a percent sign (1.15%); "
                               "str(value) when it is not a number.",
                               mq::Returns::Any, "");
    mq::def<format_volume>(m, "format_volume", kValue,
                           "The value truncated to a whole number and shortened with K, M or B "
                           "(1.5M); str(value) when it is not a finite number.",
                           mq::Returns::Any, "");
    mq::def<format_dataframe_display>(
        m, "format_dataframe_display", kFrame,
        "A copy of df whose price, percentage and VOLUME columns hold display text made by\n"
        "format_currency, format_percentage and format_volume. An empty df is returned itself.",
        mq::Returns::Any, "");

    for (const char* name : {"beautify_dataframe", "format_dataframe_display"})
        mq::declare_stub_result(m, name, "pd.DataFrame");
    for (const char* name : {"format_currency", "format_percentage", "format_volume"})
        mq::declare_stub_result(m, name, "str");
}
