"""A small HTTP server on 127.0.0.1 that serves one folder with byte ranges
(one range per request, as GDAL's /vsicurl/ asks) and counts the requests
and the bytes it sends, so a test or a measurement can tell what a read cost.

    with RangeServer(folder) as server:
        server.reset()
        ... read server.url("store.wts") through /vsicurl/ ...
        requests, sent = server.counts()
"""
import http.server
import os
import re
import subprocess
import sys
import threading

RANGE = re.compile(r"bytes=(\d+)-(\d*)$")


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _file(self):
        name = self.path.split("?", 1)[0].lstrip("/")
        path = os.path.realpath(os.path.join(self.server.folder, name))
        if os.path.dirname(path) != self.server.folder or not os.path.isfile(path):
            return None
        return path

    def _send(self, with_body):
        self.server.count(0)
        path = self._file()
        if path is None:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        size = os.path.getsize(path)
        start, end, status = 0, size - 1, 200
        wanted = self.headers.get("Range")
        if wanted is not None:
            m = RANGE.match(wanted.strip())
            if m is None or int(m.group(1)) >= size:
                self.send_response(416)
                self.send_header("Content-Range", f"bytes */{size}")
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            start = int(m.group(1))
            end = min(int(m.group(2)), size - 1) if m.group(2) else size - 1
            status = 206
        self.send_response(status)
        self.send_header("Accept-Ranges", "bytes")
        self.send_header("Content-Length", str(end - start + 1))
        if status == 206:
            self.send_header("Content-Range", f"bytes {start}-{end}/{size}")
        self.end_headers()
        if with_body:
            with open(path, "rb") as f:
                f.seek(start)
                body = f.read(end - start + 1)
            self.wfile.write(body)
            self.server.count(len(body), requests=0)

    def do_GET(self):
        self._send(True)

    def do_HEAD(self):
        self._send(False)


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, folder):
        super().__init__(("127.0.0.1", 0), _Handler)
        self.folder = os.path.realpath(folder)
        self.lock = threading.Lock()
        self.requests = 0
        self.sent = 0

    def count(self, sent, requests=1):
        with self.lock:
            self.requests += requests
            self.sent += sent


class RangeServer:
    def __init__(self, folder):
        self._server = _Server(folder)
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._server.shutdown()
        self._server.server_close()
        self._thread.join(timeout=10)

    def url(self, name):
        return f"http://127.0.0.1:{self._server.server_port}/{name}"

    def reset(self):
        with self._server.lock:
            self._server.requests = 0
            self._server.sent = 0

    def counts(self):
        """Requests (GET and HEAD) and body bytes sent since the last reset."""
        with self._server.lock:
            return self._server.requests, self._server.sent


# GDAL's own options that make what /vsicurl/ asks for depend on the read alone:
# no listing of the server's folder, no sidecar files, no cache across processes.
VSICURL_ENV = {
    "CPL_VSIL_CURL_ALLOWED_EXTENSIONS": ".wts,.tif",
    "GDAL_DISABLE_READDIR_ON_OPEN": "EMPTY_DIR",
    "GDAL_PAM_ENABLED": "NO",
    "VSI_CACHE": "FALSE",
    "GDAL_HTTP_MAX_RETRY": "0",
}


WINDOW_ONLY = """
import sys
from osgeo import gdal
gdal.UseExceptions()
ds = gdal.Open(sys.argv[1])
ds.GetRasterBand(1).ReadRaster(*map(int, sys.argv[2:6]))
"""


def remote_reads(server, name, thumb, window):
    """Requests and bytes of reads of `name` through /vsicurl/, each a process
    of its own: gdalinfo, a thumb x thumb gdal_translate (through the
    overviews), a window (column, row, width, height) at full resolution by
    gdal_translate and the same window read alone (open and read)."""

    env = dict(os.environ, **VSICURL_ENV)
    url = "/vsicurl/" + server.url(name)
    commands = {
        "gdalinfo": ["gdalinfo", url],
        "thumbnail": ["gdal_translate", "-q", "-of", "MEM", "-outsize", str(thumb), str(thumb), url, "thumb"],
        "window": ["gdal_translate", "-q", "-of", "MEM", "-srcwin", *map(str, window), url, "window"],
        # The window alone: gdal_translate also copies the dataset's metadata,
        # whose tile statistics read every tile row.
        "window_only": [sys.executable, "-c", WINDOW_ONLY, url, *map(str, window)],
    }
    costs = {}
    for what, command in commands.items():
        server.reset()
        r = subprocess.run(command, env=env, capture_output=True, text=True)
        if r.returncode != 0:
            raise AssertionError(f"{' '.join(command)}: exit {r.returncode}\n{r.stderr}")
        costs[what] = server.counts()
    return costs
