"""The erode entry point: import, binding, argument conversion, input checks, printing and the set-up state."""
import collections
import contextlib
import inspect
import io
import pathlib
import re
import struct
import subprocess
import sys
import textwrap

import numpy
import pytest

import tellon
from conftest import PARAMETERS, flat, make_args, run
from test_hashes import CASES, landscape


def positional(args):
    return [args[name] for name in PARAMETERS]


class RecordingStdout(io.StringIO):
    """A replaced sys.stdout that can fail on the first write containing `fail_on`."""

    def __init__(self, fail_on=None):
        super().__init__()
        self.fail_on = fail_on
        self.raised = None

    def write(self, text):
        if self.fail_on is not None and self.fail_on in text:
            self.raised = BrokenStdout(text)
            raise self.raised
        return super().write(text)


class BrokenStdout(Exception):
    pass


def call_recording(call, fail_on=None):
    """Runs call() with a recording stdout; returns (exception or None, printed lines)."""
    out = RecordingStdout(fail_on)
    error = None
    with contextlib.redirect_stdout(out):
        try:
            call()
        except Exception as exc:  # noqa: BLE001 - the test inspects it
            error = exc
    return error, out.getvalue().splitlines(), out


def with_values(args, **values):
    """erode's arguments with some replaced, including the sizes make_args derives the lists from."""
    return dict(args, **values)


def exact(message):
    return "^" + re.escape(message) + "$"


TIMING = re.compile(r"^The cycle took (-?\d+) seconds, or (\S+) seconds per step$")


# ---- import ----------------------------------------------------------------------------------------


def test_module_exposes_only_erode_and_numpy():
    public = {name for name in dir(tellon) if not name.startswith("__")}
    assert public == {"erode", "np"}
    assert tellon.np is numpy


def test_signature_lists_the_28_parameters_without_defaults():
    parameters = inspect.signature(tellon.erode).parameters
    assert tuple(parameters) == PARAMETERS
    for parameter in parameters.values():
        assert parameter.default is inspect.Parameter.empty
        assert parameter.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD


def test_module_and_erode_have_docstrings():
    assert tellon.__doc__.strip()
    doc = tellon.erode.__doc__
    assert doc.strip()
    # The signature line is consumed by the text signature, not left in the docstring.
    assert not doc.startswith("erode(")


def test_import_in_a_second_interpreter_is_refused():
    testcapi = pytest.importorskip("_testcapi")
    if not hasattr(testcapi, "run_in_subinterp"):
        pytest.skip("no sub-interpreter helper")
    code = textwrap.dedent("""
        import _testcapi, tellon
        _testcapi.run_in_subinterp("import tellon")
    """)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert ("ImportError: Interpreter change detected - this module can only be loaded into one "
            "interpreter per process.") in done.stderr


SUBINTERPRETER_FIRST = {
    "_testcapi": """
        import _testcapi
        _testcapi.run_in_subinterp("import tellon")
    """,
    "_xxsubinterpreters": """
        import _xxsubinterpreters as interpreters
        sub = interpreters.create()
        try:
            interpreters.run_string(sub, "import tellon")
        except interpreters.RunFailedError as error:
            assert "Interpreter change detected" in str(error), error
        interpreters.destroy(sub)
    """,
}


@pytest.mark.parametrize("helper", SUBINTERPRETER_FIRST)
def test_import_from_a_subinterpreter_first_leaves_the_main_interpreter_free(helper):
    pytest.importorskip(helper)
    code = textwrap.dedent(SUBINTERPRETER_FIRST[helper]) + textwrap.dedent("""
        import contextlib, io, sys
        sys.path.insert(0, sys.argv[1])
        from conftest import make_args
        import tellon
        with contextlib.redirect_stdout(io.StringIO()):
            print(len(tellon.erode(**make_args(2, 2))), file=sys.__stdout__)
    """)
    tests = str(pathlib.Path(__file__).parent)
    done = subprocess.run([sys.executable, "-c", code, tests], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "19"


# ---- binding -----------------------------------------------------------------------------------------


def flowing_args():
    """A 3x2 grid where water runs downhill, so that results differ with every input."""
    args = make_args(3, 2, steps=2)
    args["_heightmap"] = [[0.0, 0.25], [0.5, 0.75], [1.0, 1.25]]
    args["_water"] = [[0.0, 0.1], [0.2, 0.0], [0.3, 0.4]]
    return args


def test_positional_keyword_and_mixed_binding_agree():
    args = flowing_args()
    values = positional(args)
    with contextlib.redirect_stdout(io.StringIO()):
        by_position = tellon.erode(*values)
        by_keyword = tellon.erode(**dict(reversed(list(args.items()))))
        mixed = tellon.erode(*values[:14], **{name: args[name] for name in PARAMETERS[14:]})
    assert by_position == by_keyword == mixed
    assert by_position[1] != [[-1.0] * 2] * 3  # the fixture really moves water


def _call_with(args_list=None, kwargs=None):
    return lambda: tellon.erode(*(args_list or []), **(kwargs or {}))


def _binding_cases():
    args = make_args(1, 1)
    values = positional(args)
    without = lambda name: {k: v for k, v in args.items() if k != name}
    count = "erode() takes exactly 28 positional arguments ({} given)"
    return [
        pytest.param(_call_with(values[:27]), count.format(27), id="27-positional"),
        pytest.param(_call_with(values + [0]), count.format(29), id="29-positional"),
        pytest.param(_call_with(), count.format(0), id="no-arguments"),
        pytest.param(_call_with(kwargs=without("size_y")), count.format(13), id="missing-keyword"),
        pytest.param(_call_with(values[:3], {k: args[k] for k in PARAMETERS[3:27]}), count.format(27),
                     id="missing-last-after-positional"),
        pytest.param(_call_with(values, {"_vegetation": 0}),
                     "erode() got multiple values for keyword argument '_vegetation'", id="all-positional-and-keyword"),
        pytest.param(_call_with(kwargs=dict(args, bogus=1)),
                     "erode() got an unexpected keyword argument 'bogus'", id="unknown-keyword"),
        pytest.param(_call_with(values[:1], args),
                     "erode() got multiple values for keyword argument 'steps'", id="position-and-keyword"),
    ]


@pytest.mark.parametrize("call, message", _binding_cases())
def test_binding_errors_name_the_fault_before_printing(call, message):
    error, lines, _ = call_recording(call)
    assert isinstance(error, TypeError)
    assert re.match(exact(message), str(error))
    assert lines == []


def test_keyword_that_is_not_a_string_is_rejected():
    testcapi = pytest.importorskip("_testcapi")
    args = make_args(1, 1)
    values = positional(args)
    # The last value is passed under the keyword 1.
    call = lambda: testcapi.pyobject_vectorcall(tellon.erode, tuple(values) + (0,), ("_vegetation", 1))
    error, lines, _ = call_recording(call)
    assert isinstance(error, TypeError)
    assert str(error) == "erode() keywords must be strings"
    assert lines == []


# ---- conversion of scalar and list arguments ----------------------------------------------------------


class ListSubclass(list):
    pass


class FailingTruth:
    def __bool__(self):
        raise ZeroDivisionError("no truth here")


TYPE_MESSAGE = "Argument '{}' has incorrect type (expected list, got {})"


@pytest.mark.parametrize("overrides, error_type, message", [
    (dict(steps="3"), TypeError, "an integer is required"),
    (dict(steps=None), TypeError, "an integer is required"),
    (dict(steps=-1), OverflowError, "can't convert negative value to unsigned int"),
    (dict(size_y=-2 ** 70), OverflowError, "can't convert negative value to unsigned int"),
    (dict(size_x=2 ** 32), OverflowError, "value too large to convert to unsigned int"),
    (dict(steps=2 ** 70), OverflowError, "value too large to convert to unsigned int"),
    (dict(delta_t="1"), TypeError, "must be real number, not str"),
    (dict(source_height=None), TypeError, "must be real number, not NoneType"),
    (dict(is_river=FailingTruth()), ZeroDivisionError, "no truth here"),
    (dict(_water=((0.0,),)), TypeError, TYPE_MESSAGE.format("_water", "tuple")),
    (dict(_vegetation=ListSubclass([[0.0]])), TypeError, TYPE_MESSAGE.format("_vegetation", "ListSubclass")),
    (dict(_heightmap=numpy.zeros((1, 1))), TypeError, TYPE_MESSAGE.format("_heightmap", "numpy.ndarray")),
    (dict(_bedrock_types=(0, 1, 2)), TypeError, TYPE_MESSAGE.format("_bedrock_types", "tuple")),
])
def test_argument_conversion_errors_raise_before_printing(overrides, error_type, message):
    error, lines, _ = call_recording(lambda: tellon.erode(**with_values(make_args(1, 1), **overrides)))
    assert type(error) is error_type
    assert str(error) == message
    assert lines == []


@pytest.mark.parametrize("overrides, message", [
    (dict(steps="x", delta_t="x"), "an integer is required"),
    (dict(delta_t="x", size_x=-1), "must be real number, not str"),
    (dict(soilification_speed="x", is_river=FailingTruth()), "must be real number, not str"),
    (dict(is_river=FailingTruth(), source_height="x"), "no truth here"),
    (dict(source_height="x", size_x=-1), "must be real number, not str"),
    (dict(size_x=-1, size_y="x"), "can't convert negative value to unsigned int"),
    (dict(size_y=-1, _heightmap=()), "can't convert negative value to unsigned int"),
    (dict(_water=(), _sediment=()), TYPE_MESSAGE.format("_water", "tuple")),
    (dict(_flow=(), _vegetation=()), TYPE_MESSAGE.format("_flow", "tuple")),
])
def test_first_faulty_argument_in_parameter_order_wins(overrides, message):
    error, _, _ = call_recording(lambda: tellon.erode(**with_values(make_args(1, 1), **overrides)))
    assert str(error) == message


def test_unknown_keyword_is_reported_before_conversion():
    args = make_args(1, 1, steps="x")
    error, _, _ = call_recording(lambda: tellon.erode(**args, bogus=1))
    assert str(error) == "erode() got an unexpected keyword argument 'bogus'"


@pytest.mark.parametrize("steps, expected_steps", [(2.9, 2), (True, 1), (numpy.int64(3), 3), (0.5, 0)])
def test_steps_goes_through_integer_conversion(steps, expected_steps):
    _, lines = run(make_args(1, 1, steps=steps))
    assert [line for line in lines if line.startswith("step no. ")] == [
        f"step no. {k}" for k in range(expected_steps)]


def test_sizes_go_through_integer_conversion():
    result, _ = run(with_values(make_args(2, 1), size_x=2.7, size_y=numpy.uint8(1)))
    assert len(result[1]) == 2 and len(result[1][0]) == 1


def test_rates_accept_any_real_number_without_range_checks():
    from fractions import Fraction
    args = make_args(1, 1, delta_t=Fraction(1, 2), erosion_constant=-3, downhill_creep_constant=numpy.float32(0.5),
                     source_height=True, vegetation_base=-1e300)
    result, _ = run(args)
    assert len(result) == 19


# ---- printing ------------------------------------------------------------------------------------------


def test_lines_of_a_three_step_call():
    _, lines = run(make_args(1, 1, steps=3))
    assert lines[:-1] == ["tellon version = 23", "starting erosion...",
                          "step no. 0", "step no. 1", "step no. 2", "done"]
    match = TIMING.match(lines[-1])
    assert match
    elapsed, per_step = int(match[1]), match[2]
    assert elapsed >= 0
    assert per_step == str(elapsed / 3)


def test_zero_steps_prints_done_and_a_nan_or_infinite_rate():
    _, lines = run(make_args(1, 1, steps=0))
    assert lines[:-1] == ["tellon version = 23", "starting erosion...", "done"]
    match = TIMING.match(lines[-1])
    assert match
    assert match[2] == ("nan" if int(match[1]) == 0 else "inf")


def test_output_goes_through_the_replaced_stdout_only(capfd):
    _, lines = run(make_args(1, 1, steps=1))
    assert lines[0] == "tellon version = 23"
    captured = capfd.readouterr()
    assert captured.out == ""
    assert captured.err == ""


@pytest.mark.parametrize("fail_on, printed_before", [
    ("tellon version", []),
    ("starting erosion", ["tellon version = 23"]),
    ("step no. 1", ["tellon version = 23", "starting erosion...", "step no. 0"]),
    ("done", ["tellon version = 23", "starting erosion...", "step no. 0", "step no. 1"]),
    ("The cycle took", ["tellon version = 23", "starting erosion...", "step no. 0", "step no. 1", "done"]),
])
def test_exception_raised_by_print_ends_the_call(fail_on, printed_before):
    args = make_args(2, 2, steps=2, is_river=True, source_height=1.0)
    error, lines, out = call_recording(lambda: tellon.erode(**args), fail_on=fail_on)
    assert error is out.raised
    assert isinstance(error, BrokenStdout)
    assert lines == printed_before


def test_call_after_a_failed_print_runs_normally():
    args = make_args(2, 2, steps=2)
    error, _, _ = call_recording(lambda: tellon.erode(**args), fail_on="step no. 1")
    assert isinstance(error, BrokenStdout)
    result, lines = run(args)
    assert len(result) == 19 and lines[-2] == "done"


# ---- array inputs ----------------------------------------------------------------------------------------


@pytest.mark.parametrize("overrides, message", [
    (dict(_heightmap=[0.0, 0.0]), "Buffer has wrong number of dimensions (expected 2, got 1)"),
    (dict(_heightmap=None), "Buffer has wrong number of dimensions (expected 2, got 0)"),
    (dict(_flow=[[0.0, 0.0], [0.0, 0.0]]), "Buffer has wrong number of dimensions (expected 3, got 2)"),
    (dict(_wet=[[[0.0]] * 2] * 2), "Buffer has wrong number of dimensions (expected 2, got 3)"),
    (dict(_vegetation=None), "Buffer has wrong number of dimensions (expected 2, got 0)"),
    # Conversion order: _heightmap, _flow, _wet, _vegetation.
    (dict(_flow=[0.0], _wet=[0.0]), "Buffer has wrong number of dimensions (expected 3, got 1)"),
    (dict(_heightmap=[0.0], _flow=[0.0]), "Buffer has wrong number of dimensions (expected 2, got 1)"),
])
def test_array_dimension_errors_come_after_the_banner(overrides, message):
    error, lines, _ = call_recording(lambda: tellon.erode(**make_args(2, 2, **overrides)))
    assert type(error) is ValueError
    assert str(error) == message
    assert lines == ["tellon version = 23"]


def test_ragged_array_input_raises_numpy_error():
    error, lines, _ = call_recording(lambda: tellon.erode(**make_args(2, 2, _heightmap=[[0.0, 0.0], [0.0]])))
    assert isinstance(error, ValueError)
    assert lines == ["tellon version = 23"]


@pytest.mark.parametrize("name", ["_water", "_previous_water", "_sediment", "_regolith", "_topsoil", "_subsoil",
                                  "_bedrock", "_bedrock_types", "_velocity_x", "_velocity_y"])
def test_list_passed_as_none_fails_at_its_first_read(name):
    error, lines, _ = call_recording(lambda: tellon.erode(**make_args(2, 2, **{name: None})))
    assert type(error) is TypeError
    assert str(error) == "'NoneType' object is not subscriptable"
    assert lines == ["tellon version = 23", "starting erosion..."]


@pytest.mark.parametrize("size_x, size_y", [(3, 0), (0, 3)])
def test_none_lists_go_unnoticed_on_an_empty_grid(size_x, size_y):
    # Array inputs may be larger than the grid; these have every dimension NumPy needs.
    rows = [[0.0] * max(size_y, 1)] * max(size_x, 1)
    args = make_args(size_x, size_y, _heightmap=rows, _wet=rows, _vegetation=rows,
                     _flow=[[[0.0] * 4] * max(size_y, 1)] * max(size_x, 1))
    for name in ("_water", "_previous_water", "_sediment", "_regolith", "_topsoil", "_subsoil", "_bedrock",
                 "_bedrock_types", "_velocity_x", "_velocity_y"):
        args[name] = None
    result, _ = run(args)
    assert result[6] == [] and result[12] == []
    assert result[9] is None


@pytest.mark.parametrize("size_x, size_y", [(3, 0), (0, 3), (0, 0), (0, 2**32 - 1)])
def test_array_inputs_of_any_extent_on_a_grid_without_cells(size_x, size_y):
    # Nothing is read from them, so nothing is required of their extent; they come back as given.
    args = make_args(size_x, size_y, _heightmap=[[]], _flow=[[[]]], _wet=[[0.5]], _vegetation=[[], []])
    result, _ = run(args)
    assert (result[0], result[4], result[10], result[11]) == ([[]], [[[]]], [[0.5]], [[], []])
    assert result[1] == [[] for _ in range(size_x)]


@pytest.mark.parametrize("overrides, message", [
    (dict(_flow=[[0.0]]), "Buffer has wrong number of dimensions (expected 3, got 2)"),
    (dict(_heightmap=None), "Buffer has wrong number of dimensions (expected 2, got 0)"),
])
def test_array_dimensions_are_checked_on_a_grid_without_cells(overrides, message):
    error, _, _ = call_recording(lambda: tellon.erode(**make_args(3, 0, **overrides)))
    assert type(error) is ValueError and str(error) == message


# ---- inputs outside the supported shapes ----------------------------------------------------------------


GRID_HINT = "a per-cell grid needs size_x = 2 rows of size_y = 2 numbers"
FLAT_HINT = "a flat per-cell list needs size_x * size_y = 4 entries"
SOIL_HINT = "a soil entry needs five numbers (rocks 0 to 3, then organic)"


def _with_entry(name, index, entry):
    values = make_args(2, 2)[name]
    values[index] = entry
    return {name: values}


@pytest.mark.parametrize("overrides, error_type, message", [
    (dict(_water=[[0.0, 0.0]]), IndexError, f"_water[1] is out of range at cell (1, 0): {GRID_HINT}"),
    (dict(_previous_water=[[0.0, 0.0], [0.0]]), IndexError,
     f"_previous_water[1][1] is out of range at cell (1, 1): {GRID_HINT}"),
    # Cells are read x outer, y inner: the short first row fails before the missing second row.
    (dict(_velocity_x=[[0.0]]), IndexError, f"_velocity_x[0][1] is out of range at cell (0, 1): {GRID_HINT}"),
    (dict(_velocity_y=[(0.0, 0.0), numpy.zeros(1)]), IndexError,
     f"_velocity_y[1][1] is out of range at cell (1, 1): {GRID_HINT}"),
    (dict(_sediment=[[0.0] * 5] * 3), IndexError, f"_sediment[3] is out of range at cell (1, 1): {FLAT_HINT}"),
    (dict(_bedrock=[[10.0]]), IndexError, f"_bedrock[2] is out of range at cell (0, 1): {FLAT_HINT}"),
    (_with_entry("_topsoil", 2, [0.0] * 4), IndexError, f"_topsoil[2][4] is out of range at cell (0, 1): {SOIL_HINT}"),
    (_with_entry("_subsoil", 1, (0.0,) * 4), IndexError, f"_subsoil[1][4] is out of range at cell (1, 0): {SOIL_HINT}"),
    (_with_entry("_sediment", 0, [0.0]), IndexError, f"_sediment[0][4] is out of range at cell (0, 0): {SOIL_HINT}"),
    (_with_entry("_topsoil", 1, {0: 0.0, 1: 0.0, 2: 0.0, 3: 0.0}), KeyError,
     f"_topsoil[1][4] is missing at cell (1, 0): {SOIL_HINT}"),
    (_with_entry("_bedrock", 3, {0: 1.0, 2: 1.0, "3": 1.0}), KeyError,
     "_bedrock[3][1] is missing at cell (1, 1): a bedrock entry is a sequence of layer heights"),
    (_with_entry("_regolith", 3, [0.0]), IndexError,
     "_regolith[3][1] is out of range at cell (1, 1): a regolith entry needs two numbers (organic, rock class 0)"),
    (dict(_bedrock_types=[0, 1]), IndexError,
     "_bedrock_types[2] is out of range at cell (0, 0): _bedrock_types needs a type for every layer of every cell"),
    (dict(_bedrock_types=[0, 1, 3]), ValueError,
     "_bedrock_types[2] rounds to 3; a bedrock type must round to 0, 1 or 2"),
    (dict(_bedrock_types=[0, 2.6, 1]), ValueError,
     "_bedrock_types[1] rounds to 3; a bedrock type must round to 0, 1 or 2"),
    (dict(_bedrock_types=[-0.6, 1, 2]), ValueError,
     "_bedrock_types[0] rounds to -1; a bedrock type must round to 0, 1 or 2"),
    (dict(_bedrock_types=[0, 1, 2 ** 40]), OverflowError,
     "_bedrock_types[2] is outside the range of a 32-bit integer"),
    (dict(_bedrock_types=[0, "1", 2]), TypeError, "type str doesn't define __round__ method"),
    (dict(_water=[[0.0, "wet"], [0.0, 0.0]]), TypeError, "must be real number, not str"),
    (dict(_heightmap=[[0.0, 0.0]]), ValueError,
     "_heightmap has shape (1, 2) but must be at least (2, 2) (size_x, size_y)"),
    (dict(_wet=[[0.0], [0.0]]), ValueError, "_wet has shape (2, 1) but must be at least (2, 2) (size_x, size_y)"),
    (dict(_vegetation=[[0.0]]), ValueError,
     "_vegetation has shape (1, 1) but must be at least (2, 2) (size_x, size_y)"),
    (dict(_flow=[[[0.0] * 3] * 2] * 2), ValueError,
     "_flow has shape (2, 2, 3) but must be at least (2, 2, 4) (size_x, size_y, 4)"),
])
def test_inputs_shorter_than_the_grid_are_rejected_naming_the_argument(overrides, error_type, message):
    error, lines, _ = call_recording(lambda: tellon.erode(**make_args(2, 2, **overrides)))
    assert type(error) is error_type
    assert error.args == (message,)
    assert "step no. 0" not in lines


def test_fields_of_a_cell_are_read_in_order():
    # _velocity_x is read before _topsoil, _sediment before _regolith, and everything of cell (0, 0) first.
    args = make_args(2, 1, _velocity_x=[[0.0], ["x"]], _topsoil=None)
    error, _, _ = call_recording(lambda: tellon.erode(**args))
    assert str(error) == "'NoneType' object is not subscriptable"
    args = make_args(2, 1, _velocity_x=[["x"], [0.0]], _topsoil=None)
    error, _, _ = call_recording(lambda: tellon.erode(**args))
    assert str(error) == "must be real number, not str"
    args = make_args(1, 1, _sediment=[[0.0, 0.0, 0.0, 0.0, "x"]], _regolith=[[]])
    error, _, _ = call_recording(lambda: tellon.erode(**args))
    assert str(error) == "must be real number, not str"


@pytest.mark.parametrize("size_x, size_y", [(2 ** 15, 2 ** 15), (2 ** 30, 1), (1, 2 ** 30), (2 ** 32 - 1, 2 ** 32 - 1)])
def test_grids_of_two_to_the_thirty_cells_are_rejected_before_printing(size_x, size_y):
    # A grid that cannot be allocated: MemoryError, with the limit in its message.
    args = with_values(make_args(1, 1), size_x=size_x, size_y=size_y)
    error, lines, _ = call_recording(lambda: tellon.erode(**args))
    assert type(error) is MemoryError
    assert "2**30" in str(error) and "size_x * size_y" in str(error)
    assert lines == []


def test_empty_rows_beyond_memory_are_rejected_before_printing():
    # size_y 0 leaves no cells, but the result still holds size_x empty rows, twice.
    args = with_values(make_args(1, 1), size_x=2 ** 32 - 1, size_y=0)
    error, lines, _ = call_recording(lambda: tellon.erode(**args))
    assert type(error) is MemoryError
    assert str(error) == "size_x = 4294967295 empty rows (size_y is 0) do not fit in memory"
    assert lines == []


@pytest.mark.parametrize("types", [
    [0.5, 1.5, 2.5],          # ties to even: 0, 2, 2
    [-0.5, 1.0, 2.0],         # -0.5 rounds to 0
    [numpy.float64(1.5), numpy.int64(0), True],
    [0, 1, 2, 7, "not read"],  # beyond the deepest cell's layers
])
def test_bedrock_types_that_round_to_known_types_are_accepted(types):
    result, _ = run(make_args(1, 1, _bedrock_types=types))
    assert result[9] is types


def test_bedrock_types_are_not_read_for_cells_without_layers():
    result, _ = run(make_args(2, 1, _bedrock=[[], ()], _bedrock_types=[]))
    assert result[8] == [[], []]


def test_inner_sequences_may_be_tuples_and_arrays():
    args = make_args(2, 1, _water=[(0.25,), numpy.array([0.5])], _topsoil=[(0.0,) * 5, numpy.zeros(5)],
                     _bedrock=[numpy.array([1.0, 2.0]), (3.0,)], _regolith=[(0.0, 0.0), numpy.zeros(2)])
    result, _ = run(dict(args, steps=0))
    assert result[1] == [[0.25], [0.5]]
    assert result[8] == [[1.0, 2.0], [3.0]]


def test_longer_inputs_are_accepted_and_their_extra_entries_ignored():
    args = make_args(2, 1, steps=0)
    big = with_values(make_args(3, 2, steps=0), size_x=2, size_y=1)
    big["_water"] = [[0.25, 9.0], [0.5, 9.0], [9.0, 9.0]]
    big["_topsoil"] = [[0.1] * 5, [0.2] * 6, [9.0] * 5, [9.0] * 5, [9.0] * 5, [9.0] * 5]
    big["_regolith"] = [[0.0, 0.0, 9.0]] * 6
    big["_bedrock_types"] = [0, 1, 2, 2]
    args["_water"] = [[0.25], [0.5]]
    args["_topsoil"] = [[0.1] * 5, [0.2] * 5]
    small_result, _ = run(args)
    big_result, _ = run(big)
    for item in (1, 2, 3, 5, 6, 7, 8, 12, 13, 14, 15, 16, 17, 18):
        assert big_result[item] == small_result[item], item
    # The array inputs are kept whole: their extra entries come back as given.
    assert [row[:1] for row in big_result[0][:2]] == small_result[0]
    assert len(big_result[0]) == 3 and len(big_result[4][0]) == 2


# ---- set-up state -----------------------------------------------------------------------------------


def test_zero_steps_returns_the_set_up_state():
    sx, sy = 3, 2
    args = make_args(sx, sy, steps=0)
    cells = [(x, y) for y in range(sy) for x in range(sx)]
    for x, y in cells:
        k = flat(sx, x, y)
        args["_heightmap"][x][y] = 1.0 + k
        args["_previous_water"][x][y] = -0.25 * k
        args["_sediment"][k] = [0.01 * k, 0.02, 0.03, 0.04, 0.05 * k]
        args["_regolith"][k] = [0.1 * k, 0.2 * k, 7.0, 7.0, 7.0]
        args["_topsoil"][k] = [0.1, 0.2, 0.3, 0.4, 0.5 + k]
        args["_subsoil"][k] = [1.0 + k, 0.0, 0.5, 0.0, 0.25]
        args["_bedrock"][k] = [float(k), 2.0, 3.0]
        args["_flow"][x][y] = [0.1 * k, 0.2, 0.3, 0.4]
        args["_wet"][x][y] = 0.5 * k
        args["_vegetation"][x][y] = 0.125 * k
    args["_water"] = [[0.5, -0.5], [0.0, 2.0], [-3.0, 0.75]]

    result, _ = run(args)
    assert result[0] == args["_heightmap"]
    assert result[2] == args["_previous_water"]
    assert result[3] == args["_sediment"]
    assert result[4] == args["_flow"]
    assert result[5] == [entry[:2] for entry in args["_regolith"]]
    assert result[6] == args["_topsoil"]
    assert result[7] == args["_subsoil"]
    assert result[8] == args["_bedrock"]
    assert result[10] == args["_wet"]
    assert result[11] == args["_vegetation"]
    water = result[1]
    for x, y in [(0, 0), (1, 1), (2, 1)]:
        assert water[x][y] == args["_water"][x][y]
    for x, y in [(0, 1), (1, 0), (2, 0)]:
        assert water[x][y] < 0  # dry cells carry their marks


@pytest.mark.parametrize("name, item", [("_sediment", 3), ("_topsoil", 6), ("_subsoil", 7)])
def test_zero_steps_gives_back_every_float_bit_for_bit(name, item):
    # Equal values share float objects in the result: -0.0 equals 0.0 but must stay -0.0.
    entries = [[-0.0, 0.0, 0.25, -0.0, 0.25], [0.0, -0.0, 1.0, -1.0, 0.25], [1.5, 1.5, -0.0, 0.0, 1e-300],
               [-1e-300, 0.25, 0.0, 1.5, -0.0]]
    result, _ = run(make_args(2, 2, steps=0, **{name: entries}))
    bits = lambda rows: [[struct.pack("<d", value) for value in row] for row in rows]
    assert all(type(value) is float for row in result[item] for value in row)
    assert bits(result[item]) == bits(entries)


def test_negative_water_starts_as_zero_depth():
    # The depth before the first flow phase shows in previous: 0, not the given -0.5.
    result, _ = run(make_args(2, 1, steps=1, _water=[[-0.5], [-0.0]], _previous_water=[[-0.5], [-2.0]]))
    assert result[2] == [[0.0], [0.0]]
    result, _ = run(make_args(1, 1, steps=0, _previous_water=[[-0.5]]))
    assert result[2] == [[-0.5]]


# ---- references -------------------------------------------------------------------------------------


def _failing_calls():
    return [
        pytest.param({}, "step no. 1", id="print-raises"),
        pytest.param(dict(_subsoil=[[0.0] * 5] * 3), None, id="short-list"),
        pytest.param(dict(_wet=[0.0]), None, id="wrong-dimensions"),
        pytest.param(dict(_bedrock_types=[0, 1, 5]), None, id="bad-type"),
        pytest.param(dict(_regolith=None), None, id="none-list"),
    ]


@pytest.mark.parametrize("overrides, fail_on", _failing_calls())
def test_failed_call_keeps_no_reference_to_its_arguments(overrides, fail_on):
    # Only the lists are the caller's own: the numbers inside them may be shared (small integers
    # are static objects whose counts move with whatever else the interpreter runs).
    args = make_args(2, 2, steps=2, **overrides)
    objects = [value for value in args.values() if isinstance(value, list)]
    inner = [value[0] for value in objects if value and isinstance(value[0], list)]
    before = [sys.getrefcount(value) for value in objects + inner]
    error, _, _ = call_recording(lambda: tellon.erode(**args), fail_on=fail_on)
    assert error is not None
    del error
    assert [sys.getrefcount(value) for value in objects + inner] == before


def test_successful_call_holds_only_the_types_list_through_its_result():
    args = make_args(2, 2, steps=1)
    types = args["_bedrock_types"]
    others = [value for name, value in args.items() if isinstance(value, list) and name != "_bedrock_types"]
    before = [sys.getrefcount(value) for value in others]
    types_before = sys.getrefcount(types)
    result, _ = run(args)
    assert sys.getrefcount(types) == types_before + 1
    assert [sys.getrefcount(value) for value in others] == before
    del result
    assert sys.getrefcount(types) == types_before


def test_every_float_of_a_stepped_result_is_held_by_the_result_alone():
    # Far more distinct values than the floats recently made are kept for sharing: a shared float
    # or one no longer kept must not keep a reference of the call's.
    result, _ = run(landscape(*CASES["s64x48_river"]))
    occurrences, floats = collections.Counter(), {}
    pending = [result]
    while pending:
        value = pending.pop()
        if type(value) is float:
            occurrences[id(value)] += 1
            floats[id(value)] = value
        elif type(value) in (list, tuple):
            pending.extend(value)
    del value
    assert len(floats) > 10000 and max(occurrences.values()) > 1
    # Each float is counted by the result's places, the dict above and getrefcount's own argument.
    held_elsewhere = {key: sys.getrefcount(floats[key]) - 2 - count for key, count in occurrences.items()}
    assert set(held_elsewhere.values()) == {0}
