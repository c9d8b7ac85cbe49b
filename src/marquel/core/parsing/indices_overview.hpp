// Reader of the portal's indices overview page ("/indices") as Beautiful
// Soup's "html.parser" tree gives it: the body rows of every table.tbl, one
// index per row, its code in the first <b> of the first cell and its high,
// low, current value, change and percentage change in the "data-order"
// attributes of the next five cells.
//
// The indices endpoint turns the rows into the overview frame; the index-code
// helper takes the codes of the same rows as the indices live on the portal.
#pragma once

#include "support/endpoint.hpp"
#include "support/frames.hpp"
#include "support/function.hpp"

namespace indices_overview {

namespace py = pybind11;

// A row holds the code cell and five number cells.
constexpr size_t kRowCells = 6;

// soup.select("table.tbl tbody tr")
inline std::vector<py::object> body_rows(py::handle soup) {
    return mq::held_items(mq::vcall_method(soup, MQ_NAME("select"), MQ_NAME("table.tbl tbody tr")));
}

// row.select("td")
inline std::vector<py::object> cells_of(py::handle row) {
    return mq::held_items(mq::vcall_method(row, MQ_NAME("select"), MQ_NAME("td")));
}

// The code of a row's first cell: its first <b>'s get_text(strip=True), or
// None without one.
inline py::object code_of(py::handle first_cell) {
    py::object bold = mq::vcall_method(first_cell, MQ_NAME("select_one"), MQ_NAME("b"));
    if (bold.is_none()) return bold;
    return mq::stripped_text(bold);
}

// The codes of the page's rows that have the six cells and a code, in page
// order, each once, as a tuple.
inline py::object codes_of_page(py::handle html) {
    py::object beautiful_soup = mq::attr(mq::import("bs4"), MQ_NAME("BeautifulSoup"));
    py::object soup = mq::vcall(beautiful_soup, html, MQ_NAME("html.parser"));
    py::dict seen;  // insertion-ordered set
    for (py::handle row : body_rows(soup)) {
        std::vector<py::object> cells = cells_of(row);
        if (cells.size() < kRowCells) continue;
        py::object code = code_of(cells[0]);
        if (!code.is_none() && mq::truth(code)) seen[code] = py::none();
    }
    return py::tuple(seen);
}

}  // namespace indices_overview
