"""Nothing a caller does may crash erode, leak, or touch the caller's objects: the caller's state
after every kind of call, callbacks that misbehave, repeated calls, and calls from several threads."""
import builtins
import contextlib
import gc
import hashlib
import io
import os
import pathlib
import subprocess
import sys
import threading
import tracemalloc

import numpy as np
import pytest

import tellon
from conftest import make_args
from test_robust_support import CallerState, assert_well_formed, call

UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")


class Boom(Exception):
    """Raised by the caller's own code inside a call."""


class FloatRaises:
    def __init__(self, error):
        self.error = error

    def __float__(self):
        raise self.error


class TruthRaises:
    def __init__(self, error):
        self.error = error

    def __bool__(self):
        raise self.error


class StdoutFailsAt(io.TextIOBase):
    """Standard output that drops what it is given and raises when erode prints a given line."""

    def __init__(self, line, error):
        super().__init__()
        self.line, self.error = line, error

    def write(self, text):
        if text == self.line:
            raise self.error
        return len(text)


def landscape(size_x=4, size_y=3, steps=2, **overrides):
    """A small wet landscape with soil, every process switched on and the river running."""
    args = make_args(size_x, size_y, steps=steps, is_river=True, source_height=0.8, delta_t=0.5,
                     erosion_constant=0.3, max_penetration_depth=0.2, inertial_erosion_constant=0.3,
                     downhill_creep_constant=0.2, vegetation_spread_speed=0.4, vegetation_base=0.1,
                     organification_speed=0.5, soilification_speed=0.5)
    for x in range(size_x):
        for y in range(size_y):
            args["_heightmap"][x][y] = 0.1 * ((3 * x + 5 * y) % 4)
            args["_water"][x][y] = 0.05 * ((x + y) % 3)
            args["_vegetation"][x][y] = 0.3
    for i in range(size_x * size_y):
        args["_topsoil"][i] = [0.1, 0.1, 0.05, 0.05, 0.2]
        args["_subsoil"][i] = [0.2, 0.1, 0.1, 0.1, 0.1]
    args.update(overrides)
    return args


def failing(edit):
    """A landscape with one thing wrong, done by edit(args)."""
    def build():
        args = landscape()
        edit(args)
        return args
    return build


def print_fails_at(line):
    """A landscape and the stdout that fails on `line`, with the error it raises."""
    error = Boom(line)
    return landscape(), StdoutFailsAt(line, error), error


def call_printing_to(args, stdout):
    try:
        with contextlib.redirect_stdout(stdout):
            return tellon.erode(**args), None
    except Exception as exc:  # noqa: BLE001
        exc.__traceback__ = None
        return None, exc


# Ways a call ends: (name, build() -> args, expected exception type or None).
PATHS = [
    ("result", landscape, None),
    ("result after no steps", lambda: landscape(steps=0), None),
    ("unknown keyword", failing(lambda a: a.update(_rain=[])), TypeError),
    ("steps negative", failing(lambda a: a.update(steps=-1)), OverflowError),
    ("list of the wrong type", failing(lambda a: a.update(_water=tuple(a["_water"]))), TypeError),
    ("flat heightmap", failing(lambda a: a.update(_heightmap=[0.0] * 12)), ValueError),
    ("flow one direction short", failing(lambda a: a["_flow"][3][2].pop()), ValueError),
    ("sediment entry short", failing(lambda a: a["_sediment"][11].pop()), IndexError),
    ("bedrock type 3", failing(lambda a: a["_bedrock_types"].__setitem__(2, 3)), ValueError),
    ("None in a topsoil entry", failing(lambda a: a["_topsoil"][7].__setitem__(0, None)), TypeError),
]


@pytest.mark.parametrize("build, error_type", [p[1:] for p in PATHS], ids=[p[0] for p in PATHS])
def test_caller_objects_are_untouched(build, error_type):
    args = build()
    with CallerState(args) as state:
        result, error = call(args)
        assert type(error) is (error_type or type(None)), error
        if result is not None:
            assert_well_formed(result, args)
            assert result[9] is args["_bedrock_types"]
            del result
        del error
        state.assert_unchanged()


def test_caller_objects_are_untouched_when_print_fails():
    args, stdout, boom = print_fails_at("step no. 1")
    with CallerState(args) as state:
        result, error = call_printing_to(args, stdout)
        assert result is None and error is boom
        del error
        state.assert_unchanged()


@pytest.mark.parametrize("where", ["_water", "_bedrock", "_regolith", "is_river"])
def test_exceptions_from_the_callers_objects_propagate_unchanged(where):
    boom = Boom(where)
    args = landscape()
    if where == "_water":
        args["_water"][2][1] = FloatRaises(boom)
    elif where == "_bedrock":
        args["_bedrock"][5][2] = FloatRaises(boom)
    elif where == "_regolith":
        args["_regolith"][11] = (0.0, FloatRaises(boom))
    else:
        args["is_river"] = TruthRaises(boom)
    result, error = call(args)
    assert result is None and error is boom


@pytest.mark.parametrize("line", ["tellon version = 23", "starting erosion...", "step no. 0", "step no. 1", "done"])
def test_exception_from_print_propagates_unchanged(line):
    args, stdout, boom = print_fails_at(line)
    result, error = call_printing_to(args, stdout)
    assert result is None and error is boom


class ClearsWhenRead:
    """A number whose conversion empties the list it came from."""

    def __init__(self, home):
        self.home = home

    def __float__(self):
        self.home.clear()
        return 0.0


@pytest.mark.parametrize("where", ["row of _water", "_water", "bedrock entry", "_bedrock_types", "soil entry"])
def test_number_that_empties_its_list_while_being_read(where):
    # The lists shrink under erode's feet: it must notice, not read freed or missing items.
    args = landscape()
    if where == "row of _water":
        args["_water"][1][0] = ClearsWhenRead(args["_water"][1])
    elif where == "_water":
        args["_water"][1][0] = ClearsWhenRead(args["_water"])
    elif where == "bedrock entry":
        args["_bedrock"][4][0] = ClearsWhenRead(args["_bedrock"][4])
    elif where == "_bedrock_types":
        args["_bedrock"][0][0] = ClearsWhenRead(args["_bedrock_types"])
    else:
        args["_subsoil"][3][4] = ClearsWhenRead(args["_subsoil"][3])
    result, error = call(args)
    assert result is None and type(error) is IndexError and str(error)


def test_calls_from_inside_a_call():
    # A conversion and a print that call erode themselves while the outer call is running.
    inner = []

    def inner_call():
        args = landscape(steps=1)
        inner.append((args, call(args)))

    class Reentrant:
        def __float__(self):
            inner_call()
            return 0.25

    class ReentrantStdout(io.StringIO):
        def write(self, text):
            if text == "step no. 1":
                inner_call()
            return super().write(text)

    args = landscape()
    args["_water"][3][2] = Reentrant()
    result, error = call_printing_to(args, ReentrantStdout())
    assert error is None
    assert_well_formed(result, args)
    assert len(inner) == 2
    for inner_args, (inner_result, inner_error) in inner:
        assert inner_error is None
        assert_well_formed(inner_result, inner_args)


def test_print_that_rebinds_builtins_print_during_the_call():
    # The replacement drops the last reference to itself on its first line; later lines must not
    # call a freed function.
    original = builtins.print
    lines = []

    def install():
        def once(*text, **options):
            builtins.print = original
            lines.append(text)

        builtins.print = once

    install()
    args = make_args(3, 3, steps=3)
    try:
        result, error = call(args)
    finally:
        builtins.print = original
    assert error is None
    assert_well_formed(result, args)
    assert lines[0] == ("tellon version = 23",)


@pytest.mark.parametrize("size_x, size_y", [(3, 0), (0, 3), (0, 0)])
def test_grid_without_cells(size_x, size_y):
    # Lists of a larger grid give the arrays the right number of dimensions.
    args = make_args(3, 3, is_river=True)
    args.update(size_x=size_x, size_y=size_y)
    result, error = call(args)
    assert error is None
    assert_well_formed(result, args)


@pytest.mark.parametrize("size_x, size_y", [(2**15, 2**15 - 1), (2, 2**29 - 1), (1, 2**30 - 1), (2**30 - 1, 1)])
def test_grid_far_larger_than_its_lists_is_a_shape_error(size_x, size_y):
    # Rejected on the lists' shape, before grids of a billion cells are made.
    args = make_args(2, 2)
    args.update(size_x=size_x, size_y=size_y)
    _, error = call(args)
    assert type(error) is ValueError
    assert str(error).startswith("_heightmap has shape (2, 2) but must be at least")
