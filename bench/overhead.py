"""What the companion's conversions cost on top of a raw ``erode`` call.

    python bench/overhead.py               # 256² and 512², 5 rounds each
    python bench/overhead.py --sizes 192 1024 --rounds 9

For each grid, in one process and alternating round by round:

- raw erode: ``tellon.erode`` with 0 steps on arguments already held as
  plain lists of Python floats, plus dropping its result (what a caller who
  carries the state between calls pays for each call);
- raw erode on rows: the same call on the companion's arguments, lists of
  NumPy rows (views of the state's arrays), as most callers hold their data;
- run(): ``tellon_landscape.run`` with 0 steps on the same landscape, which
  converts the NumPy state to erode's arguments, calls erode, turns the
  result into a new ``Landscape`` and textures, and drops the lists.

It prints the medians side by side, their ratio, and the two conversions
timed on their own.  The landscape comes from ``tellon_landscape.generate``.
"""

from __future__ import annotations

import argparse
import contextlib
import gc
import io
import statistics
import time
from collections.abc import Callable
from typing import Any

import numpy as np
import tellon

from tellon_landscape import Landscape, Rates, erode_arguments, from_result, generate, run


def plain_lists(value: Any) -> Any:
    """An argument with every NumPy row turned into lists of Python floats."""
    if isinstance(value, np.ndarray):
        return value.tolist()
    if isinstance(value, list):
        return [plain_lists(item) for item in value]
    return value


def seconds(work: Callable[[], Any]) -> float:
    start = time.perf_counter()
    result = work()
    del result  # freeing what the work made counts
    return time.perf_counter() - start


def quiet_erode(arguments: list[Any]) -> Any:
    with contextlib.redirect_stdout(io.StringIO()):
        return tellon.erode(*arguments)


def measure(size: int, rounds: int) -> dict[str, float]:
    land: Landscape = generate(size, seed=1)
    land.water[land.height < np.percentile(land.height, 30)] = 0.2  # wet cells, as in a run
    plain = [plain_lists(a) for a in erode_arguments(land, Rates(), 0)]
    result = quiet_erode(plain)
    rows = erode_arguments(land, Rates(), 0)
    timings: dict[str, list[float]] = {"raw": [], "rows": [], "run": [], "arguments": [], "results": []}
    for _ in range(rounds):
        gc.collect()
        timings["raw"].append(seconds(lambda: quiet_erode(plain)))
        gc.collect()
        timings["rows"].append(seconds(lambda: quiet_erode(rows)))
        gc.collect()
        timings["run"].append(seconds(lambda: _quiet_run(land)))
        timings["arguments"].append(seconds(lambda: erode_arguments(land, Rates(), 0)))
        timings["results"].append(seconds(lambda: from_result(result, land)))
    return {name: statistics.median(values) for name, values in timings.items()}


def _quiet_run(land: Landscape) -> Any:
    return run(land, Rates(), 0)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[256, 512])
    parser.add_argument("--rounds", type=int, default=5)
    options = parser.parse_args()
    print(f"{'grid':>6} {'raw erode':>10} {'on rows':>10} {'ratio':>6} {'run()':>10} {'ratio':>6}"
          f"   {'arguments':>10} {'results':>10}")
    for size in options.sizes:
        m = measure(size, options.rounds)
        print(
            f"{size:>5}² {1000 * m['raw']:>8.0f}ms {1000 * m['rows']:>8.0f}ms {m['rows'] / m['raw']:>6.2f}"
            f" {1000 * m['run']:>8.0f}ms {m['run'] / m['raw']:>6.2f}"
            f"   {1000 * m['arguments']:>8.0f}ms {1000 * m['results']:>8.0f}ms"
        )


if __name__ == "__main__":
    main()
