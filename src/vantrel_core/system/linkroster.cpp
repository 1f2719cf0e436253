// Network adapters and their MAC addresses.
//
// `LinkRosterInfo` collects, once in its constructor, one entry per network
// interface that psutil reports with a usable link-layer address and that
// passes the caller's four filters; the entries are ranked best first and
// each MAC is kept once.  psutil is the module global `psutil`, read when
// the enumeration runs, and nothing it raises is caught.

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

// Words whose presence in an interface name or description marks the
// adapter as virtual, in the order they are tried.
constexpr const char* kVirtualHints[] = {
    "veth",         "docker",   "br-",       "virbr",    "vmnet", "vboxnet", "hyper-v", "hyperv",
    "wi-fi direct", "loopback", "tailscale", "zerotier", "utun",  "tap",     "tun",
};

py::object none() { return py::none(); }
py::object boolean(bool v) { return py::bool_(v); }

// `(text or "").lower()`
py::object lowered_or_empty(py::handle text) {
    if (!vc::truthy(text)) return vc::borrow(interned(""));
    return vc::call_method(text, interned("lower"), {});
}

// `x in (a, b)` for two texts.
bool one_of(py::handle x, const char* a, const char* b) { return vc::equal(x, interned(a)) || vc::equal(x, interned(b)); }

// int(text, 16); errors pass.
py::object parse_hex(py::handle text) {
    return vc::call(vc::type_object(&PyLong_Type), {text, py::int_(16)});
}

// ---- the three address helpers --------------------------------------------------

py::object norm_mac(py::handle mac) {
    if (!vc::truthy(mac)) return none();
    py::object s = vc::call_method(mac, interned("strip"), {});
    s = vc::call_method(s, interned("upper"), {});
    s = vc::call_method(s, interned("replace"), {interned("-"), interned(":")});
    py::object parts = vc::call_method(s, interned("split"), {interned(":")});
    if (py::len(parts) != 6) return none();
    for (py::handle p : parts)
        if (py::len(p) != 2) return none();
    try {
        for (py::handle p : parts) parse_hex(p);
    } catch (py::error_already_set& e) {
        if (!vc::is_exception(e)) throw;
        return none();
    }
    return vc::call_method(interned(":"), interned("join"), {parts});
}

py::dict flags_dict(py::handle is_laa, py::handle is_multicast) {
    py::dict d;
    d[interned("is_laa")] = is_laa;
    d[interned("is_multicast")] = is_multicast;
    return d;
}

py::object mac_flags(py::handle mac) {
    py::object laa, mc;
    try {
        py::object head = vc::call_method(mac, interned("split"), {interned(":")})[py::int_(0)];
        py::object first = parse_hex(head);
        laa = boolean(vc::truthy(vc::steal(PyNumber_And(first.ptr(), py::int_(0x02).ptr()))));
        mc = boolean(vc::truthy(vc::steal(PyNumber_And(first.ptr(), py::int_(0x01).ptr()))));
    } catch (py::error_already_set& e) {
        if (!vc::is_exception(e)) throw;
        return flags_dict(Py_False, Py_False);
    }
    return flags_dict(laa, mc);
}

py::object looks_virtual(py::handle name, py::handle desc) {
    py::object name_l = lowered_or_empty(name);
    py::object desc_l = lowered_or_empty(desc);
    for (const char* hint : kVirtualHints) {
        py::handle h = interned(hint);
        if (vc::contains(name_l, h) || vc::contains(desc_l, h)) return boolean(true);
    }
    return boolean(false);
}

// ---- enumeration ------------------------------------------------------------------

// The description lookup: no platform offers one, so every interface has none.
py::object desc_for(py::handle /*name*/) { return none(); }

// The sort key of an entry: (unicast and universally administered, speed,
// physical), larger first.
py::object score(py::handle it) {
    py::object flags = vc::borrow(it)[interned("flags")];
    const long laa = vc::truthy(flags[interned("is_laa")]) ? 0 : 1;
    const long mc = vc::truthy(flags[interned("is_multicast")]) ? 0 : 1;
    py::object speed = vc::borrow(it)[interned("speed")];
    py::object zero = py::int_(0);
    py::object sp = zero;
    if (vc::is_instance(speed, vc::type_object(&PyLong_Type))) {
        int gt = PyObject_RichCompareBool(speed.ptr(), zero.ptr(), Py_GT);
        if (gt < 0) throw py::error_already_set();
        if (gt) sp = speed;
    }
    const long physical = vc::truthy(vc::borrow(it)[interned("is_virtual")]) ? 0 : 1;
    return py::make_tuple(py::int_(laa + mc), sp, py::int_(physical));
}

struct Filters {
    py::handle include_virtual, include_loopback, only_up, require_ip;
};

// Whether one address of `a` is an IPv4 or IPv6 address other than the
// loopback ones; an IPv6 zone suffix is dropped first.
bool is_outside_ip(py::handle a) {
    py::object text_form = vc::to_str(vc::attr(a, "family"));
    bool ip_family = one_of(text_form, "AddressFamily.AF_INET", "AddressFamily.AF_INET6");
    if (!ip_family) {
        py::object family_name = vc::attr_or(vc::attr(a, "family"), "name", interned(""));
        ip_family = one_of(family_name, "AF_INET", "AF_INET6");
    }
    if (!ip_family) return false;
    py::object address = vc::attr(a, "address");
    if (!vc::truthy(address)) address = vc::borrow(interned(""));
    py::object ip = vc::call_method(address, interned("split"), {interned("%")})[py::int_(0)];
    return vc::truthy(ip) && !one_of(ip, "127.0.0.1", "::1");
}

py::object get_mac_addresses(const Call& c) {
    py::handle self = c[0];
    const Filters f{c[1], c[2], c[3], c[4]};
    const vc::Globals& g = c.g();

    py::list items;
    py::object addrs = vc::call(vc::attr(g["psutil"], "net_if_addrs"), {});
    if (!vc::truthy(addrs)) addrs = py::dict();
    py::object stats = vc::call(vc::attr(g["psutil"], "net_if_stats"), {});
    if (!vc::truthy(stats)) stats = py::dict();

    for (py::handle pair : vc::call_method(addrs, interned("items"), {})) {
        std::vector<py::object> name_and_list = vc::unpack(pair, 2);
        py::object name = name_and_list[0], addr_list = name_and_list[1];

        py::object mac = none();
        bool has_ip = false;
        const bool is_loopback = one_of(vc::call_method(name, interned("lower"), {}), "lo", "lo0");

        for (py::handle a : addr_list) {
            py::object af_link = vc::attr_or(g["psutil"], "AF_LINK", vc::new_object());
            if (vc::equal(af_link, vc::attr(a, "family")))
                mac = vc::call_method(self, interned("_norm_mac"), {vc::attr(a, "address")});
            if (is_outside_ip(a)) has_ip = true;
        }

        py::object st = vc::get(stats, name);
        const bool st_given = vc::truthy(st);
        const bool is_up = st_given && vc::truthy(vc::attr(st, "isup"));
        py::object speed = st_given ? vc::attr_or(st, "speed", Py_None) : none();
        py::object mtu = st_given ? vc::attr_or(st, "mtu", Py_None) : none();
        py::object is_virtual = vc::call_method(self, interned("_looks_virtual"), {name, desc_for(name)});

        if (mac.is_none()) continue;
        if (!vc::truthy(f.include_loopback) && (is_loopback || vc::equal(mac, interned("00:00:00:00:00:00"))))
            continue;
        if (!vc::truthy(f.include_virtual) && vc::truthy(is_virtual)) continue;
        if (vc::truthy(f.only_up) && !is_up) continue;
        if (vc::truthy(f.require_ip) && !has_ip) continue;

        py::object flags = vc::call_method(self, interned("_mac_flags"), {mac});
        py::dict entry;
        entry[interned("name")] = name;
        entry[interned("mac")] = mac;
        entry[interned("is_up")] = boolean(is_up);
        entry[interned("has_ip")] = boolean(has_ip);
        entry[interned("is_loopback")] = boolean(is_loopback);
        entry[interned("is_virtual")] = is_virtual;
        entry[interned("speed")] = speed;
        entry[interned("mtu")] = mtu;
        entry[interned("desc")] = desc_for(name);
        entry[interned("flags")] = flags;
        items.append(entry);
    }

    // A local function, as the sort takes its key from a callable.
    py::object key = vc::make_function(
        g.dict(),
        {"_score", {vc::arg("it")}, nullptr, "LinkRosterInfo._get_mac_addresses.<locals>._score",
         vc::annotations({{"it", g["Dict"][py::make_tuple(vc::type_object(&PyUnicode_Type), g["Any"])]},
                          {"return", g["Tuple"][py::make_tuple(vc::type_object(&PyLong_Type),
                                                               vc::type_object(&PyLong_Type),
                                                               vc::type_object(&PyLong_Type))]}})},
        [](const Call& k) { return score(k[0]); });
    vc::call_kw(vc::attr(items, "sort"), {}, {{"key", key}, {"reverse", Py_True}});

    py::set seen;
    py::list uniq;
    for (py::handle it : items) {
        py::object m = vc::borrow(it)[interned("mac")];
        if (vc::contains(seen, m)) continue;
        seen.add(m);
        uniq.append(it);
    }
    return uniq;
}

}  // namespace

VC_MODULE(linkroster, m) {
    using vc::arg;
    using vc::kwonly;
    py::dict g = m.attr("__dict__");
    m.doc() = "Network adapters and their MAC addresses, as reported by psutil.";

    vc::import_into(g, "copy");
    vc::import_into(g, "json");
    vc::import_into(g, "psutil");
    vc::from_import(g, "typing", {"Optional", "Any", "Dict", "List", "Tuple"});

    const vc::Globals globals(g);
    py::object str_t = vc::type_object(&PyUnicode_Type);
    py::object bool_t = vc::type_object(&PyBool_Type);
    py::object opt_str = globals["Optional"][str_t];
    py::object entries_t = globals["List"][globals["Dict"][py::make_tuple(str_t, globals["Any"])]];

    auto flag_params = [] {
        return std::vector<vc::Param>{kwonly("include_virtual", py::bool_(false)),
                                      kwonly("include_loopback", py::bool_(false)),
                                      kwonly("only_up", py::bool_(true)), kwonly("require_ip", py::bool_(false))};
    };
    auto with_self = [&](std::vector<vc::Param> params) {
        params.insert(params.begin(), arg("self"));
        return params;
    };
    auto flag_annotations = [&](py::object ret) {
        return vc::annotations({{"include_virtual", bool_t},
                                {"include_loopback", bool_t},
                                {"only_up", bool_t},
                                {"require_ip", bool_t},
                                {"return", std::move(ret)}});
    };

    vc::ClassBuilder cls(g, "LinkRosterInfo",
                         "The host's network adapters with a MAC address, best first, each MAC once.");
    cls.method({"__init__", with_self(flag_params()), nullptr, {}, flag_annotations(py::none())},
               [](const Call& c) {
                   py::object entries =
                       vc::call_kw(vc::attr(c[0], "_get_mac_addresses"), {},
                                   {{"include_virtual", c[1]}, {"include_loopback", c[2]}, {"only_up", c[3]},
                                    {"require_ip", c[4]}});
                   vc::set_info(c[0], entries);
                   return none();
               });
    vc::info_str(cls);
    vc::info_get_data(cls);
    cls.method({"_norm_mac", {arg("self"), arg("mac")}, "标准化 MAC -> AA:BB:CC:DD:EE:FF（失败返回 None）", {},
                vc::annotations({{"mac", opt_str}, {"return", opt_str}})},
               [](const Call& c) { return norm_mac(c[1]); });
    cls.method({"_mac_flags", {arg("self"), arg("mac")}, "本地管理位/多播位", {},
                vc::annotations({{"mac", str_t}, {"return", globals["Dict"][py::make_tuple(str_t, bool_t)]}})},
               [](const Call& c) { return mac_flags(c[1]); });
    cls.method({"_looks_virtual", {arg("self"), arg("name"), arg("desc", py::none())}, nullptr, {},
                vc::annotations({{"name", opt_str}, {"desc", opt_str}, {"return", bool_t}})},
               [](const Call& c) { return looks_virtual(c[1], c[2]); });
    cls.method({"_get_mac_addresses", with_self(flag_params()), nullptr, {}, flag_annotations(entries_t)},
               get_mac_addresses);
    cls.build();
}
