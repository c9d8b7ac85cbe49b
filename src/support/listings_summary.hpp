// The per-group summary of a listings frame: the sector summary of the
// compliant listings and the compliance summary of the combined listing.
#pragma once

#include "support/python.hpp"

namespace mq::listings {

// listings.groupby(by) aggregated, in this order, as NAME "count", SHARES "sum"
// and "mean", FREE_FLOAT "sum" and "mean", FREE_FLOAT_PERCENTAGE "mean" and
// MARKET_CAP_CATEGORY as its value counts (a dict, largest count first); rounded
// to 2 places and labelled COMPANIES_COUNT, TOTAL_SHARES, AVG_SHARES,
// TOTAL_FREE_FLOAT, AVG_FREE_FLOAT, AVG_FREE_FLOAT_PCT, MARKET_CAP_DISTRIBUTION.
// Groups come in ascending label order; rows without a label are in none.
py::object summarize(py::handle listings, py::handle by);

}  // namespace mq::listings
