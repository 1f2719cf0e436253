"""Benchmark: launching a trivial tool through ``_run_cmd`` against ``subprocess.run``.

    python bench/runner.py [--runs 500] [--rounds 5] [--tool true]

Both contenders start the same tool, named by its bare name and looked up on
PATH, with the same options: a new session, stdin closed (the null device),
stdout and stderr captured, a time limit (30 s), output decoded as text:

* ours   - ``_run_cmd([tool])``;
* python - ``subprocess.run([tool], stdin=DEVNULL, capture_output=True, timeout=30,
           start_new_session=True, text=True, errors="replace")``.

Each round runs every contender ``--runs`` times in turn, so drift in the
machine's speed reaches both alike; the figures are the best round.  "cpu us"
is this process's processor time per run (the child's own work is not in it).
Target: ours no slower than subprocess.run (ratio >= 1).
"""

from __future__ import annotations

import argparse
import subprocess
import sys
import time

from vantrel_core.system.common import _run_cmd, _which


def contenders(tool: str):
    def ours():
        return _run_cmd([tool])[0]

    def python():
        return subprocess.run(
            [tool],
            stdin=subprocess.DEVNULL,
            capture_output=True,
            timeout=30,
            start_new_session=True,
            text=True,
            errors="replace",
        ).returncode

    return {"ours": ours, "python": python}


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=500, help="runs per contender and round")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--tool", default="true", help="a tool on PATH that exits 0 at once")
    args = parser.parse_args(argv)

    if not _which(args.tool):
        print(f"tool not found on PATH: {args.tool}", file=sys.stderr)
        return 2
    runs = contenders(args.tool)
    for fn in runs.values():  # warm up, and check that both succeed
        if fn() != 0:
            print(f"{args.tool} did not exit 0", file=sys.stderr)
            return 2

    best = {name: (float("inf"), float("inf")) for name in runs}
    for _ in range(args.rounds):
        for name, fn in runs.items():
            wall0, cpu0 = time.perf_counter(), time.process_time()
            for _ in range(args.runs):
                fn()
            wall, cpu = time.perf_counter() - wall0, time.process_time() - cpu0
            best[name] = (min(best[name][0], wall), min(best[name][1], cpu))

    print(f"{args.runs} runs of {_which(args.tool)}, best of {args.rounds} rounds")
    print(f"{'contender':<10} {'runs/s':>9} {'us/run':>9} {'cpu us':>9}")
    for name, (wall, cpu) in best.items():
        print(f"{name:<10} {args.runs / wall:>9.0f} {wall / args.runs * 1e6:>9.1f} {cpu / args.runs * 1e6:>9.1f}")
    ratio = best["python"][0] / best["ours"][0]
    print(f"ours / subprocess.run speed: {ratio:.2f}x (target >= 1)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
