/*
 * Aggregates a listings frame per group with pandas, using a C function as the aggregator for the
 * one column that needs a dict. summarize groups, applies the spec from aggregation, rounds, and
 * then replaces the column names by position.
 */
#include "support/listings_summary.hpp"

#include "support/endpoint.hpp"
#include "support/frames.hpp"

namespace mq::listings {

namespace {

// series.value_counts().to_dict()
PyObject* category_counts(PyObject*, PyObject* series) {
    try {
        py::object counts = vcall_method(series, MQ_NAME("value_counts"));
        return vcall_method(counts, MQ_NAME("to_dict")).release().ptr();
    } catch (py::error_already_set& error) {
        // Python calls this function through a C pointer, so the error goes back as the pending
        // one with a null result.
        error.restore();
        return nullptr;
    }
}

PyMethodDef category_counts_def = {"category_counts", &category_counts, METH_O,
                                   "The value counts of a series as a dict, largest count first."};

py::dict aggregation() {
    // Made once and never released; the function object points into category_counts_def, which
    // therefore has to be static too.
    static PyObject* const counts = steal_or_throw(PyCFunction_New(&category_counts_def, nullptr)).release().ptr();
    py::dict spec;
    spec[MQ_NAME("NAME")] = MQ_NAME("count");
    spec[MQ_NAME("SHARES")] = text_list({"sum", "mean"});
    spec[MQ_NAME("FREE_FLOAT")] = text_list({"sum", "mean"});
    spec[MQ_NAME("FREE_FLOAT_PERCENTAGE")] = MQ_NAME("mean");
    spec[MQ_NAME("MARKET_CAP_CATEGORY")] = py::handle(counts);
    return spec;
}

}  // namespace

py::object summarize(py::handle listings, py::handle by) {
    py::object groups = vcall_method(listings, MQ_NAME("groupby"), by);
    py::object summary = vcall_method(groups, MQ_NAME("agg"), aggregation());
    summary = vcall_method(summary, MQ_NAME("round"), py::int_(2));
    // Matched by position: 1 + 2 + 2 + 1 + 1 aggregates give seven columns, so a change in
    // aggregation needs the same change here.
    py::object labels = text_list({"COMPANIES_COUNT", "TOTAL_SHARES", "AVG_SHARES", "TOTAL_FREE_FLOAT",
                                   "AVG_FREE_FLOAT", "AVG_FREE_FLOAT_PCT", "MARKET_CAP_DISTRIBUTION"});
    set_attr(summary, MQ_NAME("columns"), labels);
    return summary;
}

}  // namespace mq::listings
