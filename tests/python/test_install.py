"""pip installs the package from the source tree, offline, into a virtual environment that sees
the system's packages: it imports there, xarray finds its engine through the entry point, and
pip uninstall removes it.

ctest passes WAVETILE_SOURCE_DIR (else: the tree holding this file) and WAVETILE_BUILD_DIR (the
build tree, whose compiled module the install reuses, so that nothing is compiled again).
Skipped where the Python lacks venv, pip, setuptools or wheel.
"""
import importlib.util
import os
import subprocess
import sys

import numpy as np
import pytest

SOURCE = os.environ.get("WAVETILE_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__))))
for module in ("venv", "ensurepip", "pip", "setuptools", "wheel"):
    if importlib.util.find_spec(module) is None:
        pytest.skip(f"{sys.executable} has no {module}: pip cannot install the package", allow_module_level=True)

USE = """
import sys, numpy as np, xarray as xr, wavetile
assert wavetile.__file__.startswith(sys.prefix), wavetile.__file__
store = wavetile.Store(sys.argv[1], create=True)
store.write("dem", np.arange(12 * 16, dtype=np.float32).reshape(12, 16), mode="lossless", tile_size=8)
dem = xr.open_dataset(sys.argv[1])["dem"]  # the engine found through the installed entry point
print(dem.encoding["source"] == sys.argv[1], float(dem.sum()), "wavetile" in xr.backends.list_engines())
"""


def run(*command, check=True):
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}  # not the build tree's package
    result = subprocess.run(command, capture_output=True, text=True, env=env)
    if check:
        assert result.returncode == 0, f"{' '.join(command)}: exit {result.returncode}\n{result.stdout}\n{result.stderr}"
    return result


def test_pip_installs_imports_and_uninstalls(tmp_path):
    venv = tmp_path / "venv"
    run(sys.executable, "-m", "venv", "--system-site-packages", str(venv))
    python = str(venv / "bin" / "python")
    run(python, "-m", "pip", "install", "--no-build-isolation", "--no-index", "--no-deps", "-q", SOURCE)
    store = str(tmp_path / "s.wts")
    assert run(python, "-c", USE, store).stdout.split() == ["True", str(float(np.arange(12 * 16).sum())), "True"]
    shown = run(python, "-m", "pip", "show", "-f", "wavetile").stdout
    assert "wavetile/py.typed" in shown and "wavetile/_wavetile." in shown
    run(python, "-m", "pip", "uninstall", "-y", "-q", "wavetile")
    gone = run(python, "-c", "import wavetile", check=False)
    assert gone.returncode != 0 and "No module named 'wavetile'" in gone.stderr
