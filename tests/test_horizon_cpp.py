"""Builds and runs the C++ unit tests: the soil-column operations and the soil and water arithmetic,
the phases that run in parallel in an order of their own, and the wavefront's tile board under
ThreadSanitizer."""
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
TARGETS = ("tellon_model_tests", "tellon_process_tests", "tellon_sweep_race_tests")

# One build for both targets: under pytest-xdist both tests go to the worker that made it.
pytestmark = pytest.mark.xdist_group("cpp-unit-tests")


@pytest.fixture(scope="module")
def build(tmp_path_factory):
    cmake = shutil.which("cmake")
    if cmake is None:
        pytest.skip("cmake is not installed")
    if not any(shutil.which(c) for c in ("c++", "g++", "clang++")):
        pytest.skip("no C++ compiler is installed")

    build = tmp_path_factory.mktemp("cpp") / "build"
    configure = subprocess.run(
        [cmake, "-S", str(ROOT), "-B", str(build), "-DTELLON_BUILD_TESTS=ON", "-DCMAKE_BUILD_TYPE=Release",
         f"-DPython_EXECUTABLE={sys.executable}"],
        capture_output=True, text=True)
    assert configure.returncode == 0, configure.stdout + configure.stderr
    compile_ = subprocess.run([cmake, "--build", str(build), "--parallel", "4", "--target", *TARGETS],
                              capture_output=True, text=True)
    assert compile_.returncode == 0, compile_.stdout + compile_.stderr
    return build


@pytest.mark.parametrize("target", TARGETS)
def test_cpp_unit_tests_pass(build, target):
    executable = next(p for p in build.rglob(target) if p.is_file())
    # Runtimes preloaded for the sanitizer run of the suite would clash with ThreadSanitizer's own.
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    tests = subprocess.run([str(executable)], capture_output=True, text=True, env=env)
    assert tests.returncode == 0, tests.stdout + tests.stderr
    assert tests.stdout.rstrip().endswith("0 failed checks"), tests.stdout
