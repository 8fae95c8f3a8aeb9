"""What a user reads: the module's help and exports, the versions it reports."""
import contextlib
import io
import pydoc

import pytest

import tellon_landscape
from tellon_landscape import Rates, erode_arguments, generate, run

tellon = pytest.importorskip("tellon")


def test_module_exports_erode_alone():
    namespace = {}
    exec("from tellon import *", namespace)
    assert tellon.__all__ == ("erode",)
    assert {name for name in namespace if not name.startswith("__")} == {"erode"}
    assert "np" not in pydoc.render_doc(tellon)


def test_help_says_which_result_items_are_tuples():
    text = " ".join(tellon.erode.__doc__.split())
    assert "item 15 is a tuple of the four rock-class textures" in text
    assert "item 16 a tuple of the three bedrock textures" in text
    with contextlib.redirect_stdout(io.StringIO()):
        result = tellon.erode(*erode_arguments(generate(8, seed=0), Rates(), 0))
    assert [len(result[15]), len(result[16])] == [4, 3]
    assert [type(item).__name__ for item in result[12:]] == ["list"] * 3 + ["tuple"] * 2 + ["list"] * 2


def test_model_version_is_the_one_erode_prints():
    with contextlib.redirect_stdout(io.StringIO()):
        messages = run(generate(8, seed=0), Rates(), 1, erode=tellon.erode).messages
    assert messages[0] == f"tellon version = {tellon_landscape.MODEL_VERSION}"


def test_package_version_has_one_source():
    import importlib.metadata

    assert importlib.metadata.version("tellon") == tellon_landscape.__version__
    assert importlib.metadata.metadata("tellon")["License"].startswith("MIT License")
