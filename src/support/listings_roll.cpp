/*
 * Turns an HTML table into a pandas frame and keeps the finished frame in a cache slot. get_roll
 * drives the work: it asks the slot, and only when that is empty fetches the page, hands the text
 * to read_table and passes the frame through the cleaning, indexing and storing steps.
 * bind_page_tools must have run on the module first, because read_table looks up BeautifulSoup and
 * pd among its globals on each call.
 */
#include "support/listings_roll.hpp"

#include "support/browser_get.hpp"
#include "support/endpoint.hpp"
#include "support/guard.hpp"

#include <string>

namespace mq::listings {

using namespace py::literals;

namespace {

constexpr int kTimeoutSeconds = 15;

py::object find(py::handle element, py::handle name) { return vcall_method(element, MQ_NAME("find"), name); }

py::object cell_text(py::handle cell) {
    py::object text = stripped_text(cell);
    // The count of -1 sets no limit, so "1,234,567" becomes "1234567"; the cell is still text, and
    // nothing here turns it into a number.
    return steal_or_throw(PyUnicode_Replace(text.ptr(), MQ_NAME(",").ptr(), MQ_NAME("").ptr(), -1));
}

}  // namespace

void bind_page_tools(py::module_& module) {
    module.attr("pd") = import("pandas");
    bind_from(module, "typing", {"Optional", "Dict", "Any", "Union", "List"});
    module.attr("requests") = import("requests");
    bind_from(module, "bs4", {"BeautifulSoup"});
    module.attr("re") = import("re");
}

py::object read_table(const Call& call, py::handle html) {
    py::object soup = vcall(call.global(MQ_NAME("BeautifulSoup")), html, MQ_NAME("html.parser"));
    py::object table = attr(soup, MQ_NAME("find"))(MQ_NAME("table"), "class_"_a = MQ_NAME("tbl"));
    if (table.is_none()) return py::none();
    py::object head = find(table, MQ_NAME("thead"));
    if (head.is_none()) return py::none();
    py::list headings;
    for (py::handle cell : vcall_method(head, MQ_NAME("find_all"), MQ_NAME("th"))) headings.append(stripped_text(cell));
    py::object body = find(table, MQ_NAME("tbody"));
    if (body.is_none()) return py::none();
    // Given a list, find_all matches either tag in document order, so a th at the start of a row
    // keeps its place as the first column.
    py::list cell_names = text_list({"td", "th"});
    py::list rows;
    for (py::handle tr : vcall_method(body, MQ_NAME("find_all"), MQ_NAME("tr"))) {
        py::list row;
        for (py::handle cell : vcall_method(tr, MQ_NAME("find_all"), cell_names)) row.append(cell_text(cell));
        rows.append(row);
    }
    // A tr without cells still adds an empty row, so only a tbody with no tr at all ends here.
    if (rows.empty()) return py::none();
    return attr(call.global(MQ_NAME("pd")), MQ_NAME("DataFrame"))(rows, "columns"_a = headings);
}

py::object get_roll(const Call& call, const Roll& roll, py::handle format) {
    // Assigned only by deliver, so a step that throws or returns early leaves None.
    py::object result = py::none();
    std::string ignored;
    guard(
        [&] {
            py::object held = vcall(call.global(roll.get_cached));
            if (!held.is_none()) {
                result = deliver(call, held, format);
                return;
            }
            py::object response = browser_get(call.module(), call.global(roll.url), py::int_(kTimeoutSeconds));
            // Must come before the text is read, or an error page could be parsed and stored.
            vcall_method(response, MQ_NAME("raise_for_status"));
            py::object table = read_table(call, attr(response, MQ_NAME("text")));
            if (table.is_none()) return;
            py::object df = vcall(call.global(roll.clean), table);
            df = vcall_method(df, MQ_NAME("set_index"), MQ_NAME("SYMBOL"));
            df = vcall(call.global(MQ_NAME("beautify_dataframe")), df);
            // The frame is stored before deliver applies the format, so one slot serves calls for
            // either format.
            vcall(call.global(roll.set_cached), df);
            result = deliver(call, df, format);
        },
        ignored);
    return result;
}

}  // namespace mq::listings
