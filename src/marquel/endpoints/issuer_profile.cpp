// Company fundamentals from a company's page on the portal ("/company/OGDC"):
// the business description, key people, address, website, equity profile,
// annual and quarterly financials and ratios, one row per fact, as a frame
// indexed by (SYMBOL, CATEGORY, METRIC) with the one text column VALUE.
//
// Every value stays the text the page shows; a financial or ratio row keeps
// all its value cells in one text, joined by " | ". Rows come section by
// section (in the order below), each section in page order.
//
// The page is fetched for the validated, upper-cased symbol through the
// constants' percent-encoding builder, so what was checked is what is
// fetched, and that symbol labels the rows; log lines name the symbol as the
// caller wrote it.
#include "support/endpoint.hpp"
#include "support/frames.hpp"
#include "support/function.hpp"
#include "support/guard.hpp"
#include "support/logging.hpp"

#include "marquel/core/parsing/soup_view.hpp"

#include <string>

namespace py = pybind11;
using namespace py::literals;

namespace {

mq::Logger module_log;

PyObject* website_pattern = nullptr;  // re.compile(...), kept for the process

using soup_view::Element;
using soup_view::Page;
using soup_view::Selector;

const Selector kDescription("#profile .profile__item--decription p");
const Selector kPeople("#profile .profile__item--people table.tbl tbody tr");
const Selector kPersonName("td strong");
const Selector kPersonTitle("td:nth-child(2)");
const Selector kAddress("#profile .profile__items .profile__item p");
const Selector kProfileItems("#profile .profile__item");
const Selector kEquityItems("#equity .stats_item");
const Selector kStatsLabel(".stats_label");
const Selector kStatsValue(".stats_value");
const Selector kCells("td");

// Where a website link may be, most specific first; the fourth and fifth
// look at the whole page.
const Selector kWebsiteLinks[] = {
    Selector("#profile .profile__items .profile__item a"),
    Selector("#profile a[href^='http']"),
    Selector(".profile__item a"),
    Selector("a[href*='www']"),
    Selector("a[href*='http']"),
    Selector(".profile__items a"),
    Selector("#profile a"),
};

struct FigureTable {
    const char* category;
    Selector rows;
    const char* failure;
};

const FigureTable kFigureTables[] = {
    {"Financials Annual", Selector("#financials .tabs__panel[data-name='Annual'] table.tbl tbody tr"),
     "Error parsing annual financials row: "},
    {"Financials Quarterly", Selector("#financials .tabs__panel[data-name='Quarterly'] table.tbl tbody tr"),
     "Error parsing quarterly financials row: "},
    {"Ratios", Selector(".company__ratios table.tbl tbody tr"), "Error parsing ratios row: "},
};

// The rows found so far, a column at a time.
struct Rows {
    py::list categories, metrics, values;

    void add(py::handle category, py::handle metric, py::handle value) {
        categories.append(category);
        metrics.append(metric);
        values.append(value);
    }
    size_t size() const { return categories.size(); }
};

// Runs `body` for one row or item; an error costs only that one, with a warning.
template <class Body>
void each_guarded(const std::vector<Element>& elements, const char* failure, Body&& body) {
    for (const Element& element : elements) {
        std::string error;
        if (!mq::guard([&] { body(element); }, error)) module_log.warning(failure + error);
    }
}

// The first link of the website selectors whose href names a web address,
// else an address written in the text of a profile item.
void add_website(const Page& page, Rows& rows) {
    py::handle category = MQ_NAME("Profile"), metric = MQ_NAME("Website");
    for (const Selector& selector : kWebsiteLinks) {
        for (const Element& link : page.select(page.document(), selector)) {
            py::object href = page.get(link, "href", MQ_NAME(""));
            if (mq::truth(href) && (mq::contains(href, MQ_NAME("http")) || mq::contains(href, MQ_NAME("www")))) {
                rows.add(category, metric, href);
                return;
            }
        }
    }
    for (const Element& item : page.select(page.document(), kProfileItems)) {
        py::object text = Page::text(item);
        if (!mq::contains(text, MQ_NAME("www.")) && !mq::contains(text, MQ_NAME("http"))) continue;
        py::object found = mq::vcall_method(website_pattern, MQ_NAME("search"), text);
        if (found.is_none()) continue;
        rows.add(category, metric, mq::vcall_method(found, MQ_NAME("group"), py::int_(1)));
        return;
    }
}

void add_figures(const Page& page, const FigureTable& table, Rows& rows) {
    py::str category(table.category);
    each_guarded(page.select(page.document(), table.rows), table.failure, [&](const Element& row) {
        std::vector<Element> cells = page.select(row, kCells);
        if (cells.size() < 2) return;
        py::list values;
        for (size_t i = 1; i < cells.size(); ++i) values.append(Page::text(cells[i]));
        rows.add(category, Page::text(cells[0]), py::str(" | ").attr("join")(values));
    });
}

Rows read_fundamentals(const Page& page) {
    Rows rows;
    const Element& document = page.document();
    py::handle profile = MQ_NAME("Profile");

    if (Element description = page.select_one(document, kDescription))
        rows.add(profile, MQ_NAME("Business Description"), Page::text(description));

    each_guarded(page.select(document, kPeople), "Error parsing key people row: ", [&](const Element& row) {
        Element name = page.select_one(row, kPersonName);
        Element title = page.select_one(row, kPersonTitle);
        if (name && title) rows.add(MQ_NAME("Governance"), Page::text(name), Page::text(title));
    });

    if (Element address = page.select_one(document, kAddress))
        rows.add(profile, MQ_NAME("Address"), Page::text(address));

    add_website(page, rows);

    each_guarded(page.select(document, kEquityItems), "Error parsing equity profile item: ", [&](const Element& item) {
        Element label = page.select_one(item, kStatsLabel);
        Element value = page.select_one(item, kStatsValue);
        if (label && value) rows.add(MQ_NAME("Equity Profile"), Page::text(label), Page::text(value));
    });

    for (const FigureTable& table : kFigureTables) add_figures(page, table, rows);
    return rows;
}

const mq::Param kParser[] = {{"soup"}, {"symbol", mq::Kind::Text}};

py::object parse_fundamentals_html(const mq::Call& call) {
    py::handle soup = call[0], symbol = call[1];
    py::object result = py::none();
    std::string error;
    bool parsed = mq::guard(
        [&] {
            Page page(soup);
            Rows rows = read_fundamentals(page);
            if (rows.size() == 0) {
                module_log.warning("No valid fundamentals data extracted");
                return;
            }
            py::list symbols = mq::repeated(mq::vcall_method(symbol, MQ_NAME("upper")), rows.size());
            py::dict columns;
            columns["VALUE"] = rows.values;
            py::object df = mq::frame_with_levels(call.global(MQ_NAME("pd")), columns,
                                                  py::make_tuple(symbols, rows.categories, rows.metrics),
                                                  mq::text_list({"SYMBOL", "CATEGORY", "METRIC"}));
            module_log.info("Successfully parsed company fundamentals HTML for " + mq::to_utf8(symbol) + ": " +
                            mq::count_of(df) + " data points");
            result = df;
        },
        error);
    if (!parsed) module_log.error("Error parsing company fundamentals HTML: " + error);
    return result;
}

const mq::Param kEndpoint[] = {
    {"symbol", mq::Kind::Text},
    {"format", mq::Kind::Text, mq::text("dataframe")},
};

py::object get_issuer_profile(const mq::Call& call) {
    std::string name = mq::to_utf8(call[0]);
    py::object result = py::none();
    std::string error;
    bool done = mq::guard(
        [&] {
            mq::CompanyPage page = mq::fetch_company_page(call, module_log, "company fundamentals");
            if (!page.document) return;
            py::object df =
                mq::vcall(call.global(MQ_NAME("_parse_fundamentals_html")), page.document, page.symbol);
            if (mq::is_missing_or_empty(df)) {
                module_log.warning("No fundamentals data parsed for " + name);
                return;
            }
            df = mq::vcall(call.global(MQ_NAME("beautify_dataframe")), df);
            module_log.info("Successfully fetched company fundamentals data for " + name + ": " + mq::count_of(df) +
                            " data points");
            result = mq::deliver(call, df, call[1]);
        },
        error);
    if (!done) module_log.error("Error fetching company fundamentals data for " + name + ": " + error);
    return result;
}

}  // namespace

PYBIND11_MODULE(issuer_profile, m) {
    m.doc() = "Company fundamentals endpoint of marquel: profile, key people, address, website, "
              "equity profile, financials and ratios from a company's page on the PSX data portal.";
    m.attr("pd") = mq::import("pandas");
    mq::bind_from(m, "typing", {"Optional", "Dict", "Any", "Union"});
    module_log.use_loguru(m);
    mq::bind_from(m, "marquel.core.fetch", {"get_html"});
    mq::bind_from(m, "marquel.core.parse", {"clean_text"});
    mq::bind_from(m, "marquel.core.utils", {"beautify_dataframe", "validate_symbol"});
    mq::bind_from(m, "marquel.format.record_codec", {"to_json"});
    mq::bind_from(m, "marquel.endpoints.constants", {"get_company_url"});
    soup_view::detail::load_types();
    website_pattern = mq::import("re").attr("compile")(R"((https?://[^\s]+|www\.[^\s]+))").release().ptr();

    mq::def<get_issuer_profile>(
        m, "get_issuer_profile", kEndpoint,
        "A company's fundamentals from its page on the portal: one row per fact (business\n"
        "description, key people, address, website, equity profile, annual and quarterly\n"
        "financials, ratios), indexed by (SYMBOL, CATEGORY, METRIC) with the text column VALUE;\n"
        "a financial or ratio row holds its values joined by \" | \". Records (VALUE only) with\n"
        "format=\"json\"; None when the symbol is refused or nothing can be fetched or parsed.",
        mq::Returns::Any, mq::kFrameOrRecords);
    mq::def<parse_fundamentals_html>(
        m, "_parse_fundamentals_html", kParser,
        "Read the fundamentals of a parsed company page (a Beautiful Soup document) into a frame\n"
        "indexed by (SYMBOL, CATEGORY, METRIC) with the column VALUE, SYMBOL being the symbol\n"
        "upper-cased; None when the page yields no row or cannot be read.",
        mq::Returns::Any, "Optional[pd.DataFrame]");

    mq::declare_frame_or_records(m, "get_issuer_profile");
}
