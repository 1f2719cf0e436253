"""Tests of the web text-search client ``vantrel_core.network.seekwell``.

There is no network here: every test that constructs a ``Worker`` replaces
the module's ``DDGS`` with a fake client that records how it is called.
"""

from __future__ import annotations

import dataclasses
import inspect
import pickle
import subprocess
import sys
import textwrap
from collections.abc import Mapping

import pytest

from vantrel_core.network import seekwell as sw

MODULE = "vantrel_core.network.seekwell"
QUERY_MESSAGE = "query 不能为空且必须为字符串。"
FAILED = "DuckDuckGo 搜索失败"
DEFAULT_TEXT_KW = [
    ("region", "wt-wt"),
    ("safesearch", "moderate"),
    ("timelimit", None),
    ("backend", "duckduckgo"),
    ("max_results", 20),
]


# ---- fake client -------------------------------------------------------------------

_MISSING = object()


class FakeDDGS:
    """Records constructor and ``text`` calls (keywords in the order given).

    ``answer`` is what ``text`` returns, or raises when it is an exception;
    ``close_impl`` is the instance's ``close`` attribute (absent when
    ``_MISSING``).
    """

    instances: list[FakeDDGS] = []
    answer: object = None
    close_impl: object = _MISSING

    def __init__(self, *args, **kwargs):
        self.init_args = args
        self.init_kwargs = list(kwargs.items())
        self.text_calls: list[tuple[tuple, list]] = []
        self.closed = 0
        if type(self).close_impl is not _MISSING:
            self.close = type(self).close_impl
        FakeDDGS.instances.append(self)

    def text(self, *args, **kwargs):
        self.text_calls.append((args, list(kwargs.items())))
        if isinstance(self.answer, BaseException):
            raise self.answer
        return self.answer


@pytest.fixture
def fake(monkeypatch):
    """A fresh fake client class bound as the module's DDGS."""

    class Client(FakeDDGS):
        pass

    FakeDDGS.instances = []
    monkeypatch.setattr(sw, "DDGS", Client)
    return Client


@pytest.fixture
def worker(fake):
    return sw.Worker()


def client_of(worker):
    return worker._ddgs


# ---- SearchResult --------------------------------------------------------------------


def test_search_result_is_a_plain_dataclass():
    r = sw.SearchResult("t", "h", "b")
    assert dataclasses.is_dataclass(sw.SearchResult)
    assert [f.name for f in dataclasses.fields(sw.SearchResult)] == ["title", "href", "body"]
    assert list(dataclasses.asdict(r).items()) == [("title", "t"), ("href", "h"), ("body", "b")]
    assert repr(r) == "SearchResult(title='t', href='h', body='b')"
    assert r == sw.SearchResult(title="t", href="h", body="b")
    assert r != sw.SearchResult("t", "h", "other")
    r.title = "changed"
    assert r.title == "changed"
    with pytest.raises(TypeError):
        sw.SearchResult("t", "h")
    assert sw.SearchResult.__module__ == MODULE
    assert sw.SearchResult.from_raw.__qualname__ == "SearchResult.from_raw"


@pytest.mark.parametrize(
    "raw, expected",
    [
        ({"title": " A ", "href": None, "body": "b"}, ("A", "", "b")),
        ({}, ("", "", "")),
        ({"title": "", "href": 0, "body": []}, ("", "", "")),
        ({"title": "\t x y \n", "href": "  http://127.0.0.1/a ", "body": "\u3000正文\u3000"},
         ("x y", "http://127.0.0.1/a", "正文")),
        ({"title": "t", "href": "h", "body": "b", "extra": 1}, ("t", "h", "b")),
    ],
)
def test_from_raw_fields(raw, expected):
    assert sw.SearchResult.from_raw(raw) == sw.SearchResult(*expected)


class GetOnly:
    """Not a dict: only a get method, as from_raw needs."""

    def __init__(self, data):
        self.data = data
        self.asked = []

    def get(self, key):
        self.asked.append(key)
        return self.data.get(key)


def test_from_raw_reads_any_object_with_get_in_field_order():
    src = GetOnly({"title": " T ", "body": "B"})
    assert sw.SearchResult.from_raw(src) == sw.SearchResult("T", "", "B")
    assert src.asked == ["title", "href", "body"]


def test_from_raw_on_a_subclass_builds_the_subclass():
    class Tagged(sw.SearchResult):
        pass

    r = Tagged.from_raw({"title": "t"})
    assert type(r) is Tagged
    assert r == Tagged("t", "", "")


@pytest.mark.parametrize("raw", [{"title": 5}, {"title": "t", "href": 3.5}, {"body": ["x"]}])
def test_from_raw_with_a_true_non_text_value_raises_attribute_error(raw):
    with pytest.raises(AttributeError, match="has no attribute 'strip'"):
        sw.SearchResult.from_raw(raw)


# ---- DuckError -----------------------------------------------------------------------

CAUSE = ValueError("bad")

# (query, backend, params, cause) -> text form; every combination of parts.
TEXT_FORMS = [
    ((None, None, None, None), "[DuckError] x"),
    (("q", None, None, None), "[DuckError] x | query='q'"),
    ((None, "b", None, None), "[DuckError] x | backend=b"),
    ((None, None, {"k": 1}, None), "[DuckError] x | params={'k': 1}"),
    ((None, None, None, CAUSE), "[DuckError] x | cause=ValueError('bad')"),
    (("q", "b", None, None), "[DuckError] x | query='q' backend=b"),
    (("q", None, {"k": 1}, None), "[DuckError] x | query='q' params={'k': 1}"),
    (("q", None, None, CAUSE), "[DuckError] x | query='q' | cause=ValueError('bad')"),
    ((None, "b", {"k": 1}, None), "[DuckError] x | backend=b params={'k': 1}"),
    ((None, "b", None, CAUSE), "[DuckError] x | backend=b | cause=ValueError('bad')"),
    ((None, None, {"k": 1}, CAUSE), "[DuckError] x | params={'k': 1} | cause=ValueError('bad')"),
    (("q", "b", {"k": 1}, None), "[DuckError] x | query='q' backend=b params={'k': 1}"),
    (("q", "b", None, CAUSE), "[DuckError] x | query='q' backend=b | cause=ValueError('bad')"),
    (("q", None, {"k": 1}, CAUSE), "[DuckError] x | query='q' params={'k': 1} | cause=ValueError('bad')"),
    ((None, "b", {"k": 1}, CAUSE), "[DuckError] x | backend=b params={'k': 1} | cause=ValueError('bad')"),
    (("q", "b", {"k": 1}, CAUSE),
     "[DuckError] x | query='q' backend=b params={'k': 1} | cause=ValueError('bad')"),
    # False values count as absent parts.
    (("", "", {}, None), "[DuckError] x"),
    # query is shown by repr, backend by str.
    (("it's", "多 后端", None, None), "[DuckError] x | query=\"it's\" backend=多 后端"),
]


@pytest.mark.parametrize("parts, expected", TEXT_FORMS)
def test_duck_error_text_form(parts, expected):
    query, backend, params, cause = parts
    err = sw.DuckError("x", query=query, backend=backend, params=params, cause=cause)
    assert str(err) == expected


def test_duck_error_text_form_reads_the_attributes_when_asked():
    err = sw.DuckError("x")
    err.message, err.query, err.params = 42, "late", {"n": [1]}
    assert str(err) == "[DuckError] 42 | query='late' params={'n': [1]}"


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        ({}, "DuckError(message='x', query=None, backend=None, params={}, cause=None)"),
        (
            {"query": "q", "backend": "b", "params": {"k": 1}, "cause": CAUSE},
            "DuckError(message='x', query='q', backend='b', params={'k': 1}, cause=ValueError('bad'))",
        ),
    ],
)
def test_duck_error_repr(kwargs, expected):
    assert repr(sw.DuckError("x", **kwargs)) == expected


def test_duck_error_attributes_and_base():
    params = {"k": 1}
    err = sw.DuckError("x", query="q", backend="b", params=params, cause=CAUSE)
    assert isinstance(err, RuntimeError)
    assert err.args == ("x",)
    assert list(vars(err)) == ["message", "query", "backend", "params", "cause"]
    assert (err.message, err.query, err.backend, err.cause) == ("x", "q", "b", CAUSE)
    assert err.params is params
    assert sw.DuckError(message="m").message == "m"
    with pytest.raises(TypeError):
        sw.DuckError("x", "q")


@pytest.mark.parametrize("given", [None, {}])
def test_duck_error_false_params_become_a_new_dict(given):
    a = sw.DuckError("x", params=given)
    b = sw.DuckError("x", params=given)
    assert a.params == {} and a.params is not given
    assert a.params is not b.params


def test_duck_error_subclass_and_pickle():
    class Narrow(sw.DuckError):
        pass

    err = Narrow("x", query="q")
    assert isinstance(err, sw.DuckError) and err.args == ("x",)
    assert repr(err).startswith("DuckError(message='x', query='q'")

    back = pickle.loads(pickle.dumps(sw.DuckError("x", query="q", params={"k": 1}, cause=CAUSE)))
    assert (back.message, back.query, back.params, repr(back.cause)) == ("x", "q", {"k": 1}, "ValueError('bad')")
    assert str(back) == "[DuckError] x | query='q' params={'k': 1} | cause=ValueError('bad')"


# ---- Worker: construction ----------------------------------------------------------


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        ({}, [("proxy", None), ("timeout", 10), ("verify", True)]),
        (
            {"verify": False, "timeout": 3, "proxy": "socks5://127.0.0.1:9150"},
            [("proxy", "socks5://127.0.0.1:9150"), ("timeout", 3), ("verify", False)],
        ),
    ],
)
def test_constructor_passes_exactly_proxy_timeout_verify(fake, kwargs, expected):
    w = sw.Worker(**kwargs)
    client = client_of(w)
    assert type(client) is fake
    assert client.init_args == ()
    assert client.init_kwargs == expected


def test_constructor_is_keyword_only_and_its_errors_pass_unchanged(fake, monkeypatch):
    with pytest.raises(TypeError):
        sw.Worker("http://127.0.0.1:8080")
    failure = OSError("no client")

    def broken(**kwargs):
        raise failure

    monkeypatch.setattr(sw, "DDGS", broken)
    with pytest.raises(OSError) as info:
        sw.Worker()
    assert info.value is failure


def test_signatures():
    sig = inspect.signature(sw.Worker.search)
    assert [(p.name, p.kind.name, p.default) for p in sig.parameters.values()] == [
        ("self", "POSITIONAL_OR_KEYWORD", inspect.Parameter.empty),
        ("query", "POSITIONAL_OR_KEYWORD", inspect.Parameter.empty),
        ("max_results", "KEYWORD_ONLY", 20),
        ("region", "KEYWORD_ONLY", "wt-wt"),
        ("safesearch", "KEYWORD_ONLY", "moderate"),
        ("timelimit", "KEYWORD_ONLY", None),
        ("as_dict", "KEYWORD_ONLY", True),
    ]
    assert [(p.name, p.kind.name, p.default) for p in inspect.signature(sw.Worker).parameters.values()] == [
        ("proxy", "KEYWORD_ONLY", None),
        ("timeout", "KEYWORD_ONLY", 10),
        ("verify", "KEYWORD_ONLY", True),
    ]
    assert list(inspect.signature(sw.DuckError).parameters) == ["message", "query", "backend", "params", "cause"]


# ---- Worker.search: validation -----------------------------------------------------


class StrSub(str):
    pass


@pytest.mark.parametrize("query", ["", None, 0, 5, b"q", ["q"]])
def test_bad_query_raises_before_the_client(worker, query):
    with pytest.raises(ValueError) as info:
        worker.search(query, safesearch="not-even-checked")
    assert str(info.value) == QUERY_MESSAGE
    assert client_of(worker).text_calls == []


@pytest.mark.parametrize("query", ["   ", StrSub("sub"), "中文 查询"])
def test_true_text_queries_are_sent_as_given(worker, query):
    worker.search(query)
    (args, _), = client_of(worker).text_calls
    assert args == (query,) and args[0] is query


@pytest.mark.parametrize("level", ["strict", "OFF", "Moderate", "", None, 1])
def test_unknown_safesearch_level(worker, level):
    with pytest.raises(ValueError) as info:
        worker.search("q", safesearch=level)
    message = str(info.value)
    assert message == f"safesearch 仅支持 {sw.Worker._SAFESEARCH}，收到：{level!r}"
    assert message.startswith("safesearch 仅支持 {") and message.endswith(f"，收到：{level!r}")
    assert client_of(worker).text_calls == []


def test_unhashable_safesearch_raises_type_error(worker):
    with pytest.raises(TypeError, match="unhashable"):
        worker.search("q", safesearch=["off"])
    assert client_of(worker).text_calls == []


def test_safesearch_set_is_shared_and_read_through_the_instance(fake):
    a, b = sw.Worker(), sw.Worker()
    assert sw.Worker._SAFESEARCH == {"off", "moderate", "on"}
    assert type(sw.Worker._SAFESEARCH) is set and a._SAFESEARCH is b._SAFESEARCH
    b._SAFESEARCH = {"strict"}
    b.search("q", safesearch="strict")
    with pytest.raises(ValueError):
        a.search("q", safesearch="strict")


# ---- Worker.search: the client call ------------------------------------------------


@pytest.mark.parametrize("level", ["off", "moderate", "on"])
def test_text_call_defaults(worker, level):
    worker.search("q", safesearch=level)
    expected = [(k, level if k == "safesearch" else v) for k, v in DEFAULT_TEXT_KW]
    assert client_of(worker).text_calls == [(("q",), expected)]


@pytest.mark.parametrize(
    "options",
    [
        {"max_results": 5, "region": "cn-zh", "timelimit": "w"},
        # Not validated: these reach the client unchanged.
        {"max_results": "many", "region": None, "timelimit": 7},
    ],
)
def test_text_call_order_and_fixed_backend(worker, options):
    worker.search("q", as_dict=False, **options)
    assert client_of(worker).text_calls == [
        (
            ("q",),
            [
                ("region", options["region"]),
                ("safesearch", "moderate"),
                ("timelimit", options["timelimit"]),
                ("backend", "duckduckgo"),
                ("max_results", options["max_results"]),
            ],
        )
    ]


def test_client_is_read_from_the_instance_at_each_search(worker, fake):
    first = client_of(worker)
    other = fake()
    worker._ddgs = other
    worker.search("q")
    assert first.text_calls == [] and len(other.text_calls) == 1


class CustomError(Exception):
    pass


@pytest.mark.parametrize(
    "failure",
    [TimeoutError("timed out"), ValueError("bad answer"), CustomError(), KeyError("x")],
    ids=lambda e: type(e).__name__,
)
def test_client_errors_become_duck_error(worker, fake, failure):
    fake.answer = failure
    with pytest.raises(sw.DuckError) as info:
        worker.search("q", region="us-en", safesearch="off", timelimit="d", max_results=3)
    err = info.value
    assert err.cause is failure and err.__cause__ is failure
    assert err.__suppress_context__
    assert failure.__traceback__ is not None
    assert (err.message, err.query, err.backend) == (FAILED, "q", "duckduckgo")
    assert err.args == (FAILED,)
    assert list(err.params.items()) == [
        ("region", "us-en"), ("safesearch", "off"), ("timelimit", "d"), ("max_results", 3)
    ]
    assert str(err) == (
        f"[DuckError] {FAILED} | query='q' backend=duckduckgo "
        "params={'region': 'us-en', 'safesearch': 'off', 'timelimit': 'd', 'max_results': 3} "
        f"| cause={failure!r}"
    )


class NoText:
    pass


@pytest.mark.parametrize("breakage", ["client without text", "no client attribute"])
def test_reading_the_client_is_guarded_too(worker, breakage):
    if breakage == "client without text":
        worker._ddgs = NoText()
    else:
        del worker._ddgs
    with pytest.raises(sw.DuckError) as info:
        worker.search("q")
    assert isinstance(info.value.cause, AttributeError)
    assert info.value.__cause__ is info.value.cause


def test_duck_error_context_is_the_client_error_inside_a_callers_handler(worker, fake):
    fake.answer = TimeoutError("slow")
    try:
        raise LookupError("the caller's own")
    except LookupError:
        with pytest.raises(sw.DuckError) as info:
            worker.search("q")
    assert info.value.__context__ is fake.answer


@pytest.mark.parametrize("failure", [KeyboardInterrupt(), SystemExit(3), GeneratorExit()],
                         ids=lambda e: type(e).__name__)
def test_errors_outside_exception_are_not_wrapped(worker, fake, failure):
    fake.answer = failure
    with pytest.raises(type(failure)) as info:
        worker.search("q")
    assert info.value is failure


def test_duck_error_is_read_from_the_module(worker, fake, monkeypatch):
    class Local(sw.DuckError):
        pass

    monkeypatch.setattr(sw, "DuckError", Local)
    fake.answer = OSError("down")
    with pytest.raises(Local):
        worker.search("q")


# ---- Worker.search: conversion ------------------------------------------------------


class DictSub(dict):
    pass


class NotADict(Mapping):
    def __init__(self, data):
        self.data = data

    def __getitem__(self, key):
        return self.data[key]

    def __iter__(self):
        return iter(self.data)

    def __len__(self):
        return len(self.data)


@pytest.mark.parametrize("answer", [None, [], (), "", 0], ids=repr)
def test_empty_answers(worker, fake, answer):
    fake.answer = answer
    for as_dict in (True, False):
        result = worker.search("q", as_dict=as_dict)
        assert result == [] and type(result) is list


MIXED = [
    {"title": " A ", "href": None, "body": "b"},
    "a plain text entry",
    DictSub(title="second", href="h2", body=" b2 "),
    NotADict({"title": "mapping, not a dict"}),
    None,
    ["title", "x"],
    {},
]
EXPECTED = [("A", "", "b"), ("second", "h2", "b2"), ("", "", "")]


@pytest.mark.parametrize("as_dict", [True, False, 1, "", None])
def test_dict_entries_are_converted_and_others_dropped(worker, fake, as_dict):
    fake.answer = MIXED
    result = worker.search("q", as_dict=as_dict)
    assert type(result) is list
    if as_dict:
        assert [list(d.items()) for d in result] == [
            [("title", t), ("href", h), ("body", b)] for t, h, b in EXPECTED
        ]
        assert all(type(d) is dict for d in result)
    else:
        assert result == [sw.SearchResult(*e) for e in EXPECTED]
        assert all(type(r) is sw.SearchResult for r in result)


def test_any_iterable_answer_is_walked_in_order(worker, fake):
    fake.answer = (entry for entry in [{"title": "1"}, {"title": "2"}])
    assert [d["title"] for d in worker.search("q")] == ["1", "2"]


def test_each_search_returns_a_new_list(worker, fake):
    fake.answer = [{"title": "t"}]
    first = worker.search("q", as_dict=False)
    second = worker.search("q", as_dict=False)
    assert first == second and first is not second and first[0] is not second[0]


def test_conversion_errors_are_not_duck_errors(worker, fake):
    fake.answer = [{"title": "fine"}, {"title": 12}]
    with pytest.raises(AttributeError) as info:
        worker.search("q")
    assert not isinstance(info.value, sw.DuckError)


def test_record_class_and_asdict_are_read_from_the_module(worker, fake, monkeypatch):
    class Tagged(sw.SearchResult):
        pass

    seen = []
    monkeypatch.setattr(sw, "SearchResult", Tagged)
    monkeypatch.setattr(sw, "asdict", lambda r: seen.append(type(r)) or {"as": "dict"})
    fake.answer = [{"title": "t"}]
    assert type(worker.search("q", as_dict=False)[0]) is Tagged
    assert worker.search("q") == [{"as": "dict"}] and seen == [Tagged]


# ---- close and the with-block -------------------------------------------------------


class Recorder:
    def __init__(self, error=None):
        self.calls = 0
        self.error = error

    def __call__(self):
        self.calls += 1
        if self.error is not None:
            raise self.error


@pytest.mark.parametrize(
    "close_impl",
    [_MISSING, None, 5, "close"],
    ids=["missing", "None", "number", "text"],
)
def test_close_without_a_callable_close_does_nothing(fake, close_impl):
    fake.close_impl = close_impl
    w = sw.Worker()
    client = client_of(w)
    assert w.close() is None
    assert client_of(w) is client


@pytest.mark.parametrize("error", [None, OSError("close failed"), RuntimeError("x"), CustomError()],
                         ids=lambda e: type(e).__name__)
def test_close_calls_the_client_and_drops_its_errors(fake, error):
    fake.close_impl = recorder = Recorder(error)
    w = sw.Worker()
    client = client_of(w)
    assert w.close() is None
    assert w.close() is None
    assert recorder.calls == 2
    # The client stays: a later search goes to it.
    w.search("q")
    assert client_of(w) is client and len(client.text_calls) == 1


def test_close_lets_errors_outside_exception_through(fake):
    fake.close_impl = Recorder(KeyboardInterrupt())
    w = sw.Worker()
    with pytest.raises(KeyboardInterrupt):
        w.close()


def test_with_block_closes_on_a_normal_end(fake):
    fake.close_impl = recorder = Recorder()
    with sw.Worker() as w:
        assert isinstance(w, sw.Worker)
        w.search("q")
        assert recorder.calls == 0
    assert recorder.calls == 1


def test_with_block_closes_and_never_suppresses(fake):
    fake.close_impl = recorder = Recorder()
    worker = sw.Worker()
    with pytest.raises(LookupError):
        with worker as entered:
            assert entered is worker
            raise LookupError("inside")
    assert recorder.calls == 1
    assert worker.__exit__(LookupError, LookupError("x"), None) is None


def test_with_block_uses_an_overridden_close(fake):
    closed = []

    class Mine(sw.Worker):
        def close(self):
            closed.append(self)

    with Mine() as w:
        pass
    assert closed == [w]


# ---- import ---------------------------------------------------------------------------


def run_fresh(code):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=60)


def test_import_binds_names_and_contacts_nothing():
    proc = run_fresh(
        """
        import sys, types
        made = []
        fake = types.ModuleType("ddgs")
        class DDGS:
            def __init__(self, *a, **k):
                made.append(1)
        fake.DDGS = DDGS
        sys.modules["ddgs"] = fake
        import dataclasses
        from vantrel_core.network import seekwell as sw
        assert sw.DDGS is DDGS and sw.dataclass is dataclasses.dataclass and sw.asdict is dataclasses.asdict
        assert made == []
        print("ok")
        """
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "ok\n"


def test_import_fails_without_ddgs():
    proc = run_fresh(
        """
        import sys
        sys.modules["ddgs"] = None
        try:
            import vantrel_core.network.seekwell
        except ImportError as e:
            print(type(e).__name__)
        """
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() in ("ImportError", "ModuleNotFoundError")
