"""`wavetile serve` over HTTP and in a real browser (headless Chromium
through Selenium).

The map tiles the browser draws are checked pixel by pixel against the same
area computed here from the tool's decode of the store: GDAL warps the
decoded raster into the map tile (Web Mercator layers) or numpy cuts it out
(layers in their own grid), and the colours come from the scales the server
publishes. Fixtures are in conftest.py.
"""
import base64
import hashlib
import http.client
import json
import math
import os
import re
import shlex
import shutil
import signal
import socket
import sqlite3
import subprocess
import uuid

import numpy as np
import pytest
from osgeo import gdal, osr

from conftest import TOOL, Server, request, run_tool, wait_until
from geotiff import write_geotiff

HALF_WORLD = 20037508.342789244
RECORD_KINDS = ["NonCompression", "AllNoValue", "Compression", "LossLess", "LossLessAllNoValue"]


def catalog(server):
    status, _, body = server.get("/api/stores")
    assert status == 200
    return json.loads(body)


def layer_of(server, name):
    for layer in catalog(server)["stores"][0]["layers"]:
        if layer["name"] == name:
            return layer
    raise AssertionError(f"no layer {name}")


def tile_over(layer, z):
    """The Web Mercator map tile at zoom z over the middle of a layer."""
    (south, west), (north, east) = layer["bounds"]
    lat, lng = math.radians((south + north) / 2), (west + east) / 2
    n = 2 ** z
    return int((lng + 180) / 360 * n), int((1 - math.asinh(math.tan(lat)) / math.pi) / 2 * n)


# ---------------------------------------------------------------- HTTP


def test_bad_and_hostile_requests_get_400_or_404_and_the_server_goes_on(server, store):
    dem = layer_of(server, "dem")["index"]
    z = layer_of(server, "dem")["min_zoom"]
    cases = [
        # paths that try to leave the served stores
        ("/../../../../etc/passwd", 404),
        ("/0/../../../../etc/passwd", 404),
        ("/%2e%2e/%2e%2e/%2e%2e/etc/passwd", 404),
        ("/leaflet/../../../../etc/passwd", 404),
        ("/leaflet/%2e%2e%2f%2e%2e%2fleaflet%2fleaflet.js", 404),
        ("/leaflet/images/../../../../../etc/passwd", 404),
        (f"/{store.path}/0/0/0/0.png", 404),
        (f"/0/{store.sources['dem']}/0/0/0.png", 404),
        # stores and layers that are not there
        ("/7/0/0/0/0.png", 404),
        ("/nosuch/0/0/0/0.png", 404),
        ("/0/9/0/0/0.png", 404),
        ("/0/nosuch/0/0/0.png", 404),
        ("/api/value/3/0?lat=0&lng=0", 404),
        ("/api/nothing", 404),
        ("/index.html", 404),
        # huge zooms, columns and rows
        (f"/0/{dem}/99999999999999999999999999999/0/0.png", 404),
        (f"/0/{dem}/{z}/99999999999999999999/0.png", 404),
        (f"/0/{dem}/{z}/0/18446744073709551617.png", 404),
        (f"/0/{dem}/{z}/{2**z}/0.png", 404),
        (f"/0/{dem}/40/0/0.png", 404),
        # malformed numbers and names
        (f"/0/{dem}/-1/0/0.png", 400),
        (f"/0/{dem}/{z}/+1/0.png", 400),
        (f"/0/{dem}/1e3/0/0.png", 400),
        (f"/0/{dem}/0x1/0/0.png", 400),
        (f"/0/{dem}/{z}/1.5/0.png", 400),
        (f"/0/{dem}/{z}/%20/0.png", 400),
        (f"/0/{dem}/{z}/0/.png", 404),
        (f"/0/{dem}/{z}/0/0.jpg", 404),
        (f"/0/{dem}/{z}/0/0.png?style=bogus", 400),
        (f"/0/{dem}/{z}/0/0.png?range=all", 400),
        (f"/0/{layer_of(server, 'scan')['index']}/0/0/0.png?style=hillshade", 404),
        ("/api/value/0/0?lat=abc&lng=1", 400),
        ("/api/value/0/0?lat=nan&lng=1", 400),
        ("/api/value/0/0?lat=1e999&lng=1", 400),
        ("/api/value/0/0?lat=50", 400),
        ("/api/value/0/0?lat=50&lng=", 400),
        ("/api/value/0/0?lat=0x10&lng=1", 400),
        ("/" + "a" * 9000, 414),
    ]
    for path, expected in cases:
        status, _, body = request(server.port, path)
        assert status == expected, f"{path[:80]}: {status} {body[:200]!r}"
        assert b"root:" not in body
    for method in ["POST", "PUT", "DELETE"]:
        status, _, _ = request(server.port, "/api/stores", method=method)
        assert 400 <= status < 500, method
    # Not HTTP, half a request, a client gone before the answer.
    for raw, answer in [(b"\x00\xff\xfe garbage\r\n\r\n", b"HTTP/1.1 400"), (b"GET /0/0/0/0/0.png HTTP/1.1\r\nHo", None),
                        (f"GET /0/{dem}/{z}/0/0.png HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode(), None)]:
        with socket.create_connection(("127.0.0.1", server.port), timeout=20) as c:
            c.sendall(raw)
            if answer:
                assert c.recv(len(answer)) == answer
    # A page elsewhere that points its own name at 127.0.0.1 gets nothing.
    status, _, _ = request(server.port, "/api/stores", headers={"Host": f"evil.example:{server.port}"})
    assert status == 400
    # Still serving, and the same requests done right succeed.
    assert server.proc.poll() is None
    for path in ["/", "/leaflet/leaflet.js", "/leaflet/leaflet.css", f"/0/{dem}/{z}/0/0.png",
                 f"/maps/dem/{z}/0/0.png", "/api/value/0/0?lat=0&lng=0"]:
        status, _, body = request(server.port, path)
        assert status == 200, f"{path}: {status} {body[:200]!r}"
    assert json.loads(request(server.port, "/api/value/0/0?lat=0&lng=0")[2]) == {"inside": False}


def test_listens_on_127_0_0_1_only(server):
    listening = []
    for table in ["/proc/net/tcp", "/proc/net/tcp6"]:
        with open(table) as f:
            for line in f.readlines()[1:]:
                local, state = line.split()[1], line.split()[3]
                address, port = local.split(":")
                if state == "0A" and int(port, 16) == server.port:
                    listening.append(address)
    assert listening == ["0100007F"]  # 127.0.0.1 in the kernel's byte order, and nothing else


def test_a_port_another_server_listens_on_is_refused(server, store):
    r = subprocess.run([TOOL, "serve", store.path, "--port", str(server.port)], capture_output=True, text=True,
                       timeout=20)
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == f"wavetile: 127.0.0.1:{server.port}: cannot listen there (Address already in use)\n"
    assert server.answers()


def test_a_layer_encoded_again_and_a_layer_added_while_it_serves_are_shown(tmp_path):
    y, x = np.mgrid[0:300, 0:500]
    ramp = ((x * 3 + y) % 256).astype(np.uint8)
    write_geotiff(tmp_path / "first.tif", [ramp])
    write_geotiff(tmp_path / "second.tif", [255 - ramp])
    path = tmp_path / "changing.wts"
    run_tool("encode", tmp_path / "first.tif", path, "--name", "scan", "--tile", "64", "-q")
    s = Server(path)
    try:
        status, _, before = s.get("/0/scan/1/0/0.png")
        assert status == 200
        run_tool("encode", tmp_path / "second.tif", path, "--name", "scan", "--tile", "64", "--overwrite", "-q")
        run_tool("encode", tmp_path / "first.tif", path, "--name", "added", "--tile", "64", "-q")
        # Map tiles not drawn before, the one drawn before and the added layer's.
        for tile in ["/0/scan/1/1/0.png", "/0/scan/2/1/1.png", "/0/added/1/0/0.png"]:
            assert s.get(tile)[0] == 200, tile
        status, _, after = s.get("/0/scan/1/0/0.png")
        assert status == 200 and after != before
        assert s.get("/0/added/1/0/0.png")[2] == before
        assert [layer["name"] for layer in catalog(s)["stores"][0]["layers"]] == ["scan", "added"]
    finally:
        s.stop()


def test_a_store_put_in_the_place_of_the_served_one_is_shown(tmp_path):
    y, x = np.mgrid[0:300, 0:500]
    write_geotiff(tmp_path / "scan.tif", [((x * 3 + y) % 256).astype(np.uint8)])
    path, other = tmp_path / "served.wts", tmp_path / "other.wts"
    run_tool("encode", tmp_path / "scan.tif", path, "--name", "first", "--tile", "64", "-q")
    run_tool("encode", tmp_path / "scan.tif", other, "--name", "second", "--tile", "64", "-q")
    s = Server(path)
    try:
        assert s.get("/0/first/1/0/0.png")[0] == 200
        os.replace(other, path)
        assert [layer["name"] for layer in catalog(s)["stores"][0]["layers"]] == ["second"]
        assert s.get("/0/second/1/0/0.png")[0] == 200
        assert s.get("/0/first/1/0/0.png")[0] == 404
    finally:
        s.stop()


def test_connections_that_hold_half_a_request_do_not_lock_others_out(server):
    held = [socket.create_connection(("127.0.0.1", server.port)) for _ in range(16)]
    try:
        for s in held:
            s.sendall(b"GET /api/stores HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: a")
        # Answered long before the held connections' read time-out (5 s) frees a thread.
        c = http.client.HTTPConnection("127.0.0.1", server.port, timeout=3)
        c.request("GET", "/api/stores")
        assert c.getresponse().status == 200
        c.close()
    finally:
        for s in held:
            s.close()


def test_one_range_is_served_and_many_get_the_whole_answer_once(server):
    whole = server.get("/api/stores")[2]
    assert server.get("/api/stores", headers={"Range": "bytes=5-14"})[::2] == (206, whole[5:15])
    for ranges in ["0-9,5-20", ",".join(["0-"] * 2000)]:
        assert server.get("/api/stores", headers={"Range": "bytes=" + ranges})[::2] == (200, whole), ranges


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM], ids=["ctrl-c", "sigterm"])
def test_stops_cleanly_and_leaves_the_store_as_it_was(store, sig):
    before = hashlib.sha256(store.path.read_bytes()).hexdigest()
    s = Server(store.path)
    layer = layer_of(s, "dem")
    for z in range(layer["max_zoom"] - 2, layer["max_zoom"] + 1):
        x, y = tile_over(layer, z)
        assert s.get(f"/0/{layer['index']}/{z}/{x}/{y}.png")[0] == 200
    assert s.get("/api/value/0/0?lat=50.5&lng=8.9")[0] == 200
    code, err = s.stop(sig)
    assert (code, err) == (0, "")
    assert hashlib.sha256(store.path.read_bytes()).hexdigest() == before
    assert not [p.name for p in store.folder.iterdir() if p.name.startswith("maps.wts-")]


@pytest.mark.parametrize("args, message", [
    (["{store}", "--leaflet", "/nonexistent"],
     r"^wavetile: /nonexistent: no Leaflet here \(leaflet\.js is missing\): install Debian's libjs-leaflet"),
    (["{folder}/missing.wts"], r"^wavetile: .*/missing\.wts: no such store$"),
    (["{store}", "--bind", "203.0.113.300"], r"^wavetile: 203\.0\.113\.300:8000: cannot listen there"),
    # Handed to the server as they are: no shell sees them.
    (["{folder}/it's $(touch {folder}/ran) *.wts"], r"^wavetile: .*/it's \$\(touch .*/ran\) \*\.wts: no such store$"),
], ids=["no leaflet", "no store", "bad address", "shell words"])
def test_what_it_cannot_serve_is_one_line_and_exit_status_1(store, args, message):
    args = [a.format(store=store.path, folder=store.folder) for a in args]
    r = subprocess.run([TOOL, "serve", *args], capture_output=True, text=True, timeout=60)
    assert r.returncode == 1
    assert r.stdout == ""
    assert len(r.stderr.splitlines()) == 1 and re.search(message, r.stderr), r.stderr
    assert not (store.folder / "ran").exists()


def test_the_tool_runs_the_server_beside_its_own_executable_only(tmp_path):
    """The tool takes wavetile-serve from the folder of its executable (a
    link to the tool leads there), never from PATH."""
    (tmp_path / "path").mkdir()
    impostor = tmp_path / "path" / "wavetile-serve"
    impostor.write_text(f"#!/bin/sh\ntouch {tmp_path}/impostor-ran\n")
    impostor.chmod(0o755)
    env = {**os.environ, "PATH": f"{tmp_path / 'path'}:{os.environ['PATH']}"}
    (tmp_path / "alone").mkdir()
    alone = shutil.copy(TOOL, tmp_path / "alone" / "wavetile")
    r = subprocess.run([alone, "serve", "--help"], capture_output=True, text=True, timeout=60, env=env)
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == (f"wavetile: the map server is not installed: {tmp_path}/alone/wavetile-serve is missing "
                        "(build the wavetile-serve target)\n")
    assert not (tmp_path / "impostor-ran").exists()

    (tmp_path / "linked").mkdir()
    (tmp_path / "linked" / "wavetile").symlink_to(os.path.abspath(TOOL))
    r = subprocess.run([tmp_path / "linked" / "wavetile", "serve", "--help"], capture_output=True, text=True,
                       timeout=60, env=env)
    assert r.returncode == 0, r.stderr
    assert "Usage: wavetile serve [OPTIONS] STORES..." in r.stdout
    assert not (tmp_path / "impostor-ran").exists()


def test_the_demo_ends_with_the_command_that_serves_its_layers(store, tmp_path):
    out = tmp_path / "demo output"
    r = subprocess.run([TOOL, "demo", store.sources["scan"], "--out", out, "--threads", "2"], capture_output=True,
                       text=True, timeout=240)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.rstrip("\n").splitlines()
    assert lines[-2] == "See every layer on a map in the browser:"
    command = shlex.split(lines[-1])
    assert command[:2] == [TOOL, "serve"]
    s = Server(command=command)
    try:
        layers = catalog(s)["stores"][0]["layers"]
        assert [(l["name"], l["difference"]) for l in layers] == [("scan-lossless", True), ("scan-lossy", True)]
    finally:
        assert s.stop()[0] == 0


def multi_band_store(folder):
    """A store of one attribute layer of six bands in its own grid, each band
    in its own range of values, and the tool's decode of it."""
    y, x = np.mgrid[0:300, 0:500]
    bands = [(1000.0 * b + 5 * np.sin(x / (9.0 + b)) * np.cos(y / 13.0) + x / 50.0).astype(np.float32)
             for b in range(6)]
    bands[2][:40, :40] = -9999
    write_geotiff(folder / "six.tif", bands, dtype=gdal.GDT_Float32, nodata=-9999)
    path = folder / "six.wts"
    run_tool("encode", folder / "six.tif", path, "--name", "six", "--tile", "128", "--rel-err", "0.001", "-q")
    run_tool("decode", path, folder / "six-decoded.tif", "--layer", "six", "-q")
    return path, gdal.Open(str(folder / "six-decoded.tif")).ReadAsArray()


def test_each_band_of_a_multi_band_layer_is_drawn_and_read(tmp_path):
    path, decoded = multi_band_store(tmp_path)
    s = Server(path)
    try:
        scales = catalog(s)
        layer = scales["stores"][0]["layers"][0]
        bands = layer["bands"]
        assert [b["band"] for b in bands] == [1, 2, 3, 4, 5, 6]
        # Each band's ramp over its own values.
        for b, nodes in zip(bands, decoded):
            valid = nodes[nodes != -9999]
            assert valid.min() <= b["range"][0] < b["range"][1] <= valid.max(), b
        z = layer["zoom_offset"]  # one node per pixel
        pictures = {}
        for band in [1, 3, 6]:
            status, _, png = s.get(f"/0/six/{z}/0/0.png?band={band}")
            assert status == 200, png
            pictures[band] = png
            values, inside = own_grid_nodes(decoded[band - 1], layer, {"z": z, "x": 0, "y": 0})
            low, high = bands[band - 1]["range"]
            expected = np.zeros((256, 256, 4), np.uint8)
            expected[..., :3] = interpolate(scales["ramp"], (values.astype(np.float64) - low) / (high - low))
            expected[..., 3] = np.where(inside & (values != -9999), 255, 0)
            share, _ = mismatches(read_png(base64.b64encode(png)), np.moveaxis(expected, -1, 0))
            assert share <= 0.01, f"band {band}: {share:.2%} of the pixels differ"
        assert s.get(f"/0/six/{z}/0/0.png")[2] == pictures[1]
        # The difference of each band from its own source band.
        assert layer["difference"]
        differences = {s.get(f"/0/six/{z}/0/0.png?style=difference&band={b}")[2] for b in [1, 3, 6]}
        assert len(differences) == 3
        for png in differences:
            # Against another band the nodes would differ by thousands: all at the ends of the scale.
            pixels = read_png(base64.b64encode(png))
            ends = [(pixels[:3] == np.array(c, np.uint8)[:, None, None]).all(axis=0)
                    for c in (scales["difference"]["stops"][0], scales["difference"]["stops"][-1])]
            assert (ends[0] | ends[1]).mean() < 0.5
        # Bands that are not numbers of the layer's bands.
        for query, want in [("band=0", 400), ("band=x", 400), ("band=-1", 400), ("band=7", 404),
                            ("band=99999999999999999999", 404)]:
            assert s.get(f"/0/six/{z}/0/0.png?{query}")[0] == want, query
        # Every band's value of the node read.
        for column, row in [(100, 50), (10, 10)]:
            status, _, body = s.get(f"/api/value/0/six?lat={-(row + 0.5)}&lng={column + 0.5}")
            v = json.loads(body)
            assert status == 200 and (v["column"], v["row"]) == (column, row)
            shown = [None if x is None else np.float32(x) for x in v["values"]]
            assert shown == [None if n == -9999 else n for n in decoded[:, row, column]]
            assert v["value"] == v["values"][0]
    finally:
        s.stop()


def class_raster():
    """28 classes in blocks, speckled: what a lossy class layer decodes into
    many more classes than it has."""
    rng = np.random.default_rng(3)
    y, x = np.mgrid[0:300, 0:400]
    return (((x // 23) * 7 + (y // 17) * 3) % 14 * 10 + (rng.random((300, 400)) < 0.3)).astype(np.uint8)


def test_the_legend_of_a_lossy_class_layer_lists_the_classes_of_its_source_or_attribute_table(tmp_path):
    classes = class_raster()
    palette = [(i * 9 % 256, i * 37 % 256, i * 91 % 256) for i in range(256)]
    write_geotiff(tmp_path / "cover.tif", [classes], palette=palette)
    # The same classes with names, in a format that keeps an attribute table.
    named = gdal.GetDriverByName("HFA").Create(str(tmp_path / "named.img"), 400, 300, 1, gdal.GDT_Byte)
    named.GetRasterBand(1).WriteArray(classes)
    rat = gdal.RasterAttributeTable()
    rat.CreateColumn("Value", gdal.GFT_Integer, gdal.GFU_MinMax)
    rat.CreateColumn("Class", gdal.GFT_String, gdal.GFU_Name)
    source_classes = sorted(int(c) for c in np.unique(classes))
    for row, c in enumerate(source_classes):
        rat.SetValueAsInt(row, 0, c)
        rat.SetValueAsString(row, 1, f"cover {c}")
    named.GetRasterBand(1).SetDefaultRAT(rat)
    named = None
    path = tmp_path / "cover.wts"
    for name, file in [("cover", "cover.tif"), ("named", "named.img")]:
        run_tool("encode", tmp_path / file, path, "--name", name, "--rel-err", "0.05", "-q")
    for name in ["cover", "named"]:
        run_tool("decode", path, tmp_path / f"{name}-decoded.tif", "--layer", name, "-q")
    decoded = gdal.Open(str(tmp_path / "cover-decoded.tif")).ReadAsArray()
    assert len(np.unique(decoded)) > len(source_classes)  # the fault shows only where decoding adds classes
    s = Server(path)
    try:
        scales = catalog(s)
        cover, named = scales["stores"][0]["layers"]
        assert cover["classes"] == source_classes and cover["class_names"] == {}
        assert named["classes"] == source_classes
        assert named["class_names"] == {str(c): f"cover {c}" for c in source_classes}
        # The read-out names the classes the table names, and no other.
        named_nodes = gdal.Open(str(tmp_path / "named-decoded.tif")).ReadAsArray()
        for is_named in [True, False]:
            rows, columns = np.nonzero(np.isin(named_nodes, source_classes) == is_named)
            row, column = int(rows[0]), int(columns[0])
            status, _, body = s.get(f"/api/value/0/named?lat={-(row + 0.5)}&lng={column + 0.5}")
            v = json.loads(body)
            assert status == 200 and v["value"] == named_nodes[row, column]
            assert v.get("class_name") == (f"cover {v['value']}" if is_named else None)
        # Nodes decoded into another class are drawn as changed classes, not as no-data in one only.
        z = cover["zoom_offset"]
        status, _, png = s.get(f"/0/cover/{z}/0/0.png?style=difference")
        assert status == 200
        pixels = read_png(base64.b64encode(png))
        colour = lambda c: (pixels[:3] == np.array(c, np.uint8)[:, None, None]).all(axis=0) & (pixels[3] > 0)
        changed = decoded[:256, :256] != classes[:256, :256]
        assert (colour(scales["difference"]["class_changed"]) == changed).all()
        assert not colour(scales["difference"]["mismatch"]).any()
    finally:
        s.stop()


def test_three_bands_are_drawn_as_an_rgb_composite_stretched_over_their_2nd_to_98th_percentile(tmp_path):
    path, decoded = multi_band_store(tmp_path)
    s = Server(path)
    try:
        layer = catalog(s)["stores"][0]["layers"][0]
        z = layer["zoom_offset"]  # one node per pixel
        status, _, png = s.get(f"/0/six/{z}/0/0.png?rgb=5,3,1")
        assert status == 200, png
        values = [own_grid_nodes(decoded[b - 1], layer, {"z": z, "x": 0, "y": 0}) for b in (5, 3, 1)]
        inside = values[0][1]
        expected = np.zeros((4, 256, 256), np.uint8)
        for k, (b, (nodes, _)) in enumerate(zip((5, 3, 1), values)):
            low, high = layer["bands"][b - 1]["stretch"]
            assert layer["bands"][b - 1]["range"][0] <= low < high <= layer["bands"][b - 1]["range"][1]
            expected[k] = np.rint(255 * np.clip((nodes.astype(np.float64) - low) / (high - low), 0, 1))
        expected[3] = np.where(inside & np.all([v[0] != -9999 for v in values], axis=0), 255, 0)
        share, _ = mismatches(read_png(base64.b64encode(png)), expected)
        assert share <= 0.01, f"{share:.2%} of the pixels differ"
        for query, want in [("rgb=5,3", 400), ("rgb=5,3,1,2", 400), ("rgb=0,1,2", 400), ("rgb=a,b,c", 400),
                            ("rgb=1,2,7", 404), ("rgb=1,2,3&style=errors", 404)]:
            assert s.get(f"/0/six/{z}/0/0.png?{query}")[0] == want, query
    finally:
        s.stop()


# ---------------------------------------------------------------- browser


def open_map(browser, server, fragment=""):
    browser.get("about:blank")  # a new page, also when only the fragment differs
    browser.get(server.url + "/" + fragment)
    wait_for_tiles(browser)


def wait_for_tiles(browser):
    wait_until(lambda: browser.execute_script("""
        const p = window.wavetile && window.wavetile.page;
        if (!p || !p.map || p.loading.size || p.map._animatingZoom) return false;
        if (p.map._panAnim && p.map._panAnim._inProgress) return false;
        const imgs = [...document.querySelectorAll('.leaflet-tile-container img')];
        const shown = (i) => i.complete && (i.style.opacity === '' || i.style.opacity === '1');  // faded in
        return imgs.length > 0 && imgs.every(shown);"""), 20, "the map tiles")


def console_errors(browser):
    return [e for e in browser.get_log("browser") if e["level"] == "SEVERE"]


def tiles_drawn(browser, style):
    """The loaded map tiles of one style: address, place on screen and pixels (4 x 256 x 256)."""
    # The tiles of the zoom shown (those of the zoom before linger a moment).
    found = browser.execute_script("""
        const layer = wavetile.page.tiles.find((t) => t.options.className === 'wt-tiles-' + arguments[0]);
        const level = layer._levels[layer._tileZoom];
        return [...level.el.querySelectorAll('img.leaflet-tile-loaded')].map((img) => {
          const c = document.createElement('canvas');
          c.width = img.naturalWidth; c.height = img.naturalHeight;
          c.getContext('2d').drawImage(img, 0, 0);
          return {src: img.src, rect: img.getBoundingClientRect().toJSON(), png: c.toDataURL('image/png')};
        });""", style)
    tiles = []
    for t in found:
        z, x, y = map(int, re.search(r"/(\d+)/(\d+)/(\d+)\.png", t["src"]).groups())
        tiles.append({"z": z, "x": x, "y": y, "rect": t["rect"], "pixels": read_png(t["png"].split(",", 1)[1])})
    assert tiles, f"no {style} tiles drawn"
    return tiles


def read_png(b64):
    name = f"/vsimem/{uuid.uuid4().hex}.png"
    gdal.FileFromMemBuffer(name, base64.b64decode(b64))
    try:
        return gdal.Open(name).ReadAsArray()
    finally:
        gdal.Unlink(name)


def interpolate(stops, t):
    """The colour at t of evenly spaced stops, linear between them."""
    stops = np.asarray(stops, dtype=np.float64)
    p = np.clip(np.nan_to_num(t), 0, 1) * (len(stops) - 1)
    i = np.minimum(np.floor(p).astype(int), len(stops) - 2)
    f = (p - i)[..., None]
    return np.rint(stops[i] + f * (stops[i + 1] - stops[i])).astype(np.uint8)


def warped(path, tile):
    """The decoded raster warped into a Web Mercator map tile as gdalwarp
    warps it (nearest node), with an alpha band of the nodes that cover it."""
    size = 2 * HALF_WORLD / 2 ** tile["z"]
    x0, y1 = -HALF_WORLD + tile["x"] * size, HALF_WORLD - tile["y"] * size
    ds = gdal.Warp("", str(path), format="MEM", dstSRS="EPSG:3857", outputBounds=(x0, y1 - size, x0 + size, y1),
                   width=256, height=256, resampleAlg="near", dstAlpha=True)
    return ds.ReadAsArray().reshape(-1, 256, 256)


def own_grid(path, layer, tile):
    """The nodes of a layer in its own grid under a map tile (at most one
    node per pixel), and whether a node is there."""
    return own_grid_nodes(gdal.Open(str(path)).ReadAsArray(), layer, tile)


def own_grid_nodes(nodes, layer, tile):
    """The same of a band's nodes as an array."""
    step = 2.0 ** (layer["zoom_offset"] - tile["z"])
    assert step <= 1
    cols = np.floor((tile["x"] * 256 + np.arange(256) + 0.5) * step).astype(int)
    rows = np.floor((tile["y"] * 256 + np.arange(256) + 0.5) * step).astype(int)
    inside = (rows[:, None] < layer["height"]) & (cols[None, :] < layer["width"])
    values = nodes[np.minimum(rows, layer["height"] - 1)[:, None], np.minimum(cols, layer["width"] - 1)[None, :]]
    return values, inside


def expected_picture(store, layer, scales, tile):
    """What a map tile of the layer should show, from the tool's decode."""
    path = store.decoded[layer["name"]]
    if layer["grid"] == "own":
        values, covered = own_grid(path, layer, tile)
    else:
        bands = warped(path, tile)
        values, covered = bands[0], bands[-1] == 255
    ds = gdal.Open(str(path))
    band = ds.GetRasterBand(1)
    rgba = np.zeros((256, 256, 4), np.uint8)
    if layer["kind"] == "attribute":
        low, high = layer["range"]
        nodata = band.GetNoDataValue()
        rgba[..., :3] = interpolate(scales["ramp"], (values.astype(np.float64) - low) / (high - low))
        rgba[..., 3] = np.where(covered & (values != nodata), 255, 0)
    elif layer["kind"] == "gray":
        rgba[..., :3] = values[..., None]
        rgba[..., 3] = np.where(covered, 255, 0)
    elif layer["kind"] == "rgba":
        rgba[...] = np.moveaxis(bands, 0, -1)  # red, green, blue and the alpha of the nodes that cover it
    else:
        table = band.GetColorTable()
        palette = np.array([table.GetColorEntry(i) for i in range(table.GetCount())], np.uint8)
        rgba[...] = palette[values]
        rgba[~covered] = 0
    return np.moveaxis(rgba, -1, 0)


def mismatches(actual, expected, tolerance=1):
    """The share of pixels that differ: clear where clear, and the colour
    (within `tolerance`) where opaque; pixels half covered are not judged."""
    clear, opaque = expected[3] == 0, expected[3] == 255
    colour = np.abs(actual[:3].astype(int) - expected[:3].astype(int)).max(axis=0) <= tolerance
    wrong = (clear & (actual[3] != 0)) | (opaque & ((actual[3] != 255) | ~colour))
    return wrong.sum() / max(1, (clear | opaque).sum()), int(opaque.sum())


def on_screen_matches(browser, tile, panels):
    """The share of a tile's opaque pixels in view (outside the panels) that
    the screenshot shows in the tile's colours."""
    shot = read_png(browser.get_screenshot_as_base64())
    r = tile["rect"]
    ys, xs = np.nonzero(tile["pixels"][3] == 255)
    sx, sy = np.rint(r["x"] + xs).astype(int), np.rint(r["y"] + ys).astype(int)
    keep = (sx >= 0) & (sy >= 0) & (sx < shot.shape[2]) & (sy < shot.shape[1])
    for p in panels:
        keep &= ~((sx >= p["left"]) & (sx < p["right"]) & (sy >= p["top"]) & (sy < p["bottom"]))
    if keep.sum() < 500:
        return None
    seen = shot[:3, sy[keep], sx[keep]].astype(int)
    drawn = tile["pixels"][:3, ys[keep], xs[keep]].astype(int)
    return float((np.abs(seen - drawn).max(axis=0) <= 2).mean())


def panels(browser):
    return browser.execute_script("""
        return ['#panel', '#legend', '.leaflet-control-zoom', '.leaflet-control-scale', '.leaflet-popup']
          .flatMap((s) => [...document.querySelectorAll(s)]).map((e) => e.getBoundingClientRect().toJSON());""")


def test_page_loads_from_this_server_only_with_no_console_error(browser, server):
    console_errors(browser)
    open_map(browser, server)
    names = browser.execute_script(
        "return [...document.querySelectorAll('#panel label')].map((l) => l.textContent.trim());")
    assert [n.split()[0] for n in names] == ["dem", "scan", "photo", "landuse", "hillshade", "full", "tile",
                                              "difference"]
    assert browser.execute_script("return document.querySelector('#panel input[value=\"0/0\"]').checked")
    assert browser.execute_script("return document.querySelectorAll('.leaflet-control-scale-line').length") == 1
    loaded = browser.execute_script("return performance.getEntriesByType('resource').map((e) => e.name);")
    assert loaded and all(u.startswith(server.url + "/") for u in loaded), loaded
    assert console_errors(browser) == []


@pytest.mark.parametrize("name, full", [("dem", False), ("dem", True), ("scan", False), ("photo", False),
                                        ("landuse", False)], ids=["dem", "dem-full-range", "scan", "photo", "landuse"])
def test_map_tiles_show_the_decoded_nodes(browser, server, store, name, full):
    scales = catalog(server)
    layer = layer_of(server, name)
    open_map(browser, server, f"#0/{layer['index']}" + ("/full" if full else ""))
    if layer["kind"] == "attribute":
        # The ramp's ends as the legend says: a sample's 1st and 99th percentile, or its least and greatest value.
        low, high = layer["full_range"] if full else layer["range"]
        assert layer["full_range"][0] < layer["range"][0] < layer["range"][1] < layer["full_range"][1]
        legend = browser.find_element("id", "legend").text
        assert ("least to greatest value" if full else "1st to 99th percentile") in legend, legend
        layer = {**layer, "range": [low, high]}
    if layer["grid"] == "own":
        # One node per pixel.
        browser.execute_script("wavetile.page.map.setZoom(0, {animate: false});")
        wait_for_tiles(browser)
    tiles = tiles_drawn(browser, "values")
    judged = opaque = 0
    for tile in tiles:
        share, count = mismatches(tile["pixels"], expected_picture(store, layer, scales, tile))
        assert share <= 0.01, f"{name} tile {tile['z']}/{tile['x']}/{tile['y']}: {share:.2%} of the pixels differ"
        judged += 1
        opaque += count
    assert judged and opaque > 20000, f"{name}: only {opaque} pixels with nodes on them"
    if layer["kind"] == "semantic":
        legend = browser.execute_script("return [...document.querySelectorAll('#legend .wt-classes div')]"
                                        ".map((e) => e.textContent);")
        classes = np.unique(gdal.Open(str(store.sources[name])).ReadAsArray())
        assert legend == [f"class {c}" for c in classes]
    if layer["kind"] == "attribute":
        assert any((t["pixels"][3] == 0).sum() > 50 and (t["pixels"][3] == 255).sum() > 50 for t in tiles), \
            "no tile shows both nodes and no-data"
    # The browser shows them: the screenshot has the tiles' colours where they are.
    shown = [m for m in (on_screen_matches(browser, t, panels(browser)) for t in tiles) if m is not None]
    assert shown and min(shown) > 0.98, shown
    assert console_errors(browser) == []


def click_map(browser, lat, lng):
    from selenium.webdriver.common.action_chains import ActionChains

    point = browser.execute_script("const p = wavetile.page.map.latLngToContainerPoint([arguments[0], arguments[1]]);"
                                   "return [p.x, p.y];", lat, lng)
    element = browser.find_element("id", "map")
    size = element.size
    ActionChains(browser).move_to_element_with_offset(element, point[0] - size["width"] / 2,
                                                      point[1] - size["height"] / 2).click().perform()
    wait_until(lambda: browser.execute_script("return document.querySelector('.leaflet-popup .wt-reading') !== null"),
               10, "the value read-out")
    shown = browser.execute_script("""
        const text = (c) => { const e = document.querySelector('.leaflet-popup .' + c); return e && e.textContent; };
        const at = wavetile.page.map._popup.getLatLng();
        return {lat: at.lat, lng: at.lng, column: text('wt-column'), row: text('wt-row'), value: text('wt-value'),
                tile: text('wt-tile'), kind: text('wt-kind'), relErr: text('wt-rel-err')};""")
    return shown


def node_at(store, layer, lat, lng):
    """The node under a map point, found here: GDAL's transformation for
    layers with a CRS, (column, -row) for the own grid."""
    if layer["grid"] == "own":
        return math.floor(lng), math.floor(-lat)
    ds = gdal.Open(str(store.decoded[layer["name"]]))
    degrees = osr.SpatialReference()
    degrees.ImportFromEPSG(4326)
    degrees.SetAxisMappingStrategy(osr.OAMS_TRADITIONAL_GIS_ORDER)
    srs = ds.GetSpatialRef()
    srs.SetAxisMappingStrategy(osr.OAMS_TRADITIONAL_GIS_ORDER)
    x, y, _ = osr.CoordinateTransformation(degrees, srs).TransformPoint(lng, lat)
    inverse = gdal.InvGeoTransform(ds.GetGeoTransform())
    return (math.floor(inverse[0] + x * inverse[1] + y * inverse[2]),
            math.floor(inverse[3] + x * inverse[4] + y * inverse[5]))


def clear_place(browser, layer, want):
    """A map point over the layer, in view and off the panels, whose node
    (decoded value) satisfies `want`; the nearest to a little below the
    middle of the view, where the read-out fits above it."""
    south, west = layer["bounds"][0]
    north, east = layer["bounds"][1]
    boxes = panels(browser)
    width, height = browser.execute_script("const s = wavetile.page.map.getSize(); return [s.x, s.y];")
    places = []
    grid = [(north - fy * (north - south), west + fx * (east - west))
            for fy in np.linspace(0.05, 0.95, 31) for fx in np.linspace(0.05, 0.95, 31)]
    points = browser.execute_script("return arguments[0].map((p) => { const c = wavetile.page.map"
                                    ".latLngToContainerPoint(p); return [c.x, c.y]; });", grid)
    for (lat, lng), (x, y) in zip(grid, points):
        if not (20 < x < width - 20 and 20 < y < height - 20):
            continue
        if any(b["left"] - 10 <= x <= b["right"] + 10 and b["top"] - 10 <= y <= b["bottom"] + 10 for b in boxes):
            continue
        places.append((math.hypot(x - width / 2, y - 0.65 * height), lat, lng))
    for _, lat, lng in sorted(places):
        if want(lat, lng):
            return lat, lng
    raise AssertionError("no place to click")


def save_screenshot(browser, path):
    """The map as it is once the read-out has faded in, in 256 colours (the README's picture)."""
    from PIL import Image

    wait_for_tiles(browser)
    wait_until(lambda: browser.execute_script(
        "return getComputedStyle(document.querySelector('.leaflet-popup')).opacity === '1';"), 10, "the read-out")
    browser.save_screenshot(str(path) + ".full.png")
    full = Image.open(str(path) + ".full.png").convert("RGB")
    full.quantize(palette=full.quantize(256), dither=Image.Dither.FLOYDSTEINBERG).save(path, optimize=True)
    os.remove(str(path) + ".full.png")


@pytest.mark.parametrize("name, no_data", [("dem", False), ("dem", True), ("scan", False)],
                         ids=["dem", "dem no-data", "scan"])
def test_a_click_shows_the_node_its_value_tile_and_error(browser, server, store, name, no_data):
    layer = layer_of(server, name)
    open_map(browser, server, f"#0/{layer['index']}" + ("/hillshade" if name == "dem" else ""))
    if name == "dem":
        # Closer: the layer fills the view.
        browser.execute_script("wavetile.page.map.setZoom(wavetile.page.map.getZoom() + 1, {animate: false});")
        wait_for_tiles(browser)
    decoded = gdal.Open(str(store.decoded[name]))
    nodes = decoded.ReadAsArray()
    nodata = decoded.GetRasterBand(1).GetNoDataValue()

    def wanted(lat, lng):
        # Nodes all around alike, so that the click, rounded to a pixel, lands on one as asked for.
        column, row = node_at(store, layer, lat, lng)
        if not (3 <= column < layer["width"] - 3 and 3 <= row < layer["height"] - 3):
            return False
        return ((nodes[row - 3:row + 4, column - 3:column + 4] == nodata) == no_data).all()

    lat, lng = clear_place(browser, layer, wanted)
    shown = click_map(browser, lat, lng)
    column, row = node_at(store, layer, shown["lat"], shown["lng"])
    assert (int(shown["column"]), int(shown["row"])) == (column, row)
    if no_data:
        assert nodes[row, column] == nodata and shown["value"] == "no data"
    elif layer["kind"] == "attribute":
        assert np.float32(float(shown["value"])) == nodes[row, column]
    else:
        assert int(shown["value"]) == nodes[row, column]
    ts = layer["tile_size"]
    assert shown["tile"] == f"row {row // ts}, column {column // ts}"
    with sqlite3.connect(f"file:{store.path}?mode=ro", uri=True) as db:
        kind, rel_err = db.execute(
            "SELECT kind, rel_err FROM wavetile_tiles JOIN wavetile_layers ON id = layer_id "
            "WHERE name = ? AND tile_row = ? AND tile_column = ?", (name, row // ts, column // ts)).fetchone()
    assert shown["kind"] == RECORD_KINDS[kind]
    # In per cent, as the legend gives the target.
    assert shown["relErr"].endswith(" %")
    assert float(shown["relErr"][:-2]) / 100 == pytest.approx(rel_err, rel=5e-3, abs=1e-12)
    if name == "dem" and not no_data and os.environ.get("WAVETILE_SCREENSHOT"):
        save_screenshot(browser, os.environ["WAVETILE_SCREENSHOT"])
    assert console_errors(browser) == []


def toggle(browser, option):
    browser.find_element("id", "wt-" + option).click()
    wait_for_tiles(browser)


def test_error_overlay_draws_the_measured_tile_errors(browser, server, store):
    heat = catalog(server)["heat"]
    layer = layer_of(server, "scan")
    open_map(browser, server, f"#0/{layer['index']}")
    browser.execute_script("wavetile.page.map.setZoom(0, {animate: false});")
    wait_for_tiles(browser)
    before = read_png(browser.get_screenshot_as_base64())
    toggle(browser, "errors")
    after = read_png(browser.get_screenshot_as_base64())
    assert f"over {heat['over_factor']} x the target" in browser.find_element("id", "legend").text
    with sqlite3.connect(f"file:{store.path}?mode=ro", uri=True) as db:
        errors = dict(((r, c), e) for r, c, e in db.execute(
            "SELECT tile_row, tile_column, rel_err FROM wavetile_tiles JOIN wavetile_layers ON id = layer_id "
            "WHERE name = 'scan' AND level = 0"))  # the layer's own tiles, not its overview levels'
    ts = layer["tile_size"]
    grid = np.zeros((max(r for r, _ in errors) + 1, max(c for _, c in errors) + 1))
    for (r, c), e in errors.items():
        grid[r, c] = e
    for tile in tiles_drawn(browser, "errors"):
        cols = tile["x"] * 256 + np.arange(256)
        rows = tile["y"] * 256 + np.arange(256)
        inside = (rows[:, None] < layer["height"]) & (cols[None, :] < layer["width"])
        e = grid[np.minimum(rows // ts, grid.shape[0] - 1)[:, None], np.minimum(cols // ts, grid.shape[1] - 1)[None, :]]
        q = e / layer["rel_err"]
        colour = interpolate(heat["stops"], q)
        colour[e == 0] = heat["exact"]
        colour[q >= heat["over_factor"]] = heat["over"]
        expected = np.zeros((4, 256, 256), np.uint8)
        expected[:3] = np.moveaxis(colour, -1, 0)
        expected[3] = np.where(inside, heat["alpha"], 0)
        covered = expected[3] > 0
        actual = tile["pixels"]
        assert (actual[3][~covered] == 0).all()
        assert (np.abs(actual[3][covered].astype(int) - heat["alpha"]) <= 1).all()
        # Colours read back from a half transparent canvas are rounded.
        close = np.abs(actual[:3].astype(int) - expected[:3].astype(int)).max(axis=0) <= 3
        assert close[covered].mean() > 0.99
    assert len(set(errors.values())) > 3, "the layer's tiles should differ in error"
    # The overlay is seen: the map under it changed colour.
    assert np.abs(after[:3].astype(int) - before[:3].astype(int)).max(axis=0).mean() > 10
    toggle(browser, "errors")
    assert console_errors(browser) == []


def test_overlays_zoomed_out_too_far_say_zoom_in(browser, tmp_path):
    """The overlays come from a layer's own nodes: zoomed out over its
    overview levels the legend asks to zoom in, and no overlay tile is asked for."""
    y, x = np.mgrid[0:300, 0:5000]
    write_geotiff(tmp_path / "wide.tif", [((x // 7 + y) % 256).astype(np.uint8)])
    path = tmp_path / "wide.wts"
    run_tool("encode", tmp_path / "wide.tif", path, "--name", "wide", "-q")
    s = Server(path)
    try:
        layer = layer_of(s, "wide")
        assert layer["overlay_min_zoom"] > layer["min_zoom"]
        console_errors(browser)  # what earlier pages logged
        open_map(browser, s, "#0/0")
        legend = lambda: browser.find_element("id", "legend").text  # noqa: E731
        for option in ["errors", "difference"]:
            browser.execute_script(f"wavetile.page.map.setZoom({layer['min_zoom'] - layer['zoom_offset']}, "
                                   "{animate: false});")
            wait_for_tiles(browser)
            toggle(browser, option)
            assert "zoom in to see it" in legend()
            browser.execute_script(f"wavetile.page.map.setZoom({layer['overlay_min_zoom'] - layer['zoom_offset']}, "
                                   "{animate: false});")
            wait_for_tiles(browser)
            assert "zoom in to see it" not in legend()
            assert tiles_drawn(browser, option)
            toggle(browser, option)
        assert console_errors(browser) == []
    finally:
        s.stop()


def test_difference_overlay_draws_decoded_minus_source(browser, server, store):
    scales = catalog(server)
    layer = layer_of(server, "scan")
    assert layer["difference"]
    open_map(browser, server, f"#0/{layer['index']}/difference")
    browser.execute_script("wavetile.page.map.setZoom(0, {animate: false});")
    wait_for_tiles(browser)
    scale = layer["difference_scale"]
    d = scales["difference"]
    changed = 0
    for tile in tiles_drawn(browser, "difference"):
        dec, inside = own_grid(store.decoded["scan"], layer, tile)
        src, _ = own_grid(store.sources["scan"], layer, tile)
        diff = dec.astype(np.float64) - src.astype(np.float64)
        drawn = inside & (diff != 0)
        actual = tile["pixels"]
        assert (actual[3][~drawn] == 0).all()
        assert (np.abs(actual[3][drawn].astype(int) - d["alpha"]) <= 1).all()
        colour = interpolate(d["stops"], (diff / scale + 1) / 2)
        close = np.abs(np.moveaxis(actual[:3], 0, -1).astype(int) - colour.astype(int)).max(axis=-1) <= 3
        assert close[drawn].mean() > 0.99
        changed += int(drawn.sum())
    assert changed > 1000, "the lossy layer should differ from its source"
    assert console_errors(browser) == []


def test_the_band_choice_draws_the_band_chosen_and_the_read_out_gives_every_band(browser, tmp_path):
    path, decoded = multi_band_store(tmp_path)
    s = Server(path)
    try:
        open_map(browser, s, "#0/0")
        from selenium.webdriver.support.ui import Select

        choice = Select(browser.find_element("id", "wt-band"))
        assert [o.text for o in choice.options] == [f"band {b}" for b in range(1, 7)]
        choice.select_by_value("4")
        wait_for_tiles(browser)
        assert all("band=4" in t["src"] for t in browser.execute_script(
            "return [...document.querySelectorAll('.wt-tiles-values img')].map((i) => ({src: i.src}));"))
        assert "band 4" in browser.find_element("id", "legend").text
        assert browser.execute_script("return location.hash") == "#0/0//4"
        shown = click_map(browser, -50.5, 100.5)
        column, row = int(shown["column"]), int(shown["row"])
        assert abs(column - 100) <= 2 and abs(row - 50) <= 2
        rows = browser.execute_script("""
            return [...document.querySelectorAll('.leaflet-popup tr')].filter((r) => r.querySelector('.wt-band-value'))
              .map((r) => [r.cells[0].textContent, r.cells[1].textContent]);""")
        assert [r[0] for r in rows] == [f"band {b}" + (" ◀" if b == 4 else "") for b in range(1, 7)]
        assert [np.float32(float(r[1])) for r in rows] == list(decoded[:, row, column])
        assert console_errors(browser) == []
    finally:
        s.stop()


def test_the_class_legend_names_the_classes_and_the_difference_says_class_changed(browser, tmp_path):
    classes = class_raster()
    named = gdal.GetDriverByName("HFA").Create(str(tmp_path / "named.img"), 400, 300, 1, gdal.GDT_Byte)
    named.GetRasterBand(1).WriteArray(classes)
    table = gdal.ColorTable()
    for c in range(256):
        table.SetColorEntry(c, (c * 9 % 256, c * 37 % 256, c * 91 % 256, 255))
    named.GetRasterBand(1).SetColorTable(table)
    rat = gdal.RasterAttributeTable()
    rat.CreateColumn("Value", gdal.GFT_Integer, gdal.GFU_MinMax)
    rat.CreateColumn("Class", gdal.GFT_String, gdal.GFU_Name)
    for row, c in enumerate([0, 1, 10]):
        rat.SetValueAsInt(row, 0, c)
        rat.SetValueAsString(row, 1, f"cover {c}")
    named.GetRasterBand(1).SetDefaultRAT(rat)
    named = None
    path = tmp_path / "named.wts"
    run_tool("encode", tmp_path / "named.img", path, "--name", "named", "--rel-err", "0.05", "-q")
    s = Server(path)
    try:
        open_map(browser, s, "#0/0/difference")
        legend = browser.find_element("id", "legend").text
        assert [line for line in legend.splitlines() if line.startswith("class ")] == [
            "class 0 cover 0", "class 1 cover 1", "class 10 cover 10", "class changed"]
        assert "no-data in one only" in legend
        assert console_errors(browser) == []
    finally:
        s.stop()


def test_the_rgb_composite_choice_draws_the_three_bands_chosen(browser, tmp_path):
    path, _ = multi_band_store(tmp_path)
    s = Server(path)
    try:
        open_map(browser, s, "#0/0")
        from selenium.webdriver.support.ui import Select

        browser.find_element("id", "wt-rgb").click()
        wait_for_tiles(browser)
        Select(browser.find_element("id", "wt-rgb-red")).select_by_value("6")
        wait_for_tiles(browser)
        srcs = browser.execute_script(
            "return [...document.querySelectorAll('.wt-tiles-values img')].map((i) => i.src);")
        assert srcs and all(src.endswith("?rgb=6,2,1") for src in srcs), srcs
        legend = browser.find_element("id", "legend").text
        assert "red band 6, green band 2, blue band 1" in legend and "2nd to its 98th percentile" in legend
        tile = tiles_drawn(browser, "values")[0]
        status, _, png = s.get(f"/0/six/{tile['z']}/{tile['x']}/{tile['y']}.png?rgb=6,2,1")
        assert status == 200 and (read_png(base64.b64encode(png)) == tile["pixels"]).all()
        assert console_errors(browser) == []
    finally:
        s.stop()
