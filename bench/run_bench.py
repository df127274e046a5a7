#!/usr/bin/env python3
"""Runs the benchmark and prints its table (bench/run.sh calls it after building nv_bench).

    run_bench.py <nv_bench> <tsv output>

Images are made by make_images.py into $NV_BENCH_DIR (default: <temp>/nv-bench), in a folder
named by a hash of make_images.py, and kept there for the next run. Every timing is the best of
$NV_BENCH_REPEAT runs (default 3), taken from the page cache; saving and cp -r, which write,
run $NV_BENCH_SAVE_REPEAT times (default 1), after everything else; imaging a 4 GiB image (with dd
into the same folder) comes last. NV_BENCH_ONLY=virtual runs only the virtual disk reads,
NV_BENCH_ONLY=formatted only the formatted scans of re-made volumes and the partition search,
NV_BENCH_ONLY=carve only the pass that finds files by their content ($NV_BENCH_CARVE_MIB MiB of
files, default 512), beside dd and PhotoRec's /cmd run on the same image, then over an image of
large files (videos, archives of tens of MiB), then the JPEGs in two pieces beside PhotoRec's
brute force and JPEGs whose rest is lost (NV_BENCH_ONLY=pieces: those alone).
"""

import glob
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
MIB = 1 << 20

# Sectors per ReadSectors call, and who asks for that size.
READ_SIZES = [
    (8, "one 4 KiB cluster: FAT folder clusters"),
    (40, "the reader's fallback block"),
    (128, ""),
    (256, "FAT table blocks (128 KiB)"),
    (2048, "FAT folder runs (1 MiB)"),
    (16384, "MFT reads (8 MiB)"),
]
SCAN_SIZES = {"ntfs": [16384], "fat32": [8, 256, 2048], "exfat": [2048], "raw": [s for s, _ in READ_SIZES]}

TARGET_READ = 0.80
PIECES_PICTURES = 30
LOST_PICTURES = 40
TARGET_NTFS_RATE = 1_000_000
TARGET_NTFS_VS_FLS = 2.0
TARGET_FAT_RATE = 300_000
TARGET_FAT_VS_FLS = 3.0
TARGET_EXFAT_RATE = 1_500_000
TARGET_BYTES_PER_RECORD = 200
TARGET_SAVE_VS_CP = 0.5
TARGET_VIRTUAL_VS_QEMU = 0.5

# Virtual disk files converted by qemu-img from one raw image of random data: (file, format,
# options). Each is read whole through ReadSectors beside qemu-img convert -O raw of the same file.
VIRTUAL_SIZE = 512 * MIB
VIRTUAL_FORMATS = [
    ("disk.qcow", "qcow", []),
    ("disk.qcow2", "qcow2", ["-o", "compat=0.10"]),
    ("disk.qed", "qed", []),
    ("disk.vdi", "vdi", []),
    ("disk.vhd", "vpc", ["-o", "subformat=dynamic,force_size=on"]),
    ("disk.vhdx", "vhdx", []),
    ("sparse.vmdk", "vmdk", ["-o", "subformat=monolithicSparse"]),
    ("split.vmdk", "vmdk", ["-o", "subformat=twoGbMaxExtentSparse"]),
    ("v3.qcow2", "qcow2", []),
    ("zlib.qcow2", "qcow2", ["-c", "-o", "compression_type=zlib"]),
    ("zstd.qcow2", "qcow2", ["-c", "-o", "compression_type=zstd"]),
    ("stream.vmdk", "vmdk", ["-o", "subformat=streamOptimized"]),
    ("disk.parallels", "parallels", []),
]
# Overlays made empty on one of the files above (file, format, backing file): every cluster
# comes from the backing file.
VIRTUAL_OVERLAYS = [("overlay.qcow2", "qcow2", "v3.qcow2")]
VIRTUAL_READ_SIZES = [8, 2048]
TARGET_IMAGE_VS_DD = 0.70
# Re-made volumes (make_images.py <kind>-formatted) and the disk of three volumes whose
# partition table is zeroed (make_images.py disk).
FORMATTED = ("ntfs-formatted", "fat32-formatted", "fat16-formatted")
TARGET_FORMATTED_VS_DD = 0.80
TARGET_FORMATTED_SECONDS = 10.0
IMAGE_BYTES = 4 << 30


START = time.perf_counter()


def log(text):
    print("[%6.1f s] %s" % (time.perf_counter() - START, text), file=sys.stderr, flush=True)


def summary(path):
    out = {}
    with open(path + ".tsv") as f:
        for line in f:
            k, v = line.rstrip("\n").split("\t")
            out[k] = v
    return out


def images(folder, trees, formatted=False, with_formatted=True):
    with open(os.path.join(HERE, "make_images.py"), "rb") as f:
        key = hashlib.sha256(f.read()).hexdigest()[:16]
    cache = os.path.join(folder, key)
    os.makedirs(cache, exist_ok=True)
    for old in os.listdir(folder):
        if old != key and os.path.isdir(os.path.join(folder, old)):
            log("removing images of an older generator: %s" % old)
            subprocess.run(["rm", "-rf", os.path.join(folder, old)])
    made = {}
    kinds = ("ntfs", "fat32", "exfat", "raw") + (("ntfs-tree", "fat32-tree") if trees else ())
    if formatted:
        kinds = ("ntfs", "fat32", "fat16") + FORMATTED + ("disk",)
    elif with_formatted:
        kinds += ("fat16",) + FORMATTED + ("disk",)
    for kind in kinds:
        target = os.path.join(cache, kind + (".img" if not kind.endswith("tree") else ""))
        done = target + ".done"
        if not os.path.exists(done):
            log("making %s ..." % target)
            start = time.perf_counter()
            if kind.endswith("tree") and os.path.exists(target):
                shutil.rmtree(target)
            subprocess.run([sys.executable, os.path.join(HERE, "make_images.py"), kind, target], check=True)
            open(done, "w").close()
        made[kind] = target
    return cache, made


def virtual_images(cache):
    """The virtual disk files, made once into <cache>/virtual; empty without qemu-img."""
    if shutil.which("qemu-img") is None:
        log("qemu-img missing: no virtual disk reads")
        return []
    folder = os.path.join(cache, "virtual")
    done = os.path.join(folder, ".done-2")
    if not os.path.exists(done):
        log("making virtual disk files ...")
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        raw = os.path.join(folder, "source.raw")
        with open(raw, "wb") as f:
            for _ in range(VIRTUAL_SIZE // (8 * MIB)):
                f.write(os.urandom(8 * MIB))
        for name, fmt, opts in VIRTUAL_FORMATS:
            subprocess.run(["qemu-img", "convert", "-f", "raw", "-O", fmt] + opts + [raw, os.path.join(folder, name)],
                           check=True)
        for name, fmt, backing in VIRTUAL_OVERLAYS:
            subprocess.run(["qemu-img", "create", "-q", "-f", fmt, "-b", backing, "-F", fmt, os.path.join(folder, name)],
                           check=True, cwd=folder)
        os.remove(raw)
        open(done, "w").close()
    return [(name, fmt, os.path.join(folder, name)) for name, fmt, _ in VIRTUAL_FORMATS + VIRTUAL_OVERLAYS]


def warm(path):
    with open(path, "rb") as f:
        while f.read(8 * MIB):
            pass


def best(repeat, fn):
    return min(fn() for _ in range(repeat))


def timed(cmd, **kw):
    start = time.perf_counter()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kw)
    return time.perf_counter() - start


def fields(line):
    parts = line.rstrip("\n").split("\t")
    return parts[0], dict(p.split("=", 1) for p in parts[1:])


def bench_lines(cmd, names=()):
    """The result lines of an nv_bench command (those that start with its name or one of names)."""
    out = subprocess.run(cmd, check=True, stdout=subprocess.PIPE, text=True).stdout
    heads = tuple(n + "\t" for n in (cmd[1],) + tuple(names))
    return [fields(l) for l in out.splitlines() if l.startswith(heads)]


class Table:
    def __init__(self):
        self.rows = []

    def add(self, volume, measure, value, unit, versus="", ratio="", target="", met=""):
        # Rows stay grouped by volume, in the order the volumes first came.
        row = [volume, measure, value, unit, versus, ratio, target, met]
        last = max((i for i, r in enumerate(self.rows) if r[0] == volume), default=len(self.rows) - 1)
        self.rows.insert(last + 1, row)

    def write(self, tsv):
        head = ["volume", "measure", "value", "unit", "compared with", "ratio", "target", "met"]
        with open(tsv, "w") as f:
            f.write("\t".join(head) + "\n")
            for r in self.rows:
                f.write("\t".join(str(c) for c in r) + "\n")
        widths = [max(len(str(r[i])) for r in self.rows + [head]) for i in range(len(head))]
        line = "  ".join("%-*s" % (w, h) for w, h in zip(widths, head))
        print(line)
        print("-" * len(line))
        for r in self.rows:
            print("  ".join(("%*s" if i in (2, 5) else "%-*s") % (w, c) for i, (w, c) in enumerate(zip(widths, r))))


def met(ok):
    return "yes" if ok else "NO"


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    nv_bench, tsv = sys.argv[1:]
    repeat = max(1, int(os.environ.get("NV_BENCH_REPEAT", "3")))
    folder = os.environ.get("NV_BENCH_DIR") or os.path.join(tempfile.gettempdir(), "nv-bench")
    # Saving is timed (beside cp -r of the same files as a plain tree) once nv_bench can save.
    saving = bench_lines([nv_bench, "save", "-", "-"])[0][1].get("status") != "not-built"
    only = os.environ.get("NV_BENCH_ONLY", "")
    only_virtual = only == "virtual"
    only_formatted = only == "formatted"
    if only == "carve":
        table = Table()
        carve_rows(nv_bench, os.path.join(folder, "carve-only"), repeat, table)
        big_carve_rows(nv_bench, os.path.join(folder, "carve-only"), repeat, table)
        pieces_rows(nv_bench, os.path.join(folder, "carve-only"), table)
        table.write(tsv)
        return
    if only == "pieces":
        table = Table()
        pieces_rows(nv_bench, os.path.join(folder, "pieces-only"), table)
        table.write(tsv)
        return
    if only_virtual:
        cache, img, saving = os.path.join(folder, "virtual-only"), {}, False
        os.makedirs(cache, exist_ok=True)
    elif only_formatted:
        cache, img = images(folder, False, formatted=True)
        saving = False
    else:
        cache, img = images(folder, saving)
    table = Table()
    volumes = []
    if not only_virtual:
        formatted_rows(nv_bench, img, repeat, table)
    for kind in () if only_virtual or only_formatted else ("ntfs", "fat32", "exfat", "raw"):
        path = img[kind]
        size = os.path.getsize(path)
        info = summary(path)
        vol = {"ntfs": "NTFS", "fat32": "FAT32", "exfat": "exFAT", "raw": "raw"}[kind] + " %d MiB" % (size // MIB)
        log("%s: reading ..." % vol)
        warm(path)
        # dd and ReadSectors take turns, so that both see the same load.
        dd = 1e9
        reads = {}
        for _ in range(repeat):
            dd = min(dd, timed(["dd", "if=" + path, "of=/dev/null", "bs=1M"]))
            for name, f in bench_lines([nv_bench, "read", path] + [str(s) for s in SCAN_SIZES[kind]]):
                s = int(f["sectors"])
                reads[s] = min(reads.get(s, 1e9), float(f["seconds"]))
                if int(f["failed"]):
                    log("warning: %s failed reads at %d sectors" % (f["failed"], s))
        limit = size / MIB / dd
        table.add(vol, "dd bs=1M (the limit)", "%.0f" % limit, "MiB/s")
        for s in SCAN_SIZES[kind]:
            rate = size / MIB / reads[s]
            why = dict(READ_SIZES)[s]
            table.add(vol, "ReadSectors %d sectors/call%s" % (s, " (" + why + ")" if why else ""), "%.0f" % rate,
                      "MiB/s", "dd", "%.2f" % (rate / limit), ">= %.2f" % TARGET_READ, met(rate / limit >= TARGET_READ))
        if kind == "raw":
            continue
        volumes.append((kind, vol, path, info))

        ntfs = kind == "ntfs"
        exfat = kind == "exfat"
        log("%s: scanning ..." % vol)
        command = "ntfs-scan" if ntfs else "scan" if exfat else "fat-scan"
        runs = [bench_lines([nv_bench, command, path])[0][1] for _ in range(repeat)]
        scan = min(runs, key=lambda f: float(f["seconds"]))
        ours = float(scan["seconds"])
        units = int(scan["units"])
        found = int(scan["found"])
        rate = units / ours
        want_rate = TARGET_NTFS_RATE if ntfs else TARGET_EXFAT_RATE if exfat else TARGET_FAT_RATE
        want_fls = TARGET_NTFS_VS_FLS if ntfs else TARGET_FAT_VS_FLS
        what = "MFT records/s" if ntfs else "entries/s"
        table.add(vol, "deleted-data scan (%d %s, %.3f s)" % (units, "MFT records" if ntfs else "entries found", ours),
                  "%.0f" % rate, what, "", "", ">= %d" % want_rate, met(rate >= want_rate))
        cpu = float(min(runs, key=lambda f: float(f["cpu"]))["cpu"])
        helpers = " beside %s helper threads" % scan["helpers"] if ntfs and "helpers" in scan else ""
        table.add(vol, "  by CPU time of the scan thread (%.3f s%s)" % (cpu, helpers), "%.0f" % (units / cpu), what, "", "",
                  ">= %d" % want_rate, met(units / cpu >= want_rate))
        if "cpu_all" in scan:
            cpu_all = float(min(runs, key=lambda f: float(f["cpu_all"]))["cpu_all"])
            table.add(vol, "  by CPU time of every thread (%.3f s)" % cpu_all, "%.0f" % (units / cpu_all), what)
        expected_deleted = int(info["deleted_files"]) + int(info["deleted_folders"])
        got_deleted = int(scan["deleted_files"]) + int(scan["deleted_folders"])
        volume = "%s/%s (%d)" % (info["folders"], info["files"], expected_deleted)
        if "empty_files" in info:
            volume += ", %s empty" % info["empty_files"]
        table.add(vol, "  found: folders/files (deleted)", "%s/%s (%d)" % (scan["folders"], scan["files"], got_deleted),
                  "records", "on the volume", volume)
        log("%s: fls ..." % vol)
        fls = best(repeat, lambda: timed(["fls", "-r", "-p", "-f", "ntfs" if ntfs else "exfat" if exfat else "fat32",
                                          path]))
        table.add(vol, "fls -r -p (%.3f s)" % fls, "%.0f" % (units / fls), what)
        table.add(vol, "  our time / fls time", "%.3f" % (ours / fls), "", "fls -r -p", "%.1fx faster" % (fls / ours),
                  "<= %.2f" % (1 / want_fls), met(ours / fls <= 1 / want_fls))
        peak = int(scan["peak_bytes"])
        names = int(scan["name_bytes"])
        per = (peak - names) / max(found, 1)
        table.add(vol, "peak RSS %.1f MiB for %d records" % (peak / MIB, found), "%.0f" % (peak / max(found, 1)),
                  "bytes/record", "names", "%.0f + %.0f" % (per, names / max(found, 1)),
                  "<= %d + name" % TARGET_BYTES_PER_RECORD, met(per <= TARGET_BYTES_PER_RECORD))

    # Whole virtual disks through ReadSectors, beside qemu-img convert into a memory file system.
    scratch = "/dev/shm" if os.path.isdir("/dev/shm") else cache
    for name, fmt, path in [] if only_formatted else virtual_images(cache):
        vol = "virtual %s (%s)" % (name, fmt)
        log("%s: reading ..." % vol)
        for extent in [path] + [os.path.join(os.path.dirname(path), e) for e in os.listdir(os.path.dirname(path))
                                if e.startswith(os.path.splitext(name)[0] + "-")]:
            warm(extent)
        out = os.path.join(scratch, "nv-bench-convert.raw")
        qemu = 1e9
        reads = {}
        for _ in range(repeat):
            qemu = min(qemu, timed(["qemu-img", "convert", "-O", "raw", path, out]))
            os.remove(out)
            for _, f in bench_lines([nv_bench, "read", path] + [str(s) for s in VIRTUAL_READ_SIZES]):
                s = int(f["sectors"])
                reads[s] = min(reads.get(s, 1e9), float(f["seconds"]))
                if int(f["failed"]):
                    log("warning: %s failed reads at %d sectors" % (f["failed"], s))
        limit = VIRTUAL_SIZE / MIB / qemu
        table.add(vol, "qemu-img convert -O raw", "%.0f" % limit, "MiB/s")
        for s in VIRTUAL_READ_SIZES:
            rate = VIRTUAL_SIZE / MIB / reads[s]
            table.add(vol, "ReadSectors %d sectors/call" % s, "%.0f" % rate, "MiB/s", "qemu-img", "%.2f" % (rate / limit),
                      ">= %.2f" % TARGET_VIRTUAL_VS_QEMU if s >= 2048 else "",
                      met(rate / limit >= TARGET_VIRTUAL_VS_QEMU) if s >= 2048 else "")

    # Saving last: what it writes back to disk would disturb the reads above.
    save_repeat = max(1, int(os.environ.get("NV_BENCH_SAVE_REPEAT", "1")))
    for kind, vol, path, info in volumes:
        if kind == "exfat":
            continue   # its scan only
        if not saving:
            table.add(vol, "saving all files", "not built", "", "cp -r", "", ">= %.2f" % TARGET_SAVE_VS_CP, "")
            continue
        log("%s: saving ..." % vol)
        total = int(info["file_bytes"])
        tree = img[kind + "-tree"]
        dest = os.path.join(cache, "copy")

        def clear():
            subprocess.run(["rm", "-rf", dest])

        def cp():
            clear()
            # The files to copy come from the page cache, as the image does for saving.
            subprocess.run("find . -type f -exec cat {} + > /dev/null", shell=True, cwd=tree, check=True)
            os.sync()
            t = timed(["cp", "-r", tree, dest])
            clear()
            return t

        def save():
            clear()
            warm(path)
            os.sync()
            f = bench_lines([nv_bench, "save", path, dest])[0][1]
            clear()
            if int(f["failed"]) or int(f["unreadable"]):
                log("warning: saving reported %s failed and %s unreadable files" % (f["failed"], f["unreadable"]))
            return float(f["seconds"]), int(f["bytes"]), int(f["files"])
        cp_rate = total / MIB / best(save_repeat, cp)
        seconds, saved, files = min(save() for _ in range(save_repeat))
        rate = saved / MIB / seconds
        table.add(vol, "saving all files (%d files, %.0f MiB, %.2f s)" % (files, saved / MIB, seconds), "%.0f" % rate,
                  "MiB/s", "cp -r", "%.2f" % (rate / cp_rate), ">= %.2f" % TARGET_SAVE_VS_CP,
                  met(rate / cp_rate >= TARGET_SAVE_VS_CP))
        table.add(vol, "cp -r of the same files (%.0f MiB)" % (total / MIB), "%.0f" % cp_rate, "MiB/s")
    if not only_virtual and not only_formatted:
        carve_rows(nv_bench, cache, repeat, table)
        big_carve_rows(nv_bench, cache, repeat, table)
        pieces_rows(nv_bench, cache, table)
        imaging(nv_bench, cache, table)
    table.write(tsv)
    print("\nbest of %d runs; images in %s; table also in %s" % (repeat, cache, tsv))


def dd_limit(path, repeat):
    warm(path)
    return os.path.getsize(path) / MIB / best(repeat, lambda: timed(["dd", "if=" + path, "of=/dev/null", "bs=1M"]))


def formatted_rows(nv_bench, img, repeat, table):
    """The formatted scans of the re-made volumes and the partition search over the disk whose
    table is zeroed, each beside dd bs=1M of the same cached image, with peak memory per record
    or candidate."""
    for kind in FORMATTED:
        path = img[kind]
        size = os.path.getsize(path)
        info = summary(path)
        vol = "%s re-made %d MiB" % (info["filesystem"], size // MIB)
        log("%s: formatted scan ..." % vol)
        limit = dd_limit(path, repeat)
        runs = [bench_lines([nv_bench, "formatted-scan", path])[0][1] for _ in range(repeat)]
        scan = min(runs, key=lambda f: float(f["seconds"]))
        seconds = float(scan["seconds"])
        found = int(scan["found"])
        rate = size / MIB / seconds
        table.add(vol, "dd bs=1M (the limit)", "%.0f" % limit, "MiB/s")
        pass_seconds = min(float(f["pass"]) for f in runs)
        pass_rate = size / MIB / pass_seconds
        table.add(vol, "formatted scan, its pass over the range (%.3f s)" % pass_seconds, "%.0f" % pass_rate,
                  "MiB/s", "dd", "%.2f" % (pass_rate / limit), ">= %.2f" % TARGET_FORMATTED_VS_DD,
                  met(pass_rate / limit >= TARGET_FORMATTED_VS_DD))
        table.add(vol, "  the whole scan (%.3f s)" % seconds, "%.0f" % rate, "MiB/s", "dd", "%.2f" % (rate / limit))
        table.add(vol, "  records found per second (%d records)" % found, "%.0f" % (found / seconds), "records/s",
                  "", "", "<= %.0f s" % TARGET_FORMATTED_SECONDS, met(seconds <= TARGET_FORMATTED_SECONDS))
        table.add(vol, "  found: folders/files (deleted)",
                  "%s/%s (%d)" % (scan["folders"], scan["files"],
                                  int(scan["deleted_files"]) + int(scan["deleted_folders"])),
                  "records", "on the volume", "%s/%s" % (info["folders"], info["files"]))
        peak = int(scan["peak_bytes"])
        table.add(vol, "  peak RSS %.1f MiB for %d records" % (peak / MIB, found), "%.0f" % (peak / max(found, 1)),
                  "bytes/record", "names", "%.0f" % (int(scan["name_bytes"]) / max(found, 1)))
    path = img["disk"]
    size = os.path.getsize(path)
    vol = "disk %d MiB, 3 volumes, table zeroed" % (size // MIB)
    log("%s: partition search ..." % vol)
    limit = dd_limit(path, repeat)
    table.add(vol, "dd bs=1M (the limit)", "%.0f" % limit, "MiB/s")
    best_runs = {}
    systems = {}
    for _ in range(repeat):
        for name, f in bench_lines([nv_bench, "partition-search", path], ["file-system"]):
            if name == "partition-search":
                search = f["search"]
                if search not in best_runs or float(f["seconds"]) < float(best_runs[search]["seconds"]):
                    best_runs[search] = f
            else:
                systems[(f["start"], f["fs"])] = f
    for search, f in sorted(best_runs.items()):
        seconds = float(f["seconds"])
        rate = size / MIB / seconds
        what = "FAT" if search != "NTFS" else "NTFS"
        table.add(vol, "%s search, first pass (%.3f s, %s found)" % (what, seconds, f["found"]), "%.0f" % rate,
                  "MiB/s", "dd", "%.2f" % (rate / limit), ">= %.2f" % TARGET_FORMATTED_VS_DD,
                  met(rate / limit >= TARGET_FORMATTED_VS_DD))
        candidates = int(f["candidates"])
        peak = int(f["peak_bytes"])
        whole = " (%.1f MiB the process)" % (int(f["peak_rss"]) / MIB) if "peak_rss" in f else ""
        table.add(vol, "  peak RSS %.1f MiB%s for %d candidates" % (peak / MIB, whole, candidates),
                  "%.0f" % (peak / max(candidates, 1)), "bytes/candidate")
    for (start, fs), f in sorted(systems.items(), key=lambda kv: int(kv[0][0])):
        table.add(vol, "  %s at sector %s (%s sectors): folders/files" % (fs, start, f["sectors"]),
                  "%s/%s" % (f["folders"], f["files"]), "records")


def carve_image(cache):
    """An image of the files the carving fixtures hold (pictures by ImageMagick, archives by zip
    and gzip, a database by sqlite3, ...) and of sound, video, packed files and programs
    (build_carve.make_more_files), repeated up to $NV_BENCH_CARVE_MIB MiB, each at a sector
    start with random sectors between: its path and {sector: (size, sha256)}. The image is
    named by a hash of the script that makes its files."""
    fixtures = os.path.join(HERE, "..", "tests", "fixtures")
    sys.path.insert(0, fixtures)
    import build_carve  # noqa: E402
    mib = int(os.environ.get("NV_BENCH_CARVE_MIB", "512"))
    os.makedirs(cache, exist_ok=True)
    with open(os.path.join(fixtures, "build_carve.py"), "rb") as f:
        made_by = hashlib.sha256(f.read()).hexdigest()[:8]
    path = os.path.join(cache, "carve-%s-%d.img" % (made_by, mib))
    table_path = path + ".tsv"
    if not os.path.exists(table_path):
        work = os.path.join(cache, "carve-work")
        shutil.rmtree(work, ignore_errors=True)
        os.makedirs(work)
        files = build_carve.make_files(work) + build_carve.make_more_files(work)
        shutil.rmtree(work, ignore_errors=True)
        rng = __import__("random").Random(35)
        gaps = [rng.randbytes(512 * n) for n in range(1, 6)]
        rows = []
        with open(path, "wb") as f:
            pos = 0
            while pos < mib * MIB:
                for _, _, _, body in files:
                    rows.append((pos // 512, len(body), hashlib.sha256(body).hexdigest()))
                    f.write(body + b"\0" * (-len(body) % 512))
                    gap = gaps[rng.randrange(len(gaps))]
                    f.write(gap)
                    pos += len(body) + (-len(body) % 512) + len(gap)
        with open(table_path, "w") as t:
            t.writelines("%d\t%d\t%s\n" % r for r in rows)
    table = {}
    with open(table_path) as t:
        for line in t:
            sector, size, sha = line.split()
            table[int(sector)] = (int(size), sha)
    return path, table


def big_carve_image(cache):
    """An image of large files (H.264 video in MKV and MP4 by ffmpeg, a GZIP, a ZIP and a TAR of
    tens of MiB each) between runs of the small files of carve_image, each at a sector start:
    its path and {sector: (size, sha256)}."""
    fixtures = os.path.join(HERE, "..", "tests", "fixtures")
    sys.path.insert(0, fixtures)
    import build_carve  # noqa: E402
    import random
    os.makedirs(cache, exist_ok=True)
    with open(os.path.join(fixtures, "build_carve.py"), "rb") as f:
        made_by = hashlib.sha256(f.read() + __import__("inspect").getsource(big_carve_image).encode()).hexdigest()[:8]
    path = os.path.join(cache, "carve-big-%s.img" % made_by)
    table_path = path + ".tsv"
    if not os.path.exists(table_path):
        work = os.path.join(cache, "carve-big-work")
        shutil.rmtree(work, ignore_errors=True)
        os.makedirs(work)
        small = [body for _, _, _, body in build_carve.make_files(work) + build_carve.make_more_files(work)]
        rng = random.Random(47)
        big = []
        for ext, seconds in (("mkv", 12), ("mp4", 6)):
            out = os.path.join(work, "video." + ext)
            subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                            "testsrc2=size=1280x720:rate=30,noise=alls=20:allf=t", "-t", str(seconds),
                            "-c:v", "libx264", "-preset", "ultrafast", "-threads", "1", "-b:v", "80M", out],
                           check=True)
            big.append(out)
        # Data that deflates to about half: 16 symbols a byte.
        raw = os.path.join(work, "data.bin")
        with open(raw, "wb") as f:
            for _ in range(96):
                f.write(bytes(b & 0x0F for b in rng.randbytes(MIB)))
        subprocess.run(["gzip", "-1", "-k", "-n", raw], check=True)
        big.append(raw + ".gz")
        subprocess.run(["zip", "-q", "-1", "-j", os.path.join(work, "data.zip"), raw, big[1]], check=True)
        big.append(os.path.join(work, "data.zip"))
        subprocess.run(["tar", "-cf", os.path.join(work, "data.tar"), "-C", work, "video.mp4"], check=True)
        big.append(os.path.join(work, "data.tar"))
        gaps = [rng.randbytes(512 * n) for n in range(1, 6)]
        rows = []
        with open(path, "wb") as f:
            pos = 0
            def put(body):
                nonlocal pos
                rows.append((pos // 512, len(body), hashlib.sha256(body).hexdigest()))
                gap = gaps[rng.randrange(len(gaps))]
                f.write(body + b"\0" * (-len(body) % 512) + gap)
                pos += len(body) + (-len(body) % 512) + len(gap)
            for name in big:
                for body in small:
                    put(body)
                with open(name, "rb") as g:
                    put(g.read())
            for body in small:
                put(body)
        shutil.rmtree(work, ignore_errors=True)
        with open(table_path, "w") as t:
            t.writelines("%d\t%d\t%s\n" % r for r in rows)
    table = {}
    with open(table_path) as t:
        for line in t:
            sector, size, sha = line.split()
            table[int(sector)] = (int(size), sha)
    return path, table


def exact_files(image, table, found):
    """How many of found ((sector, bytes) or (sector, file path)) are files of the table, byte for
    byte."""
    exact = 0
    with open(image, "rb") as f:
        for sector, what in found:
            if sector not in table:
                continue
            if isinstance(what, int):
                f.seek(sector * 512)
                data = f.read(what)
            else:
                with open(what, "rb") as g:
                    data = g.read()
            exact += hashlib.sha256(data).hexdigest() == table[sector][1]
    return exact


def carve_pass_rows(nv_bench, path, files, vol, listing, repeat, table, target):
    """nv_bench carve over path, best of repeat, beside dd bs=1M of it: the rows of the limit, the
    pass (against the target when given, else with its processor time), the files found byte-exact
    and the peak memory; the best run's fields."""
    size = os.path.getsize(path)
    log("%s: carving ..." % vol)
    limit = dd_limit(path, repeat)
    runs = [bench_lines([nv_bench, "carve", path, listing])[0][1] for _ in range(repeat)]
    ours = min(runs, key=lambda f: float(f["seconds"]))
    seconds = float(ours["seconds"])
    found = []
    with open(listing) as t:
        for line in t:
            name, length = line.rstrip("\n").split("\t")[2:4]
            found.append((int(os.path.basename(name)[1:].split(".")[0].split("_")[0]), int(length)))
    rate = size / MIB / seconds
    table.add(vol, "dd bs=1M (the limit)", "%.0f" % limit, "MiB/s")
    if target:
        table.add(vol, "content pass (%.3f s)" % seconds, "%.0f" % rate, "MiB/s", "dd", "%.2f" % (rate / limit),
                  ">= %.2f" % target, met(rate / limit >= target))
    else:
        table.add(vol, "content pass (%.3f s, processor %.3f s)" % (seconds, float(ours["cpu"])), "%.0f" % rate,
                  "MiB/s", "dd", "%.2f" % (rate / limit))
    table.add(vol, "  files found: all/exact (partial)", "%s/%d (%s)" % (ours["files"], exact_files(path, files, found),
                                                                         ours["partial"]), "files",
              "in the image", "%d" % len(files))
    peak = int(ours["peak_bytes"])
    table.add(vol, "  peak RSS %.1f MiB for %s files" % (peak / MIB, ours["files"]), "%.0f" % (peak / MIB), "MiB")
    return ours


def carve_rows(nv_bench, cache, repeat, table):
    """The content pass over an image of real files (nv_bench carve) beside dd bs=1M and beside
    PhotoRec's /cmd run (all file types) on the same cached image: speed, files found, files
    found byte-exact, and peak memory."""
    path, files = carve_image(cache)
    size = os.path.getsize(path)
    vol = "carving %d MiB, %d files" % (size // MIB, len(files))
    ours = carve_pass_rows(nv_bench, path, files, vol, os.path.join(cache, "carve-listing.txt"), repeat, table,
                           TARGET_FORMATTED_VS_DD)
    seconds = float(ours["seconds"])
    if not shutil.which("photorec"):
        table.add(vol, "photorec /cmd", "not installed", "")
        return
    out = os.path.join(cache, "photorec")
    # PhotoRec puts 500 files in each of photorec.1, photorec.2, ...
    def outputs():
        return [d for d in glob.glob(out + ".*") if d[len(out) + 1:].isdigit()]
    best_pr = 1e9
    for _ in range(repeat):
        subprocess.run(["rm", "-rf"] + outputs())
        warm(path)
        best_pr = min(best_pr, timed(["photorec", "/d", out, "/cmd", path,
                                      "partition_none,fileopt,everything,enable,search"], cwd=cache))
    recovered = []
    for folder in outputs():
        for root, _, names in os.walk(folder):
            for n in names:
                if n[:1] in "ft" and n[1:8].isdigit():
                    recovered.append((int(n[1:].split(".")[0].split("_")[0]), os.path.join(root, n)))
    exact = exact_files(path, files, recovered)
    subprocess.run(["rm", "-rf"] + outputs())
    table.add(vol, "photorec /cmd, all types (%.3f s)" % best_pr, "%.0f" % (size / MIB / best_pr), "MiB/s",
              "our pass", "%.1fx faster" % (best_pr / seconds))
    table.add(vol, "  photorec files: all/exact", "%d/%d" % (len(recovered), exact), "files", "in the image",
              "%d" % len(files))


def big_carve_rows(nv_bench, cache, repeat, table):
    """The content pass over the image of large files (big_carve_image) beside dd bs=1M of it:
    speed, processor time, files found byte-exact and peak memory."""
    path, files = big_carve_image(cache)
    vol = "carving %d MiB of large files, %d files" % (os.path.getsize(path) // MIB, len(files))
    carve_pass_rows(nv_bench, path, files, vol, os.path.join(cache, "carve-big-listing.txt"), repeat, table, None)


def pieces_image(cache):
    """An image of JPEGs that ImageMagick makes, each written in two pieces at 4 KiB clusters with
    1 to 64 clusters of other data between them (random bytes, a PNG file, another picture's data
    by turns): its path and {first sector: (picture's size, sha256)}."""
    path = os.path.join(cache, "pieces.img")
    table_path = path + ".tsv"
    if os.path.exists(path) and os.path.exists(table_path):
        with open(table_path) as t:
            return path, {int(a): (int(b), c) for a, b, c in (l.split() for l in t)}
    import random
    work = os.path.join(cache, "pieces-work")
    os.makedirs(work, exist_ok=True)
    rnd = random.Random(44)
    cluster = 4096
    pictures = []
    for i in range(PIECES_PICTURES):
        out = os.path.join(work, "p%d.jpg" % i)
        size = "%dx%d" % (rnd.choice([640, 800, 1024, 1280]), rnd.choice([480, 600, 768, 960]))
        subprocess.run(["convert", "-seed", str(100 + i), "-size", size, "plasma:fractal", "-quality",
                        str(rnd.choice([75, 85, 92])), out], check=True)
        with open(out, "rb") as f:
            pictures.append(f.read())
    png = os.path.join(work, "gap.png")
    subprocess.run(["convert", "-seed", "7", "-size", "300x200", "plasma:fractal", png], check=True)
    with open(png, "rb") as f:
        png_bytes = f.read()
    image = bytearray(cluster)
    table = {}

    def add(data):
        image.extend(data)
        image.extend(b"\0" * (-len(image) % cluster))

    for i, jpeg in enumerate(pictures):
        clusters = len(jpeg) // cluster
        head = rnd.randint(2, max(2, clusters - 2)) * cluster
        gap = rnd.randint(1, 64) * cluster
        kind = i % 3
        if kind == 0:
            between = bytes(rnd.getrandbits(8) for _ in range(gap))
        elif kind == 1:
            between = (png_bytes * (1 + gap // len(png_bytes)))[:gap]
        else:
            other = pictures[(i + 1) % len(pictures)]
            between = (other[cluster:] * (1 + gap // len(other)))[:gap]
        table[len(image) // 512] = (len(jpeg), hashlib.sha256(jpeg).hexdigest())
        add(jpeg[:head])
        add(between)
        add(jpeg[head:])
    add(b"\0" * (16 * cluster))
    with open(path, "wb") as f:
        f.write(image)
    with open(table_path, "w") as t:
        for sector, (size, sha) in sorted(table.items()):
            t.write("%d %d %s\n" % (sector, size, sha))
    shutil.rmtree(work, ignore_errors=True)
    return path, table


def lost_image(cache):
    """An image of JPEGs that ImageMagick makes, each cut after a first piece whose rest is lost:
    another picture's data or random bytes follow it. Its path and the pictures' count."""
    path = os.path.join(cache, "lost.img")
    if os.path.exists(path):
        return path, LOST_PICTURES
    import random
    work = os.path.join(cache, "lost-work")
    os.makedirs(work, exist_ok=True)
    rnd = random.Random(47)
    cluster = 4096
    pictures = []
    for i in range(LOST_PICTURES):
        out = os.path.join(work, "l%d.jpg" % i)
        size = "%dx%d" % (rnd.choice([640, 800, 1024, 1280]), rnd.choice([480, 600, 768, 960]))
        subprocess.run(["convert", "-seed", str(500 + i), "-size", size, "plasma:fractal", "-quality",
                        str(rnd.choice([75, 85, 92])), out], check=True)
        with open(out, "rb") as f:
            pictures.append(f.read())
    image = bytearray(cluster)

    def add(data):
        image.extend(data)
        image.extend(b"\0" * (-len(image) % cluster))

    for i, jpeg in enumerate(pictures):
        add(jpeg[:rnd.randint(2, max(2, len(jpeg) // cluster - 2)) * cluster])
        if i % 2:
            add(bytes(rnd.getrandbits(8) for _ in range(rnd.randint(1, 80) * cluster)))
        else:
            add(pictures[(i + 1) % len(pictures)][2 * cluster:])
    add(b"\0" * (16 * cluster))
    with open(path, "wb") as f:
        f.write(image)
    shutil.rmtree(work, ignore_errors=True)
    return path, LOST_PICTURES


def lost_rows(nv_bench, cache, table):
    """JPEGs whose rest is lost: the time the content pass takes a picture looking for it, and
    that none is joined whole."""
    path, count = lost_image(cache)
    vol = "JPEGs whose rest is lost, %d pictures" % count
    log("%s: carving ..." % vol)
    listing = os.path.join(cache, "lost-listing.txt")
    ours = bench_lines([nv_bench, "carve", path, listing])[0][1]
    whole = 0
    with open(listing) as t:
        for line in t:
            cells = line.rstrip("\n").split("\t")
            whole += cells[2].endswith(".jpg") and "_partial" not in cells[2]
    table.add(vol, "content pass, CPU a picture", "%.1f" % (1000.0 * float(ours["cpu"]) / count), "ms")
    table.add(vol, "content pass, pictures joined whole with wrong data", "%d" % whole, "pictures", "", "", "0",
              met(whole == 0))


def pieces_rows(nv_bench, cache, table):
    """JPEGs in two pieces: how many the content pass gives back whole and byte-exact, beside
    PhotoRec's brute force (paranoid_bf, JPEG only) on the same image."""
    if not shutil.which("convert"):
        table.add("JPEGs in two pieces", "convert", "not installed", "")
        return
    os.makedirs(cache, exist_ok=True)
    lost_rows(nv_bench, cache, table)
    path, pictures = pieces_image(cache)
    vol = "JPEGs in two pieces, %d pictures" % len(pictures)
    log("%s: carving ..." % vol)
    listing = os.path.join(cache, "pieces-listing.txt")
    ours = bench_lines([nv_bench, "carve", path, listing])[0][1]
    exact = 0
    # The pictures by what lies between their pieces, in the order pieces_image made them.
    between = ("random bytes", "a PNG file", "another picture's data")
    kinds = {sector: between[i % 3] for i, sector in enumerate(sorted(pictures))}
    by_kind = {k: 0 for k in between}
    with open(listing) as t, open(path, "rb") as f:
        for line in t:
            cells = line.rstrip("\n").split("\t")
            name, length, head, second = cells[2], int(cells[3]), int(cells[4]), int(cells[5])
            sector = int(os.path.basename(name)[1:].split(".")[0].split("_")[0])
            if sector not in pictures or "_partial" in name:
                continue
            f.seek(sector * 512)
            if head:
                data = f.read(head)
                f.seek(second * 512)
                data += f.read(length - head)
            else:
                data = f.read(length)
            same = hashlib.sha256(data).hexdigest() == pictures[sector][1]
            exact += same
            by_kind[kinds[sector]] += same
    table.add(vol, "content pass (%.3f s): whole, byte-exact" % float(ours["seconds"]), "%d/%d" % (exact, len(pictures)),
              "pictures", "", "", ">= 0.9", met(exact >= 0.9 * len(pictures)))
    for k in between:
        n = sum(1 for v in kinds.values() if v == k)
        table.add(vol, "content pass, %s between the pieces: whole, byte-exact" % k, "%d/%d" % (by_kind[k], n),
                  "pictures", "", "", ">= 0.9", met(by_kind[k] >= 0.9 * n))
    if not shutil.which("photorec"):
        table.add(vol, "photorec /cmd", "not installed", "")
        return
    out = os.path.join(cache, "pieces-photorec")
    subprocess.run(["rm", "-rf", out + ".1"])
    seconds = timed(["photorec", "/d", out, "/cmd", path,
                     "partition_none,options,paranoid_bf,fileopt,everything,disable,jpg,enable,search"], cwd=cache)
    shas = {sha for _, sha in pictures.values()}
    got = 0
    for root, _, names in os.walk(out + ".1"):
        for n in names:
            if n.endswith(".jpg"):
                with open(os.path.join(root, n), "rb") as g:
                    got += hashlib.sha256(g.read()).hexdigest() in shas
    subprocess.run(["rm", "-rf", out + ".1"])
    table.add(vol, "photorec brute force, JPEG only (%.3f s): byte-exact" % seconds, "%d/%d" % (got, len(pictures)),
              "pictures")


def imaging(nv_bench, cache, table):
    """The imaging worker copying a cached 4 GiB image into a split set, beside dd bs=1M of the
    same image into the same folder; the two take turns ($NV_BENCH_IMAGE_REPEAT runs, default 3)."""
    image_repeat = max(1, int(os.environ.get("NV_BENCH_IMAGE_REPEAT", "3")))
    vol = "image set 4096 MiB"
    src = os.path.join(cache, "imaging-source.img")
    if not os.path.exists(src) or os.path.getsize(src) != IMAGE_BYTES:
        with open(src, "wb") as f:
            f.truncate(IMAGE_BYTES)
    out = os.path.join(cache, "imaging")

    def clear():
        subprocess.run(["rm", "-rf", out])
        os.makedirs(out)
        os.sync()

    log("%s: imaging ..." % vol)
    dd = ours = 1e9
    for _ in range(image_repeat):
        clear()
        warm(src)
        dd = min(dd, timed(["dd", "if=" + src, "of=" + os.path.join(out, "dd.img"), "bs=1M"]))
        clear()
        warm(src)
        f = bench_lines([nv_bench, "image", src, out, "split"])[0][1]
        if not int(f["ok"]) or int(f["bytes"]) != IMAGE_BYTES:
            log("warning: imaging wrote %s bytes in %s chunks, ok=%s" % (f["bytes"], f["chunks"], f["ok"]))
        ours = min(ours, float(f["seconds"]))
    subprocess.run(["rm", "-rf", out])
    limit = IMAGE_BYTES / MIB / dd
    rate = IMAGE_BYTES / MIB / ours
    table.add(vol, "dd bs=1M into the folder (the limit)", "%.0f" % limit, "MiB/s")
    table.add(vol, "imaging into a split set (%.2f s)" % ours, "%.0f" % rate, "MiB/s", "dd", "%.2f" % (rate / limit),
              ">= %.2f" % TARGET_IMAGE_VS_DD, met(rate / limit >= TARGET_IMAGE_VS_DD))


if __name__ == "__main__":
    main()
