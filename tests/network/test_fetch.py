"""Tests of the module ``vantrel_core.network.requests``: the module itself,
``HTTPMethod``, ``is_url`` and the synchronous ``fetch_url``."""

from __future__ import annotations

import enum
import inspect
import json
import logging
import os
import subprocess
import sys
import textwrap
import types
import warnings
from typing import Any, Dict, Optional, Union

import pytest
import requests as requests_package

from logged import LOGGER, chain, records
from vantrel_core.network import requests as mod



@pytest.fixture
def sleeps(monkeypatch):
    """time.sleep as the module sees it, recording the delays instead of sleeping."""
    delays = []
    monkeypatch.setattr(mod, "time", types.SimpleNamespace(sleep=delays.append))
    return delays


class FakeResponse:
    def __init__(self, status=200, text="body", headers=None):
        self.status_code = status
        self.text = text
        self.headers = requests_package.structures.CaseInsensitiveDict(headers or {"X-Test": "1"})


@pytest.fixture
def fake_request(monkeypatch):
    """requests.request as the module sees it: records every call (keywords in
    order) and answers from ``outcomes`` (a response or an exception to raise),
    the last one repeating."""

    class Fake:
        calls: list = []
        outcomes: list = [FakeResponse()]

        def __call__(self, *args, **kwargs):
            self.calls.append((args, list(kwargs.items())))
            outcome = self.outcomes[min(len(self.calls), len(self.outcomes)) - 1]
            if isinstance(outcome, BaseException):
                raise outcome
            return outcome

    fake = Fake()
    fake.calls = []
    monkeypatch.setattr(
        mod, "requests", types.SimpleNamespace(request=fake, exceptions=requests_package.exceptions)
    )
    return fake


def run_python(code, env=None):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, env=env)


# ---- the module -------------------------------------------------------------------------


def test_module_binds_exactly_its_names():
    names = {n for n in vars(mod) if not n.startswith("__")}
    assert names == {
        "Enum", "aiohttp", "asyncio", "ssl", "requests", "time", "logging", "urlparse",
        "Optional", "Dict", "Any", "Union",
        "logger", "HTTPMethod", "is_url", "fetch_url", "async_fetch_url", "main",
    }


def test_requests_is_the_http_package():
    assert mod.requests is requests_package
    assert mod.requests.request is requests_package.request


def test_import_configures_logging_once_and_does_nothing_else():
    r = run_python(
        """
        import logging, sys
        import vantrel_core.network.requests as m
        root = logging.getLogger()
        (handler,) = root.handlers
        assert type(handler) is logging.StreamHandler and handler.stream is sys.stderr
        assert root.level == logging.INFO
        assert m.logger is logging.getLogger("vantrel_core.network.requests")
        assert m.logger.level == logging.NOTSET and not m.logger.handlers
        m.logger.debug("hidden")
        m.logger.info("shown")
        """
    )
    assert r.returncode == 0, r.stderr
    assert r.stdout == ""
    assert r.stderr == "INFO:vantrel_core.network.requests:shown\n"


def test_import_leaves_configured_logging_alone():
    r = run_python(
        """
        import logging
        logging.basicConfig(level=logging.WARNING, format="%(message)s")
        before = list(logging.getLogger().handlers)
        import vantrel_core.network.requests as m
        assert logging.getLogger().handlers == before
        assert logging.getLogger().level == logging.WARNING
        m.logger.info("hidden")
        """
    )
    assert r.returncode == 0, r.stderr
    assert r.stdout == r.stderr == ""


def test_module_folder_on_the_path_is_refused():
    # With the module's own folder on sys.path, `import requests` would find
    # the module itself; the import then fails instead of binding it.
    folder = os.path.dirname(mod.__file__)
    env = dict(os.environ, PYTHONPATH=folder)
    r = run_python("import vantrel_core.network.requests", env=env)
    assert r.returncode != 0
    assert "ImportError: the requests package is hidden by the module vantrel_core.network.requests" in r.stderr


# ---- HTTPMethod -------------------------------------------------------------------------


def test_http_method_is_a_text_enumeration():
    HTTPMethod = mod.HTTPMethod
    assert HTTPMethod.__bases__ == (str, enum.Enum)
    assert HTTPMethod.__module__ == LOGGER and HTTPMethod.__qualname__ == "HTTPMethod"
    names = ["GET", "POST", "PUT", "DELETE", "PATCH", "HEAD", "OPTIONS"]
    assert [m.name for m in HTTPMethod] == names
    assert [m.value for m in HTTPMethod] == names
    assert HTTPMethod.GET == "GET" and isinstance(HTTPMethod.GET, str)
    assert str(HTTPMethod.GET) == f"{HTTPMethod.GET}" == "HTTPMethod.GET"


# ---- signatures ----------------------------------------------------------------------------


def _reference(last, last_type):
    def fetch(
        url: str,
        method: mod.HTTPMethod = mod.HTTPMethod.GET,
        headers: Optional[Dict[str, str]] = None,
        params: Optional[Dict[str, Any]] = None,
        data: Optional[Union[Dict[str, Any], str]] = None,
        json_data: Optional[Dict[str, Any]] = None,
        timeout: int = 10,
        max_retries: int = 3,
        backoff_factor: float = 0.5,
        verify_ssl: bool = True,
        last: Any = None,
    ) -> Dict[str, Any]:
        pass

    sig = inspect.signature(fetch, eval_str=True)
    params = list(sig.parameters.values())
    params[-1] = params[-1].replace(name=last, annotation=last_type)
    return sig.replace(parameters=params)


@pytest.mark.parametrize(
    "name, last, last_type",
    [("fetch_url", "proxies", Optional[Dict[str, str]]), ("async_fetch_url", "proxy", Optional[str])],
)
def test_fetch_signatures(name, last, last_type):
    fn = getattr(mod, name)
    assert inspect.signature(fn) == _reference(last, last_type)
    assert fn.__defaults__[0] is mod.HTTPMethod.GET
    assert fn.__module__ == LOGGER and fn.__qualname__ == name


def test_small_signatures():
    assert inspect.signature(mod.is_url) == inspect.signature(lambda s: None).replace(
        parameters=[inspect.Parameter("s", inspect.Parameter.POSITIONAL_OR_KEYWORD, annotation=str)],
        return_annotation=bool,
    )
    assert inspect.signature(mod.main) == inspect.Signature()


# ---- is_url ---------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "value, expected",
    [
        ("https://example.org", True),
        ("http://example.org/path?q=1", True),
        ("HTTPS://EXAMPLE.ORG", True),
        ("ftp://example.org", False),
        ("https:///path", False),
        ("example.org/path", False),
        ("", False),
        (None, False),
        (42, False),
        (b"http://example.org", False),
        ("http://[::1/", False),  # the splitter refuses an unclosed bracket
    ],
)
def test_is_url(value, expected):
    assert mod.is_url(value) is expected


def test_is_url_lets_non_exceptions_pass(monkeypatch):
    def interrupted(s):
        raise KeyboardInterrupt

    monkeypatch.setattr(mod, "urlparse", interrupted)
    with pytest.raises(KeyboardInterrupt):
        mod.is_url("http://example.org")


# ---- fetch_url against a local server -----------------------------------------------------


@pytest.mark.parametrize("status", [200, 204, 299])
def test_success_statuses(http_server, logs, status):
    url = http_server.url(f"/status/{status}")
    result = mod.fetch_url(url)
    assert list(result) == ["success", "status_code", "content", "headers", "error"]
    assert result["success"] is True and result["status_code"] == status and result["error"] is None
    assert result["content"] == ("" if status == 204 else f"status {status}")
    assert type(result["headers"]) is dict and result["headers"]["Connection"] == "close"
    assert records(logs) == [("DEBUG", f"[HTTPMethod.GET] Attempt 1: {url}")]


@pytest.mark.parametrize("status", [199, 300, 404, 500])
def test_other_statuses_fail_at_once(http_server, logs, sleeps, status):
    url = http_server.url(f"/status/{status}")
    result = mod.fetch_url(url)
    assert result == {
        "success": False,
        "status_code": status,
        "content": None,
        "headers": result["headers"],
        "error": f"HTTP error {status}",
    }
    assert type(result["headers"]) is dict and "Server" in result["headers"]
    assert records(logs) == [
        ("DEBUG", f"[HTTPMethod.GET] Attempt 1: {url}"),
        ("WARNING", f"Non-success status code: {status}"),
    ]
    assert sleeps == []


def test_body_is_decoded_with_replacement_and_repeated_headers_joined(http_server):
    assert mod.fetch_url(http_server.url("/bytes"))["content"] == "café \ufffd\ufffd end"
    assert mod.fetch_url(http_server.url("/repeated"))["headers"]["X-Dup"] == "a, b, c"


@pytest.mark.parametrize(
    "method, kwargs, expected",
    [
        ("GET", {"params": {"q": "1 2"}, "headers": {"X-Token": "t"}}, {"path": "/echo?q=1+2", "x-token": "t"}),
        ("POST", {"json_data": {"a": [1, 2]}}, {"body": '{"a": [1, 2]}', "content-type": "application/json"}),
        ("PUT", {"data": {"k": "v"}}, {"body": "k=v", "content-type": "application/x-www-form-urlencoded"}),
        ("PATCH", {"data": "raw text"}, {"body": "raw text"}),
        ("DELETE", {}, {}),
        ("OPTIONS", {}, {}),
    ],
)
def test_request_arguments_reach_the_server(http_server, method, kwargs, expected):
    result = mod.fetch_url(http_server.url("/echo"), getattr(mod.HTTPMethod, method), **kwargs)
    echo = json.loads(result["content"])
    assert echo["method"] == method
    seen = {"path": echo["path"], "body": echo["body"], **echo["headers"]}
    assert {k: seen[k] for k in expected} == expected


def test_head_request(http_server):
    result = mod.fetch_url(http_server.url("/echo"), mod.HTTPMethod.HEAD)
    assert result["success"] is True and result["content"] == ""


def test_refused_connection_follows_the_retry_schedule(refused_url, logs, sleeps):
    result = mod.fetch_url(refused_url)
    errors = [text for level, text in records(logs) if level == "ERROR"]
    assert records(logs) == [
        ("DEBUG", f"[HTTPMethod.GET] Attempt 1: {refused_url}"),
        ("ERROR", errors[0]),
        ("INFO", "Retrying after 0.5 seconds..."),
        ("DEBUG", f"[HTTPMethod.GET] Attempt 2: {refused_url}"),
        ("ERROR", errors[1]),
        ("INFO", "Retrying after 1.0 seconds..."),
        ("DEBUG", f"[HTTPMethod.GET] Attempt 3: {refused_url}"),
        ("ERROR", errors[2]),
        ("INFO", "Retrying after 2.0 seconds..."),
        ("DEBUG", f"[HTTPMethod.GET] Attempt 4: {refused_url}"),
        ("ERROR", errors[3]),
    ]
    assert all(e.startswith("Request exception: HTTPConnectionPool(host='127.0.0.1'") for e in errors)
    assert sleeps == [0.5, 1.0, 2.0]
    assert result == {
        "success": False,
        "status_code": None,
        "content": None,
        "headers": {},
        "error": errors[3][len("Request exception: "):],
    }


@pytest.mark.parametrize(
    "max_retries, backoff_factor, delays, shown",
    [
        (0, 0.5, [], []),
        (2, 0, [0, 0], ["0.0", "0.0"]),
        (3, 0.25, [0.25, 0.5, 1.0], ["0.2", "0.5", "1.0"]),
        (1, 3, [3], ["3.0"]),
    ],
)
def test_back_off_delays(refused_url, logs, sleeps, max_retries, backoff_factor, delays, shown):
    result = mod.fetch_url(refused_url, max_retries=max_retries, backoff_factor=backoff_factor)
    assert result["success"] is False and result["status_code"] is None
    assert sleeps == delays
    assert [t for lv, t in records(logs) if lv == "INFO"] == [f"Retrying after {s} seconds..." for s in shown]
    assert sum(lv == "ERROR" for lv, _ in records(logs)) == max_retries + 1


def test_url_without_scheme_is_retried(logs, sleeps):
    result = mod.fetch_url("example.org/path")
    assert sleeps == [0.5, 1.0, 2.0] and sum(sleeps) == 3.5
    assert result["error"].startswith("Invalid URL 'example.org/path': No scheme supplied")


def test_failure_results_never_share_headers(refused_url, sleeps):
    first = mod.fetch_url(refused_url, max_retries=0)
    second = mod.fetch_url(refused_url, max_retries=0)
    assert first["headers"] == second["headers"] == {}
    assert first["headers"] is not second["headers"]


@pytest.mark.parametrize("verify, success", [(False, True), (True, False)])
def test_self_signed_certificate(tls_server, sleeps, verify, success):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # urllib3 warns about unverified requests
        result = mod.fetch_url(tls_server.url("/status/200"), verify_ssl=verify, max_retries=0)
    assert result["success"] is success
    if not success:
        assert "CERTIFICATE_VERIFY_FAILED" in result["error"]


# ---- fetch_url with a fake requests.request -----------------------------------------------


def test_exact_keywords_in_order(fake_request):
    marker = object()
    result = mod.fetch_url(
        "http://h/", mod.HTTPMethod.POST, {"H": "1"}, {"p": 1}, "data", {"j": 2}, 7, 0, 0.1, False, marker
    )
    assert fake_request.calls == [
        (
            (),
            [
                ("method", "POST"),
                ("url", "http://h/"),
                ("headers", {"H": "1"}),
                ("params", {"p": 1}),
                ("data", "data"),
                ("json", {"j": 2}),
                ("timeout", 7),
                ("verify", False),
                ("proxies", marker),
            ],
        )
    ]
    assert type(fake_request.calls[0][1][0][1]) is str  # the member's value, not the member
    assert result == {"success": True, "status_code": 200, "content": "body", "headers": {"X-Test": "1"}, "error": None}


def test_method_as_plain_text_is_logged_then_escapes(fake_request, logs):
    with pytest.raises(AttributeError):
        mod.fetch_url("http://h/", "GET")
    assert fake_request.calls == []
    assert records(logs) == [("DEBUG", "[GET] Attempt 1: http://h/")]


@pytest.mark.parametrize("max_retries", [-1, -5])
def test_negative_retries_do_nothing(fake_request, logs, max_retries):
    assert mod.fetch_url("http://h/", max_retries=max_retries) is None
    assert fake_request.calls == [] and records(logs) == []


@pytest.mark.parametrize("max_retries", [1.5, "3", None])
def test_retries_that_are_not_integers_raise(fake_request, max_retries):
    with pytest.raises(TypeError):
        mod.fetch_url("http://h/", max_retries=max_retries)
    assert fake_request.calls == []


@pytest.mark.parametrize(
    "error", [ValueError("bad argument"), TypeError("unsupported"), KeyboardInterrupt()], ids=repr
)
def test_other_errors_escape_unchanged(fake_request, logs, sleeps, error):
    fake_request.outcomes = [error]
    with pytest.raises(type(error)) as raised:
        mod.fetch_url("http://h/")
    assert raised.value is error
    assert len(fake_request.calls) == 1 and sleeps == []
    assert [lv for lv, _ in records(logs)] == ["DEBUG"]


def test_request_errors_of_every_kind_are_retried(fake_request, logs, sleeps):
    exc = requests_package.exceptions
    fake_request.outcomes = [exc.Timeout("slow"), exc.SSLError("tls"), exc.InvalidURL("url"), FakeResponse(201)]
    result = mod.fetch_url("http://h/")
    assert result["success"] is True and result["status_code"] == 201
    assert [t for lv, t in records(logs) if lv == "ERROR"] == [
        "Request exception: slow",
        "Request exception: tls",
        "Request exception: url",
    ]
    assert sleeps == [0.5, 1.0, 2.0]


def test_request_error_class_is_looked_up_when_matched(fake_request, sleeps):
    class Custom(Exception):
        pass

    fake_request.outcomes = [Custom("x")]
    mod.requests.exceptions = types.SimpleNamespace(RequestException=Custom)
    assert mod.fetch_url("http://h/", max_retries=1)["error"] == "x"
    assert len(fake_request.calls) == 2


def test_library_functions_are_read_at_call_time(monkeypatch, fake_request):
    replaced = []
    monkeypatch.setattr(mod.requests, "request", lambda **kw: replaced.append(kw) or FakeResponse())
    mod.fetch_url("http://h/")
    assert len(replaced) == 1 and fake_request.calls == []


def test_empty_error_text_reports_the_repr(fake_request, logs, sleeps):
    fake_request.outcomes = [requests_package.exceptions.ConnectionError()]
    result = mod.fetch_url("http://h/", max_retries=0)
    assert result["error"] == "ConnectionError()"
    assert ("ERROR", "Request exception: ConnectionError()") in records(logs)


@pytest.mark.parametrize(
    "url, shown",
    [
        ("http://alice:s3cret@h:1/p", "http://alice:***@h:1/p"),
        ("https://alice:s3:cr@et@h/p?x=1", "https://alice:***@h/p?x=1"),
        ("//alice:s3cret@h/", "//alice:***@h/"),
        ("http://alice@h/", "http://alice@h/"),
        ("http://alice:@h/", "http://alice:@h/"),
        ("http://h/alice:s3cret@x", "http://h/alice:s3cret@x"),  # not user-info: in the path
    ],
)
def test_passwords_never_reach_the_log(fake_request, logs, sleeps, url, shown):
    fake_request.outcomes = [requests_package.exceptions.ConnectionError(f"cannot reach {url}")]
    result = mod.fetch_url(url, max_retries=0)
    assert records(logs) == [
        ("DEBUG", f"[HTTPMethod.GET] Attempt 1: {shown}"),
        ("ERROR", f"Request exception: cannot reach {shown}"),
    ]
    # the request and the result keep the URL as given
    assert fake_request.calls[0][1][1] == ("url", url)
    assert result["error"] == f"cannot reach {url}"


def test_password_of_a_url_in_bytes_never_reaches_the_log(fake_request, logs):
    mod.fetch_url(b"http://alice:s3cret@h/", max_retries=0)
    assert records(logs) == [("DEBUG", "[HTTPMethod.GET] Attempt 1: b'http://alice:***@h/'")]


# ---- the error being handled ------------------------------------------------------------------


def reference_fetch_url(url, method=mod.HTTPMethod.GET, max_retries=3, backoff_factor=0.5, proxies=None):
    """The retry loop of fetch_url as plain Python, through the module's
    libraries and logger (failures only)."""
    for attempt in range(max_retries + 1):
        try:
            mod.logger.debug(f"[{method}] Attempt {attempt + 1}: {url}")
            return mod.requests.request(method=method.value, url=url, headers=None, params=None, data=None, json=None,
                                        timeout=10, verify=True, proxies=proxies)
        except mod.requests.exceptions.RequestException as e:
            mod.logger.error(f"Request exception: {e}")
            if attempt < max_retries:
                sleep_time = backoff_factor * (2 ** attempt)
                mod.logger.info(f"Retrying after {sleep_time:.1f} seconds...")
                mod.time.sleep(sleep_time)
            else:
                return {"success": False, "status_code": None, "content": None, "headers": {}, "error": str(e)}
    return None


class WatchedExceptions:
    """requests.exceptions, noting what is being handled when the except
    clause reads its class."""

    def __init__(self, seen):
        self.seen = seen

    @property
    def RequestException(self):
        self.seen.append(("except clause", chain(sys.exception())))
        return requests_package.exceptions.RequestException


@pytest.fixture
def watched(monkeypatch, logs):
    """What sys.exception() is in each log call of the module, in the except
    clause and in the back-off sleep, which is interrupted: by a
    KeyboardInterrupt raised in it, or by SIGINT."""
    import signal

    state = types.SimpleNamespace(seen=[], interrupt=None)

    class Watch(logging.Handler):
        def emit(self, record):
            state.seen.append((record.levelname, chain(sys.exception())))

    def sleep(delay):
        state.seen.append(("sleep", chain(sys.exception())))
        if state.interrupt == "SIGINT":
            signal.raise_signal(signal.SIGINT)
        if state.interrupt:
            raise KeyboardInterrupt("during the sleep")

    monkeypatch.setattr(mod, "time", types.SimpleNamespace(sleep=sleep))
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    handler = Watch()
    logger = logging.getLogger(LOGGER)
    logger.addHandler(handler)
    yield state
    logger.removeHandler(handler)
    signal.signal(signal.SIGINT, previous)


@pytest.mark.parametrize("interrupt", ["KeyboardInterrupt", "SIGINT"])
@pytest.mark.parametrize("real", [False, True], ids=["failing fake", "refused connection"])
def test_interrupted_back_off_has_the_request_error_as_context(monkeypatch, watched, refused_url, interrupt, real):
    watched.interrupt = interrupt

    def outcome(fetch):
        watched.seen = []
        if real:
            library = types.SimpleNamespace(request=requests_package.request, exceptions=WatchedExceptions(watched.seen))
        else:
            def request(**kwargs):
                raise requests_package.exceptions.ConnectionError("down")

            library = types.SimpleNamespace(request=request, exceptions=WatchedExceptions(watched.seen))
        monkeypatch.setattr(mod, "requests", library)
        with pytest.raises(KeyboardInterrupt) as raised:
            fetch(refused_url if real else "http://h/")
        return chain(raised.value), watched.seen

    native = outcome(mod.fetch_url)
    assert native == outcome(reference_fetch_url)
    interrupted, seen = native
    assert [where for where, _ in seen] == ["DEBUG", "except clause", "ERROR", "INFO", "sleep"]
    error = seen[1][1]
    assert error[0][0] is requests_package.exceptions.ConnectionError
    assert seen[0][1] == [] and all(handled == error for _, handled in seen[1:])
    assert interrupted[0][0] is KeyboardInterrupt and interrupted[1:] == error


def test_the_handled_error_ends_with_its_try(monkeypatch, watched):
    def outcome(fetch):
        watched.seen = []
        answers = [requests_package.exceptions.ConnectionError("first"), FakeResponse()]

        def request(**kwargs):
            answer = answers.pop(0)
            if isinstance(answer, BaseException):
                raise answer
            return answer

        monkeypatch.setattr(mod, "requests", types.SimpleNamespace(request=request,
                                                                   exceptions=WatchedExceptions(watched.seen)))
        fetch("http://h/", max_retries=1)
        return watched.seen

    first = [(requests_package.exceptions.ConnectionError, "first")]
    native = outcome(mod.fetch_url)
    assert native == outcome(reference_fetch_url)
    assert native == [("DEBUG", []), ("except clause", first), ("ERROR", first), ("INFO", first), ("sleep", first),
                      ("DEBUG", [])]
