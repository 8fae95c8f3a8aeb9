"""Nothing a caller does may crash erode, leak, or touch the caller's objects: the caller's state
after every kind of call, callbacks that misbehave, repeated calls, and calls from several threads."""
import builtins

import pytest

from conftest import make_args
from test_robust_support import CallerState, assert_well_formed, call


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
