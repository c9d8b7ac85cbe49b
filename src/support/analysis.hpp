// Steps that the analysis modules (statistics and performance) take the same
// way: the per-symbol rule for dictionaries of price frames, and two price
// frames' returns side by side.
#pragma once

#include "support/function.hpp"

namespace mq {

// Annotations of the functions that take a price frame or a dict of them, and
// of their results (a dict of frames gives a dict of results).
constexpr const char* kFrames = "Union[pd.DataFrame, Dict[str, pd.DataFrame]]";
constexpr const char* kSeriesResult = "Union[pd.Series, Dict[str, pd.Series]]";
constexpr const char* kFloatResult = "Union[float, Dict[str, float]]";

// What the type stubs say of the Series results: their values are floats.
constexpr const char* kSeriesStubResult = "Union[pd.Series[float], Dict[str, pd.Series[float]]]";

// When the first argument of `call` is a dict (or an instance of a dict
// subclass), returns a new plain dict with the same keys in the order of its
// `items()`, each value being `module.<name>(value, *other arguments)`: the
// public function looked up by name at call time, called by position with the
// call's other `count - 1` arguments as converted. An error for any entry ends
// the call with that error. Returns a null object for anything else.
py::object map_per_symbol(const Call& call, py::handle name, size_t count);

// returns(df, column), `returns` being the calling module's name read at call time.
py::object returns_of(const Call& call, py::handle df, py::handle column);

// pd.concat([returns(first, column), returns(second, column)], axis=1, join="inner"),
// `returns` being the calling module's name read at call time: the two returns
// series side by side on the labels present in both.
py::object aligned_returns(const Call& call, py::handle pandas, py::handle first,
                           py::handle second, py::handle column);

// frame.iloc[:, position]
py::object column_at(py::handle frame, int position);

}  // namespace mq
