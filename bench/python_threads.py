#!/usr/bin/env python3
"""Thread scaling of wavetile.Codec: the same tiles encoded by one thread and by
eight (one codec per thread, ThreadPoolExecutor), the records compared, and the
wall-time ratio printed.

    PYTHONPATH=build/release/python /usr/bin/python3 bench/python_threads.py [TILES] [LAYER]
"""
import concurrent.futures
import sys
import threading
import time

import numpy as np

import wavetile


def tiles(count, layer):
    rng = np.random.default_rng(7)
    y, x = np.mgrid[0:256, 0:256].astype(np.float64)
    out = []
    for i in range(count):
        base = 250 + 40 * np.sin(x * 0.031 + i) * np.cos(y * 0.027) + 2 * rng.random((256, 256))
        if layer == "attribute":
            out.append(base.astype(np.float32))
        elif layer == "rgba":
            out.append(np.clip(np.dstack([base - 150, base - 120, base - 170, np.full_like(base, 255)]), 0,
                               255).astype(np.uint8))
        else:
            out.append(np.clip(base - 150, 0, 255).astype(np.uint8))
    return out


def run(data, layer, threads):
    local = threading.local()

    def encode(tile):
        if not hasattr(local, "codec"):
            local.codec = wavetile.Codec(layer, rel_err=0.001)
        return local.codec.encode(tile)

    start = time.perf_counter()
    with concurrent.futures.ThreadPoolExecutor(threads) as pool:
        records = list(pool.map(encode, data))
    return time.perf_counter() - start, records


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 64
    layer = sys.argv[2] if len(sys.argv) > 2 else "attribute"
    data = tiles(count, layer)
    run(data[:4], layer, 1)  # warm-up
    one, expected = run(data, layer, 1)
    eight, records = run(data, layer, 8)
    if records != expected:
        sys.exit("records of 8 threads differ from those of 1")
    print(f"{count} {layer} tiles of 256 x 256: 1 thread {one:.3f} s, 8 threads {eight:.3f} s, "
          f"ratio {one / eight:.2f}x, records identical")


if __name__ == "__main__":
    main()
