"""Turns bench/run's measurements into bench/RESULTS.md and a bar chart of the wall times.

Usage: report.py CHECKS.tsv JSON_DIR MACHINE.txt OUT.md OUT.png [PNG_FLOOR.txt [HOSTILE.tsv]]
"""
import csv
import glob
import json
import os
import statistics
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

PICTURES = {
    "big.jpg": "16.4 MP baseline JPEG (5120 x 3200, 4:2:0, q90)",
    "big-422.jpg": "16.4 MP baseline JPEG, 4:2:2 (the same photograph, q90)",
    "big-prog.jpg": "16.4 MP progressive JPEG (the same, through jpegtran -progressive)",
    "big-prog-422.jpg": "16.4 MP progressive JPEG, 4:2:2 (the 4:2:2 baseline through "
                        "jpegtran -progressive)",
    "alpha.png": "15.0 MP RGBA PNG (4900 x 3063, alpha 100% to 25% top to bottom)",
    "rgb.png": "15.0 MP RGB PNG (4900 x 3063, no alpha)",
    "palette.gif": "4.1 MP GIF of 256 colours (2560 x 1600, one frame)",
    "small.jpg": "640 x 480 baseline JPEG (4:2:0, q90)",
    "phone.jpg": "16.4 MP JPEG stored sideways with EXIF orientation 6 (the big JPEG's scans "
                 "turned by jpegtran)",
    "adobergb.jpg": "16.4 MP JPEG in Adobe RGB (1998) with its ICC profile (4:2:0, q90)",
    "cmyk.jpg": "16.4 MP CMYK JPEG with a press ICC profile (q90)",
}
SHORT = {"big.jpg": "16 MP JPEG", "big-422.jpg": "16 MP 4:2:2 JPEG",
         "big-prog.jpg": "16 MP progressive JPEG",
         "big-prog-422.jpg": "16 MP progressive 4:2:2 JPEG",
         "alpha.png": "15 MP RGBA PNG", "rgb.png": "15 MP RGB PNG", "palette.gif": "4 MP GIF",
         "small.jpg": "640x480 JPEG",
         "phone.jpg": "16 MP JPEG, EXIF-rotated", "adobergb.jpg": "16 MP JPEG, Adobe RGB",
         "cmyk.jpg": "16 MP CMYK JPEG, press profile"}
# Shown as meant, these are the big JPEG again: what pixnib spends beyond it is the cost of
# turning the picture upright or converting its colours.
TAGGED = ["phone.jpg", "adobergb.jpg", "cmyk.jpg"]
PEERS = ["vips", "imagemagick", "graphicsmagick", "pillow"]
NAMES = {"pixnib": "pixnib", "vips": "vipsthumbnail", "imagemagick": "ImageMagick convert",
         "graphicsmagick": "GraphicsMagick gm", "pillow": "Pillow", "djpeg": "djpeg -scale 1/8 (floor)"}
COLOURS = {"pixnib": "#d62728", "vips": "#1f77b4", "imagemagick": "#2ca02c",
           "graphicsmagick": "#9467bd", "pillow": "#ff7f0e", "djpeg": "#7f7f7f"}


# The hostile files (bench/hostile): what each is, and, for a progressive JPEG that libjpeg
# decodes, the bytes of its whole-picture coefficient buffer (blocks x 128), which the memory
# target allows it beside the 16 MiB every other picture is held to.
HOSTILE = {
    "flat-rgba-plain.png": ("16384 x 16384 RGBA PNG, each row one colour", 0),
    "flat-rgba-adam7.png": ("the same, interlaced", 0),
    "flat-grey16-plain.png": ("16384 x 16384 16-bit grey PNG, file gamma 1.0", 0),
    "flat-grey16-adam7.png": ("the same, interlaced", 0),
    "flat-8k.gif": ("8192 x 8192 GIF of one colour", 0),
    "flat-8k-interlaced.gif": ("the same, interlaced", 0),
    "scans-4k.jpg": ("4096 x 4096 grey progressive JPEG of 500 scans", 4096 * 4096 // 64 * 128),
    "scans-16k.jpg": ("16384 x 16384 grey progressive JPEG of 500 scans",
                      16384 * 16384 // 64 * 128),
}
INTERLACED_TWINS = [("flat-rgba-adam7.png", "flat-rgba-plain.png"),
                    ("flat-grey16-adam7.png", "flat-grey16-plain.png"),
                    ("flat-8k-interlaced.gif", "flat-8k.gif")]
HOSTILE_MAX_BYTES = 1 << 20  # "a hostile file of under 1 MB"
HOSTILE_MAX_CPU_S = 2.0
MAX_PEAK_MIB = 16


def num(text):
    try:
        return float(text)
    except ValueError:
        return None


def load(checks, json_dir):
    """Joins the checks with the timings: median wall time over the runs of every round."""
    rows = {}
    with open(checks, newline="") as f:
        for r in csv.DictReader(f, delimiter="\t"):
            r["rss_kb"], r["psnr_db"] = num(r["rss_kb"]), num(r["psnr_db"])
            r["median_ms"] = r["cpu_ms"] = None
            r["runs"] = 0
            times, cpu = [], 0.0
            for name in sorted(glob.glob(os.path.join(json_dir, f"{r['tool']}-{r['picture']}.*.json"))):
                with open(name) as j:
                    result = json.load(j)["results"][0]
                times += result["times"]
                cpu += (result["user"] + result["system"]) * len(result["times"])
            if r["status"] == "ok" and not times:
                r["status"] = "failed"
            if times:
                r["median_ms"] = statistics.median(times) * 1000
                r["cpu_ms"] = cpu / len(times) * 1000
                r["runs"] = len(times)
            rows.setdefault(r["picture"], {})[r["tool"]] = r
    return rows


def fmt(value, form, missing="–"):
    return missing if value is None else format(value, form)


def table(pic, tools):
    pix = tools.get("pixnib")
    pix_ms = pix["median_ms"] if pix else None
    lines = ["| tool | median wall ms | × pixnib | runs | CPU ms | peak RSS MB | PSNR dB | chroma at q100 |",
             "|---|---:|---:|---:|---:|---:|---:|---|"]
    for tool in ["pixnib"] + PEERS + ["djpeg"]:
        r = tools.get(tool)
        if r is None:
            continue
        if r["status"] != "ok":
            lines.append(f"| {NAMES[tool]} | failed | | | | | | |")
            continue
        ratio = r["median_ms"] / pix_ms if pix_ms else None
        psnr = "n/a" if tool == "djpeg" else r["psnr_db"]
        lines.append("| {} | {} | {} | {} | {} | {} | {} | {} |".format(
            f"**{NAMES[tool]}**" if tool == "pixnib" else NAMES[tool],
            fmt(r["median_ms"], ".1f"), fmt(ratio, ".2f"), r["runs"], fmt(r["cpu_ms"], ".1f"),
            fmt(r["rss_kb"] / 1024 if r["rss_kb"] else None, ".1f"),
            psnr if isinstance(psnr, str) else fmt(psnr, ".2f"),
            "n/a" if tool == "djpeg" else r["chroma"]))
    return lines


def ok(r):
    return r is not None and r["status"] == "ok"


def targets(rows):
    """Yields (target, pixnib's figure, limit, met) for each target of the work on speed."""
    out = []

    def best_peer(tools, key):
        values = [tools[t][key] for t in PEERS if ok(tools.get(t)) and tools[t][key] is not None]
        return (max if key == "psnr_db" else min)(values) if values else None

    def check(name, have, limit, form, le=True):
        if have is None or limit is None:
            out.append((name, fmt(have, form, "failed"), fmt(limit, form), "not met"))
        else:
            met = have <= limit if le else have >= limit
            out.append((name, format(have, form), format(limit, form),
                        "**met**" if met else "not met"))

    # Progressive files are thumbnailed from their DC scans alone, so the floor that decoding
    # the whole file costs is far above what they should take.
    for pic, factor in (("big.jpg", 0.6), ("big-422.jpg", 0.6), ("big-prog.jpg", 0.35),
                        ("big-prog-422.jpg", 0.2), ("small.jpg", 1.5)):
        t = rows.get(pic, {})
        pix = t["pixnib"]["median_ms"] if ok(t.get("pixnib")) else None
        floor = t["djpeg"]["median_ms"] if ok(t.get("djpeg")) else None
        check(f"{SHORT[pic]}: wall ≤ {factor} × djpeg 1/8 floor (ms)", pix,
              factor * floor if floor else None, ".1f")
    for pic in ("big.jpg", "big-422.jpg"):
        t = rows.get(pic, {})
        pix = t["pixnib"]["median_ms"] if ok(t.get("pixnib")) else None
        gm = t["graphicsmagick"]["median_ms"] if ok(t.get("graphicsmagick")) else None
        check(f"{SHORT[pic]}: wall ≤ 0.4 × GraphicsMagick (ms)", pix, 0.4 * gm if gm else None,
              ".1f")
    t = rows.get("big.jpg", {})
    pix = t["pixnib"]["rss_kb"] / 1024 if ok(t.get("pixnib")) else None
    check(f"{SHORT['big.jpg']}: peak RSS < 8 MiB (MiB)", pix, 8.0, ".1f")
    t = rows.get("big-prog-422.jpg", {})
    pix = t["pixnib"]["rss_kb"] / 1024 if ok(t.get("pixnib")) else None
    floor = t["djpeg"]["rss_kb"] / 1024 if ok(t.get("djpeg")) else None
    check(f"{SHORT['big-prog-422.jpg']}: peak RSS ≤ 0.25 × djpeg 1/8 (MiB)", pix,
          0.25 * floor if floor else None, ".1f")
    for pic, factor in (("alpha.png", 0.35), ("rgb.png", 0.35), ("palette.gif", 0.5),
                        ("small.jpg", 0.5)):
        t = rows.get(pic, {})
        pix = t["pixnib"]["median_ms"] if ok(t.get("pixnib")) else None
        peer = best_peer(t, "median_ms")
        check(f"{SHORT[pic]}: wall ≤ {factor} × fastest peer (ms)", pix,
              factor * peer if peer else None, ".1f")
    for pic in [p for p in PICTURES if p not in TAGGED]:
        t = rows.get(pic, {})
        pix = t["pixnib"]["rss_kb"] / 1024 if ok(t.get("pixnib")) else None
        peer = best_peer(t, "rss_kb")
        limit = 0.5 * peer / 1024 if peer else None
        how = "0.5 × lowest peer"
        floor = t["djpeg"]["rss_kb"] / 1024 if ok(t.get("djpeg")) else None
        if floor and limit and floor > limit:
            limit, how = 1.1 * floor, "1.1 × floor, which needs more than 0.5 × lowest peer"
        check(f"{SHORT[pic]}: peak RSS ≤ {how} (MB)", pix, limit, ".1f")
    for pic in [p for p in PICTURES if p not in TAGGED]:
        t = rows.get(pic, {})
        pix = t["pixnib"]["psnr_db"] if ok(t.get("pixnib")) else None
        peer = best_peer(t, "psnr_db")
        limit = max(38.0, peer - 0.5) if peer else 38.0
        check(f"{SHORT[pic]}: PSNR ≥ 38 dB and ≥ best peer − 0.5 dB", pix, limit, ".2f", le=False)
    return out


def load_hostile(path):
    """The rows of bench/hostile's TSV by picture; a run that printed no result line failed."""
    if not path or not os.path.exists(path):
        return {}
    with open(path, newline="") as f:
        rows = {r["picture"]: r for r in csv.DictReader(f, delimiter="\t")}
    for r in rows.values():
        r["bytes"], r["cpu_s"], r["rss_kb"] = int(r["bytes"]), num(r["cpu_s"]), num(r["rss_kb"])
        r["ended"] = r["result"] not in ("", "-")
    return rows


def hostile_table(hostile):
    lines = ["| picture | file KB | thumbnail | pixnib's result | CPU s | peak RSS MiB |",
             "|---|---:|---:|---|---:|---:|"]
    for pic, (desc, _) in HOSTILE.items():
        r = hostile.get(pic)
        if r is None:
            continue
        lines.append("| {} (`{}`) | {:.0f} | {} x {} | {} | {} | {} |".format(
            desc, pic, r["bytes"] / 1000, r["side"], r["side"],
            r["result"] if r["ended"] else "none (killed?)", fmt(r["cpu_s"], ".2f"),
            fmt(r["rss_kb"] / 1024 if r["rss_kb"] else None, ".1f")))
    return lines


def hostile_targets(hostile):
    """Yields (target, pixnib's figure, limit, met) for the hostile files' targets."""
    out = []

    def check(name, have, limit, form, met):
        out.append((name, fmt(have, form, "failed"), format(limit, form),
                    "**met**" if met else "not met"))

    for pic, r in hostile.items():
        if r["bytes"] >= HOSTILE_MAX_BYTES:
            continue
        cpu = r["cpu_s"]
        check(f"`{pic}` ({r['bytes'] / 1000:.0f} KB): ends within {HOSTILE_MAX_CPU_S:g} s of CPU, "
              "decoded or refused (s)", cpu, HOSTILE_MAX_CPU_S, ".2f",
              r["ended"] and cpu is not None and cpu <= HOSTILE_MAX_CPU_S)
    for pic, r in hostile.items():
        coefficients = HOSTILE.get(pic, ("", 0))[1]
        limit = MAX_PEAK_MIB + coefficients / (1 << 20)
        how = (f"{MAX_PEAK_MIB} MiB + its {coefficients >> 20} MiB of coefficients in libjpeg"
               if coefficients else f"{MAX_PEAK_MIB} MiB")
        peak = r["rss_kb"] / 1024 if r["rss_kb"] else None
        check(f"`{pic}`: peak RSS under {how} (MiB)", peak, limit, ".1f",
              peak is not None and peak < limit)
    for interlaced, plain in INTERLACED_TWINS:
        a, b = hostile.get(interlaced), hostile.get(plain)
        if a is None or b is None:
            continue
        ratio = a["cpu_s"] / b["cpu_s"] if a["cpu_s"] is not None and b["cpu_s"] else None
        check(f"`{interlaced}`: CPU ≤ 2.5 × its plain twin's (×)", ratio, 2.5, ".2f",
              ratio is not None and ratio <= 2.5)
    return out


def tagged_cost(rows):
    """Lines of the table of what orientation and colour cost pixnib, against the big JPEG."""
    base = rows.get("big.jpg", {}).get("pixnib")
    lines = ["| picture | pixnib ms | 16 MP JPEG ms | extra ms | pixnib PSNR dB | best peer PSNR dB |",
             "|---|---:|---:|---:|---:|---:|"]
    for pic in TAGGED:
        t = rows.get(pic, {})
        pix = t.get("pixnib")
        if not ok(pix) or not ok(base):
            lines.append(f"| {SHORT[pic]} | failed | | | | |")
            continue
        peers = [t[p]["psnr_db"] for p in PEERS if ok(t.get(p)) and t[p]["psnr_db"] is not None]
        lines.append("| {} | {} | {} | {} | {} | {} |".format(
            SHORT[pic], fmt(pix["median_ms"], ".1f"), fmt(base["median_ms"], ".1f"),
            fmt(pix["median_ms"] - base["median_ms"], "+.1f"), fmt(pix["psnr_db"], ".2f"),
            fmt(max(peers) if peers else None, ".2f")))
    return lines


def chart(rows, path):
    pics = [p for p in PICTURES if p in rows]
    fig, axes = plt.subplots(3, 3, figsize=(10, 9.3))
    axes = axes.flatten()
    for ax in axes[len(pics):]:
        ax.axis("off")
    for ax, pic in zip(axes, pics):
        tools = [t for t in ["pixnib"] + PEERS + ["djpeg"] if t in rows[pic]]
        values = [rows[pic][t]["median_ms"] or 0 for t in tools]
        labels = ["djpeg 1/8" if t == "djpeg" else NAMES[t].split()[0] for t in tools]
        bars = ax.barh(range(len(tools)), values, color=[COLOURS[t] for t in tools])
        ax.set_yticks(range(len(tools)), labels, fontsize=9)
        ax.invert_yaxis()
        ax.set_title(SHORT[pic], fontsize=10)
        ax.set_xlabel("median wall time, ms", fontsize=8)
        ax.tick_params(axis="x", labelsize=8)
        top = max(values) if values else 1
        ax.set_xlim(0, top * 1.25)
        for bar, value, tool in zip(bars, values, tools):
            text = f"{value:.0f}" if value >= 10 else f"{value:.1f}"
            if rows[pic][tool]["status"] != "ok":
                text = "failed"
            ax.text(bar.get_width() + top * 0.02, bar.get_y() + bar.get_height() / 2, text,
                    va="center", fontsize=8)
    fig.suptitle("150 x 150 centre-crop thumbnail at quality 80, whole process "
                 "(lower is better)", fontsize=11)
    fig.tight_layout()
    fig.savefig(path, dpi=100)


# The largest thumbnail's memory: pixnib alone at 2048 x 2048, quality 80. Its JPEG encoder keeps
# every quantised block of the output for the optimised Huffman tables' second pass (12 MiB at this
# size below quality 90); rows that keep their order (EXIF 1 and 2) go from the resampler to the
# encoder as they are made, so the rest must stay within 6 MiB.
PEAK_2048_LIMIT_KB = 18 * 1024
# A progressive JPEG keeps every coefficient in libjpeg until its last scan: 16 MP at 4:2:0.
PROGRESSIVE_COEFFICIENTS_KB = 54 * 1000 * 1000 // 1024


def load_peak2048(path):
    """{(picture, orientation): peak RSS in kB} from bench/run's peak2048.tsv."""
    if not path or not os.path.exists(path):
        return {}
    with open(path) as f:
        return {(r["picture"], int(r["orientation"])): int(r["rss_kb"])
                for r in csv.DictReader(f, delimiter="\t") if r["rss_kb"].isdigit()}


def peak2048_table(peaks):
    lines = ["| picture | EXIF orientation | peak RSS MiB |", "|---|---:|---:|"]
    for (pic, orientation), kb in sorted(peaks.items()):
        lines.append(f"| {pic} | {orientation} | {kb / 1024:.1f} |")
    return lines


def peak2048_targets(peaks):
    """Yields (target, pixnib's figure, limit, met) for the 2048 x 2048 peaks."""
    out = []
    for (pic, orientation), kb in sorted(peaks.items()):
        if orientation in (1, 2) and "prog" not in pic:
            out.append((f"{pic}, EXIF {orientation}: 2048 x 2048 peak RSS ≤ 18 MiB",
                        f"{kb / 1024:.1f}", "18.0", "yes" if kb <= PEAK_2048_LIMIT_KB else "NO"))
    for (pic, orientation), kb in sorted(peaks.items()):
        twin = peaks.get((pic.replace("-prog", ""), orientation))
        if "prog" in pic and twin:
            limit = twin + PROGRESSIVE_COEFFICIENTS_KB
            out.append((f"{pic}, EXIF {orientation}: 2048 x 2048 peak RSS ≤ baseline twin + "
                        "libjpeg's coefficients (MiB)", f"{kb / 1024:.1f}", f"{limit / 1024:.1f}",
                        "yes" if kb <= limit else "NO"))
    return out


def main(checks, json_dir, machine, out_md, out_png, png_floor=None, hostile_tsv=None,
         peak2048_tsv=None):
    rows = load(checks, json_dir)
    hostile = load_hostile(hostile_tsv)
    peaks = load_peak2048(peak2048_tsv)
    info = dict(line.rstrip("\n").split("=", 1) for line in open(machine) if "=" in line)
    busy = ""
    if max(float(info["load_start"]), float(info["load"])) > 1.0:
        busy = " (other work shared the machine: absolute times are inflated, ratios less so)"
    md = ["# Benchmark: pixnib against the thumbnailers people use", "",
          f"Made by `bench/run` on {info['date']}, {info['cpu']}, one-minute load average "
          f"{info['load_start']} at the start and {info['load']} at the end{busy}; pixnib at commit {info['commit']}; the run took {info['duration_s']} s.",
          f"Peers: {info['vips']}, {info['imagemagick']}, {info['graphicsmagick']}, "
          f"{info['pillow']}; floor: {info['djpeg']}; timing: {info['hyperfine']}.", "",
          f"![median wall time per tool and picture]({os.path.basename(out_png)})", "",
          "Every tool makes the same 150 x 150 centre-crop thumbnail at quality 80. Wall time is "
          "the median of hyperfine's runs of the whole process (warm cache, no shell) taken in 5 "
          "rounds that pass over every tool in turn (3 warm-up runs in the first round, 1 in "
          "the others, 2 to 8 timed runs a round, so at least 10 in all), which spreads any "
          "change in the machine's load over all tools; CPU is user + system, the mean over "
          "those runs; peak RSS is "
          "the largest of 3 runs under `/usr/bin/time -v`. PSNR compares each tool's thumbnail, "
          "made at quality 100, over R, G and B with a reference made from the fully decoded "
          "picture, flattened onto white, by ImageMagick's Lanczos filter at exactly pixnib's "
          "scaled size and crop offsets; the chroma column shows the subsampling each tool "
          "chose when it wrote that JPEG, which alone costs several dB on colourful detail.", ""]
    for pic, desc in PICTURES.items():
        if pic not in rows:
            continue
        md += [f"## {desc}", ""] + table(pic, rows[pic]) + [""]
    md += ["## What orientation and colour cost", "",
           "The last three pictures show, once turned upright and converted to sRGB, the same "
           "photograph as the 16 MP JPEG, so the difference in pixnib's time is what honouring "
           "the EXIF orientation or the ICC profile costs (the CMYK picture also has four "
           "full-resolution components to decode, which the floor's time shows). vipsthumbnail "
           "turns pictures upright; it keeps an RGB picture in its own colour space and attaches "
           "the profile to the thumbnail, which a colour-managed viewer honours but a comparison "
           "of pixel values with sRGB does not, and converts CMYK with other settings. "
           "ImageMagick, GraphicsMagick and Pillow are run as above, without being asked to turn "
           "or convert (ImageMagick's thumbnail of the CMYK picture stays CMYK), which their "
           "PSNR shows.", ""] + tagged_cost(rows) + [""]
    floor_lines = open(png_floor).read().strip() if png_floor and os.path.exists(png_floor) else ""
    if floor_lines:
        md += ["## Where the PNG time goes", "",
               "`build/png_floor FILE 10` (bench/png_floor.cc) times, in one process and with the "
               "file in memory, ISA-L's inflate of the image data alone, the unfilter of the "
               "inflated rows alone, pixnib's whole PNG row path and libpng's decode of the same "
               "file (best of 10): the first two are the floor that remains.", "", "```",
               floor_lines, "```", ""]
    if hostile:
        md += ["## Hostile files", "",
               "Files of about a megabyte or less that ask for a picture of a gigabyte or for a "
               "minute of work, made by `bench/make-corpus`. `bench/hostile` thumbnails each 3 "
               "times under `/usr/bin/time`: CPU is user + system, the least of the 3 runs; peak "
               "RSS the largest. The CPU target is for files under 1 MiB; the flat RGBA PNGs are "
               "just over it and are shown for their interlaced twin's ratio.", ""]
        md += hostile_table(hostile) + [""]
    if peaks:
        md += ["## The largest thumbnail's memory", "",
               "pixnib alone makes a 2048 x 2048 thumbnail at quality 80 of each picture, tagged "
               "with EXIF orientation 2 (mirrored, which keeps the row order) and 6 (turned a "
               "quarter, which does not) by `bench/tag-jpeg.py` for the JPEGs; peak RSS is the "
               "largest of 3 runs under `/usr/bin/time -v`.", ""]
        md += peak2048_table(peaks) + [""]
    md += ["## Targets", "", "| target | pixnib | limit | |", "|---|---:|---:|---|"]
    md += [f"| {name} | {have} | {limit} | {met} |"
           for name, have, limit, met in targets(rows) + hostile_targets(hostile) +
           peak2048_targets(peaks)]
    md += ["", "## How each tool is run", "",
           "- pixnib: `build/pixnib IN OUT 150 150 80`.",
           "- vipsthumbnail: `vipsthumbnail IN --size 150x150 --smartcrop centre -o OUT[Q=80]`; "
           "for the PNG `OUT[Q=80,background=255]`, since vips otherwise writes the alpha onto "
           "black.",
           "- ImageMagick: `convert -define jpeg:size=300x300 IN -thumbnail 150x150^ -gravity "
           "center -extent 150x150 -quality 80 OUT`; for the PNG `-background white -alpha "
           "remove` before `-quality` (its JPEG writer already flattens onto white; this only "
           "makes it explicit).",
           "- GraphicsMagick: `gm convert -size 300x300 IN -thumbnail 150x150^ -gravity center "
           "-extent 150x150 -quality 80 OUT`; for the PNG `-background white -flatten` before "
           "`-quality` (same output as without).",
           "- Pillow: Debian's `/usr/bin/python3 bench/pil_thumb.py IN OUT 80`: `draft('RGB', "
           "(300, 300))`, `ImageOps.fit(img, (150, 150), Image.LANCZOS)`, `save(quality=80)`; "
           "an RGBA picture is fitted first and then pasted onto white.",
           "- floor: `djpeg -scale 1/8 -outfile /dev/null IN`, JPEG only.",
           "",
           "Start-up weighs on the small pictures: Debian's vipsthumbnail loads about a hundred "
           "shared libraries and Pillow starts a Python interpreter before either reads a byte, "
           "while ImageMagick and GraphicsMagick start faster but do not scale JPEGs down as far "
           "while decoding. On the progressive JPEG the floor itself is slow, since libjpeg must "
           "keep every coefficient of the picture before it can scale it.",
           "",
           "The GIF has a single frame, so every tool thumbnails the same picture. Given an "
           "animation, vipsthumbnail, Pillow and pixnib read only the first frame; GraphicsMagick "
           "thumbnails every frame and writes the first; ImageMagick writes one JPEG per frame "
           "(OUT-0.jpg, OUT-1.jpg, ...) unless given `IN[0]`. The reference is turned upright and "
           "converted to sRGB (relative colorimetric, black point compensation) where the "
           "picture asks for it. The corpus is derived by "
           "`bench/make-corpus` from photographs in Debian's plasma-workspace-wallpapers "
           "(Path, ColorfulCups, FallenLeaf, OneStandsOut, all 2560 x 1600), enlarged with a "
           "Lanczos filter where a larger picture is needed; the machine has 2 cores that other "
           "work may share, so compare ratios within one run rather than absolute times.", ""]
    with open(out_md, "w") as f:
        f.write("\n".join(md))
    chart(rows, out_png)


if __name__ == "__main__":
    main(*sys.argv[1:9])
