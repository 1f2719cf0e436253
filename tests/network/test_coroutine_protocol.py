"""The coroutine objects of ``vantrel_core.network.requests`` against the
interpreter's own: ``main`` is driven by hand, step by step, beside a Python
coroutine with the same body, and every step must end alike."""

from __future__ import annotations

import asyncio
import warnings

import pytest

from vantrel_core.network import requests as mod


class Ticks:
    """An awaitable that yields ``n`` times, then answers ``result``; it can be
    made to yield once more when it is closed."""

    def __init__(self, n, result, stubborn=False):
        self.n, self.result, self.stubborn = n, result, stubborn

    def __await__(self):
        for i in range(self.n):
            try:
                yield f"tick {i}"
            except GeneratorExit:
                if self.stubborn:
                    yield "refusing to close"
                raise
        return self.result


class Exploding(dict):
    def __getitem__(self, key):
        raise StopIteration("from inside")


async def reference_main():
    """The body of main as a Python coroutine."""
    result = await mod.async_fetch_url(
        "https://rest.uniprot.org/uniprotkb/P69905.xml", method=mod.HTTPMethod.GET, proxy=None, timeout=5,
        max_retries=2,
    )
    if result["success"]:
        mod.print("请求成功：", result["content"])
    else:
        mod.print("请求失败：", result["error"])


def make_pair(monkeypatch, awaitable):
    """(native main, the same body as a Python coroutine), both awaiting a fresh
    copy of ``awaitable`` through the module's async_fetch_url."""

    async def fetch(url, **kwargs):
        return await awaitable()

    monkeypatch.setattr(mod, "async_fetch_url", fetch)
    monkeypatch.setattr(mod, "print", lambda *args: None, raising=False)
    return mod.main(), reference_main()


def step(coro, op, use_await):
    target = coro.__await__() if use_await else coro
    kind, *args = op
    try:
        if kind == "next" and use_await:
            value = next(target)
        elif kind == "next":
            value = target.send(None)
        else:
            value = getattr(target, kind)(*args)
    except StopIteration as e:
        return ("stop", e.value)
    except BaseException as e:
        return ("raise", type(e), str(e), type(e.__cause__))
    return ("value", value)


def state(coro):
    return (coro.cr_running, coro.cr_suspended, type(coro.cr_await).__name__)


OK = {"success": True, "content": "c"}
SCRIPTS = {
    "runs to the end": (2, OK, [("next",), ("send", "a"), ("send", "b"), ("next",)]),
    "non-None first": (1, OK, [("send", 1), ("next",), ("next",)]),
    "throw before start": (1, OK, [("throw", ValueError("v")), ("next",)]),
    "close before start": (1, OK, [("close",), ("close",), ("next",)]),
    "throw while suspended": (2, OK, [("next",), ("throw", KeyError("k")), ("next",)]),
    "throw a class": (2, OK, [("next",), ("throw", ValueError), ("close",)]),
    "throw type and value": (2, OK, [("next",), ("throw", ValueError, "v"), ("next",)]),
    "throw junk": (2, OK, [("next",), ("throw", "junk"), ("throw", ValueError(), "x"),
                           ("throw", ValueError, None, "tb"), ("next",)]),
    "close while suspended": (2, OK, [("next",), ("close",), ("close",), ("next",)]),
    "StopIteration in the body": (1, Exploding(), [("next",), ("next",)]),
    "failure printed": (1, {"success": False, "error": "e"}, [("next",), ("next",)]),
}


@pytest.mark.parametrize("use_await", [False, True], ids=["coroutine", "__await__"])
@pytest.mark.parametrize("name", SCRIPTS)
def test_steps_end_as_a_python_coroutine_does(monkeypatch, name, use_await):
    n, result, ops = SCRIPTS[name]
    native, reference = make_pair(monkeypatch, lambda: Ticks(n, result))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # 3.12: the three-argument throw()
        for op in ops:
            assert step(native, op, use_await) == step(reference, op, use_await), op
            assert state(native) == state(reference), op


def second_await(monkeypatch, make, awaiter):
    """Runs ``make()`` as a task until it waits in an await of its own, then
    awaits it a second time: directly, or from a coroutine made by ``make``.
    Returns the type of what __await__() gives meanwhile (asked for as a
    method, it is not refused), the task's outcome, the second await's outcome
    and what was printed."""
    printed = []
    monkeypatch.setattr(mod, "print", lambda *args: printed.append(args), raising=False)

    async def scenario():
        gate = asyncio.Event()

        async def opened():
            await gate.wait()
            return OK

        awaited = [opened()]
        monkeypatch.setattr(mod, "async_fetch_url", lambda url, **kwargs: awaited.pop())
        coro = make()
        task = asyncio.ensure_future(coro)
        await asyncio.sleep(0)
        assert coro.cr_await is not None
        wrapper = type(coro.__await__()).__name__

        async def await_again():
            if awaiter == "await":
                return await coro
            awaited.append(coro)
            return await make()

        # The second awaiter runs as a task of its own, so that a coroutine it
        # took over still ends once the gate opens.
        second = asyncio.ensure_future(await_again())
        await asyncio.sleep(0)
        gate.set()
        outcomes = await asyncio.gather(task, second, return_exceptions=True)
        return wrapper, *(str(o) if isinstance(o, BaseException) else o for o in outcomes)

    return (*asyncio.run(scenario()), printed)


@pytest.mark.parametrize("awaiter", ["await", "await in another coroutine"])
def test_second_await_is_refused_and_the_task_finishes(monkeypatch, awaiter):
    native = second_await(monkeypatch, mod.main, awaiter)
    assert native == second_await(monkeypatch, reference_main, awaiter)
    assert native == ("coroutine_wrapper", None, "coroutine is being awaited already", [("请求成功：", "c")])


def test_ignored_generator_exit(monkeypatch):
    native, reference = make_pair(monkeypatch, lambda: Ticks(2, OK, stubborn=True))
    for coro in (native, reference):
        coro.send(None)
    outcomes = [step(coro, ("close",), False) for coro in (native, reference)]
    assert outcomes[0] == outcomes[1]
    assert outcomes[0][:3] == ("raise", RuntimeError, "generator ignored GeneratorExit")
    after = [step(coro, ("next",), False) for coro in (native, reference)]
    assert after[0] == after[1] == ("raise", RuntimeError, "cannot reuse already awaited coroutine", type(None))


def test_object_attributes(monkeypatch):
    native, reference = make_pair(monkeypatch, lambda: Ticks(1, OK))
    assert native.__name__ == native.__qualname__ == "main"
    assert repr(native).startswith("<coroutine object main at 0x")
    native.__name__ = "renamed"
    assert native.__name__ == "renamed"
    with pytest.raises(TypeError, match="__qualname__ must be set to a string object"):
        native.__qualname__ = 1
    assert type(native.__await__()) is not type(native)
    assert iter(native.__await__()) is not None
    native.close()
    reference.close()


def test_abandoned_pending_task_is_collected(monkeypatch):
    # A task left pending when its loop goes away forms a reference cycle
    # through the coroutine; the collector must be able to break it.
    import gc
    import weakref

    monkeypatch.setattr(mod, "async_fetch_url", lambda url, **kw: asyncio.get_running_loop().create_future())
    loop = asyncio.new_event_loop()
    task = loop.create_task(mod.main())
    loop.run_until_complete(asyncio.sleep(0))
    ref = weakref.ref(task._coro)
    loop.close()
    del task
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        gc.collect()
    assert ref() is None


@pytest.fixture
def quiet_finalisers(monkeypatch):
    """Closing an abandoned coroutine whose session exit has to wait reports
    "coroutine ignored GeneratorExit" as unraisable, as a Python one does."""
    reported = []
    monkeypatch.setattr("sys.unraisablehook", reported.append)
    return reported


def test_abandoned_task_in_a_real_request_is_collected(hang_server, quiet_finalisers):
    # The aiohttp session and response that the coroutine holds across its
    # awaits lead back to the task (aiohttp's timer keeps it): the collector
    # must see them to break the cycle, as it does for a Python coroutine.
    import gc
    import weakref

    async def start():
        task = asyncio.ensure_future(mod.async_fetch_url(hang_server.url("/hang")))
        while not hang_server.server.arrived.is_set():
            await asyncio.sleep(0.01)
        await asyncio.sleep(0.05)
        return task

    loop = asyncio.new_event_loop()
    task = loop.run_until_complete(start())
    ref = weakref.ref(task.get_coro())
    loop.close()
    del task
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        gc.collect()
    assert ref() is None
