"""The random stream travels with the landscape: runs resumed in new processes,
with any thread count, give exactly the landscape of one uninterrupted run."""
import ctypes
import multiprocessing
import os
import subprocess
import sys
import textwrap
import threading
from pathlib import Path

import numpy as np
import pytest

from tellon_landscape import generate, load, run
from tellon_landscape.errors import InvalidInputError
from tellon_landscape.random_stream import RandomStream, call_with_stream

pytest.importorskip("tellon")

CHUNK_SCRIPT = textwrap.dedent("""
    import sys
    from tellon_landscape import generate, load, run, save
    size, source, steps, seed, target = sys.argv[1:]
    land = generate(int(size), seed=1) if source == "-" else load(source)
    save(target, run(land, steps=int(steps), seed=None if seed == "-" else int(seed)).state)
""")


def run_in_fresh_processes(folder, size, chunks, threads, seed=None):
    """Runs the generated landscape chunk by chunk, each chunk in a new process
    with its own OMP_NUM_THREADS, saving and loading in between."""
    source = "-"
    for number, (steps, thread_count) in enumerate(zip(chunks, threads)):
        target = str(folder / f"chunk{number}.npz")
        env = dict(os.environ, OMP_NUM_THREADS=str(thread_count))
        subprocess.run(
            [sys.executable, "-c", CHUNK_SCRIPT, str(size), source, str(steps),
             "-" if seed is None or number else str(seed), target],
            env=env, check=True,
        )
        source = target
    return load(source)


def assert_same_state(got, want):
    for name, array in want.arrays():
        assert getattr(got, name).tobytes() == array.tobytes(), name
    assert (got.step, got.random_stream) == (want.step, want.random_stream)


@pytest.mark.parametrize("size, chunks, threads", [
    (64, [40], [1]),
    (64, [20, 20], [1, 1]),
    (64, [10, 15, 15], [3, 1, 2]),
    (256, [3, 3], [4, 1]),
])
def test_resumed_run_equals_one_uninterrupted_run(tmp_path, size, chunks, threads):
    (tmp_path / "whole").mkdir()
    whole = run_in_fresh_processes(tmp_path / "whole", size, [sum(chunks)], [2])
    resumed = run_in_fresh_processes(tmp_path, size, chunks, threads)
    assert resumed.step == sum(chunks)
    assert_same_state(resumed, whole)


def test_same_seed_gives_the_same_run_in_fresh_processes(tmp_path):
    for name in ("first", "second"):
        (tmp_path / name).mkdir()
    first = run_in_fresh_processes(tmp_path / "first", 48, [6, 6], [1, 2], seed=9)
    second = run_in_fresh_processes(tmp_path / "second", 48, [12], [2], seed=9)
    assert_same_state(first, second)


def test_different_seeds_give_different_runs():
    land = generate(48, seed=1)
    heights = {seed: run(land, steps=10, seed=seed).state.height.tobytes() for seed in (0, 1, 2, 2**32 - 2)}
    assert len(set(heights.values())) == 4


def test_seed_zero_is_where_a_landscape_without_a_stream_starts():
    land = generate(32, seed=2)
    assert land.random_stream is None
    assert_same_state(run(land, steps=5).state, run(land, steps=5, seed=0).state)


def test_first_run_without_a_stream_matches_an_unseeded_process(tmp_path):
    """A run in a fresh process draws what erode called directly there draws."""
    script = textwrap.dedent("""
        import sys, tellon
        from tellon_landscape import Rates, erode_arguments, from_result, generate, run, save
        land = generate(48, seed=3)
        if sys.argv[1] == "direct":
            state, _ = from_result(tellon.erode(*erode_arguments(land, Rates(), 8)), land)
            state.step = 8
        else:
            state = run(land, steps=8).state
        save(sys.argv[2], state)
    """)
    for way in ("direct", "run"):
        subprocess.run([sys.executable, "-c", script, way, str(tmp_path / f"{way}.npz")], check=True)
    direct, through_run = load(tmp_path / "direct.npz"), load(tmp_path / "run.npz")
    for name, array in direct.arrays():
        assert getattr(through_run, name).tobytes() == array.tobytes(), name


def test_runs_in_threads_take_turns_on_their_own_streams():
    land = generate(64, seed=4)
    seeds = [11, 12, 13, 14]
    alone = {seed: run(land, steps=6, seed=seed).state for seed in seeds}
    together = {}

    def one(seed):
        together[seed] = run(land, steps=6, seed=seed).state

    threads = [threading.Thread(target=one, args=(seed,)) for seed in seeds]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for seed in seeds:
        assert_same_state(together[seed], alone[seed])


def run_and_draw(land, connection):
    state = run(land, steps=3, seed=5).state
    connection.send((state.height.tobytes(), libc.rand(), libc.rand()))


def test_a_child_forked_while_another_thread_runs_has_its_own_stream_and_lock():
    # In a fresh interpreter: what earlier tests of this worker left running must not be forked with it.
    check = f"import sys; sys.path.insert(0, {str(Path(__file__).parent)!r}); import test_resume; " \
            "test_resume.fork_while_another_thread_holds_a_stream()"
    done = subprocess.run([sys.executable, "-c", check], capture_output=True, text=True, timeout=180)
    assert done.returncode == 0, done.stderr[-3000:]


def fork_while_another_thread_holds_a_stream():
    land = generate(24, seed=7)
    libc.srand(99)
    expected_draws = (libc.rand(), libc.rand())
    libc.srand(99)
    inside, release = threading.Event(), threading.Event()

    def hold():
        inside.set()
        release.wait()

    holder = threading.Thread(target=call_with_stream, args=(RandomStream.seeded(3), hold))
    holder.start()
    inside.wait()
    try:
        receiving, sending = multiprocessing.Pipe(duplex=False)
        child = multiprocessing.get_context("fork").Process(target=run_and_draw, args=(land, sending))
        child.start()
        got = receiving.recv() if receiving.poll(60) else None
        child.join(10)
        if child.is_alive():
            child.kill()
    finally:
        release.set()
        holder.join()
    assert got is not None, "the forked child hung"
    height, *draws = got
    assert height == run(land, steps=3, seed=5).state.height.tobytes()
    assert tuple(draws) == expected_draws


def failing_erode(*arguments):
    libc.rand()
    raise RuntimeError("erode failed")


libc = ctypes.CDLL(None)


@pytest.mark.parametrize("erode", [None, failing_erode], ids=["erode", "failing erode"])
def test_the_callers_own_sequence_is_left_where_it_was(erode):
    """Whatever the run draws, the process's sequence goes on as if it had not run."""
    libc.srand(77)
    expected = [libc.rand() for _ in range(3)]
    libc.srand(77)
    first = libc.rand()
    land = generate(24, seed=5)
    try:
        run(land, steps=3, erode=erode)
    except RuntimeError:
        assert erode is failing_erode
    assert [first, libc.rand(), libc.rand()] == expected


def test_a_run_does_not_change_the_stream_it_started_from():
    start = run(generate(24, seed=6), steps=2).state
    stream = start.random_stream
    kept = stream.state
    advanced = run(start, steps=2).state.random_stream
    assert stream.state == kept and advanced != stream


@pytest.mark.parametrize("seed, message", [
    (-1, r"seed: expected an integer from 0 to 4294967294, got -1"),
    (2**32 - 1, r"seed: expected an integer from 0 to 4294967294, got 4294967295"),
    (1.5, r"seed: expected an integer from 0 to 4294967294, got 1.5"),
    (True, r"seed: expected an integer from 0 to 4294967294, got True"),
    ("3", r"seed: expected an integer from 0 to 4294967294, got '3'"),
])
def test_bad_seeds_are_refused_before_the_run(seed, message):
    with pytest.raises(InvalidInputError, match=message):
        run(generate(8, seed=1), steps=1, seed=seed, erode=failing_erode)


@pytest.mark.parametrize("state, message", [
    (bytes(127), r"expected 128 bytes, got 127"),
    ((4).to_bytes(4, sys.byteorder) + bytes(124), r"first word 4 is not kind 3"),
    ((5 * 31 + 3).to_bytes(4, sys.byteorder) + bytes(124), r"first word 158 is not kind 3 with a position"),
    ((-2).to_bytes(4, sys.byteorder, signed=True) + bytes(124), r"first word -2"),
])
def test_streams_the_c_library_would_misread_are_refused(state, message):
    with pytest.raises(InvalidInputError, match=message):
        RandomStream(state)


def test_stream_survives_storage_as_words():
    stream = run(generate(16, seed=1), steps=1, seed=3).state.random_stream
    words = stream.to_words()
    assert words.dtype == np.dtype("<i4") and words.shape == (32,)
    assert RandomStream.from_words(words) == stream


def test_the_documented_example_of_long_runs_runs(tmp_path):
    page = (Path(__file__).parents[1] / "docs" / "researchers" / "long-runs.md").read_text()
    example = page.split("```python\n", 1)[1].split("```", 1)[0]
    subprocess.run([sys.executable, "-c", example], cwd=tmp_path, check=True)
    assert load(tmp_path / "checkpoint.npz").step == 50
