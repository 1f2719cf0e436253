// CPU facts of the host, read through py-cpuinfo.
//
// `CPUInfo` is an ordinary class whose constructor collects the record once
// into `_info`: six facts of py-cpuinfo in a fixed order, with the host's
// processor text (platform.processor()) standing in for an empty brand.  An
// ordinary error inside py-cpuinfo leaves a record holding the brand alone.
// `get_cpu` (py-cpuinfo's get_cpu_info), `platform`, `copy` and `json` are
// read from the module globals when the methods run.

#include "vc/function.hpp"
#include "vc/glue.hpp"
#include "vc/interp.hpp"
#include "vc/module.hpp"

namespace {

namespace py = pybind11;
using vc::Call;
using vc::interned;

// Record keys and the py-cpuinfo entries they come from, in record order.
const std::pair<const char*, const char*> kFacts[] = {
    {"brand_raw", "brand_raw"},         {"arch", "arch"}, {"bits", "bits"}, {"count_logical", "count"},
    {"hz_advertised", "hz_advertised_friendly"}, {"l2_cache_size", "l2_cache_size"},
};

py::object get_cpu_info(const Call& c) {
    py::dict info;
    try {
        py::object facts = vc::call(c.g()["get_cpu"], {});
        py::dict read;
        for (const auto& [key, entry] : kFacts) read[interned(key)] = vc::get(facts, interned(entry));
        info = std::move(read);
    } catch (py::error_already_set& e) {
        if (!vc::is_exception(e)) throw;
    }
    py::object brand = vc::get(info, interned("brand_raw"));
    if (!vc::truthy(brand)) {
        py::object processor = vc::call(vc::attr(c.g()["platform"], "processor"), {});
        info[interned("brand_raw")] = vc::truthy(processor) ? processor : py::object(py::none());
    }
    return info;
}

}  // namespace

VC_MODULE(cpu, m) {
    using vc::arg;
    py::dict g = m.attr("__dict__");
    m.doc() = "CPU facts of the host, read through py-cpuinfo.";

    for (const char* name : {"json", "copy", "platform"}) vc::import_into(g, name);
    // from cpuinfo import get_cpu_info as get_cpu
    py::dict imported;
    imported["__name__"] = g["__name__"];
    vc::from_import(imported, "cpuinfo", {"get_cpu_info"});
    g["get_cpu"] = imported["get_cpu_info"];

    vc::ClassBuilder cls(g, "CPUInfo", "CPU facts of the host, collected once when the object is made.");
    vc::info_init(cls, "_get_cpu_info");
    vc::info_get_data(cls);
    vc::info_str(cls);
    cls.method({"_get_cpu_info", {arg("self")},
                "A new CPU record: brand_raw, arch, bits, count_logical, hz_advertised and l2_cache_size from "
                "py-cpuinfo; the brand alone when py-cpuinfo fails; the processor text for an empty brand."},
               get_cpu_info);
    cls.build();
}
