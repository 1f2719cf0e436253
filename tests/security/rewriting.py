"""A bytearray that another thread keeps rewriting, for the tests of reads without the GIL."""

from __future__ import annotations

import contextlib
import threading
import time


@contextlib.contextmanager
def rewritten(buffer: bytearray):
    """Another thread keeps filling `buffer` with one byte value after another."""
    fills = [bytes([k]) * len(buffer) for k in range(2)]
    stop = threading.Event()

    def rewrite():
        k = 0
        while not stop.is_set():
            buffer[:] = fills[k & 1]
            k += 1
            time.sleep(0)  # hand the GIL back at once

    worker = threading.Thread(target=rewrite)
    worker.start()
    try:
        yield
    finally:
        stop.set()
        worker.join()
