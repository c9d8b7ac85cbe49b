// Cleaning of single Series taken from portal tables: number-like text into
// numbers with a chosen default, and index-membership text that is never
// missing. Both work a whole column at a time through pandas and leave their
// input untouched.
#include "support/declarations.hpp"
#include "support/function.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

// Leaked on purpose: they live as long as the process.
PyObject* series_type = nullptr;  // pandas.Series
PyObject* to_numeric = nullptr;   // pandas.to_numeric

py::object empty_series(PyTypeObject* dtype) {
    return py::handle(series_type)("dtype"_a = py::handle(reinterpret_cast<PyObject*>(dtype)));
}

py::object as_text(py::handle series) {
    return mq::vcall_method(series, MQ_NAME("astype"), reinterpret_cast<PyObject*>(&PyUnicode_Type));
}

py::object text_replace(py::handle series, const char* old, const char* replacement) {
    return mq::attr(series, MQ_NAME("str")).attr("replace")(old, replacement, "regex"_a = false);
}

// Elements that are, as a whole, one of the tokens become `replacement`.
py::object replace_tokens(py::handle series, std::initializer_list<const char*> tokens,
                          py::handle replacement) {
    py::list token_list;
    for (const char* token : tokens) token_list.append(token);
    py::object matches = mq::vcall_method(series, MQ_NAME("isin"), token_list);
    return mq::vcall_method(series, MQ_NAME("mask"), matches, replacement);
}

const mq::Param kNumericParams[] = {
    {"series", mq::Kind::Any, {}, "pd.Series"},
    {"is_percent", mq::Kind::Flag, mq::no()},
    {"as_int", mq::Kind::Flag, mq::no()},
    {"default", mq::Kind::Any, mq::integer(0)},
};
const mq::Param kIndicesParams[] = {{"series"}};

py::object clean_numeric_series(const mq::Call& call) {
    bool is_percent = call.flag(1);
    bool as_int = call.flag(2);
    py::handle fallback = call[3];
    if (call.is_none(0)) return empty_series(as_int ? &PyLong_Type : &PyFloat_Type);

    py::object text = text_replace(as_text(call[0]), ",", "");
    text = mq::attr(text, MQ_NAME("str")).attr("strip")();
    if (is_percent) text = text_replace(text, "%", "");
    text = replace_tokens(text, {"nan", "None", "NaN", ""},
                          mq::steal_or_throw(PyObject_Str(fallback.ptr())));
    py::object numbers = py::handle(to_numeric)(text, "errors"_a = "coerce");

    if (as_int) {
        numbers = mq::vcall_method(numbers, MQ_NAME("fillna"), fallback);
        return mq::vcall_method(numbers, MQ_NAME("astype"), MQ_NAME("int64"));
    }
    py::object fill = mq::steal_or_throw(PyNumber_Float(fallback.ptr()));
    numbers = mq::vcall_method(numbers, MQ_NAME("fillna"), fill);
    // pandas keeps int64 for a column of whole numbers; the result is float.
    return mq::vcall_method(numbers, MQ_NAME("astype"), MQ_NAME("float64"));
}

py::object clean_indices_series(const mq::Call& call) {
    if (call.is_none(0)) return empty_series(&PyBaseObject_Type);
    py::object text = replace_tokens(as_text(call[0]), {"nan", "None", "NaN", "<NA>"}, MQ_NAME(""));
    return mq::vcall_method(text, MQ_NAME("fillna"), MQ_NAME(""));
}

}  // namespace

PYBIND11_MODULE(clean, m) {
    m.doc() = "Cleaning of number-like and index-membership Series from portal tables.";
    py::object pandas = mq::import("pandas");
    series_type = py::object(pandas.attr("Series")).release().ptr();
    to_numeric = py::object(pandas.attr("to_numeric")).release().ptr();
    m.attr("pd") = pandas;

    mq::def<clean_numeric_series>(
        m, "clean_numeric_series", kNumericParams,
        "Numbers from number-like text: separators, blanks and (with is_percent) percent\n"
        "signs removed; whatever is not a number becomes default. Float, or int64 with as_int.",
        mq::Returns::Any, "");
    mq::def<clean_indices_series>(
        m, "clean_indices_series", kIndicesParams,
        "Index-membership text with every missing value as the empty text.", mq::Returns::Any, "");

    // Float, or int64 with as_int; the index texts.
    mq::declare_stub_result(m, "clean_numeric_series", "pd.Series[Any]");
    mq::declare_stub_parameters(m, "clean_numeric_series", {{"series", "pd.Series[Any]"}, {"default", "Any"}});
    mq::declare_stub_result(m, "clean_indices_series", "pd.Series[str]");
    mq::declare_stub_parameters(m, "clean_indices_series", {{"series", "pd.Series[Any]"}});
}
