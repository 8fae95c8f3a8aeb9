"""Figures of two reference landscapes: where a river erodes and deposits, and what a run of every
process does to a landscape with cliffs, a river and plants.

    python bench/phase_figures.py river     # 128 x 128, 50 steps
    python bench/phase_figures.py cliffs    # 256 x 256, 100 steps
"""
import argparse
import contextlib
import io
import time

import numpy as np

import tellon

RATES = dict(delta_t=0.1, erosion_constant=3.0, max_penetration_depth=0.2, inertial_erosion_constant=0.5,
             downhill_creep_constant=0.1, vegetation_spread_speed=0.1, vegetation_base=0.3,
             organification_speed=1.0, soilification_speed=1.0)
TOPSOIL = [0.1, 0.1, 0.05, 0.05, 0.2]   # rock classes 0 to 3, organic
SUBSOIL = [0.2, 0.3, 0.3, 0.5, 0.2]


def arguments(height, water, topsoil_depth, vegetation, steps, bedrock_types=(0, 1, 2), source_height=1.5):
    """erode's keyword arguments for the arrays given [x, y]; soil scaled per cell by topsoil_depth."""
    size_x, size_y = height.shape
    cells = size_x * size_y
    depth = [float(topsoil_depth[i % size_x, i // size_x]) for i in range(cells)]  # row order
    return dict(
        RATES, steps=steps, is_river=True, source_height=source_height, size_x=size_x, size_y=size_y,
        _heightmap=height.tolist(), _water=water.tolist(), _previous_water=water.tolist(),
        _sediment=[[0.0] * 5 for _ in range(cells)], _flow=np.zeros((size_x, size_y, 4)).tolist(),
        _regolith=[[0.0, 0.0] for _ in range(cells)],
        _topsoil=[[d * c for c in TOPSOIL] for d in depth],
        _subsoil=[[min(d, 1.0) * 2.0 * c for c in SUBSOIL] for d in depth],
        _bedrock=[[4.0, 4.0, 4.0] for _ in range(cells)], _bedrock_types=list(bedrock_types),
        _velocity_x=np.zeros((size_x, size_y)).tolist(), _velocity_y=np.zeros((size_x, size_y)).tolist(),
        _wet=np.zeros((size_x, size_y)).tolist(), _vegetation=vegetation.tolist())


def along_valley(y, size, fall):
    """Height profile along y: rising ground behind the river source, a valley falling by `fall`
    per row to a flat basin, and above the outlet rows a ramp back up to the head, so that the
    wrapped edge between the last row and the first is no cliff."""
    source, basin, outlet = size // 16, (5 * size) // 8, (15 * size) // 16
    head = fall * (basin - source)
    top = head + 0.3 * source
    return np.select([y < source, y < basin, y < outlet],
                     [head + 0.3 * (source - y), fall * (basin - y), 0.0],
                     top * (y - outlet + 1) / (size - outlet + 1))


def river_valley(size=128, steps=50, seed=1):
    """A valley falling along y from the river source (size/2, size/16) into a flat basin that spans
    the rows above the outlet; a channel 3 cells wide down the valley already holds a little water."""
    rng = np.random.default_rng(seed)
    x, y = np.meshgrid(np.arange(size), np.arange(size), indexing="ij")
    centre = size // 2
    height = along_valley(y, size, 0.05) + 0.02 * np.abs(x - centre) + 0.01 * rng.standard_normal((size, size))
    channel = (np.abs(x - centre) <= 1) & (y >= size // 16) & (y < (5 * size) // 8)
    height[channel] -= 0.3
    water = np.where(channel, 0.2, 0.0)
    vegetation = np.where(channel, 0.0, 0.3)
    return arguments(height, water, np.ones((size, size)), vegetation, steps), channel


def cliffs_and_river(size=256, steps=100, seed=2):
    """Terraces separated by bare cliffs 6.5 high, a river valley along y between them, and plant
    cover on the soil of the terraces."""
    rng = np.random.default_rng(seed)
    x, y = np.meshgrid(np.arange(size), np.arange(size), indexing="ij")
    centre = size // 2
    terrace = np.floor((np.abs(x - centre) + 10.0 * np.sin(6.0 * np.pi * y / size)) / 40.0)
    height = (along_valley(y, size, 0.02) + 6.5 * np.maximum(terrace, 0.0) + 0.01 * np.abs(x - centre)
              + 0.05 * rng.standard_normal((size, size)))
    valley = (np.abs(x - centre) <= 2) & (y >= size // 16) & (y < (5 * size) // 8)
    height[valley] -= 0.3
    steep = np.zeros((size, size), dtype=bool)
    for dx, dy in ((1, 0), (-1, 0), (0, 1), (0, -1)):
        steep |= height - np.roll(height, (dx, dy), axis=(0, 1)) > 3.0
    topsoil_depth = np.where(steep, 0.0, 1.0)   # cliff faces are bare rock
    vegetation = np.where(steep | valley, 0.0, rng.uniform(0.2, 0.8, (size, size)))
    water = np.where(valley, 0.2, 0.0)
    return arguments(height, water, topsoil_depth, vegetation, steps), valley, steep


def erode(args):
    with contextlib.redirect_stdout(io.StringIO()):
        start = time.perf_counter()
        result = tellon.erode(**args)
        return result, time.perf_counter() - start


def material(args_or_result, keys):
    topsoil, subsoil, bedrock, sediment, regolith = keys
    return (sum(map(sum, args_or_result[topsoil])) + sum(map(sum, args_or_result[subsoil])) +
            sum(map(sum, args_or_result[bedrock])), sum(map(sum, args_or_result[sediment])) +
            sum(map(sum, args_or_result[regolith])))


INPUT_KEYS = ("_topsoil", "_subsoil", "_bedrock", "_sediment", "_regolith")
RESULT_KEYS = (6, 7, 8, 3, 5)


def report_river():
    args, channel = river_valley()
    size = args["size_x"]
    result, seconds = erode(args)
    change = np.array(result[0]) - np.array(args["_heightmap"])
    suspended = np.array([sum(entry) for entry in result[3]]).reshape(size, size).T  # back to [x, y]
    print(f"river valley {size}x{size}, {args['steps']} steps, {seconds:.2f} s")
    print("  rows      mean dh  lowest dh  highest dh  suspended   (valley: channel cells;"
          " basin from row 80: cells within 6 of the axis)")
    near_axis = np.abs(np.arange(size)[:, None] - size // 2) <= 6
    basin = (5 * size) // 8
    for start, stop in ((8, 24), (24, 40), (40, 56), (56, 72), (72, 80), (80, 88), (88, 96), (96, 104),
                        (104, 120)):
        rows = slice(start, stop)
        cells = (channel if start < basin else near_axis & ~channel)[:, rows]
        c = change[:, rows][cells]
        print(f"  {start:3}-{stop:3}  {c.mean():+9.5f}  {c.min():+9.5f}  {c.max():+10.5f}"
              f"  {suspended[:, rows][cells].sum():9.4f}")
    ground_before, carried_before = material(args, INPUT_KEYS)
    ground_after, carried_after = material(result, RESULT_KEYS)
    print(f"  channel lowered by {-change[channel & (change < 0)].sum():.4f}, raised by"
          f" {change[channel & (change > 0)].sum():.4f} in total")
    print(f"  ground material {ground_before:.4f} -> {ground_after:.4f};"
          f" suspended and regolith {carried_before:.4f} -> {carried_after:.4f};"
          f" left through the outlet {ground_before + carried_before - ground_after - carried_after:.4f}")


def report_cliffs():
    args, valley, steep = cliffs_and_river()
    size = args["size_x"]
    result, seconds = erode(args)
    change = np.array(result[0]) - np.array(args["_heightmap"])
    vegetation_before, vegetation_after = np.array(args["_vegetation"]), np.array(result[11])
    print(f"cliffs and river {size}x{size}, {args['steps']} steps, {seconds:.2f} s")
    print(f"  surface lowered by {-change[change < 0].sum():.3f}, raised by {change[change > 0].sum():.3f} in total")
    print(f"  cliff cells ({steep.sum()}): mean dh {change[steep].mean():+.4f};"
          f" valley cells ({valley.sum()}): mean dh {change[valley].mean():+.4f}")
    ground_before, carried_before = material(args, INPUT_KEYS)
    ground_after, carried_after = material(result, RESULT_KEYS)
    print(f"  bedrock {sum(map(sum, args['_bedrock'])):.3f} -> {sum(map(sum, result[8])):.3f};"
          f" suspended and regolith {carried_before:.3f} -> {carried_after:.3f};"
          f" left through the outlet {ground_before + carried_before - ground_after - carried_after:.3f}")
    print(f"  vegetation cover: mean {vegetation_before.mean():.4f} -> {vegetation_after.mean():.4f};"
          f" cells with cover > 0.5: {(vegetation_before > 0.5).sum()} -> {(vegetation_after > 0.5).sum()};"
          f" bare (0): {(vegetation_before == 0).sum()} -> {(vegetation_after == 0).sum()}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("landscape", choices=("river", "cliffs", "all"), nargs="?", default="all")
    which = parser.parse_args().landscape
    if which in ("river", "all"):
        report_river()
    if which in ("cliffs", "all"):
        report_cliffs()


if __name__ == "__main__":
    main()
