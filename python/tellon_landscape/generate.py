"""A seeded starting landscape: fractal hills around a river valley on layered rock."""

from __future__ import annotations

import numpy as np

from .errors import InvalidInputError
from .state import FloatArray, Landscape

# Composition (rock0..rock3, organic) of fresh soil layers.
TOPSOIL_MIX = np.array([0.25, 0.15, 0.10, 0.10, 0.40])
SUBSOIL_MIX = np.array([0.10, 0.15, 0.30, 0.35, 0.10])
# Rock strata from the top down; the last one is the basement under everything.
STRATA_TYPES = (0, 1, 0, 2, 1, 2)


def fractal_noise(
    rng: np.random.Generator, size_x: int, size_y: int, exponent: float = 1.8
) -> FloatArray:
    """Periodic noise of zero mean and unit spread whose amplitude falls as
    wavenumber ** -exponent (1.5 rough, 2.5 smooth)."""
    kx = np.fft.fftfreq(size_x)[:, None]
    ky = np.fft.rfftfreq(size_y)[None, :]
    k = np.hypot(kx, ky)
    k[0, 0] = np.inf
    phases = rng.standard_normal(k.shape) + 1j * rng.standard_normal(k.shape)
    field = np.fft.irfft2(phases * k**-exponent, s=(size_x, size_y))
    spread = field.std()
    noise: FloatArray = (field - field.mean()) / (spread if spread > 0 else 1.0)
    return noise


def slope(height: FloatArray) -> FloatArray:
    """Steepest-descent slope per cell from central differences on the wrapped grid."""
    dx = (np.roll(height, -1, axis=0) - np.roll(height, 1, axis=0)) / 2
    dy = (np.roll(height, -1, axis=1) - np.roll(height, 1, axis=1)) / 2
    return np.hypot(dx, dy)


def soil_on_slopes(surface: FloatArray, soil_depth: float) -> FloatArray:
    """Soil thickness: ``soil_depth`` on flat ground, thinning to nothing on slopes of 0.6."""
    depth: FloatArray = soil_depth * np.clip(1 - slope(surface) / 0.6, 0, 1)
    return depth


def soil_layers(depth: FloatArray) -> tuple[FloatArray, FloatArray]:
    """Topsoil and subsoil (rock0..rock3, organic per cell) of a soil ``depth`` thick."""
    top = np.minimum(0.35 * depth, 0.6)
    return top[..., None] * TOPSOIL_MIX, (depth - top)[..., None] * SUBSOIL_MIX


def generate(
    size_x: int = 128,
    size_y: int | None = None,
    *,
    seed: int | None = 0,
    hill_slope: float = 0.25,
    valley_depth: float = 0.15,
    soil_depth: float = 2.0,
    river: bool = True,
    source_height: float = 0.5,
) -> Landscape:
    """Generate a landscape; the same seed gives the same landscape, bit for bit.

    A valley meanders along y around x = size_x // 2, from a ridge at y = 0 down to
    the river's drain at y = 15 * size_y // 16; the river source sits at its
    head, (size_x // 2, size_y // 16).  Fractal hills with a typical slope of
    ``hill_slope`` cover the valley sides, which rise by ``valley_depth`` times
    size_x.  The rock under the soil is six strata of the three bedrock types
    folded gently across the grid, so that the hills cut through several of
    them.  Soil is up to ``soil_depth`` thick on flat ground and thins to
    nothing on slopes of 0.6 and steeper; plants grow in patches where the soil
    is deeper than 0.3.  Its edges wrap, as the model's grid does.

    Parameters
    ----------
    size_x, size_y : int
        Cells along x and y, at least 4 each; ``size_y`` defaults to ``size_x``.
    seed : int or None
        Seed of the terrain's random numbers (NumPy's generator); None gives a
        different landscape every time.
    hill_slope : float
        Typical slope of the hills (rise per run).
    valley_depth : float
        Rise of the valley sides, as a share of ``size_x``.
    soil_depth : float
        Soil thickness on flat ground, in cell sides.
    river : bool
        Whether the river source and drain are on.
    source_height : float
        Water depth held at the river source, in cell sides.

    Returns
    -------
    Landscape
        The landscape at step 0, without a random stream of its own.
    """
    size_y = size_x if size_y is None else size_y
    if size_x < 4 or size_y < 4:
        raise InvalidInputError(f"generate: sizes must be at least 4, got {size_x} x {size_y}")
    rng = np.random.default_rng(seed)
    x = np.arange(size_x, dtype=np.float64)[:, None]
    y = np.arange(size_y, dtype=np.float64)[None, :]

    # Valley cross-section: periodic in x, lowest on the axis, with a channel.
    # The axis meanders twice over the length, passing the source at x = size_x // 2.
    source_y = size_y // 16
    centre = size_x // 2 + 0.08 * size_x * np.sin(4 * np.pi * (y - source_y) / size_y)
    offset = np.abs(x - centre)
    distance = np.minimum(offset, size_x - offset)
    half = size_x / 2
    cross = valley_depth * size_x * (1 - np.cos(np.pi * distance / half)) / 2
    channel = -0.6 * np.exp(-((distance / 4.0) ** 2))

    # Valley floor along y: from a head wall above the source it falls evenly
    # all the way to the last row, through the drain rows; across the wrap the
    # head wall climbs from that lowest row to a crest above the source.
    drop = 0.04 * size_y
    floor = _valley_floor(y, source_y, size_y, drop)

    # Hills fade out towards the valley axis, so the channel falls all the way
    # from the source to the drain.
    hills = fractal_noise(rng, size_x, size_y)
    hills *= hill_slope / max(float(np.sqrt(np.mean(slope(hills) ** 2))), 1e-12)
    fade = np.clip(distance / (0.25 * size_x), 0, 1) ** 2
    surface = cross + channel + floor + hills * fade
    surface = surface - surface.min() + 10.0

    # Soil thins with slope; split into topsoil over subsoil
    texture = fractal_noise(rng, size_x, size_y, exponent=1.5)
    depth = soil_on_slopes(surface, soil_depth) * np.clip(1 + 0.2 * texture, 0.5, 1.5)
    topsoil, subsoil = soil_layers(depth)
    rock_top = surface - depth

    bedrock = _strata(rng, rock_top, x, y)

    patches = fractal_noise(rng, size_x, size_y, exponent=2.0)
    vegetation = np.where(depth > 0.3, np.clip(0.4 + 0.4 * patches, 0, 1), 0.0)

    return Landscape(
        height=surface,
        bedrock=bedrock,
        bedrock_types=STRATA_TYPES,
        topsoil=topsoil,
        subsoil=subsoil,
        vegetation=vegetation,
        river=river,
        source_height=source_height,
    )


def _valley_floor(y: FloatArray, source_y: int, size_y: int, drop: float) -> FloatArray:
    """Height of the valley floor in row y: ``drop`` at the source, falling
    evenly to 0 at the last row; the head wall in the rows above the source
    rises from there to a crest one cell above the source's floor."""
    fall = drop * (size_y - 1 - y) / max(size_y - 1 - source_y, 1)
    crest_y = (2 * source_y) // 3
    crest = drop + 1.0
    rise = crest * _smooth_step((y + 1) / (crest_y + 1))
    back = crest - (crest - drop) * _smooth_step((y - crest_y) / max(source_y - crest_y, 1))
    floor: FloatArray = np.where(y >= source_y, fall, np.where(y <= crest_y, rise, back))
    return floor


def _smooth_step(t: FloatArray) -> FloatArray:
    t = np.clip(t, 0, 1)
    step: FloatArray = t * t * (3 - 2 * t)
    return step


def _strata(
    rng: np.random.Generator, rock_top: FloatArray, x: FloatArray, y: FloatArray
) -> FloatArray:
    """Thickness of each stratum in every column below ``rock_top``."""
    size_x, size_y = rock_top.shape
    lowest, highest = float(rock_top.min()), float(rock_top.max())
    span = highest - lowest
    fold_x, fold_y = rng.uniform(0, 2 * np.pi, size=2)
    fold = 0.15 * span * (
        np.sin(2 * np.pi * x / size_x + fold_x) + 0.5 * np.sin(2 * np.pi * y / size_y + fold_y)
    )
    # Boundaries (as elevations before folding) between the strata, top down:
    # the upper strata share the relief, the basement reaches below it all.
    shares = rng.dirichlet(np.full(len(STRATA_TYPES) - 1, 3.0))
    boundaries = highest + 0.25 * span - np.concatenate([[0.0], np.cumsum(shares)]) * 1.2 * span
    base = min(lowest, boundaries[-1] - 0.25 * span) - 2.0
    layers = []
    for upper, lower in zip(boundaries[:-1], boundaries[1:]):
        top = np.minimum(rock_top, upper + fold)
        layers.append(np.clip(top - np.maximum(lower + fold, base), 0, None))
    layers.append(np.minimum(rock_top, boundaries[-1] + fold) - base)
    return np.stack(layers, axis=2)
