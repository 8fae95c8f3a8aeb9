"""NumPy-side companion to the ``tellon`` landscape evolution module.

>>> from tellon_landscape import generate, run, Rates
>>> land = generate(128, seed=1)
>>> result = run(land, Rates(), steps=100, progress=True)
>>> result.state.height.shape, result.textures.water.shape
((128, 128), (128, 128, 4))
"""

import os as _os

# Threads of a team that wait for work sleep instead of spinning, so that a set thread count holds
# up on a busy machine (and the members of a sweep do not take each other's cores). The OpenMP
# runtime reads this once, as the native modules load, so it is set before any of them is
# imported; a policy the user set is kept.
_os.environ.setdefault("OMP_WAIT_POLICY", "passive")

__version__ = "0.1.0"
MODEL_VERSION = 23
"""Version of the model's rules that ``erode`` prints as "tellon version = 23"."""

import importlib
import sys
from types import ModuleType
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from .actions import Actions
    from .exports.export import export
    from .generate import generate
    from .progress import ProgressBar
    from .rates import Rates
    from .simulate import ARGUMENT_NAMES, RunInterrupted, RunResult, Textures, erode_arguments, from_result, run
    from .source_grid import SourceGrid
    from .state import Landscape
    from .storage import load, save
    from .sweep import sweep
    from .terrain import Heightmap, from_heightmap, read_heightmap

# Each name loads its module when first used, so that the command line starts without what its
# subcommand does not need (NumPy, GDAL, matplotlib, xarray).
_HOMES = {
    "ARGUMENT_NAMES": "simulate",
    "Actions": "actions",
    "Heightmap": "terrain",
    "Landscape": "state",
    "ProgressBar": "progress",
    "Rates": "rates",
    "RunInterrupted": "simulate",
    "RunResult": "simulate",
    "SourceGrid": "source_grid",
    "Textures": "simulate",
    "erode_arguments": "simulate",
    "export": "exports",
    "from_heightmap": "terrain",
    "from_result": "simulate",
    "generate": "generate",
    "load": "storage",
    "read_heightmap": "terrain",
    "run": "simulate",
    "save": "storage",
    "sweep": "sweep",
}

__all__ = [
    "ARGUMENT_NAMES",
    "Actions",
    "Heightmap",
    "MODEL_VERSION",
    "Landscape",
    "ProgressBar",
    "Rates",
    "RunInterrupted",
    "RunResult",
    "SourceGrid",
    "Textures",
    "erode_arguments",
    "export",
    "from_heightmap",
    "from_result",
    "generate",
    "load",
    "read_heightmap",
    "run",
    "save",
    "sweep",
]


def __getattr__(name: str) -> Any:
    if name not in _HOMES:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    value = getattr(importlib.import_module(f".{_HOMES[name]}", __name__), name)
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    return sorted({*globals(), *_HOMES})


class _Package(ModuleType):
    """The package, whose functions ``generate`` and ``sweep`` keep their names when the modules of
    the same names load (the import system would set the modules in their place)."""

    def __setattr__(self, name: str, value: object) -> None:
        if not (isinstance(value, ModuleType) and _HOMES.get(name) == name):
            super().__setattr__(name, value)


sys.modules[__name__].__class__ = _Package
