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

from .engine import Actions
from .exports import export
from .generate import generate
from .progress import ProgressBar
from .rates import Rates
from .simulate import ARGUMENT_NAMES, RunInterrupted, RunResult, Textures, erode_arguments, from_result, run
from .source_grid import SourceGrid
from .state import Landscape
from .storage import load, save
from .sweep import sweep
from .terrain import Heightmap, from_heightmap, read_heightmap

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
