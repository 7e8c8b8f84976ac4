#!/usr/bin/python3
"""Markdown report and plots of a bench_peers run.

    report.py DIR

Reads DIR/peers_points.csv, DIR/peers_equal_error.csv, DIR/peers_max_error.csv
and DIR/peers_run.csv (written by bench_peers) and writes DIR/peers.md, one
rate-distortion plot per
layer type (DIR/peers_rd_<type>.png) and the throughput bars
(DIR/peers_speed_lossy.png, DIR/peers_speed_lossless.png).
"""
import csv
import math
import os
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

TARGETS = [1e-5, 1e-4, 1e-3, 1e-2, 5e-2]
MAX_ERR_TARGETS = [1e-4, 1e-3, 1e-2]  # maximum absolute error / the grid's mean |value|
REACHED = ("interpolated", "upper bound", "pooled")
INTEGER_POOL = "all integer grids"  # bench_peers' pool of the integer grids alone
KIND_TITLES = {"attribute": "attribute (32-bit float grids)", "gray": "gray-scale (8-bit)",
               "rgba": "RGBA (error on the Y plane)", "semantic": "semantic byte (classes)"}


def read(path):
    with open(path, newline="") as f:
        return list(csv.DictReader(f))


def num(s):
    try:
        return float(s)
    except (TypeError, ValueError):
        return float("nan")


def fmt(v, digits=3):
    if v is None or (isinstance(v, float) and math.isnan(v)):
        return "–"
    if math.isinf(v):
        return "inf"
    return f"{v:.{digits}g}"


def standing(what, ours, best, digits=3, percent_digits=0):
    """One line of "Where wavetile stands": wavetile's row against the best peer's (bits per node and speeds)."""
    wb, bb = num(ours["bits_per_node"]), num(best["bits_per_node"])
    verdict = "behind" if wb > bb else "ahead"
    return (f"- {what}: wavetile **{verdict}** in size, {100 * (wb / bb - 1):+.{percent_digits}f} % bits against "
            f"{best['codec']} ({fmt(wb, digits)} vs {fmt(bb, digits)}); speed against it: encode "
            f"{fmt(num(ours['encode_mbs']) / num(best['encode_mbs']), 2)}x, decode "
            f"{fmt(num(ours['decode_mbs']) / num(best['decode_mbs']), 2)}x.")


def equal_error_table(codecs, cell_of):
    """Markdown rows of bits per node (and speeds) at the TARGETS; cell_of(codec, target) gives the CSV row."""
    rows = ["| codec | " + " | ".join(f"at {t:g}" for t in TARGETS) + " |", "|---|" + "---|" * len(TARGETS)]
    for codec in codecs:
        cells = []
        for t in TARGETS:
            e = cell_of(codec, t)
            if e is None:
                cells.append("–")
            elif e["status"] in ("interpolated", "upper bound"):
                mark = "" if e["status"] == "interpolated" else " (upper bound)"
                cells.append(f'**{fmt(num(e["bits_per_node"]))}**{mark} ({fmt(num(e["encode_mbs"]))} / '
                             f'{fmt(num(e["decode_mbs"]))})')
            else:
                cells.append(f'not reached (lowest {fmt(num(e["lowest_rel_err"]), 2)})')
        rows.append(f"| {codec} | " + " | ".join(cells) + " |")
    return rows


def integer_standing(kind, per_raster, max_cell_of, points):
    """Lines of "Where wavetile stands" over the integer grids alone, where JPEG-LS runs too."""
    lines = []

    def best_line(what, rows, ours_name):
        ours = [r for r in rows if r["codec"] == ours_name and r["status"] in REACHED]
        peers = [r for r in rows if r["codec"] != ours_name and r["status"] in REACHED]
        if ours and peers:
            lines.append(standing(what, ours[0], min(peers, key=lambda e: num(e["bits_per_node"]))))

    for t in TARGETS:
        best_line(f"{kind}, integer grids, error {t:g}",
                  [e for (k, rn, c, tt), e in per_raster.items() if k == kind and rn == INTEGER_POOL and tt == t],
                  "wavetile")
    for t in MAX_ERR_TARGETS:
        best_line(f"{kind}, integer grids, maximum error {t:g} x mean |value|",
                  [m for (rn, c, tt), m in max_cell_of.items() if rn == INTEGER_POOL and tt == t],
                  "wavetile max_abs_err")
    lossless = [dict(p, status="pooled") for p in points
                if p["layer_type"] == kind and p["raster"] == INTEGER_POOL and p["lossless"] == "1"]
    best_line(f"{kind}, integer grids, loss-less", lossless, "wavetile")
    return lines


def every_codec_per_grid(kind, grids, per_raster, max_cell_of):
    """Per float grid, every lossy codec's bits per node at each mean relative error and each maximum error."""
    def bits(row):
        if row is None:
            return "–"
        if row["status"] not in REACHED:
            return "not reached"
        return fmt(num(row["bits_per_node"])) + (" (ub)" if row["status"] == "upper bound" else "")

    md = ["Per grid, every codec: bits per node at each mean relative error and each maximum error (times the "
          "grid's mean |value|); *ub*: upper bound, the codec is exact or below the error there:\n"]
    header = [f"rel {t:g}" for t in TARGETS] + [f"max {t:g}" for t in MAX_ERR_TARGETS]
    for rn in grids:
        codecs = []
        for (k, r, c, _t) in per_raster:
            if k == kind and r == rn and c not in codecs:
                codecs.append(c)
        for (r, c, _t) in max_cell_of:
            if r == rn and c not in codecs:
                codecs.append(c)
        md.append(f"{rn}:\n")
        md.append("| codec | " + " | ".join(header) + " |")
        md.append("|---|" + "---|" * len(header))
        for c in codecs:
            cells = [bits(per_raster.get((kind, rn, c, t))) for t in TARGETS]
            cells += [bits(max_cell_of.get((rn, c, t))) for t in MAX_ERR_TARGETS]
            md.append(f"| {c} | " + " | ".join(cells) + " |")
        md.append("")
    return md


def kinds_of(points):
    order = []
    for p in points:
        if p["layer_type"] not in order:
            order.append(p["layer_type"])
    return order


def codecs_of(rows):
    order = []
    for r in rows:
        if r["codec"] not in order:
            order.append(r["codec"])
    return order


def plot_rd(points, kind, out):
    rows = [p for p in points if p["layer_type"] == kind and p["raster"] == "all" and p["lossless"] == "0"]
    if not rows:
        return None
    fig, ax = plt.subplots(figsize=(7, 4.8))
    for codec in codecs_of(rows):
        pts = [(num(r["mean_rel_err"]), num(r["bits_per_node"])) for r in rows if r["codec"] == codec]
        pts = [p for p in pts if p[0] > 0 and p[1] > 0]
        if not pts:
            continue
        style = dict(linewidth=2.5, marker="o", color="black") if codec == "wavetile" else dict(marker=".")
        ax.plot([p[0] for p in pts], [p[1] for p in pts], label=codec, **style)
    for t in TARGETS:
        ax.axvline(t, color="grey", linestyle=":", linewidth=1)
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.set_xlabel("achieved mean relative error")
    ax.set_ylabel("bits per node")
    ax.set_title(f"Rate and error, {KIND_TITLES.get(kind, kind)}, all tiles")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend()
    name = f"peers_rd_{kind}.png"
    fig.tight_layout()
    fig.savefig(os.path.join(out, name), dpi=110)
    plt.close(fig)
    return name


def plot_speed(groups, title, name, out):
    """groups: list of (kind, [(codec, enc, dec)])."""
    groups = [(k, rows) for k, rows in groups if rows]
    if not groups:
        return None
    fig, axes = plt.subplots(1, len(groups), figsize=(4.2 * len(groups), 4.6), squeeze=False)
    for ax, (kind, rows) in zip(axes[0], groups):
        x = range(len(rows))
        ax.bar([i - 0.2 for i in x], [r[1] for r in rows], width=0.4, label="encode")
        ax.bar([i + 0.2 for i in x], [r[2] for r in rows], width=0.4, label="decode")
        ax.set_xticks(list(x))
        ax.set_xticklabels([r[0] for r in rows], rotation=60, ha="right", fontsize=8)
        ax.set_yscale("log")
        ax.set_title(kind)
        ax.set_ylabel("MB/s of raw tile bytes, one thread")
        ax.grid(True, axis="y", which="both", alpha=0.3)
    axes[0][0].legend()
    fig.suptitle(title)
    fig.tight_layout()
    fig.savefig(os.path.join(out, name), dpi=110)
    plt.close(fig)
    return name


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    out = sys.argv[1]
    points = read(os.path.join(out, "peers_points.csv"))
    equal = read(os.path.join(out, "peers_equal_error.csv"))
    max_path = os.path.join(out, "peers_max_error.csv")
    max_error = read(max_path) if os.path.exists(max_path) else []
    run = read(os.path.join(out, "peers_run.csv"))
    meta = {}
    rasters = []
    versions = []
    for r in run:
        if r["key"] == "raster":
            rasters.append(r["value"])
        elif r["key"].startswith("version "):
            versions.append(f'{r["key"][8:]} {r["value"]}')
        else:
            meta[r["key"]] = r["value"]
    kinds = kinds_of(points)

    at = {}  # (kind, codec, target) -> row, all tiles of the layer type
    per_raster = {}  # (kind, raster, codec, target) -> row
    for e in equal:
        if e["raster"] == "all":
            at[(e["layer_type"], e["codec"], num(e["target_rel_err"]))] = e
        else:
            per_raster[(e["layer_type"], e["raster"], e["codec"], num(e["target_rel_err"]))] = e

    md = []
    md.append("# wavetile against the codecs users would pick instead\n")
    md.append("Generated by `./scripts/bench` (`bench_peers`, then `bench/peers/report.py`); "
              "do not edit by hand, re-run instead. The closing note with the reading of these "
              "numbers is [README.md](README.md).\n")
    md.append("## Run\n")
    md.append(f'- Machine: {meta.get("cpu", "?")}, {meta.get("hardware_threads", "?")} hardware threads '
              f'(host `{meta.get("host", "?")}`, shared with other work); every codec runs in one thread.')
    md.append(f'- Repetitions: {meta.get("repetitions", "?")}; each repetition codes and decodes every tile with '
              f'every setting in turn (all codecs interleaved), speeds are the medians, in MB/s of raw tile bytes.')
    md.append(f'- Tiles: {meta.get("tile_side", "?")} x {meta.get("tile_side", "?")} and the edge tiles the '
              f'raster leaves; the whole run took {fmt(num(meta.get("seconds")), 3)} s.')
    md.append(f'- Built with {meta.get("compiler", "?")}; libraries: {", ".join(versions)}.')
    md.append("- Rasters (layers as `wavetile encode --layer-type auto` makes them): " + "; ".join(rasters) + ".\n")
    md.append("## What is measured\n")
    md.append("- **bits per node**: 8 x coded bytes / nodes, over all tiles of the layer type (an RGBA pixel is one "
              "node of 4 bytes).")
    md.append("- **mean relative error**: wavetile's own measure, the mean of |decoded - reference| / |reference| "
              "over the nodes with a non-zero reference, pooled over all tiles. Float grids leave their no-data "
              "nodes out. RGBA: on the Y plane, computed for every codec's output the same way, ITU-R BT.601 from "
              "the decoded R, G, B, exactly as wavetile computes the Y plane it searches on. Max absolute error and "
              "PSNR (8-bit data) are taken on the same plane; for RGBA the CSV also has the PSNR over R, G, B and "
              "the largest alpha error.")
    md.append("- **settings**: wavetile over `rel_err`; LERC over `maxZError` and ZFP (fixed accuracy) over its "
              "tolerance, both as multiples of the grid's mean |value| so that every grid gets points around the "
              "same relative errors; JPEG 2000 (OpenJPEG, J2K code stream, 9/7, one layer) over the compression "
              "rate; WebP (method 4, `-exact`, alpha loss-less) and JPEG (libjpeg-turbo, 4:2:0) over the quality. "
              "JPEG has no alpha: RGBA tiles cost the JPEG of the colours plus the deflated alpha plane (as GDAL "
              "keeps a mask beside JPEG tiles). WebP gets gray tiles as R = G = B and gives back the Y of the "
              "decoded colours. For float grids also wavetile with the maximum-error bound alone "
              "(`SetMaxAbsError`, `rel_err` 0; `wavetile max_abs_err` in the tables and plots) over the bound, and "
              "on integer grids (whole numbers within a span of 2^16) JPEG-LS (CharLS, 16-bit gray less the tile's "
              "smallest value) over NEAR, its bound in units of the values (NEAR 0: loss-less).")
    md.append("- **no-data** (float grids): the nodes are left out of every error; a codec that moves one counts a "
              "mismatch. LERC gets them as its mask of valid pixels. ZFP and JPEG-LS have no mask: they code the "
              "grid with each no-data node filled from the nearest valid node of its row (rows with none copy the "
              "nearest row) and pay for the mask beside it, one bit a node deflated (4 bytes when the tile has no "
              "no-data node). zstd and deflate keep the marker as a value. Bits per node count every node, no-data "
              "ones included. A raster of several bands (hours) is one entry over all its bands' tiles; "
              "*all integer grids* pools the integer grids alone, where JPEG-LS runs too.")
    md.append("- **at equal maximum error** (float grids): the same interpolation over each codec's sweep of the "
              "achieved largest absolute error over the grid's mean |value|, for the codecs that take an "
              "absolute bound: wavetile's `max_abs_err`, LERC's `MAX_Z_ERROR` (maxZError), ZFP's fixed "
              "accuracy (tolerance) and JPEG-LS's NEAR (integer grids). Pooled over the grids that every codec "
              "of the pool ran on: bits weighted by nodes, speeds by time.")
    md.append("- **at equal error**: log(bits per node) interpolated linearly in log(error) between neighbouring "
              "sweep points that bracket the error, speeds likewise. *upper bound*: no pair brackets the error but "
              "a point lies below it (the codec is exact there, say); *not reached*: every point of the sweep has a "
              "larger error (the smallest is given).\n")

    behind = []
    for kind in kinds:
        title = KIND_TITLES.get(kind, kind)
        md.append(f"## {title[0].upper() + title[1:]}\n")
        lossy_codecs = codecs_of([e for e in equal if e["layer_type"] == kind and e["raster"] == "all"])
        if lossy_codecs:
            md.append(f"![rate and error](peers_rd_{kind}.png)\n")
            md.append("Bits per node at equal mean relative error (encode / decode MB/s there):\n")
            md.extend(equal_error_table(lossy_codecs, lambda codec, t: at.get((kind, codec, t))))
            md.append("")
            integer = [e for e in equal if e["layer_type"] == kind and e["raster"] == INTEGER_POOL]
            if integer:
                md.append("The integer grids alone, where JPEG-LS runs too:\n")
                md.extend(equal_error_table(codecs_of(integer),
                                            lambda codec, t: per_raster.get((kind, INTEGER_POOL, codec, t))))
            md.append("")
            rasters_k = []
            for (k, rn, c, t) in per_raster:
                if k == kind and rn not in rasters_k:
                    rasters_k.append(rn)
            if len(rasters_k) > 1:
                md.append("Per raster, bits per node of wavetile and of the peer needing the fewest there:\n")
                md.append("| raster | " + " | ".join(f"at {t:g}" for t in TARGETS) + " |")
                md.append("|---|" + "---|" * len(TARGETS))
                for rn in rasters_k:
                    cells = []
                    for t in TARGETS:
                        w = per_raster.get((kind, rn, "wavetile", t))
                        ws = (fmt(num(w["bits_per_node"])) if w and w["status"] in ("interpolated", "upper bound")
                              else "not reached")
                        peers = [e for (k, r, c, tt), e in per_raster.items() if k == kind and r == rn and tt == t
                                 and c != "wavetile" and e["status"] in ("interpolated", "upper bound")]
                        if peers:
                            b = min(peers, key=lambda e: num(e["bits_per_node"]))
                            cells.append(f"{ws} / {fmt(num(b['bits_per_node']))} {b['codec']}")
                        else:
                            cells.append(f"{ws} / no peer reaches it")
                    md.append(f"| {rn} | " + " | ".join(cells) + " |")
                md.append("")
            for t in TARGETS:
                w = at.get((kind, "wavetile", t))
                peers = [at[(kind, c, t)] for c in lossy_codecs if c != "wavetile" and (kind, c, t) in at
                         and at[(kind, c, t)]["status"] in ("interpolated", "upper bound")]
                if not peers:
                    continue
                best = min(peers, key=lambda e: num(e["bits_per_node"]))
                if w is None or w["status"] not in ("interpolated", "upper bound"):
                    behind.append(f"- {kind}, error {t:g}: wavetile does not reach it (lowest "
                                  f"{fmt(num(w['lowest_rel_err']) if w else float('nan'), 2)}); "
                                  f"{best['codec']} needs {fmt(num(best['bits_per_node']))} bits per node.")
                    continue
                behind.append(standing(f"{kind}, error {t:g}", w, best))

        max_rows = [m for m in max_error if m["layer_type"] == kind]
        if max_rows:
            ours = "wavetile max_abs_err"
            max_codecs = sorted(codecs_of(max_rows), key=lambda c: c != ours)  # wavetile first
            md.append("Bits per node at equal maximum absolute error, the error as a multiple of each grid's mean "
                      "|value| (encode / decode MB/s there), pooled over the grids:\n")
            md.append("| codec | " + " | ".join(f"max error {t:g} x mean" for t in MAX_ERR_TARGETS) + " |")
            md.append("|---|" + "---|" * len(MAX_ERR_TARGETS))
            cell_of = {(m["raster"], m["codec"], num(m["target_max_abs_err_over_mean"])): m for m in max_rows}
            for codec in max_codecs:
                if not any(("all", codec, t) in cell_of for t in MAX_ERR_TARGETS):
                    continue  # not run on every grid (JPEG-LS: the integer grids only)
                cells = []
                for t in MAX_ERR_TARGETS:
                    m = cell_of.get(("all", codec, t))
                    if m is None or m["status"] not in REACHED:
                        cells.append("not reached on every grid")
                    else:
                        cells.append(f'**{fmt(num(m["bits_per_node"]))}** ({fmt(num(m["encode_mbs"]))} / '
                                     f'{fmt(num(m["decode_mbs"]))})')
                md.append(f"| {codec} | " + " | ".join(cells) + " |")
            md.append("")
            grids = []
            for m in max_rows:
                if m["raster"] != "all" and m["raster"] not in grids:
                    grids.append(m["raster"])
            md.append(f"Per grid, bits per node at equal maximum error ({' / '.join(max_codecs)}):\n")
            md.append("| raster | " + " | ".join(f"{t:g} x mean" for t in MAX_ERR_TARGETS) + " |")
            md.append("|---|" + "---|" * len(MAX_ERR_TARGETS))
            for rn in grids:
                cells = []
                for t in MAX_ERR_TARGETS:
                    parts = []
                    for codec in max_codecs:
                        m = cell_of.get((rn, codec, t))
                        if m is None:
                            parts.append("–")
                        elif m["status"] not in REACHED:
                            lowest = num(m["lowest_max_abs_err_over_mean"]) if m else float("nan")
                            parts.append(f"not reached (lowest {fmt(lowest, 2)})")
                        else:
                            parts.append(fmt(num(m["bits_per_node"])))
                    cells.append(" / ".join(parts))
                md.append(f"| {rn} | " + " | ".join(cells) + " |")
            md.append("")
            for t in MAX_ERR_TARGETS:
                w = cell_of.get(("all", ours, t))
                peers = [cell_of[("all", c, t)] for c in max_codecs if c != ours and ("all", c, t) in cell_of
                         and cell_of[("all", c, t)]["status"] in REACHED]
                if not peers:
                    continue
                best = min(peers, key=lambda e: num(e["bits_per_node"]))
                if w is None or w["status"] not in REACHED:
                    behind.append(f"- {kind}, maximum error {t:g} x mean |value|: wavetile does not reach it on every "
                                  f"grid; {best['codec']} needs {fmt(num(best['bits_per_node']))} bits per node.")
                    continue
                behind.append(standing(f"{kind}, maximum error {t:g} x mean |value|", w, best))
            behind.extend(integer_standing(kind, per_raster, cell_of, points))
            md.extend(every_codec_per_grid(kind, grids, per_raster, cell_of))

        rows = [p for p in points if p["layer_type"] == kind and p["raster"] == "all" and p["lossless"] == "1"]
        if rows:
            raw_bits = 8.0 * num(rows[0]["raw_bytes"]) / num(rows[0]["nodes"])
            md.append(f"Loss-less, all tiles ({rows[0]['tiles']} tiles, {raw_bits:g} raw bits per node):\n")
            md.append("| codec | bits per node | ratio | encode MB/s | decode MB/s | exact |")
            md.append("|---|---|---|---|---|---|")
            for r in sorted(rows, key=lambda r: num(r["bits_per_node"])):
                bpn = num(r["bits_per_node"])
                name = f"**{r['codec']}**" if r["codec"] == "wavetile" else r["codec"]
                md.append(f"| {name} | {fmt(bpn, 4)} | {fmt(raw_bits / bpn, 3)} | {fmt(num(r['encode_mbs']))} | "
                          f"{fmt(num(r['decode_mbs']))} | {'yes' if r['exact'] == '1' else '**no**'} |")
            md.append("")
            per = [p for p in points if p["layer_type"] == kind and p["raster"] != "all" and p["lossless"] == "1"]
            rasters_k = []
            for p in per:
                if p["raster"] not in rasters_k:
                    rasters_k.append(p["raster"])
            if len(rasters_k) > 1:
                codecs_k = codecs_of(per)
                md.append("Loss-less bits per node per raster:\n")
                md.append("| raster | " + " | ".join(codecs_k) + " |")
                md.append("|---|" + "---|" * len(codecs_k))
                for rn in rasters_k:
                    vals = {p["codec"]: num(p["bits_per_node"]) for p in per if p["raster"] == rn}
                    lo = min(vals.values())
                    md.append(f"| {rn} | " + " | ".join(
                        (f"**{fmt(vals[c], 4)}**" if vals.get(c) == lo else fmt(vals.get(c), 4)) for c in codecs_k) + " |")
                md.append("")
            wl = [r for r in rows if r["codec"] == "wavetile"]
            best = min((r for r in rows if r["codec"] != "wavetile"), key=lambda r: num(r["bits_per_node"]))
            if wl:
                behind.append(standing(f"{kind}, loss-less", wl[0], best, digits=4, percent_digits=1))

    md.append("## Where wavetile stands\n")
    md.append("Against the peer needing the fewest bits at each error (and its speed ratios; below 1x means wavetile "
              "is slower):\n")
    md.extend(behind)
    md.append("\n## Throughput\n")
    md.append("![throughput at equal error](peers_speed_lossy.png)\n")
    md.append("![loss-less throughput](peers_speed_lossless.png)\n")
    md.append("Every number of this page is in [peers_points.csv](peers_points.csv) (each setting, per raster and "
              "pooled per layer type), [peers_equal_error.csv](peers_equal_error.csv) and "
              "[peers_max_error.csv](peers_max_error.csv).")

    for kind in kinds:
        plot_rd(points, kind, out)
    lossy_groups = []
    for kind in kinds:
        rows = []
        for codec in codecs_of([e for e in equal if e["layer_type"] == kind and e["raster"] == "all"]):
            e = at.get((kind, codec, 1e-2))
            if e and e["status"] in ("interpolated", "upper bound"):
                rows.append((codec, num(e["encode_mbs"]), num(e["decode_mbs"])))
        lossy_groups.append((kind, rows))
    plot_speed(lossy_groups, "Speed at mean relative error 1e-2", "peers_speed_lossy.png", out)
    lossless_groups = []
    for kind in kinds:
        rows = [(p["codec"], num(p["encode_mbs"]), num(p["decode_mbs"])) for p in points
                if p["layer_type"] == kind and p["raster"] == "all" and p["lossless"] == "1"]
        lossless_groups.append((kind, rows))
    plot_speed(lossless_groups, "Loss-less speed", "peers_speed_lossless.png", out)

    with open(os.path.join(out, "peers.md"), "w") as f:
        f.write("\n".join(md) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
