/*
 * Prefixes the URL by kind of answer, so one URL's text and JSON entries never collide.
 */
#include "support/cache_keys.hpp"

namespace mq {

py::object html_cache_key(py::handle url) {
    return steal_or_throw(PyUnicode_Concat(MQ_NAME("GET::text::").ptr(), url.ptr()));
}

py::object json_cache_key(py::handle url) {
    return steal_or_throw(PyUnicode_Concat(MQ_NAME("GET::json::").ptr(), url.ptr()));
}

}  // namespace mq
