// Parser of the portal's trading board "/trading-board/REG/main": one row per
// symbol with the best bid and the best ask ("offer") of its order book, under
// headings such as SYMBOL, NAME, BID VOL., BID PRICE, ASK PRICE and ASK VOL.
//
// The frame is indexed by SYMBOL, the upper-case symbol of the symbol cell
// (without its status tags), with BID_PRICE, ASK_PRICE and SPREAD (ask less
// bid) as float64 and BID_VOLUME and ASK_VOLUME as Int64 (float64 when a volume
// has a fraction); missing where a cell holds "-" or no number. Rows without a
// symbol are left out.
#pragma once

#include "support/frames.hpp"
#include "table_layout.hpp"

namespace trading_board_parsers {

namespace py = pybind11;
using namespace page_tables;

inline bool is_symbol(std::string_view h) { return h == "SYMBOL" || h == "SCRIP"; }
inline bool is_bid(std::string_view h) { return starts_with(h, "BID") || starts_with(h, "BUY"); }
inline bool is_ask(std::string_view h) {
    return starts_with(h, "ASK") || starts_with(h, "OFFER") || starts_with(h, "SELL");
}
inline bool is_volume(std::string_view h) { return contains(h, "VOL") || contains(h, "QTY"); }
inline bool is_bid_price(std::string_view h) { return is_bid(h) && !is_volume(h); }
inline bool is_bid_volume(std::string_view h) { return is_bid(h) && is_volume(h); }
inline bool is_ask_price(std::string_view h) { return is_ask(h) && !is_volume(h); }
inline bool is_ask_volume(std::string_view h) { return is_ask(h) && is_volume(h); }

inline const Layout<4> kBoard = {
    "SYMBOL",
    Key::Symbol,
    is_symbol,
    {
        {"BID_PRICE", Values::Number, is_bid_price},
        {"BID_VOLUME", Values::Count, is_bid_volume},
        {"ASK_PRICE", Values::Number, is_ask_price},
        {"ASK_VOLUME", Values::Count, is_ask_volume},
    },
};

inline py::object with_spread(py::object frame) {
    py::object spread = mq::column(frame, MQ_NAME("ASK_PRICE")) - mq::column(frame, MQ_NAME("BID_PRICE"));
    mq::set_column(frame, MQ_NAME("SPREAD"), spread);
    return frame;
}

inline py::object parse_bid_ladder_html(const mq::Call& call) {
    return with_spread(first_frame(call[0], kBoard));
}

inline const mq::Param kPage[] = {{"html", mq::Kind::Text}};

inline void register_trading_board_parsers(py::module_& m) {
    load_table_reading();
    mq::def<parse_bid_ladder_html>(
        m, "parse_bid_ladder_html", kPage,
        "The trading board as a frame indexed by SYMBOL with the best bid and ask of each "
        "symbol: BID_PRICE, BID_VOLUME, ASK_PRICE, ASK_VOLUME and SPREAD (ask less bid); "
        "volumes Int64 (float when one has a fraction), prices float; an empty frame of these columns for a page without "
        "rows.",
        mq::Returns::Any, "pd.DataFrame");
}

}  // namespace trading_board_parsers

using trading_board_parsers::register_trading_board_parsers;
