"""What the package needs from the Python it runs in, and import errors that say so.

wavetile itself needs numpy; wavetile.dask needs Dask (and dask.distributed for a
cluster), wavetile.xarray and open_dataarray need xarray, decode_raster needs GDAL's
bindings. Each missing module is reported with the Debian package that provides it.
"""
import importlib
import sys

from . import _version

DEBIAN_PACKAGES = {
    "numpy": "python3-numpy",
    "dask": "python3-dask",
    "distributed": "python3-distributed",
    "xarray": "python3-xarray",
    "pyproj": "python3-pyproj",
    "osgeo": "python3-gdal",
}


def require(module, needed_by):
    """Imports `module`, or raises ImportError naming it, its Debian package and `needed_by`."""
    try:
        return importlib.import_module(module)
    except ImportError as e:
        top = module.split(".")[0]
        raise ImportError(
            f"{needed_by} needs the Python package {top} (Debian: {DEBIAN_PACKAGES.get(top, 'python3-' + top)}), "
            f"which {sys.executable} (Python {sys.version.split()[0]}) cannot import: {e}", name=top) from e


def load_compiled():
    """The compiled module _wavetile, or an ImportError saying which Python it was built for."""
    try:
        return importlib.import_module("wavetile._wavetile")
    except ImportError as e:
        raise ImportError(
            f"wavetile's compiled module was built for Python {_version.built_for_version} "
            f"({_version.built_for}); {sys.executable} is Python {sys.version.split()[0]} and cannot load it: {e}. "
            f"Run wavetile with {_version.built_for}, or build it with -DWAVETILE_PYTHON={sys.executable}",
            name="wavetile._wavetile") from e
