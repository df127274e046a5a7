#!/usr/bin/env python3
"""Cuts the seed corpora of the fuzz targets from the test fixture images.

Usage: fuzz/make_seeds.py <fixtures folder> [fragmented.img]: the images tests/fixtures/make_all.sh
makes, and optionally tests/engine_ntfs/fragmented.img.xz unpacked (its $ATTRIBUTE_LIST). The
multi-file virtual disk seeds are written from scratch, also when no folder is given.
Writes fuzz/corpus/<target>/<name>; the seeds are committed, so this runs only when a fixture
or a target changes."""
import os
import struct
import sys
import zlib

here = os.path.dirname(os.path.abspath(__file__))


def put(target, name, data):
    folder = os.path.join(here, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def read(path, offset, length):
    with open(path, "rb") as f:
        f.seek(offset)
        return f.read(length)


def attributes(record):
    """(type, offset, length, non-resident) of each attribute of a FILE record."""
    at = struct.unpack_from("<H", record, 0x14)[0]
    while at + 8 <= len(record):
        kind, length = struct.unpack_from("<II", record, at)
        if kind in (0, 0xFFFFFFFF) or length < 0x18 or at + length > len(record):
            return
        yield kind, at, length, record[at + 8]
        at += length


def unprotect(record):
    """The record with the update sequence undone, as the parsers see it after the fix-up."""
    b = bytearray(record)
    usa, count = struct.unpack_from("<HH", b, 4)
    for k in range(1, count):
        end = k * 512
        if end <= len(b) and usa + 2 * k + 2 <= len(b):
            b[end - 2:end] = b[usa + 2 * k:usa + 2 * k + 2]
    return bytes(b)


def ntfs_seeds(image, tag):
    boot = read(image, 0, 512)
    put("ntfs_boot_sector", tag, boot)
    bps = struct.unpack_from("<H", boot, 0x0B)[0]
    spc = boot[0x0D]
    mft = struct.unpack_from("<Q", boot, 0x30)[0] * spc * bps
    cpr = struct.unpack_from("<b", boot, 0x40)[0]
    size = 1 << -cpr if cpr < 0 else cpr * spc * bps
    kinds_seen = set()
    taken = 0
    lists = 0
    runs = set()
    for n in range(0, 1024):
        raw = read(image, mft + n * size, size)
        if raw[:4] != b"FILE":
            continue
        rec = unprotect(raw)
        attrs = list(attributes(rec))
        kinds = tuple(sorted({(a[0], a[3]) for a in attrs}))
        if n in (0, 5) or (kinds not in kinds_seen and taken < 12):
            put("ntfs_record", f"{tag}-record-{n}", raw)
            kinds_seen.add(kinds)
            taken += 1
        for kind, at, length, nonres in attrs:
            if nonres == 1:
                pairs = struct.unpack_from("<H", rec, at + 0x20)[0]
                seed = bytes([spc.bit_length() - 1]) + rec[at + pairs:at + length]
                # A few of each length of run list.
                if len(runs) < 12 and (kind, len(seed.rstrip(b"\0"))) not in runs:
                    runs.add((kind, len(seed.rstrip(b"\0"))))
                    put("ntfs_runs", f"{tag}-{n}-{kind:x}", seed)
                if kind == 0x20 and lists < 3:
                    # A non-resident list: its record, and its value read from its first run.
                    lists += 1
                    put("ntfs_attribute_list", f"{tag}-{n}-record", raw)
                    h = rec[at + pairs]
                    count = int.from_bytes(rec[at + pairs + 1:at + pairs + 1 + (h & 15)], "little")
                    lcn = int.from_bytes(rec[at + pairs + 1 + (h & 15):at + pairs + 1 + (h & 15) + (h >> 4)], "little")
                    used = struct.unpack_from("<Q", rec, at + 0x30)[0]
                    put("ntfs_attribute_list", f"{tag}-{n}", read(image, lcn * spc * bps, min(used, count * spc * bps)))
                if kind == 0xA0 and n == 5:
                    lcn_bytes = rec[at + pairs] >> 4
                    len_bytes = rec[at + pairs] & 15
                    lcn = int.from_bytes(rec[at + pairs + 1 + len_bytes:at + pairs + 1 + len_bytes + lcn_bytes], "little")
                    put("ntfs_record", f"{tag}-indx-root", read(image, lcn * spc * bps, 4096))
            elif kind == 0x20 and lists < 3:
                lists += 1
                vlen, voff = struct.unpack_from("<IH", rec, at + 0x10)
                put("ntfs_attribute_list", f"{tag}-{n}", rec[at + voff:at + voff + vlen])
                put("ntfs_attribute_list", f"{tag}-{n}-record", raw)


def fat_seeds(image, tag):
    boot = read(image, 0, 512)
    put("fat_boot_sector", tag, boot)
    bps, spc, reserved, fats, roots, _, _, fat16 = struct.unpack_from("<HBHBHHBH", boot, 0x0B)
    fatsz = fat16 or struct.unpack_from("<I", boot, 0x24)[0]
    first = (reserved + fats * fatsz) * bps
    cluster = spc * bps
    data = first + roots * 32
    if roots:
        root = read(image, first, roots * 32)
    else:
        rc = struct.unpack_from("<I", boot, 0x2C)[0]
        root = read(image, data + (rc - 2) * cluster, cluster)
    put("fat_directory", f"{tag}-root", root[:4096])
    subs = 0
    for at in range(0, len(root), 32):
        e = root[at:at + 32]
        if e[0] in (0, 0xE5) or e[11] == 0x0F or not e[11] & 0x10 or e[0] == 0x2E:
            continue
        cl = struct.unpack_from("<H", e, 26)[0] | (struct.unpack_from("<H", e, 20)[0] << 16)
        if cl >= 2 and subs < 3:
            put("fat_directory", f"{tag}-dir-{cl}", read(image, data + (cl - 2) * cluster, min(cluster, 4096)))
            subs += 1


def lznt1_seeds(image):
    """The allocated clusters of the compressed units of ntfs-extents.img's compressed files."""
    with open(image + ".manifest.tsv", encoding="utf-8") as f:
        rows = [l.rstrip("\n").split("\t") for l in f if l.startswith("entry\t")]
    cluster = 4096
    for row in rows:
        path, extent = row[10], row[8]
        if not path.startswith("/Compressed/") or row[1] != "f":
            continue
        runs = [(lcn, int(count)) for lcn, count in (part.split("+") for part in extent.split(","))]
        vcn = 0
        for k, (lcn, count) in enumerate(runs[:-1]):
            if lcn != "hole" and runs[k + 1][0] == "hole":
                # The part of the run in the unit whose sparse tail follows: 16 clusters a unit.
                first = max(vcn, (vcn + count - 1) // 16 * 16)
                start = int(lcn) + first - vcn
                name = os.path.basename(path).split(".")[0]
                put("lznt1", f"{name}-{start}", read(image, start * cluster, (vcn + count - first) * cluster))
                break
            vcn += count


def index_seeds(image, tag, count=3):
    """The first directory index buffers of a volume, as they lie on it (before the fix-up)."""
    with open(image, "rb") as f:
        data = f.read()
    pos = n = 0
    while n < count:
        pos = data.find(b"INDX", pos)
        if pos < 0:
            return
        if pos % 512 == 0:
            put("ntfs_index_entries", f"{tag}-indx-{n}", data[pos:pos + 4096])
            n += 1
        pos += 4


# The virtual_disk target reads its input as files apart by this: the disk, then "f1", "f2" ...
NEXT_FILE = b"\n@@next-file@@\n"


def vmdk_descriptor(create_type, lines):
    text = "# Disk DescriptorFile\nversion=1\nCID=fffffffe\nparentCID=ffffffff\n"
    text += 'createType="%s"\n\n# Extent description\n' % create_type
    return (text + "".join(line + "\n" for line in lines)).encode()


def sector(n, salt):
    return struct.pack("<QB", n, salt) + bytes((n * 37 + i * 11 + salt * 101) & 0xFF for i in range(9, 512))


def vmdk_sparse(capacity, grain, sectors, salt):
    """A sparse extent: header, directory, one 512-entry table, then the grains of sectors."""
    tables = (capacity + 512 * grain - 1) // (512 * grain)
    gd_sectors = (tables * 4 + 511) // 512
    table_at = 1 + gd_sectors
    header = bytearray(512)
    struct.pack_into("<4sIIQQQQIQQQ", header, 0, b"KDMV", 1, 3, capacity, grain, 0, 0, 512, 0, 1, table_at + 4)
    grains = sorted({s // grain for s in sectors})
    directory = bytearray(gd_sectors * 512)
    struct.pack_into("<I", directory, 0, table_at)
    table = bytearray(2048)
    data = bytearray()
    for i, g in enumerate(grains):
        struct.pack_into("<I", table, 4 * g, table_at + 4 + i * grain)
        body = bytearray(grain * 512)
        for s in sectors:
            if s // grain == g:
                body[(s % grain) * 512:(s % grain + 1) * 512] = sector(s, salt)
        data += body
    return bytes(header + directory + table + data)


def vhd_footer(size, disk_type):
    f = bytearray(512)
    struct.pack_into(">8sIIQ", f, 0, b"conectix", 2, 0x10000, 512)
    struct.pack_into(">QQ", f, 40, size, size)
    struct.pack_into(">I", f, 60, disk_type)
    struct.pack_into(">I", f, 64, ~sum(f) & 0xFFFFFFFF)
    return bytes(f)


def vhd(size, block, disk_type, sectors, salt, parent=""):
    """A dynamic (3) or differencing (4) VHD holding sectors, with the parent name given."""
    blocks = (size + block - 1) // block
    table_bytes = (blocks * 4 + 511) // 512 * 512
    dyn = bytearray(1024)
    struct.pack_into(">8sQQIII", dyn, 0, b"cxsparse", 0xFFFFFFFFFFFFFFFF, 1536, 0x10000, blocks, block)
    name = parent.encode("utf-16-be")[:510]
    dyn[64:64 + len(name)] = name
    struct.pack_into(">I", dyn, 36, ~sum(dyn) & 0xFFFFFFFF)
    table = bytearray(b"\xff" * table_bytes)
    data = bytearray()
    per = block // 512
    at = (1536 + table_bytes) // 512
    for b in sorted({s // per for s in sectors}):
        struct.pack_into(">I", table, 4 * b, at)
        bitmap = bytearray(512 if disk_type == 4 else b"\xff" * 512)
        body = bytearray(block)
        for s in sectors:
            if s // per == b:
                i = s % per
                bitmap[i // 8] |= 0x80 >> (i % 8)
                body[i * 512:(i + 1) * 512] = sector(s, salt)
        data += bitmap + body
        at += (512 + block) // 512
    return vhd_footer(size, disk_type) + bytes(dyn) + bytes(table) + bytes(data) + vhd_footer(size, disk_type)


def qed_wrapped():
    """A QED of 4 KiB clusters and one-cluster tables whose L2 entry 0 is 2^64 - 512."""
    b = bytearray(0x3000)
    struct.pack_into("<IIIIQQQQQ", b, 0, 0x00444551, 0x1000, 1, 0x1000, 0, 0, 0, 0x1000, 64 * 1024)
    struct.pack_into("<Q", b, 0x1000, 0x2000)
    struct.pack_into("<Q", b, 0x2000, 2 ** 64 - 512)
    return bytes(b)


def vdi_wrapped():
    """A VDI whose block 0 lies at data offset + 0xFFFFFFFD * (1 MiB + extra) + extra = 2^64."""
    b = bytearray(1024)
    struct.pack_into("<III", b, 64, 0xBEDA107F, 0x00010001, 400)
    struct.pack_into("<II", b, 340, 512, 0x100004)
    struct.pack_into("<QIII", b, 368, 4 << 20, 1 << 20, 0xFFF00002, 4)
    struct.pack_into("<IIII", b, 512, 0xFFFFFFFD, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF)
    return bytes(b)


def guid(text):
    """A GUID as VHDX stores it: the first three fields little-endian."""
    h = bytes.fromhex(text.replace("-", ""))
    return h[3::-1] + h[5:3:-1] + h[7:5:-1] + h[8:]


def vhdx_wrapped():
    """A VHDX of one 2 MiB block at 2^64 - 1 MiB: its second MiB would start at byte 0."""
    b = bytearray(0x33000)
    b[0:8] = b"vhdxfile"
    struct.pack_into("<4sIQ", b, 0x10000, b"head", 0, 1)
    struct.pack_into("<H", b, 0x10000 + 66, 1)
    struct.pack_into("<4sII", b, 0x30000, b"regi", 0, 2)
    regions = [("2DC27766-F623-4200-9D64-115E9BFD4A08", 0x31000), ("8B7CA206-4790-4B9A-B8FE-575F050F886E", 0x32000)]
    for i, (g, at) in enumerate(regions):
        struct.pack_into("<16sQII", b, 0x30010 + 32 * i, guid(g), at, 0x1000, 1)
    struct.pack_into("<Q", b, 0x31000, 0xFFFFFFFFFFF00006)
    items = [("CAA16737-FA36-4D43-B3B6-33F0AA44E76B", struct.pack("<II", 2 << 20, 0)),
             ("2FA54224-CD1B-4876-B211-5DBED83BF4B8", struct.pack("<Q", 2 << 20)),
             ("BECA12AB-B2E6-4523-93EF-C309E000C746", bytes(range(16))),
             ("8141BF1D-A96F-4709-BA47-F233A8FAAB5F", struct.pack("<I", 512)),
             ("CDA348C7-445D-4471-9CC9-E9885251C556", struct.pack("<I", 512))]
    struct.pack_into("<8sHH", b, 0x32000, b"metadata", 0, len(items))
    for i, (g, value) in enumerate(items):
        at = 0x100 + 0x20 * i
        struct.pack_into("<16sIII", b, 0x32000 + 32 + 32 * i, guid(g), at, len(value), 4)
        b[0x32000 + at:0x32000 + at + len(value)] = value
    return bytes(b)


def vhdx_small(differencing, parent=None):
    """A VHDX of two 1 MiB blocks, the data of block 0 at byte 0 of the file. A differencing one
    has block 1 present in part (its sector bitmap also at byte 0) and a locator naming parent."""
    b = bytearray(0x52000)
    b[0:8] = b"vhdxfile"
    struct.pack_into("<4sIQ", b, 0x10000, b"head", 0, 1)
    struct.pack_into("<H", b, 0x10000 + 66, 1)
    struct.pack_into("<4sII", b, 0x30000, b"regi", 0, 2)
    regions = [("2DC27766-F623-4200-9D64-115E9BFD4A08", 0x40000, 0x9000),
               ("8B7CA206-4790-4B9A-B8FE-575F050F886E", 0x50000, 0x2000)]
    for i, (g, at, length) in enumerate(regions):
        struct.pack_into("<16sQII", b, 0x30010 + 32 * i, guid(g), at, length, 1)
    struct.pack_into("<Q", b, 0x40000, 6)
    items = [("CAA16737-FA36-4D43-B3B6-33F0AA44E76B", struct.pack("<II", 1 << 20, 2 if differencing else 0)),
             ("2FA54224-CD1B-4876-B211-5DBED83BF4B8", struct.pack("<Q", 2 << 20)),
             ("BECA12AB-B2E6-4523-93EF-C309E000C746", bytes(range(16))),
             ("8141BF1D-A96F-4709-BA47-F233A8FAAB5F", struct.pack("<I", 512)),
             ("CDA348C7-445D-4471-9CC9-E9885251C556", struct.pack("<I", 512))]
    if differencing:
        struct.pack_into("<Q", b, 0x40008, 7)
        struct.pack_into("<Q", b, 0x40000 + 8 * 4096, 6)
        key, value = "relative_path".encode("utf-16-le"), parent.encode("utf-16-le")
        locator = guid("B04AEFB7-D19E-4A81-B789-25B8E9445913") + struct.pack("<HH", 0, 1)
        locator += struct.pack("<IIHH", 32, 32 + len(key), len(key), len(value)) + key + value
        items.append(("A8D35F2D-B30B-454D-ABF7-D3D84834AB0C", locator))
    struct.pack_into("<8sHH", b, 0x50000, b"metadata", 0, len(items))
    for i, (g, value) in enumerate(items):
        at = 0x100 + 0x80 * i
        struct.pack_into("<16sIII", b, 0x50000 + 32 + 32 * i, guid(g), at, len(value), 4)
        b[0x50000 + at:0x50000 + at + len(value)] = value
    return bytes(b)


def virtual_disk_seeds():
    flat = [b"".join(sector(e * 16 + s, 1) for s in range(16)) for e in range(2)]
    put("virtual_disk", "split-flat", NEXT_FILE.join([
        vmdk_descriptor("twoGbMaxExtentFlat", ['RW 16 FLAT "f1" 0', 'RW 16 FLAT "f2" 0'])] + flat))
    put("virtual_disk", "split-sparse", NEXT_FILE.join([
        vmdk_descriptor("twoGbMaxExtentSparse", ['RW 16 SPARSE "f1"', 'RW 16 SPARSE "f2"', 'RW 16 SPARSE "f3"']),
        vmdk_sparse(16, 8, [0, 1, 9], 2), vmdk_sparse(16, 8, [15], 3)]))
    # Flat, sparse, zero and missing extents, one file named twice and a flat offset.
    put("virtual_disk", "mixed-extents", NEXT_FILE.join([
        vmdk_descriptor("monolithicFlat", ['RW 8 FLAT "f1" 4', 'RW 16 SPARSE "f2"', 'RW 8 ZERO ""', 'RW 8 FLAT "f1" 0',
                                           'RDONLY 16 SPARSE "f2"', 'RW 8 FLAT "f7" 0']),
        flat[0], vmdk_sparse(16, 8, [2, 12], 4)]))
    size, block = 64 * 1024, 4096
    put("virtual_disk", "vhd-chain", NEXT_FILE.join([
        vhd(size, block, 4, [1, 9], 5, "D:\\vms\\f1"), vhd(size, block, 4, [2, 9, 100], 6, "f2"),
        vhd(size, block, 3, [0, 1, 2, 3, 64, 127], 7)]))
    # Table entries whose file offsets wrap past 2^64.
    put("virtual_disk", "qed-wrapped", qed_wrapped())
    put("virtual_disk", "vdi-wrapped", vdi_wrapped())
    put("virtual_disk", "vhdx-wrapped", vhdx_wrapped())
    # A delta whose parent is not there.
    delta = vmdk_descriptor("monolithicSparse", ['RW 16 SPARSE "f1"']).replace(
        b"parentCID=ffffffff\n", b'parentCID=1234abcd\nparentFileNameHint="base.vmdk"\n')
    put("virtual_disk", "vmdk-delta", NEXT_FILE.join([delta, vmdk_sparse(16, 8, [0, 9], 8)]))
    put("virtual_disk", "vhdx-differencing", NEXT_FILE.join([vhdx_small(True, "f1"), vhdx_small(False)]))
    # VMDK extents of kinds that are not read: SEsparse alone, and named by a descriptor.
    sesparse = struct.pack("<QQQQ", 0xCAFEBABE, 0x200000001, 1 << 21, 8) + bytes(4096 - 32)
    put("virtual_disk", "vmdk-sesparse", sesparse)
    put("virtual_disk", "vmdk-sesparse-extent", NEXT_FILE.join([
        vmdk_descriptor("monolithicFlat", ['RW 2048 FLAT "f1" 0']), sesparse]))
    # A Parallels bundle's descriptor with a raw part and a missing one.
    put("virtual_disk", "parallels-bundle", NEXT_FILE.join([parallels_descriptor([(0, 16, "Plain", "f1"), (16, 32, "Compressed", "f2")]),
                                                            b"".join(sector(s, 9) for s in range(16))]))
    put("parallels_descriptor", "two-parts.xml", parallels_descriptor([(0, 8192, "Compressed", "a.hds"), (8192, 16384, "Plain", "b.hds")]))
    put("parallels_descriptor", "snapshots.xml", parallels_descriptor([(0, 8192, "Compressed", "a.hds")], images=2))


def parallels_descriptor(parts, images=1):
    text = "<?xml version='1.0' encoding='UTF-8'?>\n<Parallels_disk_image Version=\"1.0\">\n"
    text += "  <Disk_Parameters>\n    <Disk_size>%d</Disk_size>\n    <Heads>16</Heads>\n  </Disk_Parameters>\n" % parts[-1][1]
    text += "  <StorageData>\n"
    for start, end, kind, name in parts:
        text += "    <Storage>\n      <Start>%d</Start>\n      <End>%d</End>\n      <Blocksize>2048</Blocksize>\n" % (start, end)
        for i in range(images):
            text += ("      <Image>\n        <GUID>{5fbaabe3-6958-40ff-92a7-860e329aab4%d}</GUID>\n"
                     "        <Type>%s</Type>\n        <File>%s</File>\n      </Image>\n" % (i, kind, name))
        text += "    </Storage>\n"
    text += "  </StorageData>\n</Parallels_disk_image>\n"
    return text.encode()


def fat_entry(name, attr, cluster, size=0):
    """A short-name entry: 11-byte name, attributes, first cluster, size (dated 2021-03-09)."""
    e = bytearray(32)
    e[0:11] = name
    e[11] = attr
    struct.pack_into("<HHHH", e, 14, 0x5000, 0x5269, 0x5269, cluster >> 16)
    struct.pack_into("<HHHI", e, 22, 0x5000, 0x5269, cluster & 0xFFFF, size)
    return bytes(e)


def fat_chain_level():
    """One level of a folder chain thousands deep: its dot entries, the next level "D", a file and
    a folder "E" after it."""
    level = (fat_entry(b".          ", 0x10, 40) + fat_entry(b"..         ", 0x10, 39) + fat_entry(b"D          ", 0x10, 41)
             + fat_entry(b"F       TXT", 0x20, 42, 6) + fat_entry(b"E          ", 0x10, 43))
    put("fat_directory", "folder-chain-level", level + bytes(2048 - len(level)))


def exfat_seeds(image, tag):
    """The boot region, and the directory clusters (those that begin with a file entry, live or
    deleted) of an exFAT volume."""
    boot = read(image, 0, 12 * 512)
    put("exfat_boot_region", tag, boot)
    heap, = struct.unpack_from("<I", boot, 0x58)
    count, = struct.unpack_from("<I", boot, 0x5C)
    cluster = 1 << (boot[0x6C] + boot[0x6D])
    found = 0
    for c in range(2, min(count + 2, 2000)):
        data = read(image, heap * 512 + (c - 2) * cluster, cluster)
        if data[:1] in (b"\x83", b"\x85", b"\x05") and found < 8:
            put("exfat_directory", "%s-dir-%d" % (tag, c), data)
            found += 1


def carve_row(folder_sig):
    """The row index of the carving table for a signature (the order of CarveTypes.cpp)."""
    rows = [b"\xff\xd8\xff", b"\x89PNG", b"GIF89a", b"GIF87a", b"BM", b"II*\0", b"MM\0*", b"%PDF-", b"PK\x03\x04"]
    # The rows after the nine above, up to the compound file's.
    later = {b"BZh": 21, b"7z\xBC\xAF\x27\x1C": 23, b"\xFF\xFB": 27, b"\xD0\xCF\x11\xE0": 29, b"MZ": 30, b"\x1A\x45\xDF\xA3": 31, b"Rar!\x1A\x07\x00": 32,
             b"Rar!\x1A\x07\x01\x00": 33}
    return later[folder_sig] if folder_sig in later else rows.index(folder_sig)


def carve_chain_seeds():
    """Crafted chains that once made the content pass walk the same structure at every sector:
    one repeated byte, ZIP local headers at every sector, JPEG SOI+COM segments chained over the
    sectors' starts, compound file and MZ headers claiming sectors far on. Byte 0 picks the row (255: the text row, the last), byte 1 bit 0 says final."""
    n = 128
    zip_sector = (b"PK\x03\x04" + struct.pack("<HHHHHIIIHH", 20, 0, 0, 0, 0, 0, 481, 481, 1, 0) + b"a").ljust(512, b"x")
    jpeg_sector = (b"\xff\xd8\xff\xfe" + struct.pack(">H", 510)).ljust(512, b"j")
    put("carve_types", "chain-repeated-byte", bytes([255, 1]) + b"a" * (n * 512))
    put("carve_types", "chain-zip-local-headers", bytes([carve_row(b"PK\x03\x04"), 1]) + zip_sector * n)
    put("carve_types", "chain-jpeg-soi-com", bytes([carve_row(b"\xff\xd8\xff"), 1]) + jpeg_sector * n)
    # Compound file headers whose FAT sectors lie far on, on other headers; "MZ" headers whose PE
    # header lies far on.
    compound = (b"\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1" + bytes(16) + struct.pack("<HHHHH", 0x3E, 3, 0xFFFE, 9, 6) + bytes(6)
                + struct.pack("<IIIIIIIII", 0, 4, 0, 0, 4096, 0xFFFFFFFE, 0, 0xFFFFFFFE, 0)
                + struct.pack("<IIII", 127, 126, 125, 124)).ljust(512, b"\xff")
    mz = (b"MZ" + bytes(58) + struct.pack("<I", 0x8000)).ljust(512, b"\0")
    put("carve_types", "chain-compound-headers", bytes([carve_row(b"\xD0\xCF\x11\xE0"), 1]) + compound * n)
    put("carve_types", "chain-mz-headers", bytes([carve_row(b"MZ"), 1]) + mz * n)


def carve_compound_seed():
    """A compound file: header, one FAT sector, the directory (the root and a WordDocument
    stream) and the stream's sectors."""
    end, free = 0xFFFFFFFE, 0xFFFFFFFF
    fat = [0xFFFFFFFD, end, 3, 4, 5, 6, 7, 8, 9, end] + [free] * 118
    def entry(name, kind, start, size, child=free):
        n = name.encode("utf-16-le") + b"\0\0"
        return (n.ljust(64, b"\0") + struct.pack("<HBBIII", len(n), kind, 1, free, free, child) + bytes(36)
                + struct.pack("<IQ", start, size))
    header = (b"\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1" + bytes(16) + struct.pack("<HHHHH", 0x3E, 3, 0xFFFE, 9, 6) + bytes(6)
              + struct.pack("<IIIIIIIII", 0, 1, 1, 0, 4096, end, 0, end, 0) + struct.pack("<I", 0)
              + struct.pack("<I", free) * 108)
    directory = (entry("Root Entry", 5, end, 0, 1) + entry("WordDocument", 2, 2, 4096)).ljust(512, b"\0")
    stream = (b"the words of the document\n" * 160)[:4096]
    data = header + b"".join(struct.pack("<I", v) for v in fat) + directory + stream
    put("carve_types", "letter-doc", bytes([carve_row(b"\xD0\xCF\x11\xE0"), 0]) + data)


def carve_pe_seed():
    """A program of two sections, with a certificate table after them."""
    dos = (b"MZ" + bytes(58) + struct.pack("<I", 0x80)).ljust(0x80, b"\0")
    coff = b"PE\0\0" + struct.pack("<HHIIIHH", 0x8664, 2, 0, 0, 0, 240, 0x22)
    opt = struct.pack("<HBBIIIII", 0x20B, 14, 0, 0x200, 0x200, 0, 0x1000, 0x1000) + struct.pack("<Q", 0x140000000)
    opt += struct.pack("<IIHHHHHHIIIIHH", 0x1000, 0x200, 6, 0, 0, 0, 6, 0, 0, 0x3000, 0x200, 0, 3, 0x8160)
    opt += struct.pack("<QQQQ", 0x100000, 0x1000, 0x100000, 0x1000) + struct.pack("<II", 0, 16)
    opt += bytes(4 * 8) + struct.pack("<II", 0x600, 16) + bytes(11 * 8)
    sections = (b".text\0\0\0" + struct.pack("<IIIIIIHHI", 0x10, 0x1000, 0x200, 0x200, 0, 0, 0, 0, 0x60000020)
                + b".data\0\0\0" + struct.pack("<IIIIIIHHI", 0x10, 0x2000, 0x200, 0x400, 0, 0, 0, 0, 0xC0000040))
    data = ((dos + coff + opt + sections).ljust(0x200, b"\0") + b"\x31\xC0\xC3".ljust(0x200, b"\xCC")
            + b"data".ljust(0x200, b"\0") + struct.pack("<IHH", 16, 0x200, 2) + bytes(8))
    put("carve_types", "tool-exe", bytes([carve_row(b"MZ"), 0]) + data)


def carve_container_seeds():
    """A Matroska file of one track, its tracks and a cluster of blocks (CRC-32 elements first),
    and RAR archives of versions 4 and 5 of two stored files."""
    def size(n):
        return bytes([0x80 | n]) if n < 0x7F else struct.pack(">Q", n | (1 << 56))
    def element(ident, body, crc=False):
        if crc:
            body = b"\xBF\x84" + struct.pack("<I", zlib.crc32(body)) + body
        return ident + size(len(body)) + body
    head = element(b"\x1A\x45\xDF\xA3", element(b"\x42\x86", b"\x01") + element(b"\x42\xF7", b"\x01")
                   + element(b"\x42\xF2", b"\x04") + element(b"\x42\xF3", b"\x08") + element(b"\x42\x82", b"matroska"))
    tracks = element(b"\x16\x54\xAE\x6B", element(b"\xAE", element(b"\xD7", b"\x01") + element(b"\x83", b"\x02")), True)
    blocks = b"".join(element(b"\xA3", b"\x81" + struct.pack(">h", 20 * k) + b"\x80" + bytes([k]) * 40) for k in range(12))
    cluster = element(b"\x1F\x43\xB6\x75", element(b"\xE7", b"\x00") + blocks, True)
    segment = tracks + cluster
    mkv = head + b"\x18\x53\x80\x67" + struct.pack(">Q", len(segment) | (1 << 56)) + segment
    put("carve_types", "blocks-mkv", bytes([carve_row(b"\x1A\x45\xDF\xA3"), 0]) + mkv)
    live = head + b"\x18\x53\x80\x67\x01\xFF\xFF\xFF\xFF\xFF\xFF\xFF" + segment + segment[len(tracks):]
    put("carve_types", "live-mkv", bytes([carve_row(b"\x1A\x45\xDF\xA3"), 1]) + live)
    files = [(b"notes.txt", b"the notes of the day\n" * 30), (b"more.txt", b"more words\n" * 50)]
    def block4(kind, flags, body, data=b""):
        h = struct.pack("<BHH", kind, flags, 7 + len(body)) + body
        return struct.pack("<H", zlib.crc32(h) & 0xFFFF) + h + data
    rar4 = b"Rar!\x1A\x07\x00" + block4(0x73, 0, bytes(6))
    for name, data in files:
        rar4 += block4(0x74, 0x8000, struct.pack("<IIBIIBBHI", len(data), len(data), 3, zlib.crc32(data), 0, 29, 0x30,
                                                 len(name), 0x81A4) + name, data)
    rar4 += block4(0x7B, 0x4000, b"")
    put("carve_types", "stored-rar4", bytes([carve_row(b"Rar!\x1A\x07\x00"), 0]) + rar4)
    def vint(n):
        out = b""
        while n >= 0x80:
            out += bytes([n & 0x7F | 0x80])
            n >>= 7
        return out + bytes([n])
    def block5(kind, fields, data=b""):
        body = vint(kind) + vint(2 if data else 0) + (vint(len(data)) if data else b"") + fields
        return struct.pack("<I", zlib.crc32(vint(len(body)) + body)) + vint(len(body)) + body + data
    rar5 = b"Rar!\x1A\x07\x01\x00" + block5(1, vint(0))
    for name, data in files:
        rar5 += block5(2, vint(4) + vint(len(data)) + vint(0x1A4) + struct.pack("<I", zlib.crc32(data)) + vint(0) + vint(1)
                       + vint(len(name)) + name, data)
    rar5 += block5(5, vint(0))
    put("carve_types", "stored-rar5", bytes([carve_row(b"Rar!\x1A\x07\x01\x00"), 0]) + rar5)


def carve_checked_seeds():
    """A bzip2 stream whose second block holds other bytes (its stated CRCs still add up, only
    unpacking tells), and a PDF's tail of cross-references and trailer (no text)."""
    import bz2
    words, seed, text = [b"sector", b"cluster", b"volume", b"record"], 7, bytearray()
    while len(text) < 250000:
        seed = (seed * 1664525 + 1013904223) & 0xFFFFFFFF
        text += words[seed >> 30] + b" %d " % (seed >> 16 & 1023) + (b"\n" if seed & 15 == 0 else b"")
    packed = bytearray(bz2.compress(bytes(text), 1))
    middle = len(packed) // 2
    noise = bytearray()
    while len(noise) < 2048:
        seed = (seed * 1664525 + 1013904223) & 0xFFFFFFFF
        noise.append(seed >> 24)
    gapped = packed[:middle] + noise + packed[middle:]
    put("carve_types", "bz2-other-bytes-inside", bytes([carve_row(b"BZh"), 1]) + bytes(gapped))
    tail = (b"xref\n0 4\n0000000000 65535 f \n0000000009 00000 n \n0000000058 00000 n \n"
            b"0000000115 00000 n \ntrailer\n<< /Size 4 /Root 1 0 R >>\nstartxref\n1234\n%%EOF\n")
    put("carve_types", "pdf-tail-no-txt", bytes([255, 1]) + tail + bytes(512 - len(tail) % 512))
    # 7z archives whose streams are unpacked to check their CRCs (LZMA with its header packed,
    # LZMA2 not solid), whole and with other bytes inside.
    import shutil, subprocess, tempfile
    if not shutil.which("7z"):
        return
    with tempfile.TemporaryDirectory() as temp:
        for i in range(4):
            with open(os.path.join(temp, "notes%d.txt" % i), "wb") as f:
                f.write(text[i * 20000:(i + 1) * 20000])
        names = [os.path.join(temp, "notes%d.txt" % i) for i in range(4)]
        for name, options in (("lzma-7z", ["-m0=LZMA", "-mhc=on"]), ("lzma2-7z", ["-ms=off"])):
            archive = os.path.join(temp, name + ".7z")
            subprocess.run(["7z", "a", "-bd", "-t7z"] + options + [archive] + names, check=True,
                           stdout=subprocess.DEVNULL)
            with open(archive, "rb") as f:
                data = bytearray(f.read())
            put("carve_types", name, bytes([carve_row(b"7z\xBC\xAF\x27\x1C"), 1]) + bytes(data))
            middle = len(data) // 2
            data[middle:middle + 1024] = noise[:1024]
            put("carve_types", name + "-other-bytes-inside", bytes([carve_row(b"7z\xBC\xAF\x27\x1C"), 1]) + bytes(data))


def carve_bounded_seeds():
    """Files whose end the validators find by unpacking: 7z folders of a filter before LZMA2, of
    Deflate and BZip2 and of a coder not unpacked here, a ZIP entry whose sizes follow it broken off, a PDF broken
    inside a deflated stream whose length lies in another object, an MP3 without an Info frame."""
    import io, shutil, subprocess, tempfile, zipfile
    seed, text = 11, bytearray()
    while len(text) < 60000:
        seed = (seed * 1664525 + 1013904223) & 0xFFFFFFFF
        text += b"row %d %d\n" % (seed >> 20, seed & 1023)

    class Stream(io.RawIOBase):
        def __init__(self): self.b = bytearray()
        def writable(self): return True
        def write(self, d): self.b += d; return len(d)
    out = Stream()
    with zipfile.ZipFile(out, "w") as z:
        z.writestr(zipfile.ZipInfo("a.txt", (2020, 1, 2, 3, 4, 6)), bytes(text[:3000]), compress_type=zipfile.ZIP_DEFLATED)
        z.writestr(zipfile.ZipInfo("b.txt", (2020, 1, 2, 3, 4, 6)), bytes(text), compress_type=zipfile.ZIP_DEFLATED)
    cut = bytes(out.b[:len(out.b) // 2 // 512 * 512])
    put("carve_types", "zip-streamed-broken", bytes([carve_row(b"PK\x03\x04"), 0]) + cut + bytes(8192))
    body = zlib.compress(bytes(text))
    pdf = (b"%PDF-1.5\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n"
           b"2 0 obj\n<< /Type /Pages /Kids [3 0 R] /Count 1 >>\nendobj\n"
           b"3 0 obj\n<< /Type /Page /Parent 2 0 R /Contents 4 0 R >>\nendobj\n"
           b"4 0 obj\n<< /Length 5 0 R /Filter /FlateDecode >>\nstream\n") + body
    pdf = pdf[:len(pdf) * 3 // 4 // 512 * 512]
    put("carve_types", "pdf-deflated-broken", bytes([carve_row(b"%PDF-"), 0]) + pdf + bytes(8192))
    if shutil.which("7z"):
        with tempfile.TemporaryDirectory() as temp:
            name = os.path.join(temp, "notes.txt")
            with open(name, "wb") as f:
                f.write(text)
            for tag, options in (("bcj-7z", ["-mf=BCJ"]), ("delta-7z", ["-mf=Delta:4"]), ("ppmd-7z", ["-m0=PPMd"]),
                                 ("bzip2-7z", ["-m0=BZip2", "-mf=off"]), ("deflate-7z", ["-m0=Deflate", "-mf=off"])):
                archive = os.path.join(temp, tag + ".7z")
                subprocess.run(["7z", "a", "-bd", "-t7z"] + options + [archive, name], check=True,
                               stdout=subprocess.DEVNULL)
                with open(archive, "rb") as f:
                    put("carve_types", tag, bytes([carve_row(b"7z\xBC\xAF\x27\x1C"), 1]) + f.read())
    if shutil.which("lame"):
        with tempfile.TemporaryDirectory() as temp:
            wav = os.path.join(temp, "a.wav")
            pcm = bytes((i * 7 & 0xFF) for i in range(2 * 2 * 22050))
            with open(wav, "wb") as f:
                f.write(b"RIFF" + struct.pack("<I", 36 + len(pcm)) + b"WAVEfmt " +
                        struct.pack("<IHHIIHH", 16, 1, 2, 44100, 44100 * 4, 4, 16) + b"data" + struct.pack("<I", len(pcm)) + pcm)
            mp3 = os.path.join(temp, "a.mp3")
            subprocess.run(["lame", "--quiet", "-t", wav, mp3], check=True)
            with open(mp3, "rb") as f:
                data = f.read()
            put("carve_types", "mp3-no-info-broken", bytes([carve_row(b"\xFF\xFB"), 0]) + data[:len(data) // 2] + bytes(1024))

def main():
    virtual_disk_seeds()
    carve_container_seeds()
    fat_chain_level()
    carve_chain_seeds()
    carve_compound_seed()
    carve_pe_seed()
    carve_checked_seeds()
    carve_bounded_seeds()
    if len(sys.argv) < 2:
        return
    fixtures = sys.argv[1]
    path = lambda name: os.path.join(fixtures, name)
    for name in ("ntfs-main.img", "ntfs-edit.img"):
        ntfs_seeds(path(name), name.split(".")[0])
    if len(sys.argv) > 2:
        ntfs_seeds(sys.argv[2], "fragmented")
    lznt1_seeds(path("ntfs-extents.img"))
    index_seeds(path("ntfs-main.img"), "ntfs-main")
    for name in ("fat16.img", "fat32.img"):
        fat_seeds(path(name), name.split(".")[0])
    # Boot sectors of volumes of 4,096-byte sectors (4 KiB MFT records written as 0xF4).
    put("ntfs_boot_sector", "ntfs-4k", read(path("ntfs-4k.img"), 0, 512))
    for name in ("fat16-4k.img", "fat32-4k.img"):
        put("fat_boot_sector", name.split(".")[0], read(path(name), 0, 512))
    # FAT12, media byte 0xF0, and boot values no FAT volume has.
    put("fat_boot_sector", "fat12", read(path("fat12.img"), 0, 512))
    media = read(path("fat16-media.img"), 0, 512)
    put("fat_boot_sector", "fat16-media", media)
    for tag, at, value in (("bps-4096", 0x0B, b"\x00\x10"), ("spc-3", 0x0D, b"\x03"), ("spc-255", 0x0D, b"\xff"),
                           ("root-ffff", 0x11, b"\xff\xff")):
        put("fat_boot_sector", tag, media[:at] + value + media[at + len(value):])
    # The first sector of a FAT32 FAT, which the FAT32 check without FAT2 reads.
    boot32 = read(path("fat32-media.img"), 0, 512)
    fat1 = int.from_bytes(boot32[0x0E:0x10], "little")
    put("fat_boot_sector", "fat32-first-fat-sector", read(path("fat32-media.img"), fat1 * 512, 512))
    put("partition_table", "mbr", read(path("disk-mbr.img"), 0, 512))
    put("partition_table", "mbr-types", read(path("disk-mbr-types.img"), 0, 512))
    put("partition_table", "gpt", read(path("disk-gpt.img"), 0, 34 * 512))
    put("partition_table", "bare-fat16", read(path("fat16.img"), 0, 512))
    # Volumes and entries that claim more sectors than the disk holds.
    for name, image, at, fmt, value in (("bare-fat32-past-the-disk", "fat32.img", 0x20, "<I", 1 << 22),
                                        ("bare-ntfs-past-the-disk", "ntfs-main.img", 0x28, "<Q", 1 << 40),
                                        ("mbr-entry-past-the-disk", "disk-mbr.img", 0x1BE + 12, "<I", 0xFFFFFFFF)):
        boot = bytearray(read(path(image), 0, 512))
        struct.pack_into(fmt, boot, at, value)
        put("partition_table", name, bytes(boot))
    for name in ("exfat.img", "exfat-formatted.img"):
        exfat_seeds(path(name), name.split(".")[0])


if __name__ == "__main__":
    main()
