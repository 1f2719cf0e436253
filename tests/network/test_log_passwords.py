"""No log record of either HTTP helper shows a URL's password: neither one of the
URLs the call knows (the request URL, the proxies given, the environment's
proxies), in whatever form a library quotes it, nor one of any other URL in a
logged text.  The request, the result and its ``error`` keep everything as
given."""

from __future__ import annotations

import asyncio
import types

import aiohttp
import pytest
import requests as requests_package

from logged import records
from vantrel_core.network import requests as mod

SYNC, ASYNC = "fetch_url", "async_fetch_url"


def raising(error, calls):
    def call(**kwargs):
        calls.append(kwargs)
        raise error

    return call


def fake_library(monkeypatch, helper, text):
    """The library of `helper` failing every try with an error whose text is
    `text`; returns the list of the keyword arguments it was called with."""
    calls = []
    if helper == SYNC:
        error = requests_package.exceptions.ConnectionError(text)
        monkeypatch.setattr(mod, "requests", types.SimpleNamespace(request=raising(error, calls),
                                                                   exceptions=requests_package.exceptions))
    else:
        monkeypatch.setattr(mod, "aiohttp", types.SimpleNamespace(
            ClientTimeout=lambda **kw: None, ClientSession=lambda **kw: Session(aiohttp.ClientError(text), calls)))
    return calls


class Session:
    def __init__(self, error, calls):
        self.request = raising(error, calls)

    async def __aenter__(self):
        return self

    async def __aexit__(self, *exc):
        return False


def run(helper, url, proxy):
    """One try of `helper`; a proxy URL goes in as the mapping `proxies` or as
    `proxy`, whichever the helper takes."""
    if helper == SYNC:
        proxies = {"http": proxy, "https": proxy} if proxy is not None else None
        return mod.fetch_url(url, max_retries=0, proxies=proxies)
    return asyncio.run(mod.async_fetch_url(url, max_retries=0, proxy=proxy))


def expected_records(helper, shown_url, shown_error):
    if helper == SYNC:
        return [("DEBUG", f"[HTTPMethod.GET] Attempt 1: {shown_url}"), ("ERROR", f"Request exception: {shown_error}")]
    return [("ERROR", f"Request attempt 1 failed: {shown_error}")]


BYTES_URL = "http://alice:sécrét@h/".encode()
QUOTED_URL = "http://alice:a\\b'c@h/"
UNPRINTABLE_URL = "http://x:zw\u200bsp@h/"  # repr() escapes the zero-width space

# name: (url, proxy, environment, error text, url as logged, error text as logged)
CASES = {
    "proxy given": (
        "http://h/", "http://puser:TOPSECRET@127.0.0.1:99999", {},
        "Failed to parse: http://puser:TOPSECRET@127.0.0.1:99999",
        "http://h/", "Failed to parse: http://puser:***@127.0.0.1:99999",
    ),
    "proxy quoted percent-encoded": (
        "http://h/", "http://puser:p@ss wörd@proxy:1", {},
        "proxy http://puser:p%40ss%20w%C3%B6rd@proxy:1 or http://puser:p%40ss%20w%c3%b6rd@proxy:1 refused",
        "http://h/", "proxy http://puser:***@proxy:1 or http://puser:***@proxy:1 refused",
    ),
    "proxy of the environment": (
        "http://h/", None, {"HTTP_PROXY": "http://euser:ENVSECRET@127.0.0.1:99999"},
        "Failed to parse: http://euser:ENVSECRET@127.0.0.1:99999",
        "http://h/", "Failed to parse: http://euser:***@127.0.0.1:99999",
    ),
    "proxy of the environment with a blank": (
        "http://h/", None, {"https_proxy": "http://e:env secret@p:1"},
        "proxy http://e:env secret@p:1 refused",
        "http://h/", "proxy http://e:***@p:1 refused",
    ),
    "URL inside the URL": (
        "http://alice:pw1@host/?next=http://bob:TOPSECRET2@h2/", None, {},
        "cannot reach http://alice:pw1@host/?next=http://bob:TOPSECRET2@h2/",
        "http://alice:***@host/?next=http://bob:***@h2/",
        "cannot reach http://alice:***@host/?next=http://bob:***@h2/",
    ),
    "bytes URL, quoted as its repr": (
        BYTES_URL, None, {}, f"cannot reach {BYTES_URL!r}",
        "b'http://alice:***@h/'", "cannot reach b'http://alice:***@h/'",
    ),
    "bytes URL, quoted decoded": (
        BYTES_URL, None, {}, "cannot reach http://alice:sécrét@h/",
        "b'http://alice:***@h/'", "cannot reach http://alice:***@h/",
    ),
    '"@" and blanks in the password': (
        "http://alice:p@ss word@h/", None, {}, "cannot reach http://alice:p@ss word@h/",
        "http://alice:***@h/", "cannot reach http://alice:***@h/",
    ),
    "percent-encoded password, quoted decoded and re-encoded": (
        "http://alice:p%40ss%2Fx@h/", None, {},
        "cannot reach http://alice:p@ss/x@h/ nor http://alice:p%2540ss%252Fx@h/",
        "http://alice:***@h/", "cannot reach http://alice:***@h/ nor http://alice:***@h/",
    ),
    "scheme-relative URL": (
        "//alice:s3cret@h/", None, {}, "No connection adapters were found for '//alice:s3cret@h/'",
        "//alice:***@h/", "No connection adapters were found for '//alice:***@h/'",
    ),
    "password quoted in a str repr": (
        QUOTED_URL, None, {}, f"cannot reach {QUOTED_URL!r} or {UNPRINTABLE_URL!r}",
        QUOTED_URL.replace("a\\b'c", "***"), "cannot reach \"http://alice:***@h/\" or 'http://x:***@h/'",
    ),
    "short password, masked only as a password": (
        "http://u:1@h/", None, {}, "attempt 1 of http://u:1@h/ failed",
        "http://u:***@h/", "attempt 1 of http://u:***@h/ failed",
    ),
    "other URLs in one text": (
        "http://h/", None, {},
        "tried http://a:1@x/, //b:two@y and ftp://c:3@z?q then http://d@w/, http://e:@v/ and http://h/f:6@g",
        "http://h/",
        "tried http://a:***@x/, //b:***@y and ftp://c:***@z?q then http://d@w/, http://e:@v/ and http://h/f:6@g",
    ),
    "URLs without a password": (
        "http://alice@h/", "http://puser:@proxy:1", {},
        "cannot reach http://alice@h/ through http://puser:@proxy:1",
        "http://alice@h/", "cannot reach http://alice@h/ through http://puser:@proxy:1",
    ),
}


@pytest.mark.parametrize("helper", [SYNC, ASYNC])
@pytest.mark.parametrize("name", CASES)
def test_passwords_are_masked_in_every_record(monkeypatch, logs, helper, name):
    url, proxy, environment, text, shown_url, shown_error = CASES[name]
    for variable, value in environment.items():
        monkeypatch.setenv(variable, value)
    calls = fake_library(monkeypatch, helper, text)
    result = run(helper, url, proxy)
    assert records(logs) == expected_records(helper, shown_url, shown_error)
    assert result["error"] == text
    assert calls[0]["url"] == url
    assert calls[0]["proxies" if helper == SYNC else "proxy"] == (
        {"http": proxy, "https": proxy} if helper == SYNC and proxy else proxy)


# ---- the libraries' own error texts ----------------------------------------------------------

# name: (helper, keyword arguments, environment, the forms in which the library quotes the password)
REAL = {
    "sync proxy": (SYNC, {"url": "http://127.0.0.1:9/", "proxies": {"http": "http://puser:TOPSECRET@127.0.0.1:99999"}},
                   {}, ["TOPSECRET"]),
    "sync proxy of the environment": (SYNC, {"url": "http://127.0.0.1:9/"},
                                      {"HTTP_PROXY": "http://puser:TOPSECRET@127.0.0.1:99999"}, ["TOPSECRET"]),
    "sync URL with '@' and blanks": (SYNC, {"url": "http://alice:p@ss wé@127.0.0.1:99999/"}, {}, ["p@ss wé"]),
    "sync URL inside the URL": (SYNC, {"url": "http://alice:pw1@127.0.0.1:9/?next=http://bob:TOPSECRET2@h2/"}, {},
                                ["TOPSECRET2"]),
    "async proxy": (ASYNC, {"url": "http://127.0.0.1:9/", "proxy": "http://puser:TOPSECRET@127.0.0.1:99999"}, {},
                    ["TOPSECRET"]),
    "async URL quoted percent-encoded": (ASYNC, {"url": "ftp://alice:p@ss wé@127.0.0.1:1/"}, {},
                                         ["p%40ss%20w%C3%A9"]),
}


@pytest.mark.parametrize("name", REAL)
def test_passwords_quoted_by_the_libraries_are_masked(monkeypatch, logs, name):
    helper, kwargs, environment, forms = REAL[name]
    for variable, value in environment.items():
        monkeypatch.setenv(variable, value)
    if helper == SYNC:
        result = mod.fetch_url(max_retries=0, **kwargs)
    else:
        result = asyncio.run(mod.async_fetch_url(max_retries=0, **kwargs))
    error = result["error"]
    assert any(form in error for form in forms), error  # the library does quote it
    masked = error
    for form in forms:
        masked = masked.replace(form, "***")
    logged = records(logs)
    assert logged[-1] == ("ERROR", ("Request exception: " if helper == SYNC else "Request attempt 1 failed: ") + masked)
    assert not [message for _, message in logged for form in forms if form in message]


def test_bytes_url_with_a_non_ascii_password_against_requests(logs, refused_url):
    url = refused_url.replace("http://", "http://alice:sécrét@").encode()
    result = mod.fetch_url(url, max_retries=0)
    assert result["success"] is False
    assert records(logs)[0] == ("DEBUG", "[HTTPMethod.GET] Attempt 1: " + repr(url).replace(r"s\xc3\xa9cr\xc3\xa9t", "***"))
