// A company's announcements from its page on the portal ("/company/OGDC"):
// the tabbed tables of financial results, board meetings and other
// announcements, one row per announcement with its date and title as the
// page shows them, its section and links to its image and its document.
//
// The section is the table's place among the page's tab tables (the first
// three; later ones are not read). Links are made safe to follow: the image
// link is the portal's "/download/image/" with the data-images reference
// percent-encoded (a reference holding "/" or ":" stays inside that path; "."
// and ".." give none), and
// the document link is the href joined to the portal's address as a browser
// would (an absolute href stays as it is).
#include "support/declarations.hpp"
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

using soup_view::Element;
using soup_view::Page;
using soup_view::Selector;

const Selector kTables("div.tabs__panel table.tbl");
const Selector kRows("tbody tr");

const char* const kSections[] = {"Financial Results", "Board Meetings", "Others"};

const char* const kColumns[] = {"TITLE", "SECTION", "IMAGE_LINK", "PDF_LINK"};

// BASE_URL + "/download/image/" + the reference percent-encoded as
// quote(reference, safe=""). A bare "." or ".." gives no link: an HTTP client
// decodes %2E and a server resolves the dot segment, to another page.
py::object image_link(const mq::Call& call, py::handle reference) {
    py::object quoted = call.global(MQ_NAME("quote"))(reference, "safe"_a = "");
    std::string text = mq::to_utf8(quoted);
    if (text == "." || text == "..") return py::none();
    py::str path("/download/image/" + text);
    return mq::steal_or_throw(PyUnicode_Concat(call.global(MQ_NAME("BASE_URL")).ptr(), path.ptr()));
}

// The announcements, a column at a time.
struct Columns {
    py::list dates, titles, sections, images, documents;
    size_t size() const { return dates.size(); }
};

void read_row(const mq::Call& call, const Page& page, const Element& row, py::handle section, Columns& columns) {
    std::vector<Element> cells = page.find_all(row, "td");
    if (cells.size() < 3) return;
    py::object date = Page::text(cells[0]);
    py::object title = Page::text(cells[1]);
    const Element& document_cell = cells[2];
    py::object image = py::none();
    if (Element anchor = page.find(document_cell, "a", {{"data-images"}}))
        image = image_link(call, page.item(anchor, "data-images"));
    py::object document = py::none();
    if (Element anchor = page.find(document_cell, "a", {{"href"}, {"target", "_blank"}}))
        document = mq::vcall(call.global(MQ_NAME("urljoin")), call.global(MQ_NAME("BASE_URL")),
                             page.item(anchor, "href"));
    if (!mq::truth(date) || !mq::truth(title)) return;
    columns.dates.append(date);
    columns.titles.append(title);
    columns.sections.append(section);
    columns.images.append(image);
    columns.documents.append(document);
}

const mq::Param kParser[] = {{"soup"}, {"symbol", mq::Kind::Text}};

py::object parse_announcements_html(const mq::Call& call) {
    py::handle soup = call[0], symbol = call[1];
    py::object result = py::none();
    std::string error;
    bool parsed = mq::guard(
        [&] {
            Page page(soup);
            std::vector<Element> tables = page.select(page.document(), kTables);
            if (tables.empty()) {
                module_log.warning("No announcement tables found in HTML");
                return;
            }
            Columns columns;
            for (size_t position = 0; position < tables.size() && position < std::size(kSections); ++position) {
                py::str section(kSections[position]);
                for (const Element& row : page.select(tables[position], kRows)) {
                    std::string row_error;
                    if (!mq::guard([&] { read_row(call, page, row, section, columns); }, row_error))
                        module_log.warning("Error parsing announcement row: " + row_error);
                }
            }
            if (columns.size() == 0) {
                module_log.warning("No valid announcement data extracted");
                return;
            }
            py::dict data;
            data["TITLE"] = columns.titles;
            data["SECTION"] = columns.sections;
            data["IMAGE_LINK"] = columns.images;
            data["PDF_LINK"] = columns.documents;
            py::list symbols = mq::repeated(mq::vcall_method(symbol, MQ_NAME("upper")), columns.size());
            py::object df = mq::frame_with_levels(call.global(MQ_NAME("pd")), data,
                                                  py::make_tuple(symbols, columns.dates),
                                                  mq::text_list({"SYMBOL", "DATE"}));
            module_log.info("Successfully parsed announcements HTML for " + mq::to_utf8(symbol) + ": " +
                            mq::count_of(df) + " announcements");
            result = df;
        },
        error);
    if (!parsed) module_log.error("Error parsing announcements HTML: " + error);
    return result;
}

// No announcements: a frame without rows, columns TITLE, SECTION, IMAGE_LINK
// and PDF_LINK, its row index named SYMBOL.
py::object empty_frame(const mq::Call& call) {
    py::list labels;
    for (const char* label : kColumns) labels.append(label);
    py::object df = mq::attr(call.global(MQ_NAME("pd")), MQ_NAME("DataFrame"))("columns"_a = labels);
    mq::set_attr(mq::attr(df, MQ_NAME("index")), MQ_NAME("name"), MQ_NAME("SYMBOL"));
    return df;
}

const mq::Param kEndpoint[] = {
    {"symbol", mq::Kind::Text},
    {"format", mq::Kind::Text, mq::text("dataframe")},
};

py::object get_announcements(const mq::Call& call) {
    py::handle format = call[1];
    std::string name = mq::to_utf8(call[0]);
    py::object result = py::none();
    std::string error;
    bool done = mq::guard(
        [&] {
            mq::CompanyPage page = mq::fetch_company_page(call, module_log, "announcements");
            if (!page.document) return;
            py::object df =
                mq::vcall(call.global(MQ_NAME("_parse_announcements_html")), page.document, page.symbol);
            if (mq::is_missing_or_empty(df)) {
                module_log.warning("No announcements data found for " + name);
                py::object empty = empty_frame(call);
                result = PyUnicode_CompareWithASCIIString(format.ptr(), "dataframe") == 0 ? empty
                                                                                        : py::object(py::list());
                return;
            }
            df = mq::vcall(call.global(MQ_NAME("beautify_dataframe")), df);
            module_log.info("Successfully fetched announcements data for " + name + ": " + mq::count_of(df) +
                            " announcements");
            result = mq::deliver(call, df, format);
        },
        error);
    if (!done) module_log.error("Error fetching announcements data for " + name + ": " + error);
    return result;
}

}  // namespace

PYBIND11_MODULE(announcements, m) {
    m.doc() = "Announcements endpoint of marquel: financial results, board meetings and other "
              "announcements from a company's page on the PSX data portal.";
    m.attr("pd") = mq::import("pandas");
    mq::bind_from(m, "typing", {"Optional", "Dict", "Any", "Union"});
    module_log.use_loguru_quietly(m);
    mq::bind_from(m, "marquel.core.fetch", {"get_html"});
    mq::bind_from(m, "marquel.core.parse", {"clean_text"});
    mq::bind_from(m, "marquel.core.utils", {"beautify_dataframe", "validate_symbol"});
    mq::bind_from(m, "marquel.format.record_codec", {"to_json"});
    mq::bind_from(m, "marquel.endpoints.constants", {"BASE_URL", "get_company_url"});
    mq::bind_from(m, "urllib.parse", {"quote", "urljoin"});
    soup_view::detail::load_types();

    mq::def<get_announcements>(
        m, "get_announcements", kEndpoint,
        "A company's announcements from its page on the portal (financial results, board\n"
        "meetings, others), indexed by (SYMBOL, DATE) with TITLE, SECTION, IMAGE_LINK and\n"
        "PDF_LINK; records with format=\"json\". With no announcement, an empty frame (index\n"
        "named SYMBOL) for format=\"dataframe\", else an empty list. None when the symbol is\n"
        "refused or the page cannot be fetched.", mq::Returns::Any, "");
    mq::def<parse_announcements_html>(
        m, "_parse_announcements_html", kParser,
        "Read the announcements of a parsed company page (a Beautiful Soup document) into a frame\n"
        "indexed by (SYMBOL, DATE); None when the page holds none or cannot be read.",
        mq::Returns::Any, "");

    // Without announcements a format other than "json" and "dataframe" gives [].
    mq::declare_stub_results(m, "get_announcements", "format",
                             {{"dataframe", "Optional[pd.DataFrame]"},
                              {"json", "Optional[List[Dict[str, Any]]]"},
                              {nullptr, "Optional[Union[pd.DataFrame, List[Dict[str, Any]]]]"}});
}
