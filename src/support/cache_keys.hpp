// The keys under which marquel.core.fetchers keeps the portal's answers in the
// shared cache (marquel.core.cache), for the modules that look up or drop a
// cached page themselves.
#pragma once

#include "support/python.hpp"

namespace mq {

// "GET::text::" + url: the entry of fetch_html(url). The url is a str; anything
// else raises str concatenation's TypeError.
py::object html_cache_key(py::handle url);

// "GET::json::" + url: the entry of fetch_json(url).
py::object json_cache_key(py::handle url);

}  // namespace mq
