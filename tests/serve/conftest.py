"""Fixtures of the tests of `wavetile serve`: a store of one layer of each
type packed by the tool from rasters made here, the tool's own decode of
every layer, servers on free ports of 127.0.0.1 and a headless Chromium.

Run by ctest with WAVETILE_TOOL naming the wavetile binary and PYTHONPATH
tests/support. The browser tests skip, saying why, where Chromium, its
driver or Selenium is missing (Debian's chromium, chromium-driver and
python3-selenium; ./scripts/setup installs them). Set WAVETILE_SCREENSHOT=PATH to keep the map screenshot.
"""
import ctypes
import http.client
import os
import re
import selectors
import shutil
import signal
import subprocess
import time

import numpy as np
import pytest
from osgeo import gdal

from geotiff import write_geotiff

gdal.UseExceptions()

TOOL = os.environ.get("WAVETILE_TOOL", "wavetile")
UTM = 32632
DEM_GEO = (300000.0, 30.0, 0.0, 5600000.0, 0.0, -30.0)


def run_tool(*args):
    r = subprocess.run([TOOL, *map(str, args)], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, f"wavetile {' '.join(map(str, args))}: exit {r.returncode}\n{r.stderr}"
    return r


def wait_until(condition, timeout, what):
    """Polls `condition` until it holds; fails after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(0.05)


def terrain(h, w, seed):
    """Heights of rough terrain: noise with a 1/f^2 spectrum."""
    rng = np.random.default_rng(seed)
    fy, fx = np.fft.fftfreq(h)[:, None], np.fft.fftfreq(w)[None, :]
    f = np.hypot(fx, fy)
    f[0, 0] = 1
    spectrum = np.fft.fft2(rng.standard_normal((h, w))) / f**2.1
    spectrum[0, 0] = 0
    z = np.real(np.fft.ifft2(spectrum))
    z = (z - z.min()) / (z.max() - z.min())
    return (250 + 1100 * z**1.4).astype(np.float32)


LANDUSE_COLOURS = [(230, 220, 170), (60, 140, 60), (40, 100, 200), (200, 70, 50), (150, 150, 150)]


class Store:
    """One store holding a layer of each type, the rasters it was packed
    from (beside it, so that differences can be drawn) and the tool's decode
    of each layer."""

    def __init__(self, folder):
        self.folder = folder
        self.path = folder / "maps.wts"
        self.sources, self.decoded = {}, {}
        # An elevation model with lakes of no-data, in UTM.
        dem = terrain(400, 600, seed=7)
        dem[dem < np.quantile(dem, 0.03)] = -9999
        self.add("dem", "dem.tif", [dem], ["--tile", "128", "--rel-err", "0.001"], geo=DEM_GEO, epsg=UTM,
                 dtype=gdal.GDT_Float32, nodata=-9999)
        # A scan without georeferencing: shown in its own grid.
        y, x = np.mgrid[0:300, 0:500]
        scan = (128 + 90 * np.sin(x / 23.0) * np.cos(y / 17.0) + (x * 7 + y * 3) % 13).astype(np.uint8)
        self.add("scan", "scan.tif", [scan], ["--tile", "64", "--rel-err", "0.02"])
        # A photo with an alpha band, in degrees.
        y, x = np.mgrid[0:300, 0:400]
        a = np.full((300, 400), 255, np.uint8)
        a[:60, :90] = 0
        photo = [(x * 255 // 400).astype(np.uint8), (y * 255 // 300).astype(np.uint8),
                 ((x + y) % 256).astype(np.uint8), a]
        self.add("photo", "photo.tif", photo, ["--tile", "128", "--mode", "lossless"],
                 geo=(8.5, 0.0004, 0.0, 50.45, 0.0, -0.0004), epsg=4326, alpha=True)
        # Land use classes with a palette over the elevation model's area.
        y, x = np.mgrid[0:200, 0:300]
        classes = (((x // 40) + (y // 30)) % len(LANDUSE_COLOURS)).astype(np.uint8)
        geo = (DEM_GEO[0], 60.0, 0.0, DEM_GEO[3], 0.0, -60.0)
        self.add("landuse", "landuse.tif", [classes], ["--tile", "128"], geo=geo, epsg=UTM, palette=LANDUSE_COLOURS)

    def add(self, name, file, arrays, options, **raster):
        source = self.folder / file
        write_geotiff(source, arrays, **raster)
        run_tool("encode", source, self.path, "--name", name, "-q", *options)
        decoded = self.folder / f"{name}-decoded.tif"
        run_tool("decode", self.path, decoded, "--layer", name, "-q")
        self.sources[name], self.decoded[name] = source, decoded


@pytest.fixture(scope="session")
def store(tmp_path_factory):
    return Store(tmp_path_factory.mktemp("serve"))


def request(port, path, method="GET", headers=None):
    """One request sent as it is written (no normalisation of the path)."""
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
    try:
        c.request(method, path, headers=headers or {})
        r = c.getresponse()
        return r.status, r.getheader("Content-Type", ""), r.read()
    finally:
        c.close()


def stop_with_parent():
    """In the child: SIGTERM when the test process ends, however it ends."""
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


class Server:
    """`wavetile serve` on a free port of 127.0.0.1 (--port 0; the port is
    read from the address it prints), ready once it answers."""

    def __init__(self, *args, command=None):
        command = command or [TOOL, "serve", *map(str, args)]
        self.proc = subprocess.Popen([*command, "--port", "0"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True, preexec_fn=stop_with_parent)
        with selectors.DefaultSelector() as sel:
            sel.register(self.proc.stdout, selectors.EVENT_READ)
            if not sel.select(timeout=60):
                self.proc.kill()
                raise AssertionError("wavetile serve printed no address within 60 s")
        line = self.proc.stdout.readline()
        found = re.search(r"http://127\.0\.0\.1:(\d+)/", line)
        if not found:
            self.proc.kill()
            raise AssertionError(f"no address in {line!r}; stderr: {self.proc.stderr.read()}")
        self.port = int(found.group(1))
        self.url = f"http://127.0.0.1:{self.port}"
        wait_until(lambda: self.answers(), 30, "the server to answer")

    def answers(self):
        try:
            return request(self.port, "/api/stores")[0] == 200
        except OSError:
            return False

    def get(self, path, **kw):
        return request(self.port, path, **kw)

    def stop(self, sig=signal.SIGINT):
        """Stops it with `sig`; returns its exit status and standard error."""
        self.proc.send_signal(sig)
        try:
            _, err = self.proc.communicate(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            raise AssertionError(f"wavetile serve did not stop within 20 s of signal {sig}")
        return self.proc.returncode, err


@pytest.fixture(scope="session")
def server(store):
    s = Server(store.path)
    yield s
    if s.proc.poll() is None:
        s.stop()


def browser_missing():
    try:
        import selenium  # noqa: F401
    except ImportError:
        return "Selenium for Python is not installed (Debian's python3-selenium)"
    if not shutil.which("chromium") or not shutil.which("chromedriver"):
        return "Chromium or its driver is not installed (Debian's chromium and chromium-driver)"
    return None


@pytest.fixture(scope="session")
def browser(tmp_path_factory):
    missing = browser_missing()
    if missing:
        pytest.skip(missing + "; ./scripts/setup installs them")
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium")
    for a in ["--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--no-proxy-server",
              "--window-size=1000,640", "--force-device-scale-factor=1", "--force-color-profile=srgb",
              "--hide-scrollbars", "--disable-extensions", "--no-first-run", "--disable-crash-reporter",
              "--disable-breakpad",
              f"--user-data-dir={tmp_path_factory.mktemp('chromium')}"]:
        options.add_argument(a)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    service = Service(shutil.which("chromedriver"), popen_kw={"preexec_fn": stop_with_parent})
    driver = webdriver.Chrome(service=service, options=options)
    driver.set_page_load_timeout(30)
    driver.set_script_timeout(30)
    yield driver
    driver.quit()
