// Page and JSON parsers of the portal's answers. Each parser takes the fetch
// result unchanged (page text, or decoded JSON) and returns a DataFrame (an
// empty one when the page holds no rows). The parsers of each page live in
// their own header under parsing/.
#include "support/function.hpp"

#include "parsing/timeseries.hpp"

namespace py = pybind11;

PYBIND11_MODULE(parsers, m) {
    m.doc() = "Parsers of the PSX data portal's pages and JSON series.";
    register_timeseries_parsers(m);
}
