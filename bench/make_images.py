#!/usr/bin/env python3
"""Benchmark images, made directly (no mounting), deterministic, as sparse files.

    make_images.py ntfs  <image>   NTFS volume: 200,000 files in 2,220 nested folders
    make_images.py fat32 <image>   FAT32 volume: 100,000 files in 110 nested folders
    make_images.py fat16 <image>   FAT16 volume: 40,000 files in 88 nested folders
    make_images.py exfat <image>   exFAT volume: 100,000 files in 110 nested folders
    make_images.py raw   <image>   4 GiB image with data in every 16th MiB
    make_images.py ntfs-formatted|fat32-formatted|fat16-formatted <image>
                                   a copy of ntfs.img, fat32.img or fat16.img (beside <image>)
                                   re-made over its data by mkntfs -Q or mkfs.fat
    make_images.py disk <image>    the FAT16, FAT32 and NTFS volumes (beside <image>) on one disk
                                   whose partition table is zeroed
    make_images.py ntfs-tree|fat32-tree <folder>
                                   the files of a volume (live and deleted) as a plain folder tree

Beside each volume it writes <image>.tsv: what was put on it (counts, bytes, deleted counts).

NTFS: mkntfs makes the empty volume (system files); this script then grows $MFT in place (its
zone is free after mkntfs), writes the records of the folders and files, the folder indexes
(B+ trees of one level of INDX blocks under $INDEX_ROOT), the $MFT bitmap, the volume bitmap
and $MFTMirr. Deleted files and folders keep their records with the in-use flag cleared and the
sequence number moved on; their clusters are free in the bitmap and their names are no longer in
any index, as after a deletion on a live system.

FAT16 and FAT32: mkfs.fat makes the empty volume; this script writes the directory clusters (long names
and short entries), the file data and both FATs. Deleted entries start with 0xE5 and their
chains are freed.
"""

import hashlib
import os
import struct
import subprocess
import sys

CLUSTER = 4096
SECTOR = 512
T_BASE = 132539328000000000  # 2021-01-01 00:00:00 UTC as a FILETIME


def pattern_bytes(size):
    out = bytearray()
    h = b"bench"
    while len(out) < size:
        h = hashlib.sha256(h).digest()
        out += h * 4
    return bytes(out[:size])


PATTERN = pattern_bytes(1 << 20)


def content(i, size):
    off = (i * 4099) % (len(PATTERN) - 65536)
    return PATTERN[off:off + size]


def file_size(i):
    h = (i * 2654435761) & 0xFFFFFFFF
    r = h % 100
    if r < 40:
        return h % 600
    if r < 90:
        return 600 + h % 7600
    return 8192 + h % 24576


EXTS = [".txt", ".jpg", ".doc", ".pdf", ".bin", ".xls", ".png"]


def file_name(i):
    return "document_%06d%s" % (i, EXTS[i % len(EXTS)])


def run(cmd):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def write_summary(path, rows):
    with open(path + ".tsv", "w") as f:
        for k, v in rows:
            f.write("%s\t%s\n" % (k, v))


# ---------------------------------------------------------------- NTFS

REC = 1024
INDX = 4096


def fixup(buf, base, size, usa_ofs):
    count = size // SECTOR + 1
    struct.pack_into("<HH", buf, base + 4, usa_ofs, count)
    usn = 1
    struct.pack_into("<H", buf, base + usa_ofs, usn)
    for s in range(1, count):
        end = base + s * SECTOR - 2
        buf[base + usa_ofs + 2 * s:base + usa_ofs + 2 * s + 2] = buf[end:end + 2]
        struct.pack_into("<H", buf, end, usn)


def unfixup(buf, size):
    usa_ofs, count = struct.unpack_from("<HH", buf, 4)
    for s in range(1, count):
        buf[s * SECTOR - 2:s * SECTOR] = buf[usa_ofs + 2 * s:usa_ofs + 2 * s + 2]
    return buf


def encode_runs(runs):
    out = bytearray()
    prev = 0
    for lcn, length in runs:
        ln = (length.bit_length() + 8) // 8
        delta = lcn - prev
        of = 1
        while not (-(1 << (8 * of - 1)) <= delta < (1 << (8 * of - 1))):
            of += 1
        out.append(ln | (of << 4))
        out += length.to_bytes(ln, "little")
        out += delta.to_bytes(of, "little", signed=True)
        prev = lcn
    out.append(0)
    while len(out) % 8:
        out.append(0)
    return bytes(out)


def decode_runs(buf, p):
    out = []
    lcn = 0
    while buf[p]:
        h = buf[p]
        ln, of = h & 15, h >> 4
        p += 1
        length = int.from_bytes(buf[p:p + ln], "little")
        p += ln
        lcn += int.from_bytes(buf[p:p + of], "little", signed=True)
        p += of
        out.append((lcn, length))
    return out


def name16(name):
    return name.encode("utf-16le")


def attr_resident(atype, value, attr_id, name="", indexed=0):
    n = name16(name)
    vo = (0x18 + len(n) + 7) & ~7
    length = (vo + len(value) + 7) & ~7
    a = bytearray(length)
    struct.pack_into("<IIBBHHHIHBB", a, 0, atype, length, 0, len(name), 0x18, 0, attr_id,
                     len(value), vo, indexed, 0)
    a[0x18:0x18 + len(n)] = n
    a[vo:vo + len(value)] = value
    return bytes(a)


def attr_nonresident(atype, runs, alloc, size, attr_id, name=""):
    n = name16(name)
    ro = (0x40 + len(n) + 7) & ~7
    rl = encode_runs(runs)
    length = ro + len(rl)
    a = bytearray(length)
    clusters = sum(r[1] for r in runs)
    struct.pack_into("<IIBBHHH", a, 0, atype, length, 1, len(name), 0x40, 0, attr_id)
    struct.pack_into("<QQHHIQQQ", a, 0x10, 0, clusters - 1, ro, 0, 0, alloc, size, size)
    a[0x40:0x40 + len(n)] = n
    a[ro:ro + len(rl)] = rl
    return bytes(a)


def std_info(t, dir_):
    return struct.pack("<QQQQIIIIIIQQ", t, t + 10000000, t + 10000000, t + 20000000,
                       0x10 if dir_ else 0x20, 0, 0, 0, 0, 0x100, 0, 0)


def fn_value(parent, parent_seq, name, t, alloc, size, dir_):
    n = name16(name)
    return struct.pack("<QQQQQQQIIBB", parent | (parent_seq << 48), t, t + 10000000, t + 10000000,
                       t + 20000000, alloc, size, 0x10000000 if dir_ else 0x20, 0, len(name), 0) + n


def make_record(number, seq, flags, attrs):
    """A stored MFT record (fix-ups applied) from attribute bytes in type order."""
    r = bytearray(REC)
    r[0:4] = b"FILE"
    at = 0x38
    p = at
    for k, a in enumerate(attrs):
        r[p:p + len(a)] = a
        struct.pack_into("<H", r, p + 0x0E, k)
        p += len(a)
    struct.pack_into("<I", r, p, 0xFFFFFFFF)
    used = p + 8
    if used > REC:
        raise ValueError("record %d too large" % number)
    struct.pack_into("<QHHHHIIQHHI", r, 8, 0, seq, 1, at, flags, used, REC,
                     0, len(attrs) + 1, 0, number)
    fixup(r, 0, REC, 0x30)
    return r


def index_entry(ref, seq, key, subnode=None):
    length = (0x10 + len(key) + 7) & ~7
    total = length + (8 if subnode is not None else 0)
    e = bytearray(total)
    flags = 1 if subnode is not None else 0
    struct.pack_into("<QHHI", e, 0, ref | (seq << 48), total, len(key), flags)
    e[0x10:0x10 + len(key)] = key
    if subnode is not None:
        struct.pack_into("<Q", e, total - 8, subnode)
    return bytes(e)


def end_entry(subnode=None):
    if subnode is None:
        return struct.pack("<QHHI", 0, 0x10, 0, 2)
    return struct.pack("<QHHIQ", 0, 0x18, 0, 3, subnode)


def index_root_value(entries_bytes, large):
    hdr = struct.pack("<IIIII", 0x30, 1, INDX, 1, 0)[:16]
    ih = struct.pack("<IIIBxxx", 0x10, 0x10 + len(entries_bytes), 0x10 + len(entries_bytes), 1 if large else 0)
    return hdr + ih + entries_bytes


class Allocator:
    """First fit, moving forward, over the clusters mkntfs left free."""

    def __init__(self, used_bitmap, total, start):
        self.used = used_bitmap
        self.total = total
        self.cursor = start

    def is_used(self, c):
        return self.used[c >> 3] >> (c & 7) & 1

    def take(self, n):
        c = self.cursor
        while True:
            if c + n > self.total:
                raise RuntimeError("volume full")
            bad = -1
            for k in range(c, c + n):
                if self.is_used(k):
                    bad = k
            if bad < 0:
                self.cursor = c + n
                return c
            c = bad + 1


def set_bits(bitmap, first, count, value=1):
    for c in range(first, first + count):
        if value:
            bitmap[c >> 3] |= 1 << (c & 7)
        else:
            bitmap[c >> 3] &= ~(1 << (c & 7)) & 0xFF


def build_index(children, alloc, writes):
    """children: list of (sort key, entry bytes without subnode, ref, seq, key). Returns the
    attributes of the folder's index (without ids) and the clusters used."""
    children.sort(key=lambda c: c[0])
    total = sum(len(c[1]) for c in children)
    if total <= 400:
        body = b"".join(c[1] for c in children) + end_entry()
        return [("ir", index_root_value(body, False))], []
    cap = INDX - 0x40 - 0x10
    blocks, seps, cur, size = [], [], [], 0
    for c in children:
        if cur and size + len(c[1]) > cap:
            blocks.append(cur)
            seps.append(c)
            cur, size = [], 0
            continue
        cur.append(c)
        size += len(c[1])
    blocks.append(cur)
    n = len(blocks)
    lcn = alloc.take(n)
    for b, items in enumerate(blocks):
        buf = bytearray(INDX)
        buf[0:4] = b"INDX"
        body = b"".join(c[1] for c in items) + end_entry()
        buf[0x40:0x40 + len(body)] = body
        struct.pack_into("<QQ", buf, 8, 0, b)
        struct.pack_into("<IIIBxxx", buf, 0x18, 0x28, 0x28 + len(body), INDX - 0x18, 0)
        fixup(buf, 0, INDX, 0x28)
        writes.append(((lcn + b) * CLUSTER, bytes(buf)))
    root = b"".join(index_entry(s[2], s[3], s[4], subnode=i) for i, s in enumerate(seps)) + end_entry(n - 1)
    bm = bytearray(((n + 63) // 64) * 8)
    for b in range(n):
        bm[b >> 3] |= 1 << (b & 7)
    return [("ir", index_root_value(root, True)), ("ia", (lcn, n)), ("bm", bytes(bm))], [(lcn, n)]


def index_attrs(parts, first_id):
    out = []
    aid = first_id
    for kind, v in parts:
        if kind == "ir":
            out.append((0x90, attr_resident(0x90, v, aid, "$I30")))
        elif kind == "ia":
            lcn, n = v
            out.append((0xA0, attr_nonresident(0xA0, [(lcn, n)], n * INDX, n * INDX, aid, "$I30")))
        else:
            out.append((0xB0, attr_resident(0xB0, v, aid, "$I30")))
        aid += 1
    return out


def record_attrs(rec):
    """(type, bytes) of a fixed-up record's attributes."""
    out = []
    p = struct.unpack_from("<H", rec, 0x14)[0]
    while True:
        t, length = struct.unpack_from("<II", rec, p)
        if t == 0xFFFFFFFF:
            return out
        out.append((t, bytes(rec[p:p + length])))
        p += length


def attr_value(a):
    vl, vo = struct.unpack_from("<IH", a, 0x10)
    return a[vo:vo + vl]


def leaf_entries(img, rec):
    """The index entries (key, ref) of a small folder of mkntfs: $INDEX_ROOT, and the INDX
    blocks of $INDEX_ALLOCATION."""
    out = []

    def walk(buf, p):
        while True:
            ref, length, klen, flags = struct.unpack_from("<QHHI", buf, p)
            if flags & 2:
                return
            out.append((ref, bytes(buf[p + 0x10:p + 0x10 + klen])))
            p += length

    for t, a in record_attrs(rec):
        if t == 0x90:
            v = attr_value(a)
            walk(v, 0x10 + struct.unpack_from("<I", v, 0x10)[0])
        elif t == 0xA0:
            ro = struct.unpack_from("<H", a, 0x20)[0]
            for lcn, n in decode_runs(a, ro):
                for k in range(n):
                    img.seek((lcn + k) * CLUSTER)
                    blk = unfixup(bytearray(img.read(INDX)), INDX)
                    walk(blk, 0x18 + struct.unpack_from("<I", blk, 0x18)[0])
    return out


NTFS_TOP, NTFS_MID, NTFS_LEAF, NTFS_FILES = 20, 10, 10, 100
NTFS_DELETED_MID = (3, 5)  # /Top03/Mid5 is deleted with all it holds
FAT_TOP, FAT_SUB, FAT_FILES = 10, 10, 1000
# FAT16 holds fewer clusters: 40,000 files in 16 KiB clusters on 1,000 MiB.
FAT_SHAPE = {32: (FAT_TOP, FAT_SUB, FAT_FILES), 16: (8, 10, 500)}
FAT_CLUSTER = {32: CLUSTER, 16: 16384}
FAT_BYTES = {32: 2 << 30, 16: 1000 << 20}
FAT_DELETED_SUB = (4, 2)  # /Top folder 4/Sub folder 2 is deleted with all it holds


def ntfs_paths():
    fi = 0
    for a in range(NTFS_TOP):
        for b in range(NTFS_MID):
            for c in range(NTFS_LEAF):
                for d in range(NTFS_FILES):
                    yield "Top%02d/Mid%d/Leaf%d/%s" % (a, b, c, file_name(fi)), fi
                    fi += 1


def fat_paths():
    fi = 0
    for a in range(FAT_TOP):
        for b in range(FAT_SUB):
            for d in range(FAT_FILES):
                yield "Top folder %d/Sub folder %d/%s" % (a, b, file_name(fi)), fi
                fi += 1


def make_tree(paths, folder):
    """The files of a volume, live and deleted, as a plain folder tree."""
    made = set()
    for rel, i in paths:
        d = os.path.join(folder, os.path.dirname(rel))
        if d not in made:
            os.makedirs(d, exist_ok=True)
            made.add(d)
        with open(os.path.join(folder, rel), "wb") as f:
            f.write(content(i, file_size(i)))


def make_ntfs(path):
    TOP, MID, LEAF, FILES = NTFS_TOP, NTFS_MID, NTFS_LEAF, NTFS_FILES
    DELETED_MID = NTFS_DELETED_MID
    size_bytes = 3 << 30
    if os.path.exists(path):
        os.unlink(path)
    with open(path, "wb") as f:
        f.truncate(size_bytes)
    run(["mkntfs", "-Q", "-F", "-q", "-c", str(CLUSTER), "-s", str(SECTOR), "-L", "Bench", path])
    img = open(path, "r+b")
    boot = bytearray(img.read(512))
    total_sectors, mft_lcn, mirr_lcn = struct.unpack_from("<QQQ", boot, 0x28)
    boot[0x48:0x50] = struct.pack("<Q", 0x0123456789ABCDEF)
    img.seek(0)
    img.write(boot)
    img.seek(total_sectors * SECTOR)
    backup = bytearray(img.read(512))
    if backup[3:7] == b"NTFS":
        backup[0x48:0x50] = boot[0x48:0x50]
        img.seek(total_sectors * SECTOR)
        img.write(backup)
    clusters = total_sectors * SECTOR // CLUSTER

    def read_rec(n):
        img.seek(mft_lcn * CLUSTER + n * REC)
        return unfixup(bytearray(img.read(REC)), REC)

    sys_recs = {n: read_rec(n) for n in range(27)}
    # Volume bitmap: where it is and what mkntfs uses.
    bm_runs = []
    for t, a in record_attrs(sys_recs[6]):
        if t == 0x80:
            bm_runs = decode_runs(a, struct.unpack_from("<H", a, 0x20)[0])
    bitmap = bytearray()
    for lcn, n in bm_runs:
        img.seek(lcn * CLUSTER)
        bitmap += img.read(n * CLUSTER)
    # $MFT's old bitmap cluster and the root's old index block become free.
    old_mft_bitmap = []
    for t, a in record_attrs(sys_recs[0]):
        if t == 0xB0 and a[8]:
            old_mft_bitmap = decode_runs(a, struct.unpack_from("<H", a, 0x20)[0])
    root_old_blocks = []
    for t, a in record_attrs(sys_recs[5]):
        if t == 0xA0:
            root_old_blocks = decode_runs(a, struct.unpack_from("<H", a, 0x20)[0])
    root_keys = leaf_entries(img, sys_recs[5])
    for lcn, n in old_mft_bitmap + root_old_blocks:
        set_bits(bitmap, lcn, n, 0)
    live_bitmap = bytearray(bitmap)

    # The tree, in creation order: record numbers from 64 up.
    first_user = 64
    folders = []  # (number, parent, name, deleted, t)
    files = []    # (number, parent, name, deleted, i, size)
    nxt = first_user

    def new_number():
        nonlocal nxt
        nxt += 1
        return nxt - 1

    fi = 0
    for a in range(TOP):
        ta = new_number()
        folders.append((ta, 5, "Top%02d" % a, False))
        for b in range(MID):
            gone = (a, b) == DELETED_MID
            tb = new_number()
            folders.append((tb, ta, "Mid%d" % b, gone))
            for c in range(LEAF):
                tc = new_number()
                folders.append((tc, tb, "Leaf%d" % c, gone))
                for d in range(FILES):
                    files.append((new_number(), tc, file_name(fi), gone or fi % 10 == 7, fi, file_size(fi)))
                    fi += 1
    records = nxt
    mft_clusters = (records * REC + CLUSTER - 1) // CLUSTER
    records = mft_clusters * CLUSTER // REC
    for c in range(mft_lcn, mft_lcn + mft_clusters):
        if c >= mft_lcn + 7 and (bitmap[c >> 3] >> (c & 7)) & 1:
            raise RuntimeError("the MFT zone is not free")
    set_bits(bitmap, mft_lcn, mft_clusters)
    set_bits(live_bitmap, mft_lcn, mft_clusters)
    alloc = Allocator(bitmap, clusters, mft_lcn + mft_clusters)
    mbm_bytes = ((records + 63) // 64) * 8
    mbm_clusters = (mbm_bytes + CLUSTER - 1) // CLUSTER
    mbm_lcn = alloc.take(mbm_clusters)
    set_bits(live_bitmap, mbm_lcn, mbm_clusters)

    mft = bytearray(records * REC)
    mft_bitmap = bytearray(mbm_clusters * CLUSTER)
    writes = []
    children = {}  # folder number -> list of index children
    seq_of = {}

    def add_child(parent, number, seq, key, name):
        e = index_entry(number, seq, key)
        children.setdefault(parent, []).append((name.upper(), e, number, seq, key))

    # Files.
    data_bytes = 0
    deleted_files = 0
    for number, parent, name, deleted, i, size in files:
        t = T_BASE + i * 10000000 * 61
        seq = 2 if deleted else 1
        if size <= 600:
            alloc_size = (size + 7) & ~7
            data = attr_resident(0x80, content(i, size), 3)
        else:
            n = (size + CLUSTER - 1) // CLUSTER
            lcn = alloc.take(n)
            alloc_size = n * CLUSTER
            data = attr_nonresident(0x80, [(lcn, n)], alloc_size, size, 3)
            writes.append((lcn * CLUSTER, content(i, size)))
            if not deleted:
                set_bits(live_bitmap, lcn, n)
        fn = fn_value(parent, 1, name, t, alloc_size, size, False)
        rec = make_record(number, seq, 0 if deleted else 1,
                          [attr_resident(0x10, std_info(t, False), 0),
                           attr_resident(0x30, fn, 2, indexed=1), data])
        mft[number * REC:(number + 1) * REC] = rec
        if deleted:
            deleted_files += 1
        else:
            mft_bitmap[number >> 3] |= 1 << (number & 7)
            add_child(parent, number, seq, fn, name)
        data_bytes += size

    # Folders, deepest first so that every index is built from finished children.
    deleted_folders = 0
    for number, parent, name, deleted in reversed(folders):
        t = T_BASE + number * 10000000
        fn = fn_value(parent, 1, name, t, 0, 0, True)
        kids = [] if deleted else children.get(number, [])
        parts, used = build_index(kids, alloc, writes)
        for lcn, n in used:
            set_bits(live_bitmap, lcn, n)
        attrs = [(0x10, attr_resident(0x10, std_info(t, True), 0)),
                 (0x30, attr_resident(0x30, fn, 1, indexed=1))] + index_attrs(parts, 2)
        attrs.sort(key=lambda x: x[0])
        seq = 2 if deleted else 1
        mft[number * REC:(number + 1) * REC] = make_record(number, seq, 2 if deleted else 3, [a for _, a in attrs])
        if deleted:
            deleted_folders += 1
        else:
            mft_bitmap[number >> 3] |= 1 << (number & 7)
            add_child(parent, number, seq, fn, name)

    # The root: the entries mkntfs made and the top folders.
    for ref, key in root_keys:
        nm = key[0x42:0x42 + 2 * key[0x40]].decode("utf-16le")
        children.setdefault(5, []).append((nm.upper(), index_entry(ref & 0xFFFFFFFFFFFF, ref >> 48, key),
                                           ref & 0xFFFFFFFFFFFF, ref >> 48, key))
    parts, used = build_index(children[5], alloc, writes)
    for lcn, n in used:
        set_bits(live_bitmap, lcn, n)
    keep = [(t, a) for t, a in record_attrs(sys_recs[5]) if t not in (0x90, 0xA0, 0xB0)]
    attrs = keep + index_attrs(parts, 10)
    attrs.sort(key=lambda x: x[0])
    sys_recs[5] = make_record(5, 5, 3, [a for _, a in attrs])

    # $MFT: the grown $DATA, and its bitmap in its new place.
    keep = [(t, a) for t, a in record_attrs(sys_recs[0]) if t not in (0x80, 0xB0)]
    keep.append((0x80, attr_nonresident(0x80, [(mft_lcn, mft_clusters)], mft_clusters * CLUSTER,
                                        records * REC, 6)))
    keep.append((0xB0, attr_nonresident(0xB0, [(mbm_lcn, mbm_clusters)], mbm_clusters * CLUSTER, mbm_bytes, 7)))
    keep.sort(key=lambda x: x[0])
    sys_recs[0] = make_record(0, 1, 1, [a for _, a in keep])
    for n in range(27):
        if n not in (0, 5):
            rec = sys_recs[n]
            fixup(rec, 0, REC, struct.unpack_from("<H", rec, 4)[0])
        mft[n * REC:(n + 1) * REC] = sys_recs[n]
        if n < 16 or n >= 24:
            mft_bitmap[n >> 3] |= 1 << (n & 7)

    img.seek(mft_lcn * CLUSTER)
    img.write(mft)
    img.seek(mirr_lcn * CLUSTER)
    img.write(mft[:4 * REC])
    img.seek(mbm_lcn * CLUSTER)
    img.write(mft_bitmap)
    pos = 0
    for lcn, n in bm_runs:
        img.seek(lcn * CLUSTER)
        img.write(live_bitmap[pos:pos + n * CLUSTER])
        pos += n * CLUSTER
    writes.sort(key=lambda w: w[0])
    for off, data in writes:
        img.seek(off)
        img.write(data)
    img.close()
    write_summary(path, [
        ("filesystem", "NTFS"),
        ("mft_records", records),
        ("folders", len(folders)),
        ("files", len(files)),
        ("deleted_folders", deleted_folders),
        ("deleted_files", deleted_files),
        ("file_bytes", data_bytes),
        ("live_file_bytes", sum(f[5] for f in files if not f[3])),
    ])


# ---------------------------------------------------------------- FAT32

def short_entry(name11, attr, cluster, size, date, time_):
    return struct.pack("<11sBBBHHHHHHHI", name11, attr, 0, 0, time_, date, date,
                       cluster >> 16, time_, date, cluster & 0xFFFF, size)


def lfn_entries(name, name11):
    checksum = 0
    for ch in name11:
        checksum = (((checksum & 1) << 7) + (checksum >> 1) + ch) & 0xFF
    units = list(name.encode("utf-16le"))
    u = [units[k] | (units[k + 1] << 8) for k in range(0, len(units), 2)]
    if len(u) % 13:
        u.append(0)
    while len(u) % 13:
        u.append(0xFFFF)
    parts = [u[k:k + 13] for k in range(0, len(u), 13)]
    out = []
    for n in range(len(parts), 0, -1):
        p = parts[n - 1]
        seq = n | (0x40 if n == len(parts) else 0)
        out.append(struct.pack("<B5HBBB6HH2H", seq, *p[0:5], 0x0F, 0, checksum, *p[5:11], 0, *p[11:13]))
    return out


def mkfs_fat(path, bits):
    """The options of mkfs.fat for a bench volume, the same when it is re-made."""
    cluster = FAT_CLUSTER[bits]
    run(["mkfs.fat", "-F", str(bits), "-S", str(SECTOR), "-s", str(cluster // SECTOR), "-n", "BENCH",
         "-i", "1234ABCD", "--invariant", path])


def make_fat32(path):
    make_fat(path, 32)


def make_fat16(path):
    make_fat(path, 16)


def make_fat(path, bits):
    TOP, SUB, FILES = FAT_SHAPE[bits]
    DELETED_SUB = FAT_DELETED_SUB
    CLUSTER = FAT_CLUSTER[bits]
    fat32 = bits == 32
    size_bytes = FAT_BYTES[bits]
    if os.path.exists(path):
        os.unlink(path)
    with open(path, "wb") as f:
        f.truncate(size_bytes)
    mkfs_fat(path, bits)
    img = open(path, "r+b")
    boot = img.read(512)
    reserved, = struct.unpack_from("<H", boot, 0x0E)
    nfats = boot[0x10]
    root_entries, total16, _, fat16_sectors = struct.unpack_from("<HHBH", boot, 0x11)
    total, fat32_sectors = struct.unpack_from("<II", boot, 0x20)
    total = total16 or total
    fat_sectors = fat32_sectors if fat32 else fat16_sectors
    root_sectors = (root_entries * 32 + SECTOR - 1) // SECTOR
    root_cluster = struct.unpack_from("<I", boot, 0x2C)[0] if fat32 else 0
    root_start = (reserved + nfats * fat_sectors) * SECTOR
    data_start = root_start + root_sectors * SECTOR
    count = (total - reserved - nfats * fat_sectors - root_sectors) // (CLUSTER // SECTOR)
    fat = [0] * (count + 2)
    EOC = 0x0FFFFFFF if fat32 else 0xFFFF
    fat[0], fat[1] = (0x0FFFFFF8 if fat32 else 0xFFF8), EOC
    if fat32:
        fat[root_cluster] = EOC
    state = {"next": root_cluster + 1 if fat32 else 2}
    writes = []
    live = set()

    def take():
        c = state["next"]
        state["next"] += 1
        if c >= count + 2:
            raise RuntimeError("volume full")
        return c

    def cluster_off(c):
        return data_start + (c - 2) * CLUSTER

    date = ((2021 - 1980) << 9) | (3 << 5) | 14

    class Dir:
        def __init__(self, first):
            self.clusters = [first]
            self.buf = bytearray()

        def add(self, slots):
            # Grows the folder one cluster at a time, as a system would when it fills up.
            for s in slots:
                if len(self.buf) and len(self.buf) % CLUSTER == 0:
                    self.clusters.append(take())
                self.buf += s

        def flush(self):
            if self.clusters == [0]:
                # The FAT16 root: its own area before the clusters.
                if len(self.buf) > root_sectors * SECTOR:
                    raise RuntimeError("root directory full")
                writes.append((root_start, bytes(self.buf)))
                return
            for k, c in enumerate(self.clusters):
                part = bytes(self.buf[k * CLUSTER:(k + 1) * CLUSTER])
                writes.append((cluster_off(c), part + bytes(CLUSTER - len(part))))
            for a, b in zip(self.clusters, self.clusters[1:]):
                fat[a] = b
            fat[self.clusters[-1]] = EOC

    def entry_slots(name, name11, attr, cluster, size, t, deleted):
        slots = [bytearray(s) for s in lfn_entries(name, name11)]
        slots.append(bytearray(short_entry(name11, attr, cluster, size, date, t)))
        if deleted:
            for s in slots:
                s[0] = 0xE5
        return slots

    root = Dir(root_cluster)
    root.add([short_entry(b"BENCH      ", 0x08, 0, 0, date, 0)])
    folders = files = deleted_folders = deleted_files = data_bytes = live_bytes = empty_files = 0
    fi = 0
    dir_clusters = {}
    all_dirs = []
    for a in range(TOP):
        top = Dir(take())
        all_dirs.append((top, False))
        folders += 1
        root.add(entry_slots("Top folder %d" % a, b"TOPFOL~%d   " % a, 0x10, top.clusters[0], 0, a << 5, False))
        top.add([short_entry(b".          ", 0x10, top.clusters[0], 0, date, 0),
                 short_entry(b"..         ", 0x10, 0, 0, date, 0)])
        for b in range(SUB):
            gone = (a, b) == DELETED_SUB
            sub = Dir(take())
            all_dirs.append((sub, gone))
            folders += 1
            deleted_folders += gone
            top.add(entry_slots("Sub folder %d" % b, b"SUBFOL~%d   " % b, 0x10, sub.clusters[0], 0, b << 5, gone))
            sub.add([short_entry(b".          ", 0x10, sub.clusters[0], 0, date, 0),
                     short_entry(b"..         ", 0x10, top.clusters[0], 0, date, 0)])
            for d in range(FILES):
                name = file_name(fi)
                size = file_size(fi)
                deleted = gone or fi % 10 == 7
                first = 0
                chain = []
                if size:
                    n = (size + CLUSTER - 1) // CLUSTER
                    chain = [take() for _ in range(n)]
                    first = chain[0]
                    writes.append((cluster_off(first), content(fi, size)))
                    if not deleted:
                        for x, y in zip(chain, chain[1:]):
                            fat[x] = y
                        fat[chain[-1]] = EOC
                sfn = b"D%07d" % fi + EXTS[fi % len(EXTS)][1:4].upper().encode()
                sub.add(entry_slots(name, sfn, 0x20, first, size, ((d // 60) % 24) << 11 | (d % 60) << 5 | d % 30, deleted))
                files += 1
                deleted_files += deleted
                empty_files += size == 0
                data_bytes += size
                live_bytes += 0 if deleted else size
                fi += 1
    for d, gone in all_dirs:
        d.flush()
        if gone:
            for c in d.clusters:
                fat[c] = 0
    root.flush()
    fat_bytes = struct.pack("<%d%s" % (len(fat), "I" if fat32 else "H"), *fat)
    for k in range(nfats):
        img.seek((reserved + k * fat_sectors) * SECTOR)
        img.write(fat_bytes)
    if fat32:
        fsinfo_sector = struct.unpack_from("<H", boot, 0x30)[0]
        img.seek(fsinfo_sector * SECTOR + 488)
        img.write(struct.pack("<II", fat.count(0), state["next"]))
    writes.sort(key=lambda w: w[0])
    for off, data in writes:
        img.seek(off)
        img.write(data)
    img.close()
    write_summary(path, [
        ("filesystem", "FAT%d" % bits),
        ("folders", folders),
        ("files", files),
        ("entries", folders + files),
        ("empty_files", empty_files),
        ("deleted_folders", deleted_folders),
        ("deleted_files", deleted_files),
        ("file_bytes", data_bytes),
        ("live_file_bytes", live_bytes),
    ])


# ---------------------------------------------------------------- raw

def make_raw(path):
    size_bytes = 4 << 30
    if os.path.exists(path):
        os.unlink(path)
    with open(path, "wb") as f:
        f.truncate(size_bytes)
        for k in range(0, size_bytes, 16 << 20):
            f.seek(k)
            f.write(PATTERN)
    write_summary(path, [("bytes", size_bytes)])


# ---------------------------------------------------------------- re-made volumes, a disk

def copy_sparse(src, dst):
    run(["cp", "--sparse=always", src, dst])
    with open(src + ".tsv") as f, open(dst + ".tsv", "w") as g:
        g.write(f.read())


def make_formatted(path, kind):
    """A copy of the volume <kind>.img beside path, re-made over its data as a user would:
    mkfs.fat with the same options (new boot sector, empty FATs and root), or mkntfs -Q (new
    system files; the old MFT records from 64 on and the index blocks stay)."""
    src = os.path.join(os.path.dirname(path), kind + ".img")
    copy_sparse(src, path)
    if kind == "ntfs":
        run(["mkntfs", "-Q", "-F", "-q", "-c", str(CLUSTER), "-s", str(SECTOR), "-L", "Remade", path])
    else:
        mkfs_fat(path, 32 if kind == "fat32" else 16)


DISK_START = 2048


def make_disk(path):
    """A whole disk of the FAT16, FAT32 and NTFS volumes beside path, one after the other from
    sector 2048 with 1 MiB between them, whose partition table (sector 0) is zeroed."""
    folder = os.path.dirname(path)
    if os.path.exists(path):
        os.unlink(path)
    sector = DISK_START
    rows = []
    with open(path, "wb") as out:
        for kind in ("fat16", "fat32", "ntfs"):
            src = os.path.join(folder, kind + ".img")
            size = os.path.getsize(src)
            with open(src, "rb") as f:
                off = 0
                while off < size:
                    block = f.read(8 << 20)
                    if block.strip(b"\0"):
                        out.seek(sector * SECTOR + off)
                        out.write(block)
                    off += len(block)
            rows.append(("part_%s" % kind, "%d+%d" % (sector, size // SECTOR)))
            sector += size // SECTOR + 2048
        out.truncate(sector * SECTOR)
    write_summary(path, [("filesystems", 3)] + rows)


# ---------------------------------------------------------------- exFAT

EXFAT_BYTES = 2 << 30


def exfat_set(name, attr, first, size, deleted, stamp):
    """A file entry set (file, stream extension, names) with its checksum; NoFatChain."""
    units = name.encode("utf-16le")
    n = len(units) // 2
    names = (n + 14) // 15
    e = bytearray(32 * (2 + names))
    struct.pack_into("<BBHH", e, 0, 0x85, 1 + names, 0, attr)
    struct.pack_into("<III", e, 8, stamp, stamp, stamp)
    struct.pack_into("<BBBBHH", e, 32, 0xC0, 0x03, 0, n, 0, 0)
    struct.pack_into("<QIIQ", e, 40, size, 0, first, size)
    for k in range(names):
        e[64 + 32 * k] = 0xC1
        part = units[30 * k:30 * (k + 1)]
        e[64 + 32 * k + 2:64 + 32 * k + 2 + len(part)] = part
    total = 0
    for i, b in enumerate(e):
        if i in (2, 3):
            continue
        total = (((total & 1) << 15) | (total >> 1)) + b & 0xFFFF
    struct.pack_into("<H", e, 2, total)
    if deleted:
        for i in range(0, len(e), 32):
            e[i] &= 0x7F
    return bytes(e)


def make_exfat(path):
    """mkfs.exfat makes the empty volume; the folders and files are written after its root, each
    contiguous (NoFatChain), the bitmap marking what is live. The shape of the FAT32 volume."""
    if os.path.exists(path):
        os.unlink(path)
    with open(path, "wb") as f:
        f.truncate(EXFAT_BYTES)
    run(["mkfs.exfat", "-c", str(CLUSTER), "-L", "BENCH", path])
    img = open(path, "r+b")
    boot = img.read(512)
    fat_off, fat_len, heap, count, root = struct.unpack_from("<IIIII", boot, 0x50)
    cluster = 1 << (boot[0x6C] + boot[0x6D])
    heap_bytes = heap * SECTOR

    def off(c):
        return heap_bytes + (c - 2) * cluster

    img.seek(off(root))
    root_dir = bytearray(img.read(cluster))
    bitmap_cluster = bitmap_len = None
    used_end = root + 1
    for at in range(0, cluster, 32):
        t = root_dir[at]
        if t == 0:
            root_end = at
            break
        if t in (0x81, 0x82):
            first, length = struct.unpack_from("<IQ", root_dir, at + 20)
            used_end = max(used_end, first + (length + cluster - 1) // cluster)
            if t == 0x81:
                bitmap_cluster, bitmap_len = first, length
    img.seek(off(bitmap_cluster))
    bitmap = bytearray(img.read(bitmap_len))
    state = {"next": used_end}

    def take(n):
        c = state["next"]
        state["next"] += n
        if state["next"] > count + 2:
            raise RuntimeError("volume full")
        return c

    def mark(first, n):
        for c in range(first, first + n):
            bitmap[(c - 2) >> 3] |= 1 << ((c - 2) & 7)

    stamp = ((2021 - 1980) << 25) | (3 << 21) | (14 << 16)
    writes = []
    folders = files = deleted_folders = deleted_files = data_bytes = live_bytes = empty_files = 0
    fi = 0
    top_sets = []
    for a in range(FAT_TOP):
        sub_sets = []
        for b in range(FAT_SUB):
            gone = (a, b) == FAT_DELETED_SUB
            entries = []
            for d in range(FAT_FILES):
                size = file_size(fi)
                deleted = gone or fi % 10 == 7
                first = 0
                if size:
                    n = (size + cluster - 1) // cluster
                    first = take(n)
                    writes.append((off(first), content(fi, size)))
                    if not deleted:
                        mark(first, n)
                entries.append(exfat_set(file_name(fi), 0x20, first, size, deleted, stamp | d))
                files += 1
                deleted_files += deleted
                empty_files += size == 0
                data_bytes += size
                live_bytes += 0 if deleted else size
                fi += 1
            data = b"".join(entries)
            n = (len(data) + cluster - 1) // cluster
            first = take(n)
            writes.append((off(first), data))
            if not gone:
                mark(first, n)
            sub_sets.append(exfat_set("Sub folder %d" % b, 0x10, first, n * cluster, gone, stamp))
            folders += 1
            deleted_folders += gone
        data = b"".join(sub_sets)
        n = (len(data) + cluster - 1) // cluster
        first = take(n)
        writes.append((off(first), data))
        mark(first, n)
        top_sets.append(exfat_set("Top folder %d" % a, 0x10, first, n * cluster, False, stamp))
        folders += 1
    data = b"".join(top_sets)
    if root_end + len(data) > cluster:
        raise RuntimeError("root directory full")
    root_dir[root_end:root_end + len(data)] = data
    writes.append((off(root), bytes(root_dir)))
    writes.append((off(bitmap_cluster), bytes(bitmap)))
    writes.sort(key=lambda w: w[0])
    for o, d in writes:
        img.seek(o)
        img.write(d)
    img.close()
    write_summary(path, [
        ("filesystem", "EXFAT"),
        ("folders", folders),
        ("files", files),
        ("deleted_folders", deleted_folders),
        ("deleted_files", deleted_files),
        ("empty_files", empty_files),
        ("file_bytes", data_bytes),
        ("live_file_bytes", live_bytes),
    ])


def main():
    makers = {"exfat": make_exfat, "ntfs": make_ntfs, "fat32": make_fat32, "fat16": make_fat16, "raw": make_raw,
              "ntfs-formatted": lambda p: make_formatted(p, "ntfs"),
              "fat32-formatted": lambda p: make_formatted(p, "fat32"),
              "fat16-formatted": lambda p: make_formatted(p, "fat16"), "disk": make_disk,
              "ntfs-tree": lambda p: make_tree(ntfs_paths(), p), "fat32-tree": lambda p: make_tree(fat_paths(), p)}
    if len(sys.argv) != 3 or sys.argv[1] not in makers:
        sys.exit(__doc__)
    makers[sys.argv[1]](sys.argv[2])


if __name__ == "__main__":
    main()
