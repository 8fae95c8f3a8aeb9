"""Generated calls of erode: valid landscapes, then damaged in one or two places — a list cut short at
any depth, a wrong type at any depth, special numbers, sizes at and past the limits, odd bedrock
types, missing or unknown keywords. A model of what the call reads predicts, for each call, either
a well-formed result or the exception type; erode must agree, and must leave the caller's objects
as they were.

The number of examples per test is TELLON_PROPERTY_EXAMPLES (default 150); a longer run:

    TELLON_PROPERTY_EXAMPLES=20000 python -m pytest tests/test_properties.py -s

With -s the module prints how many calls ran and how they ended.
"""
import collections
import copy
import faulthandler
import math
import operator
import os
import random
import struct
import warnings

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from conftest import PARAMETERS
from test_robust_support import DOCUMENTED_ERRORS, CallerState, assert_well_formed, call

EXAMPLES = int(os.environ.get("TELLON_PROPERTY_EXAMPLES", "150"))
PROPERTY_SETTINGS = settings(max_examples=EXAMPLES, deadline=None,
                             suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
# A call that runs this long is taken for a hang: the process prints every thread's stack and exits.
HANG_SECONDS = 300

SCALARS = PARAMETERS[:14]
LISTS = PARAMETERS[14:]
DOUBLES = PARAMETERS[1:10] + ("source_height",)
ARRAYS = (("_heightmap", 2), ("_flow", 3), ("_wet", 2), ("_vegetation", 2))
GRIDS = ("_water", "_previous_water", "_velocity_x", "_velocity_y")
MAX_CELLS = 2**30
EMPTY_ROW_BYTES = 64  # a grid without cells still returns size_x empty rows in two items
PHYSICAL_MEMORY = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")

outcomes = collections.Counter()


@pytest.fixture(scope="module", autouse=True)
def report_outcomes():
    yield
    total = sum(outcomes.values())
    print(f"\n{total} generated calls of erode:",
          ", ".join(f"{name} {count}" for name, count in outcomes.most_common()))


# ---- what erode reads, in the order it reads it ----------------------------------------------------

def as_unsigned(value):
    if not isinstance(value, int):
        if not hasattr(type(value), "__int__"):
            raise TypeError("an integer is required")
        value = int(value)
    if not 0 <= value < 2**32:
        raise OverflowError("out of range for unsigned int")
    return value


def as_double(value):
    # The C float conversion takes numbers only; unlike float() it does not parse strings.
    if isinstance(value, (str, bytes, bytearray)):
        raise TypeError("must be real number")
    return float(value)


def layer_type(value):
    rounded = value if type(value) is int else round(value)
    if not isinstance(rounded, int):
        rounded = operator.index(rounded)
    if not -2**31 <= rounded < 2**31:
        raise OverflowError("outside a 32-bit integer")
    if not 0 <= rounded <= 2:
        raise ValueError("not a bedrock type")


def read_everything(args):
    """Raises what erode should raise for these keyword arguments; returns when they are valid."""
    if set(args) != set(PARAMETERS):
        raise TypeError("missing or unknown keyword")
    as_unsigned(args["steps"])
    for name in DOUBLES[:9]:
        as_double(args[name])
    bool(args["is_river"])
    as_double(args["source_height"])
    size_x, size_y = as_unsigned(args["size_x"]), as_unsigned(args["size_y"])
    for name in LISTS:
        if args[name] is not None and type(args[name]) is not list:
            raise TypeError("not a list")
    if size_x * size_y >= MAX_CELLS:
        raise MemoryError("too many cells")
    if size_x * size_y == 0 and 2 * EMPTY_ROW_BYTES * size_x > PHYSICAL_MEMORY:
        raise MemoryError("too many empty rows for the result")
    for name, ndim in ARRAYS:
        array = np.array(args[name], dtype=np.float64)
        if array.ndim != ndim:
            raise ValueError("wrong number of dimensions")
        # A grid without cells reads nothing, so any extent will do.
        if size_x * size_y and any(have < need for have, need in zip(array.shape, (size_x, size_y, 4))):
            raise ValueError("too small")
    if size_x * size_y == 0:
        return
    types_read = 0

    def soil(entry):
        for k in (4, 0, 1, 2, 3):
            as_double(entry[k])

    for x in range(size_x):
        for y in range(size_y):
            i = x + size_x * y
            as_double(args["_water"][x][y])
            as_double(args["_previous_water"][x][y])
            soil(args["_sediment"][i])
            regolith = args["_regolith"][i]
            as_double(regolith[0])
            as_double(regolith[1])
            as_double(args["_velocity_x"][x][y])
            as_double(args["_velocity_y"][x][y])
            soil(args["_topsoil"][i])
            soil(args["_subsoil"][i])
            layers = args["_bedrock"][i]
            for k in range(len(layers)):
                if k == types_read:
                    layer_type(args["_bedrock_types"][k])
                    types_read += 1
                as_double(layers[k])


def expected_error(args):
    """The exception type erode should raise, or None for a valid call."""
    try:
        read_everything(args)
    except Exception as exc:  # noqa: BLE001 - IndexError and KeyError too: erode adds the cell to their message
        return type(exc)
    return None


def check_call(args):
    """One call: the predicted outcome, a well-formed result or a message, the caller untouched."""
    want = expected_error(args)
    with CallerState(args) as state:
        faulthandler.dump_traceback_later(HANG_SECONDS, exit=True)
        try:
            result, error = call(args)
        finally:
            faulthandler.cancel_dump_traceback_later()
        outcomes[type(error).__name__ if error else "result"] += 1
        if error is None:
            assert want is None, f"erode accepted a call that should raise {want.__name__}"
            assert_well_formed(result, args)
            del result
        else:
            assert isinstance(error, DOCUMENTED_ERRORS), repr(error)
            assert type(error) is want, f"{want and want.__name__} expected, got {error!r}"
            assert str(error), f"{type(error).__name__} without a message"
        del error
        state.assert_unchanged()


# ---- valid landscapes ---------------------------------------------------------------------------------

@st.composite
def landscapes(draw, max_side=4):
    """Keyword arguments of a valid call on a small grid, with soil, water and plants."""
    size_x, size_y = draw(st.integers(1, max_side)), draw(st.integers(1, max_side))
    rng = random.Random(draw(st.integers(0, 2**32 - 1)))
    cells = size_x * size_y
    u = rng.uniform

    def grid(low, high):
        return [[u(low, high) for _ in range(size_y)] for _ in range(size_x)]

    def soils(high):
        return [[u(0.0, high) for _ in range(5)] for _ in range(cells)]

    layer_counts = [rng.randrange(4) for _ in range(cells)]
    # Types that round to 0, 1 or 2 in every way a caller may write them.
    type_values = [0, 1, 2, 0.5, 1.5, 2.0, 2.5, -0.5, True, False, np.float64(1.2), np.int64(2)]
    return dict(
        steps=rng.randrange(3), delta_t=u(0.0, 1.0), erosion_constant=u(0.0, 1.0),
        max_penetration_depth=u(0.0, 1.0), inertial_erosion_constant=u(0.0, 1.0),
        downhill_creep_constant=u(0.0, 1.0), vegetation_spread_speed=u(0.0, 1.0), vegetation_base=u(0.0, 1.0),
        organification_speed=u(0.0, 1.0), soilification_speed=u(0.0, 1.0), is_river=rng.random() < 0.5,
        source_height=u(0.0, 2.0), size_x=size_x, size_y=size_y,
        _heightmap=grid(0.0, 3.0), _water=grid(-0.2, 0.5), _previous_water=grid(-0.2, 0.5),
        _sediment=soils(0.1), _flow=[[[u(0.0, 0.5) for _ in range(4)] for _ in range(size_y)] for _ in range(size_x)],
        _regolith=[[u(0.0, 0.2), u(0.0, 0.2)] for _ in range(cells)],
        _topsoil=soils(0.5), _subsoil=soils(1.0),
        _bedrock=[[u(-1.0, 5.0) for _ in range(n)] for n in layer_counts],
        _bedrock_types=[rng.choice(type_values) for _ in range(max(layer_counts) + rng.randrange(3))],
        _velocity_x=grid(-1.0, 1.0), _velocity_y=grid(-1.0, 1.0), _wet=grid(0.0, 2.0), _vegetation=grid(0.0, 1.0),
    )


# ---- damage ---------------------------------------------------------------------------------------------

class ListSubclass(list):
    pass


SPECIAL_NUMBERS = [math.nan, math.inf, -math.inf, 1e308, -1e308, 5e-324, -0.0, -3.0, 0, 7, 10**400, 2**63,
                   -2**63, True, False, np.float64(math.nan), np.int64(-4)]
NOT_NUMBERS = ["1.0", "", None, {}, {0: 1.0}, [], [1.0], (1.0,), np.array([1.0, 2.0]), object()]
SCALAR_VALUES = {
    "steps": [0, 1, 2, 2.9, True, np.int64(1), -1, -2**70, 2**32, 2**64, math.nan, math.inf, "2", None, [], 1.5j],
    "double": SPECIAL_NUMBERS + ["0.5", None, [], {}, 1j, np.array([0.5])],
    "is_river": [True, False, 0, 1, None, [], [0], "", "river", np.array([True, False]), np.float64(0.0)],
    "size": [0, 1, 2, 3, 5, 2**15, 2**15 - 1, 2**30 - 1, 2**30, 2**31, 2**32 - 1, 2**32, -1, 1.5, True, "2", None],
}
SIZE_PAIRS = [(2**15, 2**15), (2**15, 2**15 - 1), (2**15 - 1, 2**15 + 1), (1, 2**30), (2**30, 1), (1, 2**30 - 1),
              (2**30 - 1, 1), (0, 2**32 - 1), (2**32 - 1, 0), (2**16, 2**16), (0, 0), (1, 1), (0, 1), (1, 0)]
BEDROCK_TYPES = [-1, 3, 2.6, 3.5, -0.6, 2**31, -2**31 - 1, 1e10, math.nan, math.inf, -math.inf, "1", None, [1],
                 np.float64(2.4999), np.int64(-1)]


def scalar_kind(name):
    if name in ("size_x", "size_y"):
        return "size"
    return name if name in ("steps", "is_river") else "double"


def descend(data, args, name, to_leaf):
    """A path to a list (or, with to_leaf, to a number) somewhere below argument `name`."""
    path, node = [name], args[name]
    while isinstance(node, list) and node and (to_leaf or data.draw(st.booleans())):
        i = data.draw(st.integers(0, len(node) - 1))
        path.append(i)
        node = node[i]
    return path, node


def replace(args, path, value):
    container = args
    for key in path[:-1]:
        container = container[key]
    container[path[-1]] = value


def as_inner_array(node):
    if all(isinstance(v, (int, float)) for v in node):
        return np.array(node, dtype=np.float64)
    array = np.empty(len(node), dtype=object)
    for i, item in enumerate(node):
        array[i] = item
    return array


def pick(data, values):
    """One of the table's values, copied so that later damage cannot change the table."""
    return copy.deepcopy(data.draw(st.sampled_from(values)))


def damage(data, args):
    """Damages args in place in one of the ways a caller can get a call wrong."""
    how = data.draw(st.sampled_from(["shorten", "retype", "extend", "number", "scalar", "sizes", "no bedrock",
                                     "bedrock type", "keyword"]))
    name = data.draw(st.sampled_from(LISTS))
    if not {name, "_bedrock", "_bedrock_types"} <= set(args):
        return  # an earlier damage took the keyword away
    if how == "shorten":
        path, node = descend(data, args, name, to_leaf=False)
        if isinstance(node, list) and node:
            del node[data.draw(st.integers(0, len(node) - 1)):]
    elif how == "retype":
        path, node = descend(data, args, name, to_leaf=False)
        if isinstance(node, list):
            # Tuples, arrays and list subclasses are accepted below the top level only.
            choices = [None, "text", {}, dict(enumerate(node)), True, 2.5, tuple(node), ListSubclass(node)]
            if node:
                choices.append(as_inner_array(node))
            replace(args, path, data.draw(st.sampled_from(choices)))
    elif how == "extend":
        path, node = descend(data, args, name, to_leaf=False)
        if isinstance(node, list):
            node.extend(data.draw(st.lists(st.sampled_from([0.0, "junk", None, [1.0] * 5]), max_size=3)))
    elif how == "number":
        path, node = descend(data, args, name, to_leaf=True)
        if len(path) > 1:
            replace(args, path, pick(data, SPECIAL_NUMBERS + NOT_NUMBERS))
    elif how == "scalar":
        scalar = data.draw(st.sampled_from(SCALARS))
        args[scalar] = pick(data, SCALAR_VALUES[scalar_kind(scalar)])
    elif how == "sizes":
        args["size_x"], args["size_y"] = data.draw(st.sampled_from(SIZE_PAIRS))
    elif how == "no bedrock":
        args["_bedrock"] = [[] for _ in args["_bedrock"]] if isinstance(args["_bedrock"], list) else []
        if data.draw(st.booleans()):
            args["_bedrock_types"] = []
    elif how == "bedrock type":
        types = args["_bedrock_types"]
        if isinstance(types, list) and types:
            types[data.draw(st.integers(0, len(types) - 1))] = pick(data, BEDROCK_TYPES)
    elif how == "keyword":
        if data.draw(st.booleans()):
            args.pop(data.draw(st.sampled_from(PARAMETERS)), None)
        else:
            args["_rain"] = []


# ---- hostile objects ------------------------------------------------------------------------------------
# Objects whose conversions and item accesses change the lists around them, shrink, or raise. The model
# and erode each read their own copy of the same call: both must end the same way and leave their copies
# in the same state, which shows that erode reads every item exactly when and as often as the model.

class Boom(Exception):
    pass


class NotThere(LookupError):
    pass


class Half(float):
    """A float subclass as a conversion's result: the interpreter warns, naming the converted type."""


def mutate(how, home, parent, me):
    """Changes the lists around a hostile object: its own list `home` and the one above, `parent`."""
    if how == "remove" and me in home:
        home.remove(me)
    elif how == "clear":
        home.clear()
    elif how == "append":
        home.append(0.25)
    elif how == "pop" and home:
        home.pop()
    elif how == "pop parent" and parent:
        parent.pop()
    elif how == "replace" and me in home:
        home[home.index(me)] = "junk"


class HostileConversion:
    """A value whose conversion first changes the lists around it."""

    def __init__(self, how, home, parent, value):
        self.how, self.home, self.parent, self.value, self.calls = how, home, parent, value, 0

    def __eq__(self, other):
        return self is other

    __hash__ = object.__hash__

    def _convert(self):
        self.calls += 1
        mutate(self.how, self.home, self.parent, self)
        return self.value

    def __round__(self):
        self._convert()
        return 1

    def __repr__(self):
        return f"{type(self).__name__}({self.how}, {self.value!r}, calls={self.calls})"


class HostileNumber(HostileConversion):
    def __float__(self):
        return self._convert()


class HostileIndex(HostileConversion):
    """Converted through __index__ only."""

    def __index__(self):
        self._convert()
        return 2


class HostileSequence:
    """A sequence standing for an entry or a row: it may shrink while read, change the lists around
    it when asked its length, or raise at one index."""

    def __init__(self, how, data, home, parent, at, error):
        self.how, self.data, self.home, self.parent, self.at, self.error = how, data, home, parent, at, error
        self.reads = 0

    def __eq__(self, other):
        return self is other

    __hash__ = object.__hash__

    def __len__(self):
        if self.how == "length mutates":
            mutate("pop parent", self.home, self.parent, self)
        return len(self.data)

    def __getitem__(self, i):
        self.reads += 1
        if self.how == "raises" and i == self.at:
            raise self.error(f"hostile item {i}")
        value = self.data[i]
        if self.how == "shrinks" and self.data:
            self.data.pop()
        return value

    def __repr__(self):
        return f"HostileSequence({self.how}, {self.data!r}, reads={self.reads})"


CELL_LISTS = [name for name in LISTS if name not in dict(ARRAYS)]
NUMBER_MUTATIONS = ["remove", "clear", "append", "pop", "pop parent", "replace", "none"]
SEQUENCE_KINDS = ["shrinks", "length mutates", "raises"]
RAISED = [IndexError, KeyError, NotThere, Boom, TypeError]


def hostile_plan(data, args):
    """Where and how to plant one hostile object in a call on these arguments."""
    name = data.draw(st.sampled_from(CELL_LISTS))
    if data.draw(st.booleans()):
        path, node = descend(data, args, name, to_leaf=True)
        if len(path) < 2 or isinstance(node, list):
            return None
        kind = data.draw(st.sampled_from([HostileNumber, HostileIndex]))
        value = data.draw(st.sampled_from([0.5, Half(0.5), -1.0, math.nan]))
        return ("number", path, kind, data.draw(st.sampled_from(NUMBER_MUTATIONS)), value)
    path, node = descend(data, args, name, to_leaf=False)
    if len(path) < 2 or not isinstance(node, list):
        return None
    how = data.draw(st.sampled_from(SEQUENCE_KINDS))
    at = data.draw(st.integers(0, max(len(node) - 1, 0)))
    return ("sequence", path, how, at, data.draw(st.sampled_from(RAISED)))


def plant(args, plan):
    """The hostile object of `plan`, made around this copy of the arguments' lists."""
    kind, path = plan[0], plan[1]
    containers = [args]
    for key in path[:-1]:
        if not isinstance(containers[-1][key], list):
            return  # an earlier plan put a hostile object on the way
        containers.append(containers[-1][key])
    home, parent = containers[-1], containers[-2] if len(containers) > 2 else []
    if kind == "number":
        _, _, cls, how, value = plan
        home[path[-1]] = cls(how, home, parent, value)
    elif isinstance(home[path[-1]], list):  # not a hostile sequence an earlier plan put there
        _, _, how, at, error = plan
        home[path[-1]] = HostileSequence(how, list(home[path[-1]]), home, parent, at, error)


def state_of(obj):
    """The contents of obj, hostile objects by their record of what was done to them; no identities."""
    if type(obj) is float:
        return struct.pack("<d", obj)
    if isinstance(obj, (list, tuple)):
        return (type(obj).__name__, tuple(state_of(item) for item in obj))
    if isinstance(obj, dict):
        return tuple((repr(k), state_of(v)) for k, v in obj.items())
    if isinstance(obj, np.ndarray):
        return (obj.dtype.str, obj.shape, obj.tobytes() if obj.dtype != object else repr(obj.tolist()))
    return repr(obj)


def outcome_of(run):
    try:
        run()
    except Exception as exc:  # noqa: BLE001 - compared by type
        return type(exc)
    return None


def check_hostile_call(args, plans):
    """The model and erode, each on its own copy with the hostile objects planted, end alike."""
    modelled, called = copy.deepcopy(args), copy.deepcopy(args)
    for plan in plans:
        plant(modelled, plan)
        plant(called, plan)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        want = outcome_of(lambda: read_everything(modelled))
        faulthandler.dump_traceback_later(HANG_SECONDS, exit=True)
        try:
            result, error = call(called)
        finally:
            faulthandler.cancel_dump_traceback_later()
    outcomes["hostile " + (type(error).__name__ if error else "result")] += 1
    assert type(error) is (want or type(None)), f"{want and want.__name__} expected, got {error!r}"
    if error is None:
        assert type(result) is tuple and len(result) == 19 and result[9] is called["_bedrock_types"]
    else:
        assert str(error), f"{type(error).__name__} without a message"
    assert state_of(called) == state_of(modelled), "erode read the hostile objects differently from the model"


# ---- properties ---------------------------------------------------------------------------------------

@PROPERTY_SETTINGS
@given(landscapes())
def test_valid_landscapes_run(args):
    check_call(args)


@PROPERTY_SETTINGS
@given(landscapes(), st.data())
def test_damaged_calls_raise_what_the_damage_calls_for(args, data):
    for _ in range(data.draw(st.integers(1, 2))):
        damage(data, args)
    check_call(args)


@PROPERTY_SETTINGS
@given(landscapes(max_side=3), st.data())
def test_special_numbers_everywhere_in_the_state(args, data):
    # NaN, infinities and extreme values are data, not errors: the call runs to a full result.
    values = st.sampled_from([math.nan, math.inf, -math.inf, 1e308, -1e308, 5e-324, -0.0, -50.0, 1e6])
    for _ in range(data.draw(st.integers(1, 12))):
        path, node = descend(data, args, data.draw(st.sampled_from([n for n in LISTS if n != "_bedrock_types"])),
                             to_leaf=True)
        if not isinstance(node, list):
            replace(args, path, data.draw(values))
    for name in DOUBLES:
        if data.draw(st.integers(0, 4)) == 0:
            args[name] = data.draw(values)
    check_call(args)


@PROPERTY_SETTINGS
@given(landscapes(max_side=3), st.data())
def test_hostile_objects_are_read_as_the_model_reads_them(args, data):
    plans = [hostile_plan(data, args) for _ in range(data.draw(st.integers(1, 2)))]
    check_hostile_call(args, [plan for plan in plans if plan])
