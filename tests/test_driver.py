"""The run loop: both simulations driven alike, hooks called at the driver's points in order,
Ctrl-C keeping the landscape reached, a budget from a hook, old keywords of run()."""
import io
import warnings

import numpy as np
import pytest

from tellon_landscape import Actions, Rates, generate, run
from tellon_landscape.budget import run_budget
from tellon_landscape.driver import BudgetHook, Hook, InterruptHook, ProgressHook, RunInterrupted, Stepper, drive
from tellon_landscape.engine import Simulation
from tellon_landscape.progress import ProgressBar
from tellon_landscape.reference import ReferenceSimulation
from tellon_landscape.simulate import accept_deprecated

tellon = pytest.importorskip("tellon")

RATES = Rates(delta_t=0.05, erosion_constant=2.0)


@pytest.fixture(scope="module")
def land():
    return generate(12, seed=5)


STEPPERS = {
    "engine": lambda land: Simulation(land, RATES),
    "reference": lambda land: ReferenceSimulation(land, RATES),
}


class Log(Hook):
    """Writes down every point the driver calls, with the stepper's step there."""

    def __init__(self, stop_after_stretch=None):
        self.calls = []
        self.stop_after_stretch = stop_after_stretch

    def start(self, stepper):
        self.calls.append(("start", stepper.step))

    def advanced(self, stepper):
        self.calls.append(("advanced", stepper.step))

    def stretch_done(self, stepper):
        self.calls.append(("stretch_done", stepper.step))
        if stepper.step == self.stop_after_stretch:
            raise KeyboardInterrupt

    def interrupted(self, stepper):
        self.calls.append(("interrupted", stepper.step))

    def finish(self, stepper, result):
        self.calls.append(("finish", result.state.step))

    def points(self):
        """The calls with runs of "advanced" folded into their last one."""
        return [call for number, call in enumerate(self.calls)
                if call[0] != "advanced" or number + 1 == len(self.calls) or self.calls[number + 1][0] != "advanced"]


@pytest.mark.parametrize("kind", STEPPERS)
def test_both_simulations_are_driven_through_the_same_points_to_the_same_landscape(land, kind):
    stepper = STEPPERS[kind](land)
    assert isinstance(stepper, Stepper)
    bar = ProgressBar(total=5, stream=io.StringIO(), enabled=True)
    log = Log()
    result = drive(stepper, [3, 2], [ProgressHook(bar), log])
    assert log.points() == [("start", 0), ("advanced", 3), ("stretch_done", 3), ("advanced", 5),
                            ("stretch_done", 5), ("finish", 5)]
    assert bar.done == 5
    want = run(land, RATES, steps=5).state
    for name, array in want.arrays():
        assert getattr(result.state, name).tobytes() == array.tobytes(), name


@pytest.mark.parametrize("kind", STEPPERS)
def test_ctrl_c_between_stretches_keeps_the_landscape_reached_with_the_interrupt_hook(land, kind):
    log = Log(stop_after_stretch=2)
    with pytest.raises(RunInterrupted) as caught:
        drive(STEPPERS[kind](land), [2, 2], [log, InterruptHook()])
    assert caught.value.state.step == 2
    assert log.calls[-1] == ("interrupted", 2)
    assert caught.value.state.height.tobytes() == run(land, RATES, steps=2).state.height.tobytes()


def test_without_the_interrupt_hook_ctrl_c_goes_on_as_it_came(land):
    log = Log(stop_after_stretch=1)
    with pytest.raises(KeyboardInterrupt) as caught:
        drive(Simulation(land, RATES), [1, 1], [log])
    assert type(caught.value) is KeyboardInterrupt
    assert ("finish", 1) not in log.calls


def test_a_budget_hook_gives_the_budget_of_the_run(land):
    budget = BudgetHook()
    result = run(land, RATES, steps=4, rain=0.01, hooks=[budget])
    assert budget.budget == run_budget(land, result.state, result.totals, Actions(rain=0.01))
    assert budget.budget.rain == pytest.approx(4 * 0.01 * land.size_x * land.size_y, rel=1e-12)
    assert abs(budget.budget.water_error()) < 1e-9


def test_a_budget_hook_counts_the_uplift_each_period_of_a_schedule_gave(land):
    # Uplift over half the cells for three steps, then none: eroded and deposited leave out what it raised.
    uplift = np.where(np.arange(land.size_y) < land.size_y // 2, 0.002, 0.0) * np.ones((land.size_x, 1))
    schedule = {0: Actions(rain=0.01, uplift=uplift), 3: Actions(rain=0.01)}
    budget = BudgetHook()
    result = run(land, RATES, steps=5, schedule=schedule, hooks=[budget])
    expected = run_budget(land, result.state, result.totals, schedule[0], 3 * uplift)
    assert budget.budget == expected
    assert abs(budget.budget.material_error()) < 1e-9 * budget.budget.eroded


def test_every_is_warned_about_and_other_unknown_keywords_refused_as_python_refuses_them():
    with pytest.warns(DeprecationWarning, match="every: rain and uplift act every step now; every is ignored"):
        accept_deprecated("sweep", {"every": 2})
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        accept_deprecated("run", {})
    with pytest.raises(TypeError, match=r"run\(\) got an unexpected keyword argument 'evry'"):
        run(generate(8, seed=1), steps=1, evry=2)


def test_pieces_move_the_bar_of_a_long_stretch_on_the_engine(land):
    log = Log()
    drive(Simulation(land, Rates()), [40], [ProgressHook(ProgressBar(total=40, enabled=False)), log])
    steps = [step for point, step in log.calls if point == "advanced"]
    assert steps[0] == 1 and steps[-1] == 40
    assert np.all(np.diff(steps) > 0)
