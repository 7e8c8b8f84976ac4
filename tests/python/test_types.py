"""The public API's type hints, as mypy reads them from the package (py.typed): the package
checks clean, and a caller's mistakes are found. Skipped without mypy (Debian: mypy)."""
import os
import subprocess
import sys

import pytest

pytest.importorskip("mypy")

CALLER = '''
import numpy as np
import wavetile, wavetile.dask, wavetile.xarray

store = wavetile.Store("s.wts", create=True)
store.write("a", np.zeros((4, 4), np.float32), transform=(1, 0, 0, 0, -1, 0), nodata=-1.0)
layer: wavetile.Layer = store.layer("a")
width: int = layer.width
tile: np.ndarray = store.read("a", window=(0, 0, 2, 2))
record: bytes = wavetile.Codec("gray").encode(np.zeros((4, 4), np.uint8))
kind: wavetile.RecordKind = wavetile.record_info(record).kind
array = wavetile.xarray.open_dataarray("s.wts", masked=False)
lazy = wavetile.dask.to_dask_array("s.wts", masked=True)
name: int = layer.name
store.read("a", level="0")
'''


def test_the_package_checks_clean_and_callers_mistakes_are_found(tmp_path):
    (tmp_path / "caller.py").write_text(CALLER)
    package = os.path.dirname(os.path.abspath(__import__("wavetile").__file__))
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--ignore-missing-imports", "--no-error-summary", "--cache-dir",
         str(tmp_path / "cache"), package, str(tmp_path / "caller.py")],
        capture_output=True, text=True, env=dict(os.environ, MYPYPATH=os.path.dirname(package)), cwd=tmp_path)
    errors = [line.split(": error: ")[0].rsplit(":", 1)[1] + ": " + line.split("  [")[-1].rstrip("]")
              for line in result.stdout.splitlines() if ": error: " in line]
    wrong = [CALLER.splitlines().index(line) + 1 for line in ('name: int = layer.name', 'store.read("a", level="0")')]
    assert errors == [f"{wrong[0]}: assignment", f"{wrong[1]}: arg-type"], result.stdout
