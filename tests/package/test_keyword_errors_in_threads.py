"""Misspelled keywords from many threads at once, in a fresh interpreter where the first such
call of each module happens in all of them together: every call gets the interpreter's own
message (with its "Did you mean" hint where the interpreter gives one) and nothing hangs."""

from __future__ import annotations

import subprocess
import sys
import textwrap

CHILD = textwrap.dedent(
    """
    import sys, threading
    sys.setswitchinterval(1e-6)

    from vantrel_core.security import digestor, radixcode
    from vantrel_core.utils import strings
    from vantrel_core.utils.valshape import Valshape

    CALLS = [(Valshape.fInt, "valu"), (radixcode.b64encode, "bb"), (strings.b64encode, "dat"),
             (digestor.md5, "txt")]
    THREADS = 16
    start = threading.Barrier(THREADS)
    messages = [set() for _ in CALLS]

    def misspell():
        start.wait()
        for _ in range(20):
            for (fn, keyword), seen in zip(CALLS, messages):
                try:
                    fn(**{keyword: 1})
                except TypeError as e:
                    seen.add(str(e))

    threads = [threading.Thread(target=misspell) for _ in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for seen in messages:
        print(" | ".join(sorted(seen)))
    """
)


# The same signatures as Python code.
class Valshape:
    @staticmethod
    def fInt(value): ...


def b64encode(b): ...


def b64encode_data(data): ...


b64encode_data.__qualname__ = "b64encode"


def md5(text, length=32, isHex=True): ...


def python_message(fn, keyword):
    try:
        fn(**{keyword: 1})
    except TypeError as e:
        return str(e)


EXPECTED = [
    python_message(fn, keyword)
    for fn, keyword in [(Valshape.fInt, "valu"), (b64encode, "bb"), (b64encode_data, "dat"), (md5, "txt")]
]


def test_misspelled_keywords_from_sixteen_threads():
    for _ in range(5):
        run = subprocess.run([sys.executable, "-c", CHILD], capture_output=True, text=True, timeout=120)
        assert run.returncode == 0, run.stderr
        assert run.stdout.splitlines() == EXPECTED
