"""Builds a small landscape with a river, runs erode and prints what changed."""
import math
import random

import tellon

size_x, size_y, layers = 64, 64, 3
rng = random.Random(7)
heights = [[8.0 + 4.0 * math.sin(x / 9.0) * math.cos(y / 7.0) + abs(x - size_x / 2) / 4 + rng.random() * 0.3
            for y in range(size_y)] for x in range(size_x)]
grid = lambda v: [[v] * size_y for _ in range(size_x)]
cells = size_x * size_y
state = dict(
    _heightmap=heights, _water=grid(0.0), _previous_water=grid(0.0),
    _sediment=[[0.0] * 5 for _ in range(cells)], _flow=[[[0.0] * 4 for _ in range(size_y)] for _ in range(size_x)],
    _regolith=[[0.0, 0.0] for _ in range(cells)],
    _topsoil=[[0.05, 0.05, 0.1, 0.1, 0.2] for _ in range(cells)],
    _subsoil=[[0.1, 0.2, 0.3, 0.4, 0.1] for _ in range(cells)],
    _bedrock=[[2.0, 2.0, 4.0] for _ in range(cells)], _bedrock_types=[0, 1, 2],
    _velocity_x=grid(0.0), _velocity_y=grid(0.0), _wet=grid(0.0), _vegetation=grid(0.3),
)
rates = dict(delta_t=0.1, erosion_constant=1.0, max_penetration_depth=0.05, inertial_erosion_constant=0.1,
             downhill_creep_constant=0.1, vegetation_spread_speed=0.5, vegetation_base=0.1,
             organification_speed=0.5, soilification_speed=0.5, is_river=True, source_height=2.0,
             size_x=size_x, size_y=size_y)
result = tellon.erode(20, **rates, **state)
after = result[0]
moved = sum(abs(after[x][y] - heights[x][y]) for x in range(size_x) for y in range(size_y))
water = sum(max(h, 0.0) for row in result[1] for h in row)
cover = sum(v for row in result[11] for v in row) / cells
print(f"heights moved: {moved:.3f}  water volume: {water:.3f}  mean vegetation cover: {cover:.3f}")
