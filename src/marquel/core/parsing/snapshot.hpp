// Reader of the snapshot panels of a company's page ("/company/OGDC"): the
// quote's tab panels (REG, FUT, CSF, ...), each a set of statistics items,
//
//   <div class="tabs__panel" data-name="REG"><div class="stats">
//     <div class="stats_item"><div class="stats_label">Open</div>
//                             <div class="stats_value">198.25</div></div> ...
//
// read as {"REG": {"Open": "198.25", ...}, ...}: tab name to label to the value
// as the page shows it (white space collapsed, ends stripped), tabs and labels
// in page order. An item belongs to its nearest enclosing tab panel; items
// outside every panel (the equity profile) and items without a label are not
// part of it, and a panel without items gives no tab. A label that repeats in
// one tab keeps its first place and its last value.
#pragma once

#include "page_tables.hpp"

namespace snapshot_parsers {

namespace py = pybind11;

#define MQ_HAS_CLASS(name) "contains(concat(' ', normalize-space(@class), ' '), ' " name " ')"

struct Paths {
    PyObject* items;   // every statistics item of the page
    PyObject* panel;   // an item's nearest tab panel with a name
    PyObject* label;   // an item's label element
    PyObject* value;   // an item's value element
};

inline Paths* paths = nullptr;

inline void load_paths() {
    if (paths) return;
    page_tables::load_library();
    py::object xpath = mq::import("lxml.etree").attr("XPath");
    auto compile = [&](const char* path) { return xpath(path).release().ptr(); };
    paths = new Paths{
        compile("//*[" MQ_HAS_CLASS("stats_item") "]"),
        compile("ancestor::*[@data-name][" MQ_HAS_CLASS("tabs__panel") "][1]"),
        compile(".//*[" MQ_HAS_CLASS("stats_label") "]"),
        compile(".//*[" MQ_HAS_CLASS("stats_value") "]"),
    };
}

#undef MQ_HAS_CLASS

// The text of the first element that `path` finds below `element`; "" when none.
inline std::string first_text(PyObject* path, py::handle element) {
    py::list found = mq::vcall(path, element);
    return found.empty() ? std::string() : page_tables::cell_text(found[0]);
}

inline py::object parse_snapshot_html(const mq::Call& call) {
    py::dict tabs;
    py::object root = page_tables::parse_page(call[0]);
    if (root.is_none()) return std::move(tabs);
    for (py::handle item : py::list(mq::vcall(paths->items, root))) {
        py::list panel = mq::vcall(paths->panel, item);
        if (panel.empty()) continue;
        std::string tab = page_tables::collapse_spaces(
            mq::to_utf8(mq::vcall_method(panel[0], MQ_NAME("get"), MQ_NAME("data-name"))));
        std::string label = first_text(paths->label, item);
        if (tab.empty() || label.empty()) continue;
        py::str tab_name = mq::to_str(tab);
        if (!tabs.contains(tab_name)) tabs[tab_name] = py::dict();
        py::dict metrics = tabs[tab_name];
        metrics[mq::to_str(label)] = mq::to_str(first_text(paths->value, item));
    }
    return std::move(tabs);
}

inline const mq::Param kPage[] = {{"html", mq::Kind::Text}};

inline void register_snapshot_parsers(py::module_& m) {
    load_paths();
    mq::def<parse_snapshot_html>(
        m, "parse_snapshot_html", kPage,
        "The snapshot panels of a company's page: {tab: {label: value}} with the texts as the "
        "page shows them, tabs (REG, FUT, ...) and labels in page order; {} for a page without "
        "them.",
        mq::Returns::Dict, "Dict[str, Dict[str, str]]");
}

}  // namespace snapshot_parsers

using snapshot_parsers::register_snapshot_parsers;
