"""Checks shared by the robustness and property tests (no tests here): a guarded call of erode, the
layout of a well-formed result, and proof that the caller's objects come back untouched."""
import contextlib
import gc
import io
import struct
import sys

import numpy as np

import tellon

# What erode raises for a wrong call or input that it rejects itself.
DOCUMENTED_ERRORS = (TypeError, ValueError, IndexError, KeyError, OverflowError, MemoryError)


def call(args):
    """erode(**args) with its printing swallowed: (result, None) or (None, exception)."""
    try:
        with contextlib.redirect_stdout(io.StringIO()):
            return tellon.erode(**args), None
    except Exception as exc:  # noqa: BLE001 - the caller decides what is acceptable
        exc.__traceback__ = None  # frames would hold extra references to the arguments
        return None, exc


def frozen(obj):
    """A deep copy of obj that also records the identity of every object in it."""
    kind = type(obj)
    if kind is float:
        return (kind, id(obj), struct.pack("<d", obj))
    if isinstance(obj, (list, tuple)):
        return (kind, id(obj), tuple(frozen(item) for item in obj))
    if isinstance(obj, dict):
        return (kind, id(obj), tuple((frozen(k), frozen(v)) for k, v in obj.items()))
    if isinstance(obj, np.ndarray):
        content = tuple(frozen(v) for v in obj.ravel()) if obj.dtype == object else obj.tobytes()
        return (kind, id(obj), obj.dtype.str, obj.shape, content)
    return (kind, id(obj), repr(obj))


def reachable(obj, found=None):
    """Every object under obj whose reference count is its own business (no shared singletons), by id."""
    found = {} if found is None else found
    if obj is None or isinstance(obj, (bool, str, bytes)) or (type(obj) is int and -5 <= obj <= 256):
        return found
    if id(obj) in found:
        return found
    found[id(obj)] = obj
    if isinstance(obj, (list, tuple)):
        for item in obj:
            reachable(item, found)
    elif isinstance(obj, dict):
        for k, v in obj.items():
            reachable(k, found)
            reachable(v, found)
    elif isinstance(obj, np.ndarray) and obj.dtype == object:
        for item in obj.ravel():
            reachable(item, found)
    return found


class CallerState:
    """The caller's arguments as they were: contents, identities and reference counts.

    Used as a context manager around the call: the cyclic collector is held off inside, because
    garbage that still refers to an argument would let go of it at an arbitrary moment.
    """

    def __init__(self, args):
        self.args = args

    def __enter__(self):
        self.collector_was_on = gc.isenabled()
        gc.disable()
        self.copy = {name: frozen(value) for name, value in self.args.items()}
        self.objects = reachable(list(self.args.values()))
        self.counts = {key: sys.getrefcount(obj) for key, obj in self.objects.items()}
        return self

    def __exit__(self, *exc_info):
        if self.collector_was_on:
            gc.enable()

    def assert_unchanged(self):
        assert {name: frozen(value) for name, value in self.args.items()} == self.copy
        changed = {repr(obj)[:60]: (self.counts[key], sys.getrefcount(obj))
                   for key, obj in self.objects.items() if sys.getrefcount(obj) != self.counts[key]}
        assert not changed, f"reference counts changed (before, after): {changed}"


def as_size(value):
    """A size argument as erode converts it."""
    return value if isinstance(value, int) else int(value)


def float_list(value, length):
    assert type(value) is list and len(value) == length
    assert all(type(v) is float for v in value)


def nested_shape(value):
    """The shape of nested lists of floats, checking that they are rectangular."""
    if type(value) is float:
        return ()
    assert type(value) is list
    shapes = {nested_shape(item) for item in value}
    assert len(shapes) <= 1, "ragged nested list"
    return (len(value),) + (shapes.pop() if shapes else ())


def assert_well_formed(result, args):
    """The 19 items with the sizes the grid and the inputs give them."""
    size_x, size_y = as_size(args["size_x"]), as_size(args["size_y"])
    cells = size_x * size_y
    assert type(result) is tuple and len(result) == 19
    for item, name in ((0, "_heightmap"), (4, "_flow"), (10, "_wet"), (11, "_vegetation")):
        # An input longer than the grid keeps its extra entries.
        want = np.asarray(args[name], dtype=np.float64).shape
        assert nested_shape(result[item]) == want, (item, want)
    for item in (1, 2):
        assert type(result[item]) is list and len(result[item]) == size_x
        for row in result[item]:
            float_list(row, size_y)
    for item, width in ((3, 5), (5, 2), (6, 5), (7, 5)):
        assert type(result[item]) is list and len(result[item]) == cells
        for entry in result[item]:
            float_list(entry, width)
    assert type(result[8]) is list and len(result[8]) == cells
    for y in range(size_y if cells else 0):  # size_y may be 2**32 - 1 on a grid without cells
        for x in range(size_x):
            float_list(result[8][x + size_x * y], len(args["_bedrock"][x + size_x * y]))
    assert result[9] is args["_bedrock_types"]
    textures = [result[k] for k in (12, 13, 14, 17, 18)]
    for item, count in ((15, 4), (16, 3)):
        assert type(result[item]) is tuple and len(result[item]) == count
        textures += result[item]
    for texture in textures:
        float_list(texture, 4 * cells)
        assert texture[3::4] == [1.0] * cells, "every pixel is opaque"
