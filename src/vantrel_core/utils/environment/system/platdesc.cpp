// Operating-system facts: system name, version and release, machine type,
// processor, and the default locale's language and encoding.
//
// `PlatDesc.get_platdesc` reads them from the module globals `platform` and
// `locale` on every call and builds a new record; nothing is kept between
// calls and nothing raised is caught.

#include "vc/function.hpp"
#include "vc/glue.hpp"
#include "vc/idioms.hpp"
#include "vc/unpack.hpp"
#include "vc/interp.hpp"
#include "vc/module.hpp"

namespace {

namespace py = pybind11;
using vc::Call;
using vc::interned;

py::object call0(py::handle module, const char* name) { return vc::call(vc::attr(module, name), {}); }

// The default locale's (language, encoding).  `locale.getdefaultlocale` is
// deprecated: while it exists it is used with its DeprecationWarning kept
// from the caller (a caller that turns warnings into errors still gets an
// answer); once it is gone, the current locale's language and the locale
// encoding stand in.
std::pair<py::object, py::object> default_locale(py::handle locale) {
    py::object getdefaultlocale = vc::attr_or(locale, "getdefaultlocale", Py_None);
    if (getdefaultlocale.is_none())
        return {call0(locale, "getlocale")[py::int_(0)], call0(locale, "getencoding")};
    py::object pair = vc::ignoring_warnings(PyExc_DeprecationWarning, [&] { return vc::call(getdefaultlocale, {}); });
    return {pair[py::int_(0)], pair[py::int_(1)]};
}

py::object get_platdesc(const Call& c) {
    const vc::Globals& g = c.g();
    py::object system = call0(g["platform"], "system");
    py::object version = call0(g["platform"], "version");
    py::object release = call0(g["platform"], "release");
    py::object architecture = call0(g["platform"], "machine");
    py::object machine = call0(g["platform"], "machine");
    py::object processor = call0(g["platform"], "processor");
    if (!vc::truthy(processor)) processor = vc::attr(call0(g["platform"], "uname"), "processor");
    auto [language, encoding] = default_locale(g["locale"]);

    py::dict d;
    d[interned("system")] = system;
    d[interned("version")] = version;
    d[interned("release")] = release;
    d[interned("architecture")] = architecture;
    d[interned("machine")] = machine;
    d[interned("processor")] = processor;
    d[interned("language")] = language;
    d[interned("encoding")] = encoding;
    return d;
}

// Prints the record, one "key:<TAB>value" line per key in record order.
py::object self_test(const Call& c) {
    const vc::Globals& g = c.g();
    py::object print = g["print"];
    if (py::len(c[0]) != 0) {
        vc::call_kw(print, {interned("usage: python -m vantrel_core platdesc")},
                    {{"file", vc::attr(vc::import_module("sys"), "stderr")}});
        return py::int_(2);
    }
    py::object record = vc::call(vc::attr(g["PlatDesc"], "get_platdesc"), {});
    for (py::handle item : vc::call_method(record, interned("items"), {})) {
        std::vector<py::object> kv = vc::unpack(item, 2);
        vc::call(print, {vc::concat({kv[0], interned(":\t"), vc::format(kv[1])})});
    }
    return py::int_(0);
}

}  // namespace

VC_MODULE(platdesc, m) {
    py::dict g = m.attr("__dict__");
    m.doc() = "Operating-system facts of the host from the platform and locale modules.";

    vc::import_into(g, "platform");
    vc::import_into(g, "locale");

    vc::ClassBuilder cls(g, "PlatDesc", "Operating-system facts; the class has no instances.");
    cls.static_method({"get_platdesc", {},
                       "Return a new dictionary of the host's system, version, release, architecture, machine, "
                       "processor, language and encoding."},
                      get_platdesc);
    cls.build();

    vc::def(g, {"_main", {vc::arg("argv")}, "Self-test: print the operating-system facts, one key per line."},
            self_test);
}
