"""Tests of the coroutine ``async_fetch_url`` and the demonstration coroutine
``main`` of ``vantrel_core.network.requests``."""

from __future__ import annotations

import asyncio
import gc
import inspect
import json
import logging
import ssl
import sys
import types

import aiohttp
import pytest
from multidict import CIMultiDict, CIMultiDictProxy

from logged import LOGGER, chain, records
from vantrel_core.network import requests as mod

OK_EVENTS = ["enter_response", ("text", [("errors", "replace")]), ("exit_response", None), ("exit_session", None)]


@pytest.fixture
def sleeps(monkeypatch):
    """asyncio.sleep as the module sees it: records the delay, then yields once."""
    delays = []

    async def sleep(delay):
        delays.append(delay)
        await asyncio.sleep(0)

    monkeypatch.setattr(mod, "asyncio", types.SimpleNamespace(sleep=sleep))
    return delays


class Fake:
    """aiohttp as the module sees it.  Every call is recorded in ``events``;
    each try follows the next plan of ``plans`` (the last one repeating).  A
    plan may name a point where the try raises ``error`` (``fail_at``) or waits
    until it is cancelled (``wait_at``), the response's status, headers and
    body, and whether the response's __aexit__ swallows an error."""

    def __init__(self):
        self.events = []
        self.plans = [{}]
        self.tries = 0
        self.reached = None  # an asyncio.Event, set when a try reaches its wait_at point

    @property
    def plan(self):
        return self.plans[min(self.tries, len(self.plans)) - 1]

    def _point(self, name):
        if self.plan.get("fail_at") == name:
            raise self.plan["error"]

    async def _wait_point(self, name):
        if self.plan.get("wait_at") == name:
            self.reached.set()
            await asyncio.get_running_loop().create_future()
        self._point(name)

    def ClientTimeout(self, **kwargs):
        self.tries += 1
        self.events.append(("timeout", list(kwargs.items())))
        self._point("timeout")
        return ("timeout-config", kwargs["total"])

    def ClientSession(self, **kwargs):
        self.events.append(("session", list(kwargs.items())))
        self._point("session")
        return FakeSession(self)

    def tries_events(self):
        """The events split by try (each starts at its ClientTimeout)."""
        out = []
        for e in self.events:
            if e[0] == "timeout":
                out.append([])
            out[-1].append(e)
        return out


class FakeSession:
    def __init__(self, fake):
        self.fake = fake

    async def __aenter__(self):
        await self.fake._wait_point("enter_session")
        self.fake.events.append("enter_session")
        return self

    async def __aexit__(self, exc_type, exc, tb):
        self.fake.events.append(("exit_session", exc_type))
        self.fake._point("exit_session")
        return False

    def request(self, **kwargs):
        self.fake.events.append(("request", list(kwargs.items())))
        self.fake._point("request")
        return FakeRequest(self.fake)


class FakeRequest:
    def __init__(self, fake):
        self.fake = fake

    async def __aenter__(self):
        await self.fake._wait_point("enter_response")
        self.fake.events.append("enter_response")
        return FakeResponse(self.fake)

    async def __aexit__(self, exc_type, exc, tb):
        self.fake.events.append(("exit_response", exc_type))
        self.fake._point("exit_response")
        return self.fake.plan.get("swallow", False)


class FakeResponse:
    def __init__(self, fake):
        self.fake = fake
        self.status = fake.plan.get("status", 200)
        self.headers = CIMultiDictProxy(CIMultiDict(fake.plan.get("headers", [("X-Test", "1")])))

    async def text(self, **kwargs):
        self.fake.events.append(("text", list(kwargs.items())))
        await self.fake._wait_point("text")
        return self.fake.plan.get("body", "body")


@pytest.fixture
def fake(monkeypatch):
    f = Fake()
    monkeypatch.setattr(mod, "aiohttp", f)
    return f


def fetch(*args, **kwargs):
    return asyncio.run(mod.async_fetch_url(*args, **kwargs))


# The events of a try with the defaults, up to the request.
FIRST_TRY = [
    ("timeout", [("total", 10)]),
    ("session", [("timeout", ("timeout-config", 10))]),
    "enter_session",
    ("request", [("method", "GET"), ("url", "http://h/"), ("headers", None), ("params", None), ("data", None),
                 ("json", None), ("ssl", None), ("proxy", None)]),
]


# ---- a coroutine function --------------------------------------------------------------------


def test_is_a_coroutine_function():
    for fn in (mod.async_fetch_url, mod.main):
        assert asyncio.iscoroutinefunction(fn)
        if sys.version_info >= (3, 12):
            assert inspect.iscoroutinefunction(fn)


def test_calling_only_binds_the_arguments(fake, logs):
    coro = mod.async_fetch_url("http://h/", max_retries="not checked yet")
    assert asyncio.iscoroutine(coro) and inspect.isawaitable(coro)
    assert fake.events == [] and records(logs) == []
    coro.close()
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'url'"):
        mod.async_fetch_url()
    with pytest.raises(TypeError, match="unexpected keyword argument 'proxies'"):
        mod.async_fetch_url("http://h/", proxies={})


def test_libraries_are_read_when_awaited(monkeypatch):
    coro = mod.async_fetch_url("http://h/")
    f = Fake()
    monkeypatch.setattr(mod, "aiohttp", f)
    assert asyncio.run(coro)["success"] is True
    assert f.tries == 1


def test_never_awaited_coroutine_warns():
    coro = mod.async_fetch_url("http://h/")
    with pytest.warns(RuntimeWarning, match="coroutine 'async_fetch_url' was never awaited"):
        del coro
        gc.collect()


def test_await_create_task_and_gather(fake):
    async def run():
        direct = await mod.async_fetch_url("http://h/")
        task = asyncio.create_task(mod.async_fetch_url("http://h/"))
        many = await asyncio.gather(*(mod.async_fetch_url("http://h/") for _ in range(5)))
        return [direct, await task, *many]

    results = asyncio.run(run())
    assert len(results) == 7 and all(r["success"] for r in results)
    assert fake.tries == 7


# ---- what it sends, and what it answers ---------------------------------------------------


def test_exact_calls_and_keywords_in_order(fake):
    result = fetch("http://h/", mod.HTTPMethod.PUT, {"H": "1"}, {"p": 1}, {"d": 2}, {"j": 3}, 7, 0, 0.1, True,
                   "http://proxy:3128")
    assert fake.events == [
        ("timeout", [("total", 7)]),
        ("session", [("timeout", ("timeout-config", 7))]),
        "enter_session",
        ("request", [("method", "PUT"), ("url", "http://h/"), ("headers", {"H": "1"}), ("params", {"p": 1}),
                     ("data", {"d": 2}), ("json", {"j": 3}), ("ssl", None), ("proxy", "http://proxy:3128")]),
        *OK_EVENTS,
    ]
    assert type(fake.events[3][1][0][1]) is str
    assert result == {"success": True, "status_code": 200, "content": "body", "headers": {"X-Test": "1"},
                      "error": None}


def test_unverified_context_is_made_once_per_call(fake, monkeypatch, sleeps):
    made = []

    def unverified():
        made.append(ssl._create_unverified_context())
        return made[-1]

    monkeypatch.setattr(mod, "ssl", types.SimpleNamespace(_create_unverified_context=unverified))
    fake.plans = [{"fail_at": "request", "error": aiohttp.ClientError("down")}, {}]
    assert fetch("http://h/", verify_ssl=0)["success"] is True
    (context,) = made
    assert context.verify_mode == ssl.CERT_NONE and context.check_hostname is False
    assert [dict(e[1])["ssl"] for e in fake.events if e[0] == "request"] == [context, context]


@pytest.mark.parametrize("status", [199, 300, 404, 500])
def test_other_statuses_fail_at_once_without_reading_the_body(fake, logs, sleeps, status):
    fake.plans = [{"status": status}]
    result = fetch("http://h/")
    assert result == {"success": False, "status_code": status, "content": None, "headers": {"X-Test": "1"},
                      "error": f"HTTP error {status}"}
    assert fake.events == FIRST_TRY + ["enter_response", ("exit_response", None), ("exit_session", None)]
    assert records(logs) == [] and sleeps == []


def test_repeated_headers_are_joined_per_name(fake):
    fake.plans = [{"headers": [("Set-Cookie", "a=1"), ("X-One", "x"), ("set-cookie", "b=2"), ("SET-COOKIE", "c")]}]
    headers = fetch("http://h/")["headers"]
    assert headers == {"Set-Cookie": "a=1, b=2, c", "X-One": "x"}
    assert list(headers) == ["Set-Cookie", "X-One"]


ERROR = ValueError("broken")


@pytest.mark.parametrize(
    "point, exits, retried",
    [
        ("timeout", [], True),
        ("session", [], True),
        ("enter_session", [], True),
        ("request", [("exit_session", ValueError)], True),
        ("enter_response", [("exit_session", ValueError)], True),
        ("text", [("exit_response", ValueError), ("exit_session", ValueError)], False),
        ("exit_response", [("exit_response", None), ("exit_session", ValueError)], False),
        ("exit_session", [("exit_response", None), ("exit_session", None)], False),
    ],
)
def test_every_context_is_left_on_every_failure(fake, logs, sleeps, point, exits, retried):
    fake.plans = [{"fail_at": point, "error": ERROR}]
    result = fetch("http://h/", max_retries=1)
    (first, *rest) = fake.tries_events()
    assert [e for e in first if isinstance(e, tuple) and e[0].startswith("exit")] == exits
    assert len(rest) == (1 if retried else 0)
    assert result == {"success": False, "status_code": None, "content": None, "headers": {}, "error": "broken"}
    expected = [("ERROR", "Request attempt 1 failed: broken")]
    if retried:
        expected += [("INFO", "Retrying in 0.5s..."), ("ERROR", "Request attempt 2 failed: broken")]
    assert records(logs) == expected
    assert sleeps == ([0.5] if retried else [])


def test_swallowed_error_goes_on_to_the_next_try(fake, logs, sleeps):
    fake.plans = [{"fail_at": "text", "error": ERROR, "swallow": True}, {}]
    result = fetch("http://h/", max_retries=1)
    assert result["success"] is True
    assert fake.tries == 2 and records(logs) == [] and sleeps == []


@pytest.mark.parametrize("error", [KeyboardInterrupt(), SystemExit(3), asyncio.CancelledError()], ids=repr)
def test_errors_outside_exception_pass_after_leaving_the_contexts(fake, logs, sleeps, error):
    fake.plans = [{"fail_at": "text", "error": error}]
    with pytest.raises(type(error)):
        fetch("http://h/")
    assert fake.events[-2:] == [("exit_response", type(error)), ("exit_session", type(error))]
    assert fake.tries == 1 and records(logs) == [] and sleeps == []


def test_method_as_plain_text_fails_every_try(fake, logs, sleeps):
    result = fetch("http://h/", "GET", max_retries=1)
    message = "'str' object has no attribute 'value'"
    assert result["success"] is False and result["error"] == message
    assert [e for e in fake.events if e[0] in ("request", "exit_session")] == [("exit_session", AttributeError)] * 2
    assert records(logs) == [
        ("ERROR", f"Request attempt 1 failed: {message}"),
        ("INFO", "Retrying in 0.5s..."),
        ("ERROR", f"Request attempt 2 failed: {message}"),
    ]


@pytest.mark.parametrize("max_retries", [-1, -3])
def test_negative_retries_do_nothing(fake, logs, max_retries):
    assert fetch("http://h/", max_retries=max_retries) is None
    assert fake.events == [] and records(logs) == []


@pytest.mark.parametrize("max_retries, verify", [(1.5, True), ("3", True), (None, False)])
def test_retries_that_are_not_integers_raise_when_awaited(fake, max_retries, verify):
    coro = mod.async_fetch_url("http://h/", max_retries=max_retries, verify_ssl=verify)
    with pytest.raises(TypeError):
        asyncio.run(coro)
    assert fake.events == []


def test_empty_error_text_reports_the_repr(fake, logs):
    fake.plans = [{"fail_at": "enter_response", "error": asyncio.TimeoutError()}]
    result = fetch("http://h/", max_retries=0)
    assert result["error"] == "TimeoutError()"
    assert records(logs) == [("ERROR", "Request attempt 1 failed: TimeoutError()")]


@pytest.mark.parametrize(
    "url, shown",
    [
        ("http://alice:s3cret@h:1/p", "http://alice:***@h:1/p"),
        ("http://alice@h/", "http://alice@h/"),
        ("http://h/", "http://h/"),
    ],
)
def test_passwords_never_reach_the_log(fake, logs, url, shown):
    fake.plans = [{"fail_at": "request", "error": aiohttp.ClientError(f"cannot reach {url}")}]
    result = fetch(url, max_retries=0)
    assert records(logs) == [("ERROR", f"Request attempt 1 failed: cannot reach {shown}")]
    assert dict(fake.events[3][1])["url"] == url
    assert result["error"] == f"cannot reach {url}"



class AwaitsNothing:
    """Session stand-ins whose context methods break the protocol."""

    class BadEnter:
        def __aenter__(self):
            return 1

        async def __aexit__(self, *exc):
            return False

    class BadExit:
        async def __aenter__(self):
            return self

        def __aexit__(self, *exc):
            return "no"

    class NoExit:
        async def __aenter__(self):
            return self


@pytest.mark.parametrize("session", [AwaitsNothing.BadEnter, AwaitsNothing.BadExit, AwaitsNothing.NoExit, int])
def test_broken_session_protocol_fails_as_async_with_does(monkeypatch, logs, session):
    async def python_async_with():
        async with session():
            pass

    with pytest.raises(TypeError) as expected:
        asyncio.run(python_async_with())
    monkeypatch.setattr(mod, "aiohttp", types.SimpleNamespace(ClientTimeout=lambda **kw: None,
                                                               ClientSession=lambda **kw: session()))
    result = fetch("http://h/", max_retries=0)
    assert result["error"] == str(expected.value)
    assert records(logs) == [("ERROR", f"Request attempt 1 failed: {expected.value}")]

# ---- cancellation -------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "point, exits",
    [
        ("enter_session", []),
        ("enter_response", [("exit_session", asyncio.CancelledError)]),
        ("text", [("exit_response", asyncio.CancelledError), ("exit_session", asyncio.CancelledError)]),
    ],
)
def test_cancelled_during_a_request(fake, logs, sleeps, point, exits):
    async def run():
        fake.reached = asyncio.Event()
        fake.plans = [{"wait_at": point}]
        task = asyncio.create_task(mod.async_fetch_url("http://h/"))
        await fake.reached.wait()
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert task.cancelled()

    asyncio.run(run())
    assert [e for e in fake.events if isinstance(e, tuple) and e[0].startswith("exit")] == exits
    assert fake.tries == 1 and records(logs) == [] and sleeps == []


def test_cancelled_during_the_back_off_sleep(fake, logs, monkeypatch):
    async def run():
        asleep = asyncio.Event()
        delays = []

        async def sleep(delay):
            delays.append(delay)
            asleep.set()
            await asyncio.sleep(3600)

        monkeypatch.setattr(mod, "asyncio", types.SimpleNamespace(sleep=sleep))
        fake.plans = [{"fail_at": "request", "error": ERROR}]
        task = asyncio.create_task(mod.async_fetch_url("http://h/"))
        await asleep.wait()
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return delays

    assert asyncio.run(run()) == [0.5]
    assert fake.tries == 1
    assert records(logs) == [("ERROR", "Request attempt 1 failed: broken"), ("INFO", "Retrying in 0.5s...")]


def test_cancelled_during_a_real_request(hang_server, monkeypatch):
    sessions = []

    def recording(**kwargs):
        sessions.append(aiohttp.ClientSession(**kwargs))
        return sessions[-1]

    monkeypatch.setattr(mod, "aiohttp", types.SimpleNamespace(ClientTimeout=aiohttp.ClientTimeout,
                                                               ClientSession=recording))

    async def run():
        task = asyncio.create_task(mod.async_fetch_url(hang_server.url("/hang")))
        while not hang_server.server.arrived.is_set():
            await asyncio.sleep(0.01)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(run())
    assert len(sessions) == 1 and sessions[0].closed


def test_second_await_of_a_running_fetch_is_refused(hang_server):
    async def run():
        coro = mod.async_fetch_url(hang_server.url("/hang"))
        task = asyncio.ensure_future(coro)
        while not hang_server.server.arrived.is_set():
            await asyncio.sleep(0.01)

        async def await_again():
            return await coro

        # A task of its own, so that a coroutine it took over still ends.
        second = asyncio.ensure_future(await_again())
        await asyncio.sleep(0)
        hang_server.server.release.set()
        return await asyncio.gather(task, second, return_exceptions=True)

    result, refused = asyncio.run(run())
    assert isinstance(refused, RuntimeError) and str(refused) == "coroutine is being awaited already"
    assert result["success"] is True and result["content"] == "late"


# ---- the error being handled ------------------------------------------------------------------


async def reference_fetch(url, method=mod.HTTPMethod.GET, timeout=10, max_retries=3, backoff_factor=0.5):
    """The retry loop of async_fetch_url as a plain ``async def``, through the
    module's libraries and logger (failures only)."""
    for attempt in range(max_retries + 1):
        try:
            client_timeout = mod.aiohttp.ClientTimeout(total=timeout)
            async with mod.aiohttp.ClientSession(timeout=client_timeout) as session:
                async with session.request(method=method.value, url=url, headers=None, params=None, data=None,
                                           json=None, ssl=None, proxy=None) as response:
                    return await response.text()
        except Exception as e:
            mod.logger.error(f"Request attempt {attempt + 1} failed: {e}")
            if attempt < max_retries:
                sleep_time = backoff_factor * (2 ** attempt)
                mod.logger.info(f"Retrying in {sleep_time:.1f}s...")
                await mod.asyncio.sleep(sleep_time)
            else:
                return {"success": False, "status_code": None, "content": None, "headers": {}, "error": str(e)}
    return None


@pytest.fixture
def handled(monkeypatch, logs):
    """What sys.exception() is in each log call of the module and in its
    back-off sleep, which then waits until it is interrupted.  ``asleep`` is
    set once the sleep is reached; ``forever`` is what the sleep awaits."""

    class Watch(logging.Handler):
        def emit(self, record):
            state.seen.append((record.levelname, chain(sys.exception())))

    async def sleep(delay):
        state.seen.append(("sleep", chain(sys.exception())))
        if state.asleep is not None:
            state.asleep.set()
        await state.forever()

    state = types.SimpleNamespace(seen=[], asleep=None, forever=None)
    monkeypatch.setattr(mod, "asyncio", types.SimpleNamespace(sleep=sleep))
    handler = Watch()
    logger = logging.getLogger(LOGGER)
    logger.addHandler(handler)
    yield state
    logger.removeHandler(handler)


@pytest.mark.parametrize("real", [False, True], ids=["failing fake", "refused connection"])
def test_cancelled_during_the_back_off_the_error_is_the_context(fake, handled, refused_url, monkeypatch, real):
    if real:
        monkeypatch.setattr(mod, "aiohttp", aiohttp)

    def outcome(fetcher):
        handled.seen = []
        fake.plans = [{"fail_at": "request", "error": ValueError("broken")}]

        async def run():
            handled.asleep = asyncio.Event()
            handled.forever = asyncio.get_running_loop().create_future
            task = asyncio.ensure_future(fetcher(refused_url if real else "http://h/"))
            await handled.asleep.wait()
            task.cancel()
            try:
                await task
            except asyncio.CancelledError as e:
                return chain(e), handled.seen

        return asyncio.run(run())

    native = outcome(mod.async_fetch_url)
    assert native == outcome(reference_fetch)
    cancelled, seen = native
    error = seen[0][1]
    assert error[0][0] is (aiohttp.ClientConnectorError if real else ValueError)
    assert [where for where, _ in seen] == ["ERROR", "INFO", "sleep"]
    assert all(handled_there == error for _, handled_there in seen)
    assert cancelled[-len(error):] == error and cancelled[0][0] is asyncio.CancelledError


def test_the_handled_error_ends_with_its_try(fake, handled, monkeypatch):
    handled.forever = lambda: asyncio.sleep(0)
    timeout = fake.ClientTimeout

    def watched_timeout(**kwargs):
        handled.seen.append(("try", chain(sys.exception())))
        return timeout(**kwargs)

    monkeypatch.setattr(fake, "ClientTimeout", watched_timeout)

    def outcome(fetcher):
        handled.seen = []
        fake.tries = 0
        fake.plans = [{"fail_at": "request", "error": ValueError("first")}, {}]
        return asyncio.run(fetcher("http://h/", max_retries=1)), handled.seen

    native = outcome(mod.async_fetch_url)
    assert native[1] == outcome(reference_fetch)[1]
    assert native[1] == [("try", []), ("ERROR", [(ValueError, "first")]), ("INFO", [(ValueError, "first")]),
                         ("sleep", [(ValueError, "first")]), ("try", [])]
    assert native[0]["success"] is True


class Yielding:
    def __await__(self):
        yield "asleep"


@pytest.mark.parametrize("thrown", [KeyError("k"), asyncio.CancelledError(), ValueError("broken")], ids=repr)
def test_error_thrown_in_during_the_back_off_chains_onto_the_handled_one(fake, handled, thrown):
    handled.forever = Yielding

    def outcome(fetcher):
        handled.seen = []
        fake.plans = [{"fail_at": "request", "error": ValueError("broken")}]
        coro = fetcher("http://h/")
        assert coro.send(None) == "asleep"
        with pytest.raises(BaseException) as raised:
            coro.throw(type(thrown)(*thrown.args))
        return chain(raised.value), handled.seen

    native = outcome(mod.async_fetch_url)
    assert native == outcome(reference_fetch)
    assert native[0] == [(type(thrown), str(thrown)), (ValueError, "broken")]


# ---- against local servers ------------------------------------------------------------------


@pytest.mark.parametrize("status", [200, 204, 299, 404, 500])
def test_statuses(http_server, logs, sleeps, status):
    result = fetch(http_server.url(f"/status/{status}"))
    success = 200 <= status < 300
    assert list(result) == ["success", "status_code", "content", "headers", "error"]
    assert result["success"] is success and result["status_code"] == status
    assert result["content"] == (("" if status == 204 else f"status {status}") if success else None)
    assert result["error"] == (None if success else f"HTTP error {status}")
    assert type(result["headers"]) is dict and result["headers"]["Connection"] == "close"
    assert records(logs) == [] and sleeps == []


def test_body_and_headers_as_the_synchronous_helper_gives_them(http_server):
    for path in ("/bytes", "/repeated"):
        url = http_server.url(path)
        coro_result, sync_result = fetch(url), mod.fetch_url(url)
        assert coro_result["content"] == sync_result["content"]
        for name in ("Content-Type", "X-Dup"):
            assert coro_result["headers"].get(name) == sync_result["headers"].get(name)
    assert coro_result["headers"]["X-Dup"] == "a, b, c"
    assert fetch(http_server.url("/bytes"))["content"] == "café \ufffd\ufffd end"


def test_request_arguments_reach_the_server(http_server):
    result = fetch(http_server.url("/echo"), mod.HTTPMethod.POST, {"X-Token": "t"}, {"q": "1"}, None, {"a": 1})
    echo = json.loads(result["content"])
    assert echo["method"] == "POST" and echo["path"] == "/echo?q=1"
    assert echo["headers"]["x-token"] == "t" and echo["body"] == '{"a": 1}'


def test_refused_connection_follows_the_retry_schedule(refused_url, logs, sleeps):
    result = fetch(refused_url, max_retries=2)
    got = records(logs)
    assert [lv for lv, _ in got] == ["ERROR", "INFO", "ERROR", "INFO", "ERROR"]
    for number, (_, text) in enumerate(got[0::2], 1):
        assert text.startswith(f"Request attempt {number} failed: Cannot connect to host 127.0.0.1:")
    assert [t for _, t in got[1::2]] == ["Retrying in 0.5s...", "Retrying in 1.0s..."]
    assert sleeps == [0.5, 1.0]
    assert result == {"success": False, "status_code": None, "content": None, "headers": {},
                      "error": got[-1][1][len("Request attempt 3 failed: "):]}


def test_time_out_is_retried_and_reported_by_its_repr(http_server, logs, sleeps):
    result = fetch(http_server.url("/slow"), timeout=0.2, max_retries=1)
    assert result["error"] == "TimeoutError()"
    assert [t for lv, t in records(logs) if lv == "ERROR"] == [
        "Request attempt 1 failed: TimeoutError()",
        "Request attempt 2 failed: TimeoutError()",
    ]


@pytest.mark.parametrize("verify, success", [(False, True), (True, False)])
def test_self_signed_certificate(tls_server, sleeps, verify, success):
    result = fetch(tls_server.url("/status/200"), verify_ssl=verify, max_retries=0)
    assert result["success"] is success
    if not success:
        assert "CERTIFICATE_VERIFY_FAILED" in result["error"]


def test_concurrent_calls_share_nothing(http_server):
    async def run():
        return await asyncio.gather(*(mod.async_fetch_url(http_server.url(f"/status/{200 + i}")) for i in range(20)))

    results = asyncio.run(run())
    assert [r["status_code"] for r in results] == [200 + i for i in range(20)]
    assert len({id(r["headers"]) for r in results}) == 20


# ---- main -----------------------------------------------------------------------------------------


@pytest.fixture
def redirected_main(monkeypatch):
    """main's fetch, sent to a URL of the test's choice; records main's call."""
    calls = []
    target = {}
    real = mod.async_fetch_url

    def redirect(url, **kwargs):
        calls.append((url, list(kwargs.items())))
        return real(target["url"], **kwargs)

    monkeypatch.setattr(mod, "async_fetch_url", redirect)
    return calls, target


def test_main_prints_the_content(http_server, redirected_main, capsys):
    calls, target = redirected_main
    target["url"] = http_server.url("/status/200")
    assert asyncio.run(mod.main()) is None
    assert capsys.readouterr().out == "请求成功： status 200\n"
    ((url, kwargs),) = calls
    assert url.startswith("https://") and url.endswith(".xml")
    assert kwargs == [("method", mod.HTTPMethod.GET), ("proxy", None), ("timeout", 5), ("max_retries", 2)]


def test_main_prints_the_error(refused_url, redirected_main, sleeps, capsys):
    _, target = redirected_main
    target["url"] = refused_url
    asyncio.run(mod.main())
    out = capsys.readouterr().out
    assert out.startswith("请求失败： Cannot connect to host 127.0.0.1:") and out.endswith("\n")
    assert sleeps == [0.5, 1.0]
