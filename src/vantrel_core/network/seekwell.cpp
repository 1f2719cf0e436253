// Web text search through the DuckDuckGo backend of the `ddgs` package.
//
// `Worker` holds one DDGS client and sends text searches to it with the
// backend fixed to "duckduckgo".  It checks the query and the safe-search
// level before the client is called, turns the raw entries into
// `SearchResult` records (or their dictionaries) and reports every ordinary
// failure of the client as `DuckError`, which keeps the query, the backend,
// the main parameters and the caught error.
//
// `DDGS`, `dataclass`, `asdict`, `SearchResult` and `DuckError` are module
// globals read when they are used, so rebinding them on the module changes
// what a search does.

#include "vc/function.hpp"
#include "vc/glue.hpp"
#include "vc/interp.hpp"
#include "vc/module.hpp"
#include "vc/state.hpp"
#include "vc/records.hpp"

#include <memory>

namespace {

namespace py = pybind11;
using vc::Call;
using vc::interned;

const char kBackend[] = "duckduckgo";
const char kQueryMessage[] = "query 不能为空且必须为字符串。";
const char kSearchFailed[] = "DuckDuckGo 搜索失败";

py::object none() { return py::none(); }

void set_attr(py::handle obj, const char* name, py::handle value) {
    if (PyObject_SetAttr(obj.ptr(), interned(name).ptr(), value.ptr()) < 0) throw py::error_already_set();
}

// ---- SearchResult ---------------------------------------------------------------

// cls(title=..., href=..., body=...), each `(d.get(name) or "").strip()`.
py::object from_raw(const Call& c) {
    py::handle cls = c[0], d = c[1];
    auto field = [d](const char* name) {
        py::object value = vc::get(d, interned(name));
        if (!vc::truthy(value)) value = vc::borrow(interned(""));
        return vc::call_method(value, interned("strip"), {});
    };
    py::object title = field("title");
    py::object href = field("href");
    py::object body = field("body");
    return vc::call_kw(cls, {}, {{"title", title}, {"href", href}, {"body", body}});
}

// ---- DuckError ------------------------------------------------------------------

py::object duck_init(const Call& c, py::handle duck_error) {
    py::handle self = c[0], message = c[1];
    // super().__init__(message): the exception's args hold the message alone.
    py::object parent = vc::call(vc::type_object(&PySuper_Type), {duck_error, self});
    vc::call(vc::attr(parent, "__init__"), {message});
    set_attr(self, "message", message);
    set_attr(self, "query", c[2]);
    set_attr(self, "backend", c[3]);
    set_attr(self, "params", vc::truthy(c[4]) ? vc::borrow(c[4]) : py::dict());
    set_attr(self, "cause", c[5]);
    return none();
}

py::object duck_str(const Call& c) {
    py::handle self = c[0];
    py::str out = vc::concat({interned("[DuckError] "), vc::to_str(vc::attr(self, "message"))});
    py::list parts;
    py::object query = vc::attr(self, "query");
    if (vc::truthy(query)) parts.append(vc::concat({interned("query="), py::repr(query)}));
    py::object backend = vc::attr(self, "backend");
    if (vc::truthy(backend)) parts.append(vc::concat({interned("backend="), vc::to_str(backend)}));
    py::object params = vc::attr(self, "params");
    if (vc::truthy(params)) parts.append(vc::concat({interned("params="), vc::to_str(params)}));
    if (!parts.empty()) {
        py::object joined = vc::steal(PyUnicode_Join(interned(" ").ptr(), parts.ptr()));
        out = vc::concat({out, interned(" | "), joined});
    }
    py::object cause = vc::attr(self, "cause");
    if (vc::truthy(cause)) out = vc::concat({out, interned(" | cause="), py::repr(cause)});
    return out;
}

py::object duck_repr(const Call& c) {
    py::handle self = c[0];
    py::object message = py::repr(vc::attr(self, "message"));
    py::object query = py::repr(vc::attr(self, "query"));
    py::object backend = py::repr(vc::attr(self, "backend"));
    py::object params = py::repr(vc::attr(self, "params"));
    py::object cause = py::repr(vc::attr(self, "cause"));
    return vc::concat({interned("DuckError(message="), message, interned(", query="), query, interned(", backend="),
                       backend, interned(", params="), params, interned(", cause="), cause, interned(")")});
}

// ---- Worker ---------------------------------------------------------------------

py::object worker_init(const Call& c) {
    py::object client = vc::call_kw(c.g()["DDGS"], {}, {{"proxy", c[1]}, {"timeout", c[2]}, {"verify", c[3]}});
    set_attr(c[0], "_ddgs", client);
    return none();
}

// search(self, query, *, max_results, region, safesearch, timelimit, as_dict)
py::object worker_search(const Call& c) {
    py::handle self = c[0], query = c[1], max_results = c[2], region = c[3], safesearch = c[4], timelimit = c[5],
               as_dict = c[6];

    if (!vc::truthy(query) || !vc::is_instance(query, vc::type_object(&PyUnicode_Type)))
        vc::raise(PyExc_ValueError, vc::text(kQueryMessage));

    py::object accepted = vc::attr(self, "_SAFESEARCH");
    if (!vc::contains(accepted, safesearch))
        vc::raise(PyExc_ValueError, vc::concat({vc::text("safesearch 仅支持 "), vc::to_str(accepted),
                                                vc::text("，收到："), py::repr(safesearch)}));

    py::object raw;
    try {
        py::object text = vc::attr(vc::attr(self, "_ddgs"), "text");
        raw = vc::call_kw(text, {query},
                          {{"region", region},
                           {"safesearch", safesearch},
                           {"timelimit", timelimit},
                           {"backend", interned(kBackend)},
                           {"max_results", max_results}});
    } catch (py::error_already_set& e) {
        if (!vc::is_exception(e)) throw;
        py::dict params;
        params["region"] = region;
        params["safesearch"] = safesearch;
        params["timelimit"] = timelimit;
        params["max_results"] = max_results;
        py::object err = vc::call_kw(c.g()["DuckError"], {vc::text(kSearchFailed)},
                                     {{"query", query}, {"backend", interned(kBackend)}, {"params", params},
                                      {"cause", e.value()}});
        vc::raise_instance_from(err, e);
    }

    // Outside the guard: an entry that cannot be converted fails with its
    // own error.  Entries that are not dictionaries are skipped.
    py::list records;
    py::object entries = vc::truthy(raw) ? raw : py::list();
    py::object dict_t = vc::type_object(&PyDict_Type);
    for (py::handle entry : entries) {
        if (!vc::is_instance(entry, dict_t)) continue;
        records.append(vc::call_method(c.g()["SearchResult"], interned("from_raw"), {entry}));
    }
    if (!vc::truthy(as_dict)) return records;
    py::list dicts;
    for (py::handle record : records) dicts.append(vc::call(c.g()["asdict"], {record}));
    return dicts;
}

py::object worker_close(const Call& c) {
    py::object close = vc::attr_or(vc::attr(c[0], "_ddgs"), "close", py::none());
    if (!PyCallable_Check(close.ptr())) return none();
    try {
        vc::call(close, {});
    } catch (py::error_already_set& e) {
        if (!vc::is_exception(e)) throw;
    }
    return none();
}

}  // namespace

VC_MODULE(seekwell, m) {
    using vc::arg;
    using vc::kwonly;
    py::dict g = m.attr("__dict__");
    m.doc() = "Web text search through the DuckDuckGo backend of ddgs, with plain result records and one error type.";

    vc::from_import(g, "dataclasses", {"dataclass", "asdict"});
    vc::from_import(g, "ddgs", {"DDGS"});

    // Annotations, evaluated as the definitions run (typing is read, not bound).
    py::object typing = vc::import_module("typing");
    py::object Any = typing.attr("Any"), Optional = typing.attr("Optional"), Union = typing.attr("Union");
    py::object str_t = vc::type_object(&PyUnicode_Type), int_t = vc::type_object(&PyLong_Type);
    py::object bool_t = vc::type_object(&PyBool_Type), dict_t = vc::type_object(&PyDict_Type);
    py::object list_t = vc::type_object(&PyList_Type), none_t = none();
    py::object opt_str = Optional[str_t];
    py::object str_any = dict_t[py::make_tuple(str_t, Any)];

    // @dataclass class SearchResult
    vc::ClassBuilder result(g, "SearchResult", "One search hit: its title, link and snippet.");
    result.class_method({"from_raw",
                         {arg("cls"), arg("d")},
                         "A record of the class it is called on from a raw entry: each field is the entry's value "
                         "for that name, or the empty text when it is false, stripped of surrounding whitespace.",
                         {},
                         vc::annotations({{"d", str_any}, {"return", py::str("SearchResult")}})},
                        from_raw);
    py::object SearchResult =
        vc::build_dataclass(result, {{"title", str_t}, {"href", str_t}, {"body", str_t}}, g["dataclass"]);

    // class DuckError(RuntimeError)
    // The class that DuckError.__init__ passes to super(), as the
    // __class__ cell of a Python method holds it.
    struct State : vc::ModuleState {
        py::handle duck_class;
    };
    State* st = vc::module_state<State>();
    vc::ClassBuilder duck(g, "DuckError",
                          "A failed search: the message, the query, the backend, the main parameters of the "
                          "client call and the caught error.");
    duck.method({"__init__",
                 {arg("self"), arg("message"), kwonly("query", none()), kwonly("backend", none()),
                  kwonly("params", none()), kwonly("cause", none())},
                 nullptr,
                 {},
                 vc::annotations({{"message", str_t},
                                  {"query", opt_str},
                                  {"backend", opt_str},
                                  {"params", Optional[str_any]},
                                  {"cause", Optional[vc::type_object(reinterpret_cast<PyTypeObject*>(PyExc_Exception))]},
                                  {"return", none_t}})},
                [st](const Call& c) { return duck_init(c, st->duck_class); });
    duck.method({"__str__", {arg("self")}, nullptr, {}, vc::annotations({{"return", str_t}})}, duck_str);
    duck.method({"__repr__", {arg("self")}, nullptr, {}, vc::annotations({{"return", str_t}})}, duck_repr);
    st->duck_class =
        st->keep(duck.build(py::make_tuple(vc::type_object(reinterpret_cast<PyTypeObject*>(PyExc_RuntimeError)))));

    // class Worker
    py::object levels = vc::steal(PySet_New(nullptr));
    for (const char* level : {"off", "moderate", "on"})
        if (PySet_Add(levels.ptr(), py::str(level).ptr()) < 0) throw py::error_already_set();

    vc::ClassBuilder worker(g, "Worker",
                            "Text searches through one DDGS client, always with the DuckDuckGo backend.  Close it "
                            "with close() or use it in a with-block.");
    worker.attr("_SAFESEARCH", levels);
    worker.method({"__init__",
                   {arg("self"), kwonly("proxy", none()), kwonly("timeout", py::int_(10)),
                    kwonly("verify", py::bool_(true))},
                   nullptr,
                   {},
                   vc::annotations({{"proxy", opt_str}, {"timeout", int_t}, {"verify", bool_t}, {"return", none_t}})},
                  worker_init);
    worker.method(
        {"search",
         {arg("self"), arg("query"), kwonly("max_results", py::int_(20)), kwonly("region", py::str("wt-wt")),
          kwonly("safesearch", py::str("moderate")), kwonly("timelimit", none()), kwonly("as_dict", py::bool_(true))},
         "Runs one text search.  Returns a new list of dictionaries with the keys title, href and body "
         "(as_dict true) or of SearchResult records.  Raises ValueError for an empty or non-text query or an "
         "unknown safesearch level, and DuckError when the client fails.",
         {},
         vc::annotations({{"query", str_t},
                          {"max_results", int_t},
                          {"region", str_t},
                          {"safesearch", str_t},
                          {"timelimit", opt_str},
                          {"as_dict", bool_t},
                          {"return", Union[py::make_tuple(list_t[dict_t[py::make_tuple(str_t, str_t)]],
                                                          list_t[SearchResult])]}})},
        worker_search);
    worker.method({"close",
                   {arg("self")},
                   "Closes the client when it has a close() of its own; its errors are ignored.",
                   {},
                   vc::annotations({{"return", none_t}})},
                  worker_close);
    worker.method({"__enter__", {arg("self")}, nullptr, {}, vc::annotations({{"return", py::str("Worker")}})},
                  [](const Call& c) { return vc::borrow(c[0]); });
    worker.method({"__exit__",
                   {arg("self"), arg("exc_type"), arg("exc"), arg("tb")},
                   nullptr,
                   {},
                   vc::annotations({{"return", none_t}})},
                  [](const Call& c) {
                      vc::call_method(c[0], interned("close"), {});
                      return none();
                  });
    worker.build();
}
