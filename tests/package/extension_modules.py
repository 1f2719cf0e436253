"""The package's extension modules and the functions they define, for the package-wide tests."""

from __future__ import annotations

import importlib
import importlib.machinery
import importlib.util
import pkgutil
import types

import vantrel_core


def native_module_names() -> list[str]:
    """Every module of the package that is an extension module, by dotted name."""
    names = []
    for info in pkgutil.walk_packages(vantrel_core.__path__, "vantrel_core."):
        if info.ispkg:
            continue
        found = importlib.util.find_spec(info.name)
        if found.origin and found.origin.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES)):
            names.append(info.name)
    return sorted(names)


def is_native_function(obj) -> bool:
    return type(obj).__name__ == "function" and not isinstance(obj, types.FunctionType)


def native_functions(module) -> list:
    """The module's own native functions and those of the classes it defines (static and class
    methods unwrapped)."""
    found = []
    for value in vars(module).values():
        if is_native_function(value):
            found.append(value)
        elif isinstance(value, type) and value.__module__ == module.__name__:
            for member in vars(value).values():
                member = getattr(member, "__func__", member)
                if is_native_function(member):
                    found.append(member)
    return found


def fresh_copy(name: str):
    """A second, independent load of module `name` (not entered in sys.modules)."""
    found = importlib.util.find_spec(name)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module
