// MD5 of a value's text form, answered as a success pair.
//
// md5(text, length=32, isHex=True) hashes str(text) encoded as UTF-8 with
// the module's `hashlib.md5` (read when called) and answers (True, digest)
// or (False, None); it never raises for an `Exception`.

#include "vc/function.hpp"
#include "vc/glue.hpp"
#include "vc/interp.hpp"
#include "vc/module.hpp"
#include "vc/state.hpp"

namespace {

namespace py = pybind11;
using vc::Call;
using vc::interned;

struct Constants : vc::ModuleState {
    py::handle fail;  // (False, None)
    py::handle sixteen, thirty_two;
};

// str(value).encode("utf-8"); a str subclass's own encode is honoured.
py::object utf8_of_text_form(py::handle value) {
    py::str text = vc::to_str(value);
    if (PyUnicode_CheckExact(text.ptr())) return vc::steal(PyUnicode_AsUTF8String(text.ptr()));
    return vc::call_method(text, interned("encode"), {interned("utf-8")});
}

py::object md5(const Call& c, const Constants& k) {
    if (c[0].is_none()) return vc::borrow(k.fail);
    try {
        py::object text_bytes = utf8_of_text_form(c[0]);
        py::object md5_obj = vc::call(vc::attr(c.g()["hashlib"], "md5"), {text_bytes});
        if (vc::truthy(c[2])) {
            py::object full_md5 = vc::call_method(md5_obj, interned("hexdigest"), {});
            if (vc::equal(c[1], k.sixteen)) return py::make_tuple(true, vc::steal(PySequence_GetSlice(full_md5.ptr(), 8, 24)));
            if (vc::equal(c[1], k.thirty_two)) return py::make_tuple(true, full_md5);
            return vc::borrow(k.fail);
        }
        py::object digest = vc::call_method(md5_obj, interned("digest"), {});
        return py::make_tuple(true, vc::call_method(digest, interned("hex"), {}));
    } catch (py::error_already_set& e) {
        if (!vc::is_exception(e)) throw;
        return vc::borrow(k.fail);
    }
}

}  // namespace

VC_MODULE(digestor, m) {
    using vc::arg;
    py::dict g = m.attr("__dict__");
    vc::import_into(g, "hashlib");

    Constants* k = vc::module_state<Constants>();
    k->fail = k->keep(py::make_tuple(false, py::none()));
    k->sixteen = k->keep(py::int_(16));
    k->thirty_two = k->keep(py::int_(32));

    py::object typing = vc::import_module("typing");
    py::object Optional = vc::attr(typing, "Optional");
    py::object bool_t = vc::type_object(&PyBool_Type), str_t = vc::type_object(&PyUnicode_Type);
    py::object result_t = vc::type_object(&PyTuple_Type)[py::make_tuple(bool_t, Optional[str_t])];

    vc::def(g,
            {"md5",
             {arg("text"), arg("length", vc::borrow(k->thirty_two)), arg("isHex", py::bool_(true))},
             "计算输入内容的 MD5 值。",
             {},
             vc::annotations({{"text", vc::attr(typing, "Any")},
                              {"length", vc::type_object(&PyLong_Type)},
                              {"isHex", bool_t},
                              {"return", result_t}})},
            [k](const Call& c) { return md5(c, *k); });
}
