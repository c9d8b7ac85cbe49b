// Steps that every endpoint module takes the same way: the `format` option,
// frames that came back missing or empty, counts for log lines, the rows of one
// symbol, text columns without some characters, and frames of JSON documents
// shaped {"data": rows}.
#pragma once

#include "support/function.hpp"
#include "support/logging.hpp"

#include <initializer_list>
#include <string>

namespace mq {

// The result annotation of an endpoint that gives a frame, its records with
// format="json", or None.
constexpr const char* kFrameOrRecords = "Optional[Union[pd.DataFrame, Dict[str, Any]]]";

// format == "json", exactly: any other value ("JSON" too) asks for the frame.
bool is_json(py::handle format);

// The frame, or the module's `to_json(frame)` (read at call time) when format
// is exactly "json".
py::object deliver(const Call& call, py::handle frame, py::handle format);

// Declares for the type stubs what an endpoint that delivers through deliver()
// gives: the records (a list of row dictionaries) with format="json", the frame
// with any other format; None where the call gives nothing.
void declare_frame_or_records(py::handle module, const char* name);

// frame is None or frame.empty
bool is_missing_or_empty(py::handle frame);

// len(frame) as text, for log lines.
std::string count_of(py::handle frame);

// df[df.index == symbol.upper()]: the rows labelled exactly with the upper-cased
// symbol (OGDCXD is found only as OGDCXD).
py::object rows_of_symbol(py::handle df, py::handle symbol);

// element.get_text(strip=True)
py::object stripped_text(py::handle element);

// df.columns = [label.strip().upper() for label in df.columns]
void strip_upper_headings(py::handle df);

// df[label].astype(str) with every one of `characters` removed (plain text, no
// pattern).
py::object without_characters(py::handle df, py::handle label,
                              std::initializer_list<const char*> characters);

// A company's page as the company endpoints fetch it: the caller's symbol
// (call[0]) checked by the module's validate_symbol (a falsy result logs
// "Invalid symbol: {symbol}"), then "Fetching {what} data for {symbol}", and the
// page at get_company_url(checked symbol) fetched by the module's get_html (a
// falsy result logs "Failed to fetch {what} data for {symbol}"). The three
// are module globals read at call time; log lines name the caller's text.
struct CompanyPage {
    py::object symbol;    // as validate_symbol returned it
    py::object document;  // null when there is none
};
CompanyPage fetch_company_page(const Call& call, const Logger& log, std::string_view what);

// A new list of the texts.
py::list text_list(std::initializer_list<const char*> texts);

// document["data"], or a null object when the document has no "data" entry.
py::object data_entry(py::handle document);

// The labels of `required` that df has no column for, in that order.
py::list missing_columns(py::handle df, std::initializer_list<const char*> required);

// df[label] = None for each of the labels.
void add_empty_columns(py::handle df, py::handle labels);

}  // namespace mq
