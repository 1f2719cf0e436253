"""The modules' functions and methods towards the garbage collector and weak references: as a
Python function, each is tracked, can be weakly referenced (bound methods through WeakMethod
too), shows the collector everything it holds, and survives being cleared by it."""

from __future__ import annotations

import ctypes
import gc
import importlib
import inspect
import types
import weakref

import pytest

from extension_modules import fresh_copy, native_functions, native_module_names

NATIVE = native_module_names()


def plain_function(value, count=2, *, flag=True):
    """A Python function, the rendering every native function is held against."""
    return value


@pytest.mark.parametrize("module_name", NATIVE)
def test_every_function_is_tracked_and_weakly_referable(module_name):
    functions = native_functions(importlib.import_module(module_name))
    assert functions, "the module defines functions"
    for fn in [*functions, plain_function]:
        assert gc.is_tracked(fn), fn.__qualname__
        assert weakref.ref(fn)() is fn, fn.__qualname__


def test_weak_references_die_with_a_dropped_module():
    died = []
    module = fresh_copy("vantrel_core.security.radixcode")
    refs = [weakref.ref(fn, lambda r: died.append(r)) for fn in native_functions(module)]
    assert len(refs) == 2
    del module
    gc.collect()
    assert [r() for r in refs] == [None, None]
    assert sorted(map(id, died)) == sorted(map(id, refs))


class PlainBox:
    def encrypt(self, plaintext):
        return plaintext


def lock_crate():
    from vantrel_core.security.lockcrate import LockCrate

    return LockCrate(key=bytes(32))


@pytest.mark.parametrize("make", [lock_crate, PlainBox], ids=["native", "python"])
def test_weak_method_of_a_bound_method(make):
    box = make()
    method = weakref.WeakMethod(box.encrypt)
    assert method() == box.encrypt
    assert method().__self__ is box
    del box
    gc.collect()
    assert method() is None


def test_the_collector_sees_what_a_function_holds():
    from vantrel_core.security import digestor

    md5 = digestor.md5
    md5.marker = marker = object()
    try:
        held = gc.get_referents(md5)
        for obj in (digestor.__dict__, md5.__annotations__, md5.__dict__, md5.__defaults__[0], md5.__doc__):
            assert any(r is obj for r in held), obj
        assert any(r is marker for r in gc.get_referents(md5.__dict__))
    finally:
        del md5.marker


def test_a_cycle_through_function_attributes_is_collected():
    module = fresh_copy("vantrel_core.utils.strings")
    fn = module.b64encode

    class Payload:
        pass

    payload = Payload()
    payload.fn = fn  # payload -> function -> its __dict__ -> payload
    fn.payload = payload
    alive = weakref.ref(payload)
    del module, fn, payload
    gc.collect()
    assert alive() is None


def tp_clear(fn):
    """Runs the function type's tp_clear on `fn`, as the collector does on garbage."""
    get_slot = ctypes.pythonapi.PyType_GetSlot
    get_slot.restype = ctypes.c_void_p
    get_slot.argtypes = [ctypes.py_object, ctypes.c_int]
    address = get_slot(type(fn), 51)  # Py_tp_clear
    assert address, "the function type has tp_clear"
    assert ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object)(address)(fn) == 0


@pytest.mark.parametrize(
    "module_name, path, call",
    [
        # positional defaults, annotations
        ("vantrel_core.security.digestor", "md5", lambda f: f("text")),
        # keyword-only defaults, a method
        ("vantrel_core.security.lockcrate", "LockCrate.__init__", lambda f: f(types.SimpleNamespace(), key=bytes(32))),
        # a body that uses the module's state
        ("vantrel_core.utils.strings", "json_loads_bytes", lambda f: f(b"{}")),
        ("vantrel_core.utils.files.text.sniffkin", "detect_file_type", lambda f: f("missing")),
    ],
)
def test_a_cleared_function_raises_when_called(module_name, path, call):
    module = fresh_copy(module_name)
    fn = module
    for part in path.split("."):
        fn = getattr(fn, part)
    call(fn)  # works before
    tp_clear(fn)
    for attempt in (lambda: call(fn), lambda: fn(), lambda: fn(1, 2, 3, 4, 5, 6, 7, 8, 9, unknown=1)):
        with pytest.raises(RuntimeError, match="cleared"):
            attempt()
    # Its attributes still answer.
    assert fn.__defaults__ is None
    assert fn.__kwdefaults__ is None
    assert fn.__doc__ is None
    assert fn.__module__ is None
    assert fn.__annotations__ == {}
    assert fn.__name__ == fn.__qualname__ == ""
    assert repr(fn).startswith("<function  at ")
    assert all(p.default is p.empty for p in inspect.signature(fn).parameters.values())
    gc.get_referents(fn)
    del module
    gc.collect()
    with pytest.raises(RuntimeError, match="cleared"):
        call(fn)
