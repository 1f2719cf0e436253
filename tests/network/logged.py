"""What the HTTP helpers log and raise, in forms the tests compare."""

from __future__ import annotations

LOGGER = "vantrel_core.network.requests"


def records(caplog):
    """The helpers' own log records as (level name, message) pairs."""
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER]


def chain(exc):
    """An exception and its __context__ chain, as (type, text) pairs."""
    out = []
    while exc is not None and len(out) < 20:
        out.append((type(exc), str(exc)))
        exc = exc.__context__
    return out
