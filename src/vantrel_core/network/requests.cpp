// HTTP fetch helpers: `fetch_url` sends one request through the requests
// package, `async_fetch_url` through aiohttp; both retry failed tries with
// exponential back-off and answer with a fetch result (a dict of five keys)
// instead of raising.  Also `HTTPMethod`, `is_url` and the demonstration
// coroutine `main`.
//
// Importing the module creates its logger and configures the root logger at
// level INFO (unless logging was configured before).  Every library call is
// looked up on its module when it is made.
//
// Beyond a plain retry loop:
// - log records never show the password of a URL's user-info: neither of
//   the URLs the call knows (request, proxies given, the environment's
//   proxies) in whatever form a library quotes them, nor of any other URL;
// - a failure whose exception text is empty reports repr() of it;
// - the asynchronous helper looks at the status before it reads the body,
//   decodes a 2xx body with replacement, never retries once a status is
//   known, and joins repeated response headers with ", " per name (case
//   ignored), as the synchronous one's results have them.

#include "vc/coro.hpp"
#include "vc/glue.hpp"
#include "vc/module.hpp"
#include "vc/redact.hpp"
#include "vc/types.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace py = pybind11;
using vc::AsyncCall;
using vc::Call;
using vc::interned;

// Parameter positions, shared by both helpers (the last one is `proxies` or
// `proxy`).
enum : size_t { kUrl, kMethod, kHeaders, kParams, kData, kJsonData, kTimeout, kMaxRetries, kBackoff, kVerify, kProxy };

const char kProteinRecord[] = "https://rest.uniprot.org/uniprotkb/P69905.xml";

// Small integers used by the retry loops, made once.
struct Ints {
    py::object one, two, low, high;  // 1, 2, 200, 300
};
const Ints& ints() {
    static const Ints* k = new Ints{py::int_(1), py::int_(2), py::int_(200), py::int_(300)};
    return *k;
}

py::object number(PyObject* r) { return vc::steal(r); }

// `200 <= status < 300`, evaluated as the chained comparison is.
bool is_2xx(py::handle status) {
    if (!vc::truthy(number(PyObject_RichCompare(ints().low.ptr(), status.ptr(), Py_LE)))) return false;
    return vc::truthy(number(PyObject_RichCompare(status.ptr(), ints().high.ptr(), Py_LT)));
}

bool less(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// iter(range(max_retries + 1))
py::object tries(const vc::Globals& g, py::handle max_retries) {
    py::object count = number(PyNumber_Add(max_retries.ptr(), ints().one.ptr()));
    return vc::steal(PyObject_GetIter(vc::call(g["range"], {count}).ptr()));
}

// The next try number, or a null object after the last.
py::object next_try(py::handle it) {
    PyObject* v = PyIter_Next(it.ptr());
    if (!v && PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
}

// backoff_factor * (2 ** attempt)
py::object backoff(py::handle factor, py::handle attempt) {
    py::object power = number(PyNumber_Power(ints().two.ptr(), attempt.ptr(), Py_None));
    return number(PyNumber_Multiply(factor.ptr(), power.ptr()));
}

py::str format_spec(py::handle value, const char* format_text) {
    return py::reinterpret_borrow<py::str>(vc::steal(PyObject_Format(value.ptr(), interned(format_text).ptr())));
}

py::object fetch_result(py::handle success, py::handle status, py::handle content, py::handle headers,
                        py::handle error) {
    py::dict d;
    d[interned("success")] = success;
    d[interned("status_code")] = status;
    d[interned("content")] = content;
    d[interned("headers")] = headers;
    d[interned("error")] = error;
    return d;
}

py::object exception_result(py::handle error) {
    py::handle none = Py_None;
    return fetch_result(Py_False, none, none, py::dict(), error);
}

// str(e), or repr(e) when that text is empty (a time-out of aiohttp has none).
py::object failure_text(const vc::Globals& g, py::handle e) {
    py::object text = vc::call(g["str"], {e});
    if (!vc::truthy(text)) text = vc::call(g["repr"], {e});
    return text;
}

// ---- log records ------------------------------------------------------------------

// The URLs a call knows: the request URL, the proxy URL or the mapping of
// them given, and the proxies of the environment (which requests uses by
// default).
std::vector<py::object> known_urls(py::handle url, py::handle proxy) {
    std::vector<py::object> urls{vc::borrow(url)};
    auto add_values = [&urls](py::handle mapping) {
        py::object values = vc::steal(PyMapping_Values(mapping.ptr()));
        for (py::handle v : values) urls.push_back(vc::borrow(v));
    };
    PyObject* p = proxy.ptr();
    if (p != Py_None) {
        bool mapping = false;
        if (!PyUnicode_Check(p) && !PyBytes_Check(p) && !PyByteArray_Check(p)) {
            try {
                add_values(proxy);
                mapping = true;
            } catch (py::error_already_set& e) {
                if (!vc::is_exception(e)) throw;
            }
        }
        if (!mapping) urls.push_back(vc::borrow(proxy));
    }
    try {
        add_values(vc::call(vc::attr(vc::import_module("urllib.request"), "getproxies"), {}));
    } catch (py::error_already_set& e) {
        if (!vc::is_exception(e)) throw;
    }
    return urls;
}

// The records of one call of either helper: no URL password shows in them.
// The URLs the call knows are gathered at its first record and kept for the
// rest.
class Records {
public:
    template <class CallT>
    void log(const CallT& c, const char* level, py::handle text) {
        if (!known_) known_ = known_urls(c[kUrl], c[kProxy]);
        py::str shown = vc::mask_url_passwords(text, *known_);
        vc::call(vc::attr(c.g()["logger"], level), {shown});
    }

private:
    std::optional<std::vector<py::object>> known_;
};

// `except <cls>`: the match, with the interpreter's check of what may be caught.
bool caught_by(const py::error_already_set& e, py::handle cls) {
    auto valid = [](PyObject* c) { return PyExceptionClass_Check(c); };
    bool ok = PyTuple_Check(cls.ptr()) ? true : valid(cls.ptr());
    if (PyTuple_Check(cls.ptr()))
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(cls.ptr()) && ok; ++i) ok = valid(PyTuple_GET_ITEM(cls.ptr(), i));
    if (!ok) {
        PyErr_SetString(PyExc_TypeError, "catching classes that do not inherit from BaseException is not allowed");
        throw py::error_already_set();
    }
    return PyErr_GivenExceptionMatches(e.value().ptr(), cls.ptr()) != 0;
}

// ---- is_url -------------------------------------------------------------------------

py::object is_url(const Call& c) {
    try {
        py::object parts = vc::call(c.g()["urlparse"], {c[0]});
        bool web = vc::contains(py::make_tuple("http", "https"), vc::attr(parts, "scheme"));
        bool host = vc::truthy(vc::attr(parts, "netloc"));
        return py::bool_(web && host);
    } catch (py::error_already_set& e) {
        if (!vc::is_exception(e)) throw;
        return py::bool_(false);
    }
}

// ---- fetch_url ------------------------------------------------------------------------

py::object fetch_url(const Call& c) {
    const vc::Globals& g = c.g();
    py::object it = tries(g, c[kMaxRetries]);
    Records records;
    while (py::object attempt = next_try(it)) {
        try {
            py::str shown_method = vc::format(c[kMethod]);
            py::str number = vc::format(vc::steal(PyNumber_Add(attempt.ptr(), ints().one.ptr())));
            py::str shown_url = vc::format(c[kUrl]);
            records.log(c, "debug",
                vc::concat({interned("["), shown_method, interned("] Attempt "), number, interned(": "), shown_url}));
            py::object method = vc::attr(c[kMethod], "value");
            py::object response = vc::call_kw(vc::attr(g["requests"], "request"), {},
                                              {{"method", method},
                                               {"url", c[kUrl]},
                                               {"headers", c[kHeaders]},
                                               {"params", c[kParams]},
                                               {"data", c[kData]},
                                               {"json", c[kJsonData]},
                                               {"timeout", c[kTimeout]},
                                               {"verify", c[kVerify]},
                                               {"proxies", c[kProxy]}});
            if (is_2xx(vc::attr(response, "status_code"))) {
                py::object status = vc::attr(response, "status_code");
                py::object text = vc::attr(response, "text");
                py::object headers = vc::call(g["dict"], {vc::attr(response, "headers")});
                return fetch_result(Py_True, status, text, headers, Py_None);
            }
            records.log(c, "warning",
                vc::concat({interned("Non-success status code: "), vc::format(vc::attr(response, "status_code"))}));
            py::object status = vc::attr(response, "status_code");
            py::object headers = vc::call(g["dict"], {vc::attr(response, "headers")});
            py::object error = vc::concat({interned("HTTP error "), vc::format(vc::attr(response, "status_code"))});
            return fetch_result(Py_False, status, Py_None, headers, error);
        } catch (py::error_already_set& e) {
            // The except clause and its block run with the error handled:
            // what they raise (an interrupt during the sleep) chains onto it.
            vc::Handling handling(e.value());
            py::object request_error = vc::attr(vc::attr(g["requests"], "exceptions"), "RequestException");
            if (!caught_by(e, request_error)) throw;
            py::object text = failure_text(g, e.value());
            records.log(c, "error", vc::concat({interned("Request exception: "), text}));
            if (!less(attempt, c[kMaxRetries])) return exception_result(text);
            py::object delay = backoff(c[kBackoff], attempt);
            records.log(c, "info",
                        vc::concat({interned("Retrying after "), format_spec(delay, ".1f"), interned(" seconds...")}));
            vc::call(vc::attr(g["time"], "sleep"), {delay});
        }
    }
    return py::none();
}

// ---- async_fetch_url ------------------------------------------------------------------

// The response headers as a dict: one entry per name (case ignored), spelt
// as it first came, repeated values joined with ", ".
py::object joined_headers(py::handle headers) {
    py::dict out;
    py::dict first_key;  // lower-case name -> the key used in `out`
    py::dict repeats;    // key used in `out` -> list of its values
    py::object items = vc::steal(PyObject_GetIter(vc::call_method(headers, interned("items"), {}).ptr()));
    while (PyObject* raw = PyIter_Next(items.ptr())) {
        py::object pair = py::reinterpret_steal<py::object>(raw);
        py::object key = vc::steal(PySequence_GetItem(pair.ptr(), 0));
        py::object value = vc::steal(PySequence_GetItem(pair.ptr(), 1));
        py::object lower = vc::call_method(key, interned("lower"), {});
        PyObject* known = PyDict_GetItemWithError(first_key.ptr(), lower.ptr());
        if (!known) {
            if (PyErr_Occurred()) throw py::error_already_set();
            first_key[lower] = key;
            out[key] = value;
            continue;
        }
        py::object existing = vc::borrow(known);
        PyObject* list = PyDict_GetItemWithError(repeats.ptr(), existing.ptr());
        if (!list) {
            if (PyErr_Occurred()) throw py::error_already_set();
            py::list values;
            values.append(out[existing]);
            repeats[existing] = values;
            list = values.ptr();
        }
        if (PyList_Append(list, value.ptr()) < 0) throw py::error_already_set();
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    for (auto [key, values] : repeats)
        out[key] = vc::steal(PyUnicode_Join(interned(", ").ptr(), values.ptr()));
    return out;
}

vc::Async async_fetch_url(AsyncCall c) {
    const vc::Globals& g = c.g();
    py::object ssl_context = py::none();
    if (!vc::truthy(c[kVerify])) ssl_context = vc::call(vc::attr(g["ssl"], "_create_unverified_context"), {});
    py::object it = tries(g, c[kMaxRetries]);
    Records records;
    while (py::object attempt = next_try(it)) {
        bool status_known = false;
        py::object result;
        std::optional<py::error_already_set> failure;
        try {
            py::object timeout = vc::call_kw(vc::attr(g["aiohttp"], "ClientTimeout"), {}, {{"total", c[kTimeout]}});
            py::object session_cm = vc::call_kw(vc::attr(g["aiohttp"], "ClientSession"), {}, {{"timeout", timeout}});
            result = co_await vc::async_with(std::move(session_cm), [&](py::handle session) -> vc::Async {
                py::object method = vc::attr(c[kMethod], "value");
                py::object request_cm = vc::call_kw(vc::attr(session, "request"), {},
                                                 {{"method", method},
                                                  {"url", c[kUrl]},
                                                  {"headers", c[kHeaders]},
                                                  {"params", c[kParams]},
                                                  {"data", c[kData]},
                                                  {"json", c[kJsonData]},
                                                  {"ssl", ssl_context},
                                                  {"proxy", c[kProxy]}});
                py::object answer = co_await vc::async_with(std::move(request_cm), [&](py::handle resp) -> vc::Async {
                    py::object status = vc::attr(resp, "status");
                    status_known = true;
                    if (is_2xx(status)) {
                        py::object reading = vc::call_kw(vc::attr(resp, "text"), {}, {{"errors", interned("replace")}});
                        py::object body = co_await std::move(reading);
                        py::object code = vc::attr(resp, "status");
                        py::object headers = joined_headers(vc::attr(resp, "headers"));
                        co_return fetch_result(Py_True, code, body, headers, Py_None);
                    }
                    py::object code = vc::attr(resp, "status");
                    py::object headers = joined_headers(vc::attr(resp, "headers"));
                    py::object error = vc::concat({interned("HTTP error "), vc::format(vc::attr(resp, "status"))});
                    co_return fetch_result(Py_False, code, Py_None, headers, error);
                });
                co_return answer;
            });
        } catch (py::error_already_set& e) {
            if (!vc::is_exception(e)) throw;
            failure.emplace(std::move(e));
        }
        if (!failure) {
            if (result) co_return result;
            continue;  // an __aexit__ swallowed the error: on to the next try
        }
        // The except block.  Its error is the one being handled until the
        // next try; across the sleep only the scope holds it, where the
        // collector sees it.
        auto handling = co_await vc::handling(*failure);
        py::object text = failure_text(g, failure->value());
        failure.reset();
        py::str number = vc::format(vc::steal(PyNumber_Add(attempt.ptr(), ints().one.ptr())));
        records.log(c, "error", vc::concat({interned("Request attempt "), number, interned(" failed: "), text}));
        if (status_known || !less(attempt, c[kMaxRetries])) co_return exception_result(text);
        py::object delay = backoff(c[kBackoff], attempt);
        records.log(c, "info", vc::concat({interned("Retrying in "), format_spec(delay, ".1f"), interned("s...")}));
        py::object sleeping = vc::call(vc::attr(g["asyncio"], "sleep"), {delay});
        co_await std::move(sleeping);
    }
    co_return py::none();
}

// ---- main -------------------------------------------------------------------------------

vc::Async demo_main(AsyncCall c) {
    const vc::Globals& g = c.g();
    py::object fetch = g["async_fetch_url"];
    py::object url = vc::text(kProteinRecord);
    py::object method = vc::attr(g["HTTPMethod"], "GET");
    py::object five = py::int_(5), two = py::int_(2);
    py::object fetching =
        vc::call_kw(fetch, {url}, {{"method", method}, {"proxy", Py_None}, {"timeout", five}, {"max_retries", two}});
    py::object result = co_await std::move(fetching);
    py::object success = vc::steal(PyObject_GetItem(result.ptr(), interned("success").ptr()));
    if (vc::truthy(success)) {
        py::object content = vc::steal(PyObject_GetItem(result.ptr(), interned("content").ptr()));
        vc::call(g["print"], {vc::text("请求成功："), content});
    } else {
        py::object error = vc::steal(PyObject_GetItem(result.ptr(), interned("error").ptr()));
        vc::call(g["print"], {vc::text("请求失败："), error});
    }
    co_return py::none();
}

}  // namespace

VC_MODULE(requests, m) {
    using vc::arg;
    py::dict g = m.attr("__dict__");
    m.doc() = "HTTP fetch helpers with retries and back-off, synchronous (requests) and asynchronous (aiohttp).";

    vc::from_import(g, "enum", {"Enum"});
    vc::import_into(g, "aiohttp");
    vc::import_into(g, "asyncio");
    vc::import_into(g, "ssl");
    py::object requests = vc::import_into(g, "requests");
    if (requests.is(m)) {
        // This module's folder is on sys.path, so `import requests` found it
        // instead of the HTTP package.
        PyErr_SetString(PyExc_ImportError,
                        "the requests package is hidden by the module vantrel_core.network.requests: "
                        "keep the folder vantrel_core/network off sys.path");
        throw py::error_already_set();
    }
    vc::import_into(g, "time");
    py::object logging = vc::import_into(g, "logging");
    vc::from_import(g, "urllib.parse", {"urlparse"});
    vc::from_import(g, "typing", {"Optional", "Dict", "Any", "Union"});

    g["logger"] = vc::call(vc::attr(logging, "getLogger"), {g["__name__"]});
    vc::call_kw(vc::attr(logging, "basicConfig"), {}, {{"level", vc::attr(logging, "INFO")}});

    vc::Members members;
    for (const char* name : {"GET", "POST", "PUT", "DELETE", "PATCH", "HEAD", "OPTIONS"})
        members.emplace_back(name, py::str(name));
    py::object str_t = vc::type_object(&PyUnicode_Type);
    py::object HTTPMethod = vc::make_enum(g, "HTTPMethod", members, str_t);
    g["HTTPMethod"] = HTTPMethod;

    // The annotations, evaluated as the definitions run.
    py::object Optional = g["Optional"], Dict = g["Dict"], Any = g["Any"], Union = g["Union"];
    py::object int_t = vc::type_object(&PyLong_Type), float_t = vc::type_object(&PyFloat_Type);
    py::object bool_t = vc::type_object(&PyBool_Type);
    py::object str_str = Dict[py::make_tuple(str_t, str_t)];
    py::object str_any = Dict[py::make_tuple(str_t, Any)];
    py::object opt_str_str = Optional[str_str];
    py::object opt_str_any = Optional[str_any];
    py::object opt_data = Optional[Union[py::make_tuple(str_any, str_t)]];

    vc::def(g,
            {"is_url", {arg("s")}, "True when s is an http or https URL with a network location.", {},
             vc::annotations({{"s", str_t}, {"return", bool_t}})},
            is_url);

    py::object get = vc::attr(HTTPMethod, "GET");
    auto params = [&](const char* last) {
        return std::vector<vc::Param>{arg("url"),
                                      arg("method", get),
                                      arg("headers", py::none()),
                                      arg("params", py::none()),
                                      arg("data", py::none()),
                                      arg("json_data", py::none()),
                                      arg("timeout", py::int_(10)),
                                      arg("max_retries", py::int_(3)),
                                      arg("backoff_factor", py::float_(0.5)),
                                      arg("verify_ssl", py::bool_(true)),
                                      arg(last, py::none())};
    };
    auto annotations = [&](const char* last, py::object last_type) {
        return vc::annotations({{"url", str_t},
                                {"method", HTTPMethod},
                                {"headers", opt_str_str},
                                {"params", opt_str_any},
                                {"data", opt_data},
                                {"json_data", opt_str_any},
                                {"timeout", int_t},
                                {"max_retries", int_t},
                                {"backoff_factor", float_t},
                                {"verify_ssl", bool_t},
                                {last, std::move(last_type)},
                                {"return", str_any}});
    };
    vc::def(g,
            {"fetch_url", params("proxies"),
             "Send one HTTP request through requests.request, retrying request errors with exponential back-off; "
             "answer with a dict of success, status_code, content, headers and error.",
             {}, annotations("proxies", opt_str_str)},
            fetch_url);
    vc::def_async(g,
                  {"async_fetch_url", params("proxy"),
                   "Coroutine: send one HTTP request through an aiohttp session, retrying failures with exponential "
                   "back-off; the awaited value is a dict of success, status_code, content, headers and error.",
                   {}, annotations("proxy", Optional[str_t])},
                  async_fetch_url);
    vc::def_async(g, {"main", {}, "Coroutine: fetch a protein record and print the outcome."}, demo_main);
}
