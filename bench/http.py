"""Benchmark: the HTTP fetch helpers against the same helpers in plain Python.

    python bench/http.py [--n N] [--concurrency C] [--rounds R]

A small local server (its own process, 127.0.0.1) answers every request with a
5-byte body.  Each side makes N GETs of it:

- fetch_url against a plain-Python fetch_url over requests.request, one after
  another;
- async_fetch_url against a plain-Python coroutine over aiohttp, C at a time.

The plain-Python helpers do exactly what the native ones do (same calls, log
texts, result dicts).  Rounds are interleaved (each side going first in turn) and the best round
counts.
Printed: requests per second and the ratio native / plain (above 1 means the
native helper is faster).  Nearly all the time is the HTTP libraries' own, so
the target is parity: no native helper slower than its plain equivalent.
"""

from __future__ import annotations

import os
import sys

# This file's name is that of the standard package `http`, which the HTTP
# libraries import: keep its folder off the module path.
_HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:] = [p for p in sys.path if os.path.abspath(p or os.curdir) != _HERE]

import argparse  # noqa: E402
import asyncio  # noqa: E402
import logging  # noqa: E402
import subprocess  # noqa: E402
import time  # noqa: E402

import aiohttp  # noqa: E402
import requests  # noqa: E402

from vantrel_core.network.requests import async_fetch_url, fetch_url  # noqa: E402

BODY = b"hello"
ANSWER = (
    b"HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: %d\r\n"
    b"Connection: close\r\n\r\n%s" % (len(BODY), BODY)
)

logger = logging.getLogger("bench.plain")


# ---- the server -----------------------------------------------------------------------


async def _serve():
    async def answer(reader, writer):
        try:
            await reader.readuntil(b"\r\n\r\n")
            writer.write(ANSWER)
            await writer.drain()
        except (asyncio.IncompleteReadError, ConnectionError):
            pass
        finally:
            writer.close()

    server = await asyncio.start_server(answer, "127.0.0.1", 0, backlog=1024)
    print(server.sockets[0].getsockname()[1], flush=True)
    async with server:
        await server.serve_forever()


def start_server():
    proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--serve"], stdout=subprocess.PIPE, text=True)
    port = int(proc.stdout.readline())
    return proc, f"http://127.0.0.1:{port}/"


# ---- the plain-Python helpers ----------------------------------------------------------


def plain_fetch_url(url, method="GET", headers=None, params=None, data=None, json_data=None, timeout=10,
                    max_retries=3, backoff_factor=0.5, verify_ssl=True, proxies=None):
    for attempt in range(max_retries + 1):
        try:
            logger.debug(f"[{method}] Attempt {attempt + 1}: {url}")
            response = requests.request(method=method, url=url, headers=headers, params=params, data=data,
                                        json=json_data, timeout=timeout, verify=verify_ssl, proxies=proxies)
            if 200 <= response.status_code < 300:
                return {"success": True, "status_code": response.status_code, "content": response.text,
                        "headers": dict(response.headers), "error": None}
            logger.warning(f"Non-success status code: {response.status_code}")
            return {"success": False, "status_code": response.status_code, "content": None,
                    "headers": dict(response.headers), "error": f"HTTP error {response.status_code}"}
        except requests.exceptions.RequestException as e:
            text = str(e) or repr(e)
            logger.error(f"Request exception: {text}")
            if attempt < max_retries:
                sleep_time = backoff_factor * (2 ** attempt)
                logger.info(f"Retrying after {sleep_time:.1f} seconds...")
                time.sleep(sleep_time)
            else:
                return {"success": False, "status_code": None, "content": None, "headers": {}, "error": text}
    return None


def _joined(headers):
    out, first = {}, {}
    for key, value in headers.items():
        lower = key.lower()
        if lower in first:
            out[first[lower]] += ", " + value
        else:
            first[lower] = key
            out[key] = value
    return out


async def plain_async_fetch_url(url, method="GET", headers=None, params=None, data=None, json_data=None, timeout=10,
                                max_retries=3, backoff_factor=0.5, verify_ssl=True, proxy=None):
    ssl_context = None if verify_ssl else __import__("ssl")._create_unverified_context()
    for attempt in range(max_retries + 1):
        status_known = False
        try:
            timeout_cfg = aiohttp.ClientTimeout(total=timeout)
            async with aiohttp.ClientSession(timeout=timeout_cfg) as session:
                async with session.request(method=method, url=url, headers=headers, params=params, data=data,
                                           json=json_data, ssl=ssl_context, proxy=proxy) as resp:
                    status = resp.status
                    status_known = True
                    if 200 <= status < 300:
                        text = await resp.text(errors="replace")
                        return {"success": True, "status_code": resp.status, "content": text,
                                "headers": _joined(resp.headers), "error": None}
                    return {"success": False, "status_code": resp.status, "content": None,
                            "headers": _joined(resp.headers), "error": f"HTTP error {resp.status}"}
        except Exception as e:
            text = str(e) or repr(e)
            logger.error(f"Request attempt {attempt + 1} failed: {text}")
            if status_known or attempt >= max_retries:
                return {"success": False, "status_code": None, "content": None, "headers": {}, "error": text}
            sleep_time = backoff_factor * (2 ** attempt)
            logger.info(f"Retrying in {sleep_time:.1f}s...")
            await asyncio.sleep(sleep_time)
    return None


# ---- measuring ---------------------------------------------------------------------------


def run_sync(fn, url, n):
    start = time.perf_counter()
    for _ in range(n):
        result = fn(url)
        assert result["success"], result
    return time.perf_counter() - start


def run_async(fn, url, n, concurrency):
    async def worker(left):
        while left[0] > 0:
            left[0] -= 1
            result = await fn(url)
            assert result["success"], result

    async def main():
        left = [n]
        start = time.perf_counter()
        await asyncio.gather(*(worker(left) for _ in range(concurrency)))
        return time.perf_counter() - start

    return asyncio.run(main())


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=int, default=2000)
    parser.add_argument("--concurrency", type=int, default=100)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--serve", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.serve:
        asyncio.run(_serve())
        return

    proc, url = start_server()
    try:
        cases = {
            "fetch_url": (lambda: run_sync(fetch_url, url, args.n), lambda: run_sync(plain_fetch_url, url, args.n)),
            f"async_fetch_url x{args.concurrency}": (
                lambda: run_async(async_fetch_url, url, args.n, args.concurrency),
                lambda: run_async(plain_async_fetch_url, url, args.n, args.concurrency),
            ),
        }
        # One warm-up request per side, so that imports and first connections are not timed.
        run_sync(fetch_url, url, 1), run_sync(plain_fetch_url, url, 1)
        print(f"{args.n} GETs of a {len(BODY)}-byte body from {url}, best of {args.rounds} rounds")
        print(f"{'helper':<24}{'native req/s':>14}{'plain req/s':>14}{'native/plain':>14}")
        for name, (native, plain) in cases.items():
            best_native = best_plain = float("inf")
            for i in range(args.rounds):
                # alternate which side goes first
                if i % 2:
                    best_plain = min(best_plain, plain())
                    best_native = min(best_native, native())
                else:
                    best_native = min(best_native, native())
                    best_plain = min(best_plain, plain())
            rate_native, rate_plain = args.n / best_native, args.n / best_plain
            print(f"{name:<24}{rate_native:>14.0f}{rate_plain:>14.0f}{rate_native / rate_plain:>14.2f}")
    finally:
        proc.terminate()
        proc.wait()


if __name__ == "__main__":
    main()
