// Small helpers shared by the endpoint modules: symbol checks, period windows,
// rounding, the portal's index codes and sector names, and progress bars.
// `beautify_dataframe` is the function of marquel.format.tables itself.
#include "support/cache_keys.hpp"
#include "support/declarations.hpp"
#include "support/frames.hpp"
#include "support/function.hpp"
#include "support/guard.hpp"
#include "support/logging.hpp"
#include "support/symbol_cell.hpp"

#include "marquel/core/parsing/indices_overview.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace py = pybind11;
using namespace py::literals;

namespace {

mq::Logger logger_setup;

// ---------------------------------------------------------------- symbols

constexpr Py_ssize_t kMaxSymbolLength = 15;

bool is_symbol_char(Py_UCS4 c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

// Only ASCII letters, digits and '-' are checked before upper-casing, so a
// character whose upper case is ASCII (such as the long s) is still refused.
py::object validate_symbol(const mq::Call& call) {
    py::object stripped = mq::cell_text::strip(call[0]);
    PyObject* s = stripped.ptr();
    Py_ssize_t length = PyUnicode_GET_LENGTH(s);
    std::string symbol;
    bool valid = length > 0 && length <= kMaxSymbolLength;
    bool has_letter_or_digit = false;  // "-" alone names nothing
    for (Py_ssize_t i = 0; valid && i < length; ++i) {
        Py_UCS4 c = PyUnicode_READ_CHAR(s, i);
        valid = is_symbol_char(c);
        has_letter_or_digit = has_letter_or_digit || c != '-';
        symbol += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    }
    if (!valid || !has_letter_or_digit) mq::raise(PyExc_ValueError, "Invalid symbol: " + mq::to_utf8(call[0]));
    return mq::to_str(symbol);
}

// Upper-cased and stripped, without every trailing XD, XR or NC status tag,
// glued to the symbol or after a space ("HBLXD", "BOPXDNC", "HBL XD" give HBL
// and BOP); a symbol is never stripped to nothing ("XD" stays "XD").
py::object normalize_symbol(const mq::Call& call) {
    py::object text = mq::vcall_method(mq::cell_text::strip(call[0]), MQ_NAME("upper"));
    Py_ssize_t end = mq::cell_text::length_without_status_tags(text.ptr(), /*spaced=*/true);
    if (end == PyUnicode_GET_LENGTH(text.ptr())) return text;
    return mq::steal_or_throw(PyUnicode_Substring(text.ptr(), 0, end));
}

// ---------------------------------------------------------------- periods

struct Period {
    const char* name;
    int days;  // 0: from the first of January
};

constexpr Period kPeriods[] = {
    {"1d", 1},   {"5d", 5},   {"1mo", 30},  {"3mo", 90}, {"6mo", 180},
    {"1y", 365}, {"2y", 730}, {"5y", 1825}, {"ytd", 0},  {"max", 7300},
};

std::string period_names() {
    std::string names;
    for (const Period& period : kPeriods) {
        if (!names.empty()) names += ", ";
        names += period.name;
    }
    return names;
}

py::object format_period(const mq::Call& call) {
    for (const Period& period : kPeriods) {
        if (PyUnicode_CompareWithASCIIString(call[0].ptr(), period.name) != 0) continue;
        py::module_ datetime = py::module_::import("datetime");
        py::object end = datetime.attr("datetime").attr("now")();
        py::object start =
            period.days > 0
                ? end - datetime.attr("timedelta")(py::arg("days") = period.days)
                : datetime.attr("datetime")(end.attr("year"), 1, 1);
        return py::make_tuple(start, end);
    }
    mq::raise(PyExc_ValueError,
              "Invalid period: " + mq::to_utf8(call[0]) + ". Use one of: " + period_names());
}

// ---------------------------------------------------------------- numbers

// Python objects looked up once at load and kept for the process (filled in
// before any call, so no call ever initialises a static while the GIL may be
// released by an import).
struct Shared {
    PyObject* real = nullptr;
    PyObject* number = nullptr;
    PyObject* complex = nullptr;
    PyObject* round = nullptr;
    std::vector<PyObject*> gauge_strip_texts;
    std::vector<PyObject*> sector_texts;
};

Shared* shared = nullptr;

// Real numbers and other rounding numbers such as Decimal; not complex
// numbers, and not booleans, which are flags rather than quantities.
bool is_roundable(PyObject* value) {
    if (PyBool_Check(value)) return false;
    if (PyFloat_Check(value) || PyLong_Check(value)) return true;
    if (mq::is_instance(value, shared->real)) return true;
    return mq::is_instance(value, shared->number) && !mq::is_instance(value, shared->complex);
}

py::object round_numeric_values(const mq::Call& call) {
    py::handle value = call[0];
    if (!is_roundable(value.ptr())) return py::reinterpret_borrow<py::object>(value);
    return mq::vcall(shared->round, value, call[1]);
}

// ---------------------------------------------------------------- portal tables

struct Label {
    const char* key;
    const char* value;
};

// The portal's index codes, in the order in which it lists them, spelled as
// it spells them (two sector indices end in a lower-case i).
constexpr Label kGaugeStripCodes[] = {
    {"KSE100", "KSE-100 Index"},
    {"KSE100PR", "KSE-100 Price Return Index"},
    {"ALLSHR", "All Share Index"},
    {"KSE30", "KSE-30 Index"},
    {"KMI30", "KMI-30 Index"},
    {"BKTi", "Banks Tradable Index"},
    {"OGTi", "Oil & Gas Tradable Index"},
    {"KMIALLSHR", "KMI All Share Index"},
    {"PSXDIV20", "PSX Dividend 20 Index"},
    {"UPP9", "UBL PSX Pakistan 9 Index"},
    {"NITPGI", "NIT Pakistan Gateway Index"},
    {"NBPPGI", "NBP Pakistan Growth Index"},
    {"MZNPI", "Meezan Pakistan Index"},
    {"JSMFI", "JS Momentum Factor Index"},
    {"ACI", "Alfalah Consumer Index"},
    {"JSGBKTI", "JS Global Banking Sector Tradable Index"},
    {"HBLTTI", "HBL Total Treasury Index"},
    {"MII30", "Mahaana Islamic Index 30"},
};

// Sector codes and names as the portal's sector summary shows them.
constexpr Label kSectorNames[] = {
    {"0801", "AUTOMOBILE ASSEMBLER"},
    {"0802", "AUTOMOBILE PARTS & ACCESSORIES"},
    {"0803", "CABLE & ELECTRICAL GOODS"},
    {"0804", "CEMENT"},
    {"0805", "CHEMICAL"},
    {"0806", "CLOSE - END MUTUAL FUND"},
    {"0807", "COMMERCIAL BANKS"},
    {"0808", "ENGINEERING"},
    {"0809", "FERTILIZER"},
    {"0810", "FOOD & PERSONAL CARE PRODUCTS"},
    {"0811", "GLASS & CERAMICS"},
    {"0812", "INSURANCE"},
    {"0813", "INV. BANKS / INV. COS. / SECURITIES COS."},
    {"0814", "JUTE"},
    {"0815", "LEASING COMPANIES"},
    {"0816", "LEATHER & TANNERIES"},
    {"0818", "MISCELLANEOUS"},
    {"0819", "MODARABAS"},
    {"0820", "OIL & GAS EXPLORATION COMPANIES"},
    {"0821", "OIL & GAS MARKETING COMPANIES"},
    {"0822", "PAPER, BOARD & PACKAGING"},
    {"0823", "PHARMACEUTICALS"},
    {"0824", "POWER GENERATION & DISTRIBUTION"},
    {"0825", "REFINERY"},
    {"0826", "SUGAR & ALLIED INDUSTRIES"},
    {"0827", "SYNTHETIC & RAYON"},
    {"0828", "TECHNOLOGY & COMMUNICATION"},
    {"0829", "TEXTILE COMPOSITE"},
    {"0830", "TEXTILE SPINNING"},
    {"0831", "TEXTILE WEAVING"},
    {"0832", "TOBACCO"},
    {"0833", "TRANSPORT"},
    {"0834", "VANASPATI & ALLIED INDUSTRIES"},
    {"0835", "WOOLLEN"},
    {"0836", "REAL ESTATE INVESTMENT TRUST"},
    {"0837", "EXCHANGE TRADED FUNDS"},
    {"0838", "PROPERTY"},
};

// The table's texts as str objects, key then value.
template <size_t N>
std::vector<PyObject*> interned(const Label (&labels)[N]) {
    std::vector<PyObject*> texts;
    for (const Label& label : labels) {
        texts.push_back(mq::intern(label.key));
        texts.push_back(mq::intern(label.value));
    }
    return texts;
}

// A new dict every call; callers may change what they get.
py::object dict_of(const std::vector<PyObject*>& texts) {
    py::dict result;
    for (size_t i = 0; i < texts.size(); i += 2) {
        if (PyDict_SetItem(result.ptr(), texts[i], texts[i + 1]) < 0) throw py::error_already_set();
    }
    return std::move(result);
}

// ---------------------------------------------------------------- live index codes
//
// The codes are those of the indices overview page, fetched through the
// shared access layer with the overview's own time-out and time-to-live, so
// the overview endpoint and this helper share one request. The codes read
// from a page are kept with that very page object: while the cache hands the
// same page back, it is not parsed again. A failed fetch is remembered in the
// shared cache for a minute (cache_clear() forgets it), so a run over every
// index against a portal that is down does not retry it for each index. While
// it is remembered no request is sent for the codes, but a page that another
// reader has fetched since (the overview endpoint, through the same cache
// entry) is read, and the failure is forgotten: the portal answers again.

constexpr double kOverviewTimeout = 30.0;
constexpr int kOverviewTtl = 300;
constexpr double kFailureTtl = 60.0;

// (page, codes) of the last page read; replaced whole, under the GIL.
PyObject* last_reading = nullptr;

// An INDICES_OVERVIEW_URL that is no text raises the TypeError of str
// concatenation here, before anything is fetched; the callers of
// get_psx_gauge_strip_codes catch it as they catch its other errors.
py::object failure_key(py::handle url) {
    return mq::steal_or_throw(PyUnicode_Concat(MQ_NAME("live-index-codes::failed::").ptr(), url.ptr()));
}

// The overview page: fetched, or after a remembered failure only taken from
// the cache; None when it cannot be had.
py::object overview_page(const mq::Call& call, py::handle url) {
    py::object cache_get = call.global(MQ_NAME("cache_get"));
    py::object failed = failure_key(url);
    if (!mq::vcall(cache_get, failed).is_none()) {
        py::object page = mq::vcall(cache_get, mq::html_cache_key(url));
        if (!page.is_none()) mq::vcall(call.global(MQ_NAME("cache_delete")), failed);
        return page;
    }

    py::object page, failure;
    bool fetched = mq::guard(
        [&] {
            page = call.global(MQ_NAME("fetch_html"))(url, "timeout"_a = kOverviewTimeout,
                                                      "ttl"_a = kOverviewTtl);
        },
        failure);
    if (fetched) return page;
    mq::while_handling(failure, [&] {
        mq::vcall(call.global(MQ_NAME("cache_set")), failed, py::bool_(true), py::float_(kFailureTtl));
        logger_setup.warning("Could not read the live index codes, using the known codes: " +
                             mq::exception_text(failure));
    });
    return py::none();
}

// The codes of the overview page as a tuple (empty when it shows none), or
// None when the page cannot be had.
py::object live_codes(const mq::Call& call) {
    py::object page = overview_page(call, call.global(MQ_NAME("INDICES_OVERVIEW_URL")));
    if (page.is_none()) return page;
    if (last_reading && PyTuple_GET_ITEM(last_reading, 0) == page.ptr())
        return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(last_reading, 1));

    py::object codes = py::tuple();
    std::string error;
    if (!mq::guard([&] { codes = indices_overview::codes_of_page(page); }, error))
        logger_setup.warning("Could not read the index codes of the indices page: " + error);
    PyObject* reading = PyTuple_Pack(2, page.ptr(), codes.ptr());
    if (!reading) throw py::error_already_set();
    std::swap(reading, last_reading);
    Py_XDECREF(reading);
    return codes;
}

// {code: name} of the live codes, in page order; the name is the known one,
// else the code. The known table when no code can be read.
py::object get_psx_gauge_strip_codes(const mq::Call& call) {
    py::object codes = live_codes(call);
    py::object known = dict_of(shared->gauge_strip_texts);
    if (codes.is_none() || PyTuple_GET_SIZE(codes.ptr()) == 0) return known;
    py::dict result;
    for (py::handle code : codes) {
        // Held: storing it hashes the code, which may run the code's own Python code.
        py::object name = py::reinterpret_borrow<py::object>(PyDict_GetItemWithError(known.ptr(), code.ptr()));
        if (!name && PyErr_Occurred()) throw py::error_already_set();
        if (PyDict_SetItem(result.ptr(), code.ptr(), name ? name.ptr() : code.ptr()) < 0) throw py::error_already_set();
    }
    return std::move(result);
}

py::object get_sector_code_to_name_map(const mq::Call&) { return dict_of(shared->sector_texts); }

void load_shared() {
    if (shared) return;
    auto* loaded = new Shared();
    py::object numbers = mq::import("numbers");
    loaded->real = mq::attr(numbers, MQ_NAME("Real")).release().ptr();
    loaded->number = mq::attr(numbers, MQ_NAME("Number")).release().ptr();
    loaded->complex = mq::attr(numbers, MQ_NAME("Complex")).release().ptr();
    loaded->round = mq::attr(mq::import("builtins"), MQ_NAME("round")).release().ptr();
    loaded->gauge_strip_texts = interned(kGaugeStripCodes);
    loaded->sector_texts = interned(kSectorNames);
    shared = loaded;
}

// ---------------------------------------------------------------- progress

// progress(iterable, **kwargs): tqdm(iterable, **kwargs) when tqdm can be
// imported, else the iterable itself. Written against the C API because it
// takes arbitrary keywords.
PyObject* progress(PyObject*, PyObject* args, PyObject* kwargs) {
    return mq::at_python_boundary([&]() -> PyObject* {
        py::object iterable;
        py::dict options = kwargs ? py::reinterpret_borrow<py::dict>(kwargs).attr("copy")()
                                  : py::dict();
        Py_ssize_t given = PyTuple_GET_SIZE(args);
        if (given == 1 && !options.contains("iterable")) {
            iterable = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(args, 0));
        } else if (given == 0 && options.contains("iterable")) {
            iterable = options.attr("pop")("iterable");
        } else if (given > 1) {
            mq::raise(PyExc_TypeError, "progress() takes 1 positional argument but " +
                                           std::to_string(given) + " were given");
        } else if (given == 1) {
            mq::raise(PyExc_TypeError, "progress() got multiple values for argument 'iterable'");
        } else {
            mq::raise(PyExc_TypeError, "progress() missing 1 required positional argument: 'iterable'");
        }

        py::object tqdm;
        try {
            tqdm = mq::import("tqdm");
        } catch (py::error_already_set& error) {
            if (!error.matches(PyExc_ImportError)) throw;
            return iterable.release().ptr();
        }
        return mq::steal_or_throw(PyObject_Call(mq::attr(tqdm, MQ_NAME("tqdm")).ptr(),
                                                py::make_tuple(iterable).ptr(), options.ptr()))
            .release()
            .ptr();
    });
}

PyMethodDef progress_def = {
    "progress", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&progress)),
    METH_VARARGS | METH_KEYWORDS,
    "progress(iterable, **kwargs)\n--\n\n"
    "The iterable wrapped in a tqdm progress bar (keywords such as desc, total and\n"
    "disable go to tqdm), or the iterable itself when tqdm is not installed."};

// ---------------------------------------------------------------- beautifying

// marquel.format.tables needs loguru to load. Without loguru this module
// still loads, and beautify_dataframe then imports tables when called, which
// raises the import error into the caller's own handler.
py::object beautify_dataframe(const mq::Call& call) {
    py::object tables = mq::import("marquel.format.tables");
    return mq::vcall(mq::attr(tables, MQ_NAME("beautify_dataframe")), call[0], call[1]);
}

const mq::Param kBeautify[] = {{"df", mq::Kind::Any, {}, "pd.DataFrame"},
                               {"symbol", mq::Kind::Any, mq::none(), "Optional[str]"}};

void bind_beautify_dataframe(py::module_& m) {
    bool loguru_missing = py::hasattr(m, "_N");
    py::object failure;
    if (mq::guard([&] { mq::bind_from(m, "marquel.format.tables", {"beautify_dataframe"}); }, failure))
        return;
    if (!loguru_missing || !mq::is_error(failure, PyExc_ImportError)) mq::raise_again(failure);
    mq::def<beautify_dataframe>(m, "beautify_dataframe", kBeautify,
                                "marquel.format.tables.beautify_dataframe, imported when "
                                "called (it needs loguru).",
                                mq::Returns::Any, "");
}

const mq::Param kSymbol[] = {{"symbol", mq::Kind::Text}};
const mq::Param kPeriod[] = {{"period", mq::Kind::Text}};
const mq::Param kRound[] = {{"value", mq::Kind::Any, {}, "Any"},
                           {"decimals", mq::Kind::Int, mq::integer(2)}};

}  // namespace

PYBIND11_MODULE(utils, m) {
    m.doc() = "Helpers shared by the endpoint modules.";
    m.attr("pd") = mq::import("pandas");
    mq::bind_from(m, "typing", {"Any", "Dict", "Optional", "Tuple"});
    mq::bind_from(m, "datetime", {"datetime"});
    logger_setup.use_loguru_quietly(m);
    load_shared();
    bind_beautify_dataframe(m);
    mq::bind_from(m, "marquel.core.fetchers", {"fetch_html"});
    mq::bind_from(m, "marquel.core.cache", {"cache_get", "cache_set", "cache_delete"});
    mq::bind_from(m, "marquel.endpoints.constants", {"INDICES_OVERVIEW_URL"});

    mq::def<validate_symbol>(
        m, "validate_symbol", kSymbol,
        "The symbol stripped and upper-cased: 1 to 15 ASCII letters, digits or '-', at\n"
        "least one of them a letter or digit.\n"
        "Raises ValueError('Invalid symbol: ...') for anything else.",
        mq::Returns::Any, "str");
    mq::def<normalize_symbol>(
        m, "normalize_symbol", kSymbol,
        "The bare symbol: stripped, upper-cased, without its trailing XD, XR and NC status\n"
        "tags (HBLXD, BOPXDNC and 'HBL XD' give HBL and BOP); never stripped to nothing.",
        mq::Returns::Any, "str");
    mq::def<format_period>(
        m, "format_period", kPeriod,
        "(start, end) naive datetimes for a period: 1d, 5d, 1mo, 3mo, 6mo, 1y, 2y, 5y,\n"
        "ytd or max; end is now.",
        mq::Returns::Any, "Tuple[datetime, datetime]");
    mq::def<round_numeric_values>(
        m, "round_numeric_values", kRound,
        "round(value, decimals) for a number; any other value unchanged.",
        mq::Returns::Any, "Any");
    mq::def<get_psx_gauge_strip_codes>(
        m, "get_psx_gauge_strip_codes",
        "A new dict of the index codes live on the portal, in the order of its indices page,\n"
        "to their names (the code itself where the name is not known). The page is read\n"
        "through fetch_html with a 300-second time-to-live. A failed read is remembered for\n"
        "60 seconds: no request is sent for the codes then, but a page cached since (such as\n"
        "by get_gauge_strip) is read and the failure forgotten. When no page can be had or it\n"
        "shows no index, the known codes are given.",
        mq::Returns::Any, "Dict[str, str]");
    mq::def<get_sector_code_to_name_map>(
        m, "get_sector_code_to_name_map",
        "A new dict of the portal's sector codes ('0801', ...) to their names.",
        mq::Returns::Any, "Dict[str, str]");
    m.add_object("progress", mq::steal_or_throw(PyCFunction_NewEx(&progress_def, m.ptr(),
                                                                  m.attr("__name__").ptr())));
    mq::declare_stub_parameters(m, "progress", {{"iterable", "Iterable[_T]"}, {"kwargs", "Any"}});
    mq::declare_stub_result(m, "progress", "Iterable[_T]");
}
