/*
 * Wraps steps that endpoints share in calls on Python objects and keeps no state between them.
 * Python errors leave as C++ exceptions, while a null object, as opposed to None, reports a page
 * or entry that is not there. The labels that missing_columns() finds can go straight to
 * add_empty_columns().
 */
#include "support/endpoint.hpp"

#include "support/declarations.hpp"
#include "support/frames.hpp"

namespace mq {

using namespace py::literals;

bool is_json(py::handle format) {
    return is_text(format, "json");
}

py::object deliver(const Call& call, py::handle frame, py::handle format) {
    if (is_json(format)) return vcall(call.global(MQ_NAME("to_json")), frame);
    return py::reinterpret_borrow<py::object>(frame);
}

void declare_frame_or_records(py::handle module, const char* name) {
    declare_stub_results(module, name, "format",
                         {{"dataframe", "Optional[pd.DataFrame]"},
                          {"json", "Optional[List[Dict[str, Any]]]"},
                          {nullptr, "Optional[pd.DataFrame]"}});
}

// None has to be tested first, because it has no `empty` attribute for is_empty() to read.
bool is_missing_or_empty(py::handle frame) { return frame.is_none() || is_empty(frame); }

std::string count_of(py::handle frame) { return std::to_string(py::len(frame)); }

py::object rows_of_symbol(py::handle df, py::handle symbol) {
    py::object key = vcall_method(symbol, MQ_NAME("upper"));
    py::object index = attr(df, MQ_NAME("index"));
    // Compares label by label and gives a mask, not one bool: "hbl" on the index [HBL, OGDC, HBL]
    // gives [True, False, True], so both HBL rows are kept.
    py::object mask = steal_or_throw(PyObject_RichCompare(index.ptr(), key.ptr(), Py_EQ));
    return steal_or_throw(PyObject_GetItem(df.ptr(), mask.ptr()));
}

py::object stripped_text(py::handle element) {
    return attr(element, MQ_NAME("get_text"))("strip"_a = true);
}

void strip_upper_headings(py::handle df) {
    py::list labels;
    for (py::handle label : attr(df, MQ_NAME("columns")))
        labels.append(vcall_method(vcall_method(label, MQ_NAME("strip")), MQ_NAME("upper")));
    set_attr(df, MQ_NAME("columns"), labels);
}

py::object without_characters(py::handle df, py::handle label,
                              std::initializer_list<const char*> characters) {
    py::object values = column(df, label).attr("astype")(py::str("str"));
    // Each pass works on the result of the last: without "," and "%", "1,234%" becomes "1234%" and
    // then "1234". regex=False keeps "$" or "." from acting as patterns.
    for (const char* character : characters)
        values = values.attr("str").attr("replace")(character, "", "regex"_a = false);
    return values;
}

CompanyPage fetch_company_page(const Call& call, const Logger& log, std::string_view what) {
    std::string name = to_utf8(call[0]);
    CompanyPage page{vcall(call.global(MQ_NAME("validate_symbol")), call[0]), py::object()};
    if (!truth(page.symbol)) {
        log.error("Invalid symbol: " + name);
        return page;
    }
    log.info("Fetching " + std::string(what) + " data for " + name);
    py::object url = vcall(call.global(MQ_NAME("get_company_url")), page.symbol);
    py::object document = vcall(call.global(MQ_NAME("get_html")), url);
    if (!truth(document)) {
        log.error("Failed to fetch " + std::string(what) + " data for " + name);
        return page;
    }
    // Set only after the test, so a falsy page reaches the caller as null. A truthy symbol with a
    // null document means the fetch failed.
    page.document = std::move(document);
    return page;
}

py::list text_list(std::initializer_list<const char*> texts) {
    py::list list;
    for (const char* text : texts) list.append(text);
    return list;
}

py::object data_entry(py::handle document) {
    if (!contains(document, MQ_NAME("data"))) return py::object();
    return steal_or_throw(PyObject_GetItem(document.ptr(), MQ_NAME("data").ptr()));
}

py::list missing_columns(py::handle df, std::initializer_list<const char*> required) {
    py::list missing;
    for (const char* label : required)
        if (!has_column(df, py::str(label))) missing.append(label);
    return missing;
}

void add_empty_columns(py::handle df, py::handle labels) {
    // The single None fills the whole column, so a label that df already has would lose its
    // values.
    for (py::handle label : labels) set_column(df, label, py::none());
}

}  // namespace mq
