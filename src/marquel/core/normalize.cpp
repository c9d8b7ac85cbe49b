// One snake_case vocabulary for the column headings of portal tables, and
// two helpers that prepare such a frame for computation.
//
// FIELD_NAME_MAPPING is an ordinary module dictionary: normalize_field_names
// reads the module global at every call, so a user's change to it (or a
// replacement of it) applies to later calls. Everything else works a whole
// column at a time through pandas.
#include "support/declarations.hpp"
#include "support/frames.hpp"
#include "support/function.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

// Both pointers refer to string literals, so a row owns nothing and stays valid for the life of
// the module.
struct FieldName {
    const char* heading;
    const char* name;
};

// Headings are matched exactly, case and spacing included, so each spelling needs its own row.
// Several spellings may share a name: "CHANGE %" and "%CHANGE" both give change_pct. A frame
// holding both ends up with two columns of that label, which normalize_numeric_values answers with
// an error.
constexpr FieldName kFieldNames[] = {
    {"LDCP", "last_close"},
    {"CURRENT", "current_price"},
    {"OPEN", "open"},
    {"HIGH", "high"},
    {"LOW", "low"},
    {"CLOSE", "close"},
    {"CHANGE", "change"},
    {"CHANGE %", "change_pct"},
    {"CHANGE (%)", "change_pct"},
    {"%CHANGE", "change_pct"},
    {"Percent Change", "change_pct"},
    {"VOLUME", "volume"},
    {"Vol", "volume"},
    {"IDX WTG %", "index_weight_pct"},
    {"IDX WTG (%)", "index_weight_pct"},
    {"IDX WTG", "index_weight_pct"},
    {"IDX Point", "index_point"},
    {"IDX POINT", "index_point"},
    {"Market Cap (B)", "market_cap_b"},
    {"Market Cap (M)", "market_cap_m"},
    {"MARKET CAP (B)", "market_cap_b"},
    {"MARKET CAP (M)", "market_cap_m"},
    {"Freefloat (M)", "freefloat_m"},
    {"FREEFLOAT (M)", "freefloat_m"},
    {"Free Float", "free_float"},
    {"Sector Code", "sector_code"},
    {"Sector Name", "sector_name"},
    {"SECTOR", "sector"},
    {"Sector", "sector"},
    {"Bid Volume", "bid_volume"},
    {"Bid Price", "bid_price"},
    {"Offer Volume", "offer_volume"},
    {"Offer Price", "offer_price"},
    {"Clearing Type", "clearing_type"},
    {"CLEARING TYPE", "clearing_type"},
    {"Shares", "shares"},
    {"Listed In", "listed_in"},
    {"LISTED IN", "listed_in"},
    {"Symbol", "symbol"},
    {"SYMBOL", "symbol"},
    {"Name", "name"},
    {"NAME", "name"},
    {"Price", "price"},
    {"PRICE", "price"},
};

// Null until module initialisation sets it, which happens before any function is registered. A
// static py::object would instead drop its reference at process exit, when the interpreter may
// already be gone.
PyObject* to_numeric = nullptr;  // pandas.to_numeric, leaked on purpose

py::dict field_name_mapping() {
    py::dict mapping;
    for (const FieldName& field : kFieldNames) mapping[field.heading] = field.name;
    return mapping;
}

// Keys are the snake_case names, so a column still headed "LDCP" gets no default until it has been
// renamed. Volume takes an integer zero, the other columns a float zero.
py::dict default_fill_values() {
    py::dict values;
    values["volume"] = py::int_(0);
    for (const char* name :
         {"change", "change_pct", "current_price", "last_close", "open", "high", "low"})
        values[name] = py::float_(0.0);
    return values;
}

// The numbers of an object column: separators removed, each cell that holds
// a percent sign read as a fraction. None when no cell is a number at all
// (a column of names, symbols or dates), which then stays as it is.
py::object numbers_of(py::handle column, bool fill_na) {
    // An object column can mix strings with numbers and missing cells; the cast lets the .str
    // methods below handle them alike.
    py::object text = mq::vcall_method(column, MQ_NAME("astype"),
                                       reinterpret_cast<PyObject*>(&PyUnicode_Type));
    text = mq::attr(text, MQ_NAME("str")).attr("replace")(",", "", "regex"_a = false);
    py::object text_methods = mq::attr(text, MQ_NAME("str"));
    // Recorded before the sign is removed, since afterwards "5%" and "5" could not be told apart.
    py::object percent = text_methods.attr("contains")("%", "regex"_a = false);
    // With "coerce" a cell such as "N/A" becomes NaN instead of raising, so one bad cell does not
    // stop the column.
    py::object numbers = py::handle(to_numeric)(text_methods.attr("replace")("%", "", "regex"_a = false),
                                                "errors"_a = "coerce");

    // One readable cell is enough to convert the column: "12", "abc" becomes 12, NaN. An entirely
    // missing column is kept as it is, even with fill_na.
    if (!mq::truth(mq::vcall_method(mq::vcall_method(numbers, MQ_NAME("notna")), MQ_NAME("any"))))
        return py::none();
    if (mq::truth(mq::vcall_method(percent, MQ_NAME("any")))) {
        py::object fractions = numbers / py::int_(100);
        // Only the marked rows take the divided value, so "1.5%" and "200" in one column become
        // 0.015 and 200.
        numbers = mq::vcall_method(numbers, MQ_NAME("mask"), percent, fractions);
    }
    // Must follow the test for numbers above: filled earlier, a column of names would pass it and
    // turn into zeros.
    if (fill_na) numbers = mq::vcall_method(numbers, MQ_NAME("fillna"), py::int_(0));
    return numbers;
}

// The functions read their arguments by position in these tables, so inplace is flag(1);
// reordering entries means changing the indexes too.
const mq::Param kFieldNamesParams[] = {{"df", mq::Kind::Any, {}, "pd.DataFrame"},
                                       {"inplace", mq::Kind::Flag, mq::no()}};
const mq::Param kNumericParams[] = {{"df", mq::Kind::Any, {}, "pd.DataFrame"},
                                   {"fill_na", mq::Kind::Flag, mq::yes()}};
const mq::Param kNullsParams[] = {
    {"df", mq::Kind::Any, {}, "pd.DataFrame"},
    {"default_values", mq::Kind::Dict, mq::none(), "Dict[str, Any]"}};

py::object normalize_field_names(const mq::Call& call) {
    // With inplace this is the caller's own frame, which is then both changed and returned.
    py::object df = call.flag(1) ? py::reinterpret_borrow<py::object>(call[0])
                                 : mq::vcall_method(call[0], MQ_NAME("copy"));
    py::object mapping = call.global(MQ_NAME("FIELD_NAME_MAPPING"));
    py::dict rename_map;
    for (py::handle item : mq::vcall_method(mapping, MQ_NAME("items"))) {
        py::tuple pair = py::reinterpret_borrow<py::object>(item);
        if (pair.size() != 2) mq::raise(PyExc_ValueError, "expected (heading, name) pairs");
        // The map is completed before one single rename, so entries do not chain: with a to b and
        // b to c, column a ends as b.
        if (mq::has_column(df, pair[0])) rename_map[pair[0]] = pair[1];
    }
    if (!rename_map.empty()) df.attr("rename")("columns"_a = rename_map, "inplace"_a = true);
    return df;
}

// Converts object columns one by one on a copy. Columns of another dtype are skipped, so fill_na
// leaves the gaps of an already numeric column alone.
py::object normalize_numeric_values(const mq::Call& call) {
    py::object df = mq::vcall_method(call[0], MQ_NAME("copy"));
    bool fill_na = call.flag(1);
    py::handle object_dtype = MQ_NAME("object");
    for (py::handle label : mq::attr(df, MQ_NAME("columns"))) {
        // Outside the guard: a label shared by two columns gives a frame,
        // which has no dtype, and that error reaches the caller.
        py::object dtype = mq::attr(mq::column(df, label), MQ_NAME("dtype"));
        int is_object = PyObject_RichCompareBool(dtype.ptr(), object_dtype.ptr(), Py_EQ);
        // A failed comparison gives -1, which would otherwise count as true below.
        if (is_object < 0) throw py::error_already_set();
        if (!is_object) continue;
        try {
            // The column is assigned only once its conversion has succeeded, so a ValueError or
            // TypeError leaves it unchanged and the loop moves on. Other errors reach the caller.
            py::object numbers = numbers_of(mq::column(df, label), fill_na);
            if (!numbers.is_none()) mq::set_column(df, label, numbers);
        } catch (py::error_already_set& error) {
            if (!error.matches(PyExc_ValueError) && !error.matches(PyExc_TypeError)) throw;
        }
    }
    return df;
}

py::object ensure_no_nulls(const mq::Call& call) {
    // A dictionary from the caller replaces the defaults rather than extending them: {"volume": 5}
    // fills volume and no other column.
    py::object defaults = call.is_none(1) ? py::object(default_fill_values())
                                          : py::reinterpret_borrow<py::object>(call[1]);
    py::object df = mq::vcall_method(call[0], MQ_NAME("copy"));
    for (py::handle item : mq::vcall_method(defaults, MQ_NAME("items"))) {
        py::tuple pair = py::reinterpret_borrow<py::object>(item);
        py::handle label = pair[0];
        // Without this test a default for an absent column would have nothing to fill; columns are
        // never added here.
        if (!mq::has_column(df, label)) continue;
        mq::set_column(df, label,
                       mq::vcall_method(mq::column(df, label), MQ_NAME("fillna"), pair[1]));
    }
    return df;
}

}  // namespace

PYBIND11_MODULE(normalize, m) {
    m.doc() = "Snake_case field names and numeric clean-up for portal frames.";
    py::object pandas = mq::import("pandas");
    to_numeric = py::object(pandas.attr("to_numeric")).release().ptr();
    mq::bind_from(m, "typing", {"Dict", "Any"});
    m.attr("pd") = pandas;
    // normalize_field_names looks the mapping up under this exact name at each call, so the two
    // spellings must stay the same.
    m.attr("FIELD_NAME_MAPPING") = field_name_mapping();

    mq::def<normalize_field_names>(
        m, "normalize_field_names", kFieldNamesParams,
        "Rename the columns that FIELD_NAME_MAPPING knows; a copy unless inplace.",
        mq::Returns::Any, "pd.DataFrame");
    mq::def<normalize_numeric_values>(
        m, "normalize_numeric_values", kNumericParams,
        "A copy whose text columns are numbers: separators removed, percentages as\n"
        "fractions, missing values 0 when fill_na. A column without any number is kept.",
        mq::Returns::Any, "");
    mq::def<ensure_no_nulls>(
        m, "ensure_no_nulls", kNullsParams,
        "A copy with the missing values of the named columns filled with their defaults.",
        mq::Returns::Any, "");

    // These names must match the ones registered above, where both functions pass an empty result
    // text.
    for (const char* name : {"normalize_numeric_values", "ensure_no_nulls"})
        mq::declare_stub_result(m, name, "pd.DataFrame");
}
