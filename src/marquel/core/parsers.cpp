// Page and JSON parsers of the portal's answers. Each parser takes the fetch
// result unchanged (page text, or decoded JSON) and returns a DataFrame (an
// empty one when the page holds no rows). The parsers of each page live in
// their own header under parsing/.
#include "support/function.hpp"

#include "parsing/timeseries.hpp"
#include "parsing/lxml_cells.hpp"
#include "parsing/market_watch.hpp"
#include "parsing/trading_board.hpp"
#include "parsing/performers.hpp"
#include "parsing/sectors.hpp"
#include "parsing/basket_roll.hpp"
#include "parsing/snapshot.hpp"

namespace py = pybind11;

PYBIND11_MODULE(parsers, m) {
    m.doc() = "Parsers of the PSX data portal's pages and JSON series.";
    m.attr("pd") = mq::import("pandas");
    mq::bind_from(m, "typing", {"Any", "Dict", "List", "Optional", "Union"});
    register_timeseries_parsers(m);
    register_lxml_cells(m);
    register_market_watch_parsers(m);
    register_trading_board_parsers(m);
    register_performers_parsers(m);
    register_sector_parsers(m);
    register_basket_roll_parsers(m);
    register_snapshot_parsers(m);
}
