"""pip's way to the Python package wavetile: `pip install --no-build-isolation .` from a clone.

The package is what the CMake build puts in BUILD/python/wavetile (the compiled module _wavetile
and the Python files beside it, tools/python/CMakeLists.txt): this builds the target
wavetile_python in BUILD and puts those files into the wheel, with the requirements and the
xarray engine's entry point of tools/python/dist-info. BUILD is $WAVETILE_BUILD_DIR when set (a
tree configured already, such as build/release, is reused as it is), else build/pip in the
source tree, configured on the first install for the Python that runs pip and kept, so that a
second install only builds what changed. Offline: the build needs setuptools and wheel
(Debian: python3-setuptools, python3-wheel) besides the C++ build's own packages.
"""
import os
import re
import shutil
import subprocess
import sys

from setuptools import Distribution, setup
from setuptools.command.build_py import build_py

SOURCE = os.path.dirname(os.path.abspath(__file__))
DIST_INFO = os.path.join(SOURCE, "tools", "python", "dist-info")


def _version():
    with open(os.path.join(SOURCE, "CMakeLists.txt"), encoding="utf-8") as f:
        return re.search(r"project\(wavetile VERSION ([0-9.]+)", f.read()).group(1)


def _requirements():
    """install_requires and extras_require from the Requires-Dist lines of METADATA.in."""
    required, extras = [], {}
    with open(os.path.join(DIST_INFO, "METADATA.in"), encoding="utf-8") as f:
        for line in f:
            if line.startswith("Provides-Extra:"):
                extras.setdefault(line.split(":", 1)[1].strip(), [])
            elif line.startswith("Requires-Dist:"):
                requirement, _, marker = line.split(":", 1)[1].partition(";")
                extra = re.search(r"extra\s*==\s*\"([^\"]+)\"", marker)
                (extras[extra.group(1)] if extra else required).append(requirement.strip())
    return required, extras


def _entry_points():
    """The groups and entries of entry_points.txt, as setup() takes them."""
    groups, group = {}, None
    with open(os.path.join(DIST_INFO, "entry_points.txt"), encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if line.startswith("[") and line.endswith("]"):
                group = groups.setdefault(line[1:-1], [])
            elif line and group is not None:
                group.append(line)
    return groups


def _build_dir():
    return os.path.abspath(os.environ.get("WAVETILE_BUILD_DIR") or os.path.join(SOURCE, "build", "pip"))


class BuildWithCMake(build_py):
    """Builds the package with CMake and copies it, compiled module included, into the wheel."""

    def run(self):
        build = _build_dir()
        if not os.path.exists(os.path.join(build, "CMakeCache.txt")):
            generator = ["-G", "Ninja"] if shutil.which("ninja") else []
            subprocess.check_call(["cmake", "-S", SOURCE, "-B", build, *generator, "-DCMAKE_BUILD_TYPE=Release",
                                   "-DWAVETILE_BUILD_TESTS=OFF", "-DWAVETILE_BUILD_BENCH=OFF",
                                   f"-DWAVETILE_PYTHON={sys.executable}"])
        subprocess.check_call(["cmake", "--build", build, "--target", "wavetile_python"])
        package = os.path.join(build, "python", "wavetile")
        target = os.path.join(self.build_lib, "wavetile")
        os.makedirs(target, exist_ok=True)
        for name in sorted(os.listdir(package)):
            if name.endswith((".py", ".pyi", ".so")) or name == "py.typed":
                shutil.copy2(os.path.join(package, name), os.path.join(target, name))


class CompiledDistribution(Distribution):
    """A wheel for this platform and Python: the package holds a compiled module."""

    def has_ext_modules(self):
        return True


required, extras = _requirements()
# setuptools' own folders (build/lib..., the wheel's staging, egg-info) in the CMake build
# tree too, so that installs from one source tree for several build trees never meet.
SETUPTOOLS_DIR = os.path.join(_build_dir(), "setuptools")
os.makedirs(SETUPTOOLS_DIR, exist_ok=True)
setup(
    name="wavetile",
    version=_version(),
    description="The wavelet tile codec and its tile store on numpy arrays, read through Dask and xarray",
    python_requires=f"=={sys.version_info.major}.{sys.version_info.minor}.*",
    packages=["wavetile"],
    package_dir={"wavetile": "tools/python/wavetile"},
    install_requires=required,
    extras_require=extras,
    entry_points=_entry_points(),
    cmdclass={"build_py": BuildWithCMake},
    distclass=CompiledDistribution,
    zip_safe=False,
    options={"build": {"build_base": SETUPTOOLS_DIR}, "egg_info": {"egg_base": SETUPTOOLS_DIR}},
)
