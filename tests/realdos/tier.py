#!/usr/bin/env python3
"""The real-kernel tier: VANTORIX.COM on a real FreeDOS kernel in QEMU.

Each session is one boot of ../shared/realdos/boot.sh (the kernel at its own
version, and with VERSION=3.31) with disc images on the test CD-ROM driver and
VANTORIX.COM on C:, and the same session in the rig (`vantorix-sim shell
--freedos`, with `--dos 3.31` for the second kernel). Both transcripts are cut
into one piece per command and turned into facts (a volume label, the entries
of a listing with sizes, dates and times, a file's text, the answers of the
write-open program, an error outcome, an exit code, the files a copy left);
each command then makes up to three checks:

    real   the real kernel's facts are the right ones (the disc's source tree)
    rig    the rig's facts are the right ones
    agree  the rig predicted what the real kernel did (same facts)

The tier prints one line per check and ends with "N passed, N failed".
Without the realdos folder it prints one line saying it is skipped and exits 0.
"""

import argparse
import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fat  # noqa: E402  (the FAT comparison, session "fat")
import tier_upper
import realdrivers

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))

# Every file and directory of the discs gets this time, so that the listings'
# dates and times can be checked: 21 March 1996, 10:15 in the morning.
STAMP = time.mktime((1996, 3, 21, 10, 15, 0, 0, 0, -1))
STAMP_DATE, STAMP_TIME = "03-21-96", "10:15a"


def crlf(text):
    return text.replace("\n", "\r\n").encode()


def blob(n, seed):
    """n bytes of a fixed pseudo-random sequence (a linear congruential one)."""
    out, x = bytearray(n), seed
    for i in range(n):
        x = (x * 1103515245 + 12345) & 0x7FFFFFFF
        out[i] = x >> 16 & 0xFF
    return bytes(out)


# The discs' source trees: relative path -> bytes (a directory is the key
# ending in "/"). Every directory holds a file, so COPY X\*.* works in each;
# BLOB.BIN spans 35 sectors and more than one read of COPY's buffer.
DISC_ONE = {
    "README.TXT": crlf("Vantorix test disc one.\nIts tree is copied back and compared byte for byte.\n"),
    "DOCS/": None,
    "DOCS/INTRO.TXT": crlf("The extension serves this file from an ISO 9660 disc.\n"),
    "DOCS/GUIDE.TXT": crlf("A second file in DOCS, read through the current directory of D:.\n"),
    "DOCS/LONG.TXT": crlf("".join("line %03d of a text that spans three sectors of the disc\n" % i
                                  for i in range(1, 91))),
    "DOCS/SUB/": None,
    "DOCS/SUB/DEEP.TXT": crlf("three levels down\n"),
    "DATA/": None,
    "DATA/BLOB.BIN": blob(70000, 1),
    "DATA/EMPTY.DAT": b"",
}
DISC_TWO = {
    "README.TXT": crlf("Vantorix test disc two: another label, other files.\n"),
    "SUBDIR/": None,
    "SUBDIR/TWO.TXT": crlf("only on disc two\n"),
}
# The volume identifiers are 12 characters; DOS shows a label of 11.
VOLUME_ONE, VOLUME_TWO = "VTX_DISC_ONE", "VTX_DISC_TWO"
LABEL_ONE, LABEL_TWO = VOLUME_ONE[:11], VOLUME_TWO[:11]

KERNELS = [  # (boot.sh kernel, the rig's options for the same kernel; boot.sh's CONFIG.SYS has LASTDRIVE=Z)
    ("freedos", ["--freedos", "--lastdrive", "Z"]),
    ("freedos:3.31", ["--freedos", "--dos", "3.31", "--lastdrive", "Z"]),
    ("freedos32", ["--freedos", "--dos", "7.10", "--lastdrive", "Z"]),  # the FAT32 kernel, DOS 7.10
]


# ---------------------------------------------------------------- fixtures


def write_tree(root, tree):
    for rel, data in tree.items():
        path = os.path.join(root, rel)
        if data is None:
            os.makedirs(path, exist_ok=True)
        else:
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
    for dirpath, dirs, files in os.walk(root, topdown=False):
        for name in files + dirs:
            os.utime(os.path.join(dirpath, name), (STAMP, STAMP))
    os.utime(root, (STAMP, STAMP))


def run_tool(argv):
    r = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if r.returncode:
        raise SystemExit("realdos tier: `%s` failed (%d):\n%s" % (" ".join(argv), r.returncode, r.stdout))


def make_fixtures(work):
    """The two disc images (one by each of Debian's image tools) and the two test programs."""
    fx = {}
    for name, tree, label, tool in (("one", DISC_ONE, VOLUME_ONE, ["xorriso", "-as", "mkisofs"]),
                                    ("two", DISC_TWO, VOLUME_TWO, ["genisoimage"])):
        src = os.path.join(work, name + ".tree")
        write_tree(src, tree)
        fx[name] = os.path.join(work, name + ".iso")
        run_tool(tool + ["-quiet", "-V", label, "-o", fx[name], src])
    for prog in ("SCRIBBLE", "WOPEN", "PCALLS", "CALLS7", "FATCALLS"):
        fx[prog] = os.path.join(work, prog + ".COM")
        run_tool(["nasm", "-f", "bin", "-i", HERE + os.sep, "-o", fx[prog], os.path.join(HERE, prog.lower() + ".asm")])
    # Image drives: the two discs as files for C: (the real kernel's C: gets them by --put), and for the rig a
    # FAT16 disk made by mtools holding them, with holes in front so that DISC.ISO lies in pieces.
    for key, name in (("DISC", "one"), ("DISC2", "two")):
        fx[key] = os.path.join(work, key + ".ISO")
        shutil.copyfile(fx[name], fx[key])
    fx["FAT"] = os.path.join(work, "c.img")
    run_tool(["mformat", "-C", "-i", fx["FAT"], "-T", "16384", "-h", "2", "-s", "32", "-c", "1", "::"])
    hole = os.path.join(work, "hole.bin")
    with open(hole, "wb") as f:
        f.write(b"h" * 3000)
    for i in range(6):
        run_tool(["mcopy", "-i", fx["FAT"], hole, "::/H%d" % i])
    for i in range(0, 6, 2):
        run_tool(["mdel", "-i", fx["FAT"], "::/H%d" % i])
    for key in ("DISC", "DISC2"):
        run_tool(["mcopy", "-i", fx["FAT"], fx[key], "::/" + key + ".ISO"])
    fx["RO"] = os.path.join(work, "RO.TXT")
    with open(fx["RO"], "wb") as f:
        f.write(crlf("made read-only by WOPEN +R\n"))
    return fx


# ---------------------------------------------------------------- facts


def lines_of(text):
    return [l.rstrip() for l in text.split("\n")]


def error_of(text):
    """The error outcome of a command, the same whichever shell printed it."""
    t = text.lower()
    for words, fact in (("file not found", "file not found"), ("unable to open file", "file not found"),
                        ("path not found", "path not found"), ("invalid directory", "invalid directory"),
                        ("chdir failed", "invalid directory"), ("invalid drive", "invalid drive"),
                        ("not ready", "not ready"), ("bad command", "bad command")):
        if words in t:
            return fact
    return None


def label_of(text):
    m = re.search(r"^ Volume in drive ([A-Z]) (?:is (.*)|has no label)$", text, re.M)
    if not m:
        return None
    return m.group(2).rstrip() if m.group(2) is not None else "(no label)"


def dir_facts(text):
    """A listing in either shell's layout: label, entries (name, extension, size or <DIR>, date, time)."""
    entries = []
    for l in lines_of(text):
        rest = l[12:].split()
        if len(l) > 12 and len(rest) == 3 and re.fullmatch(r"<DIR>|[\d,]+", rest[0]) and \
                re.fullmatch(r"\d\d-\d\d-\d\d", rest[1]) and re.fullmatch(r"\d?\d:\d\d[ap]", rest[2]):
            entries.append((l[0:8].strip(), l[9:12].strip(), rest[0].replace(",", ""), rest[1], rest[2]))
    facts = {"label": label_of(text), "entries": sorted(entries)}
    free = re.search(r"([\d,]+) bytes free", text)
    if free:
        facts["free"] = int(free.group(1).replace(",", ""))
    err = error_of(text)
    if err:
        facts["error"] = err
    return facts


def type_facts(text):
    err = error_of(text)
    return {"error": err} if err else {"text": text.strip("\n")}


def vol_facts(text):
    return {"label": label_of(text), "error": error_of(text)}


def cd_facts(text):
    shown = [l for l in lines_of(text) if re.fullmatch(r"[A-Z]:\\.*", l)]
    return {"error": error_of(text), "shown": shown}


def copy_facts(text):
    return {"error": error_of(text)}


def program_facts(text):
    """VANTORIX's messages (start-up, removal) line by line."""
    return {"lines": [l for l in lines_of(text) if l]}


def wopen_facts(text):
    """The write-open program's answers; a handle number is the kernel's choice, so CF=0 reads "opened"."""
    out = []
    for l in lines_of(text):
        m = re.fullmatch(r"(3D0[0-2]|4301) CF=([01]) AX=([0-9A-F]{4})", l)
        if m:
            done = "done" if m.group(1) == "4301" else "opened"
            out.append("%s %s" % (m.group(1), done if m.group(2) == "0" else "error %d" % int(m.group(3), 16)))
        elif re.fullmatch(r"0F AL=[0-9A-F]{2}", l):
            out.append(l)
        elif l:
            out.append("? " + l)
    return {"answers": out}


def pcalls_facts(text):
    """The path calls' answers; on success AX is the kernel's business, so only the attributes (4300h) and the
    qualified name (60h) are kept."""
    out, lines = [], [l for l in lines_of(text) if l]
    for i, l in enumerate(lines):
        m = re.fullmatch(r"(4300|6000|4E00|3B00) CF=([01]) AX=([0-9A-F]{4})", l)
        if not m:
            if not (i and lines[i - 1].startswith("6000 CF=0")):
                out.append("? " + l)
            continue
        op, cf, ax = m.groups()
        if cf == "1":
            out.append("%s error %d" % (op, int(ax, 16)))
        elif op == "4300":
            out.append("4300 attributes %s" % ax)
        elif op == "6000":
            out.append("6000 " + (lines[i + 1] if i + 1 < len(lines) else "?"))
        else:
            out.append(op + " done")
    return {"answers": out}


def calls7_facts(text):
    """CALLS7's lines; a call that succeeded reads "done" (AX is then a handle or the function number)."""
    return {"answers": [re.sub(r"^(\w{4}) CF=0 AX=\w{4}$", r"\1 done", l) for l in lines_of(text) if l]}


def plain_facts(text):
    return {"lines": [l for l in lines_of(text) if l]}


PARSERS = {"dir": dir_facts, "type": type_facts, "vol": vol_facts, "cd": cd_facts, "copy": copy_facts,
           "program": program_facts, "wopen": wopen_facts, "pcalls": pcalls_facts, "plain": plain_facts,
           "calls7": calls7_facts,
           "none": lambda t: {}, "fatcalls": fat.facts, **tier_upper.PARSERS}
PARSERS.update(realdrivers.PARSERS)


def tree_facts(tree, sub=""):
    """The expected entries of a directory of a source tree, as DOS lists them."""
    entries = [(".", "", "<DIR>", STAMP_DATE, STAMP_TIME), ("..", "", "<DIR>", STAMP_DATE, STAMP_TIME)]
    for rel, data in tree.items():
        parent, _, name = rel.rstrip("/").rpartition("/")
        if parent != sub.rstrip("/"):
            continue
        base, _, ext = name.partition(".")
        entries.append((base, ext, "<DIR>" if data is None else str(len(data)), STAMP_DATE, STAMP_TIME))
    return sorted(entries)


def text_of(tree, rel):
    return tree[rel].decode().replace("\r\n", "\n").strip("\n")


# ---------------------------------------------------------------- sessions


class Step:
    """One command of a session: the AUTOEXEC line on the real kernel, the rig's shell command (None: that side
    has no such command), how to read its output, the facts it must give, and the exit code (real kernel only,
    None: not looked at)."""

    def __init__(self, real, rig, kind, expect, exit=0, key=None, rig_expect=None, shared=False, same_as=None,
                 agree=None):
        self.real, self.rig, self.kind, self.expect, self.exit = real, rig, kind, expect, exit
        self.key, self.shared = key or (real or rig), shared
        self.same_as = same_as  # the key of an earlier step of the session whose facts these must equal, each side
        self.agree = agree  # (real facts, rig facts) -> (ok, detail): a check of its own that the two agree
        self.rig_expect = rig_expect if rig_expect is not None else expect


def sessions(fx, rig_root, kernel=""):
    """The sessions of the tier, the same for each kernel: name -> (boot.sh options, rig options, steps, copies
    fetched back: DOS path -> (host name, source files)). The rig's copies go to rig_root/SESSION/files."""
    banner = ["Vantorix Version 2.13", "CD-ROM file-system extension for ISO 9660 and High Sierra discs"]
    install_lines = lambda n: banner + ["Driver Name  MSCD001 Number Of Drives = %04d" % n]
    removed = banner + ["cdrom redirector uninstalled."]
    not_resident = banner + ["Vantorix is not resident."]
    one, two = DISC_ONE, DISC_TWO
    ok = None
    S = {}

    def dirstep(path, tree, sub, label, key=None):
        return Step("DIR " + path, "DIR " + path, "dir", {"label": label, "entries": tree_facts(tree, sub)}, key=key)

    def typestep(path, tree, rel, key=None, shared=False):
        return Step("TYPE " + path, "TYPE " + path, "type", {"text": text_of(tree, rel)}, key=key, shared=shared)

    # The whole tree of disc one copied to C:\\TREE (the rig's copy under the session's folder).
    tree_dirs = [""] + [r for r, d in one.items() if d is None]

    def tree_copies(session):
        copies = []
        for sub in tree_dirs:
            dos_sub = sub.rstrip("/").replace("/", "\\")
            copies.append(Step("MD C:\\TREE" + ("\\" + dos_sub if dos_sub else ""), None, "none", {}))
        for sub in tree_dirs:
            dos_sub = sub.rstrip("/").replace("/", "\\")
            host = os.path.join(rig_root, session, "files", "TREE", sub.rstrip("/"))
            src = "D:\\" + (dos_sub + "\\" if dos_sub else "") + "*.*"
            copies.append(Step("COPY %s C:\\TREE%s" % (src, "\\" + dos_sub if dos_sub else ""),
                               "COPY %s %s" % (src, host), "copy", {"error": ok}, key="COPY " + src))
        return copies

    # 1. Install with /D, list, change directories, read, copy a file and the whole tree to C:, remove.
    copies = tree_copies("files")
    S["files"] = (["--cd", fx["one"]], ["--cd", "MSCD001:0=" + fx["one"]], [
        Step("VANTORIX /D:MSCD001", "VANTORIX /D:MSCD001", "program", {"lines": install_lines(1)}),
        dirstep("D:\\", one, "", LABEL_ONE),
        dirstep("D:\\DOCS", one, "DOCS", LABEL_ONE),
        dirstep("D:\\DOCS\\SUB", one, "DOCS/SUB", LABEL_ONE),
        dirstep("D:\\DATA", one, "DATA", LABEL_ONE),
        Step("DIR D:\\NOSUCH", "DIR D:\\NOSUCH", "dir", {"label": LABEL_ONE, "entries": [], "error": "file not found"},
             exit=None),
        Step("CD D:\\DOCS", "CD D:\\DOCS", "cd", {"error": ok, "shown": []}),
        Step("CD D:", "CD D:", "cd", {"error": ok, "shown": ["D:\\DOCS"]}),
        typestep("D:GUIDE.TXT", one, "DOCS/GUIDE.TXT"),
        Step("CD D:\\NOSUCH", "CD D:\\NOSUCH", "cd", {"error": "invalid directory", "shown": []}, exit=None),
        Step("CD D:", "CD D:", "cd", {"error": ok, "shown": ["D:\\DOCS"]}, key="CD D: after a failed CD"),
        Step("CD D:\\", "CD D:\\", "cd", {"error": ok, "shown": []}),
        typestep("D:\\README.TXT", one, "README.TXT"),
        typestep("D:\\DOCS\\SUB\\DEEP.TXT", one, "DOCS/SUB/DEEP.TXT"),
        typestep("D:\\DOCS\\LONG.TXT", one, "DOCS/LONG.TXT"),
        Step("TYPE D:\\NOSUCH.TXT", "TYPE D:\\NOSUCH.TXT", "type", {"error": "file not found"}, exit=None),
        Step("COPY D:\\DATA\\BLOB.BIN C:\\BLOB.BIN",
             "COPY D:\\DATA\\BLOB.BIN " + os.path.join(rig_root, "files", "files"),
             "copy", {"error": ok}),
        Step("COPY D:\\NOSUCH.TXT C:\\", "COPY D:\\NOSUCH.TXT " + os.path.join(rig_root, "files", "files"), "copy",
             {"error": "file not found"}, exit=None),
        *copies,
        Step("VOL D:", "VOL D:", "vol", {"label": LABEL_ONE, "error": ok}),
        Step("VANTORIX /U", "REMOVE", "program", {"lines": removed}),
    ], {"C:\\BLOB.BIN": ("BLOB.BIN", {"BLOB.BIN": one["DATA/BLOB.BIN"]}),
        "C:\\TREE": ("TREE", one)})

    # 1b. Spare sector buffers, and an XMS cache asked for on a machine without an XMS driver: the sector
    #     reader's first read goes through the buffers' code that start-up placed behind the drive record.
    S["buffers"] = (["--cd", fx["one"]], ["--cd", "MSCD001:0=" + fx["one"]], [
        Step("VANTORIX /D:MSCD001 /M:4 /X:64", "VANTORIX /D:MSCD001 /M:4 /X:64", "program",
             {"lines": install_lines(1) + ["XMS cache: /X:64 asked for, no XMS driver found; installing without it"]}),
        dirstep("D:\\", one, "", LABEL_ONE),
        dirstep("D:\\DOCS\\SUB", one, "DOCS/SUB", LABEL_ONE),
        typestep("D:\\DOCS\\LONG.TXT", one, "DOCS/LONG.TXT"),
        typestep("D:\\README.TXT", one, "README.TXT"),
        *tree_copies("buffers"),
        dirstep("D:\\DOCS", one, "DOCS", LABEL_ONE),
        Step("VANTORIX /U", "REMOVE", "program", {"lines": removed}),
    ], {"C:\\TREE": ("TREE", one)})

    # 1c. Image drives: the discs as ISO files on C:, no CD-ROM driver loaded (the rig's C: is a FAT16 disk on
    #     which DISC.ISO lies in pieces); DIR, TYPE, the whole tree copied to C:\TREE; the second image put into
    #     D: with /I: /L:, its label and files; removal.
    image_line = lambda path: banner + ["Image %s on drive D:" % path]
    change = "VANTORIX /I:C:\\DISC2.ISO /L:D"
    S["image"] = (["--put", fx["DISC"], "--put", fx["DISC2"]], ["--disk", "C:=" + fx["FAT"]], [
        Step("VANTORIX /I:C:\\DISC.ISO", "VANTORIX /I:C:\\DISC.ISO", "program", {"lines": image_line("C:\\DISC.ISO")}),
        dirstep("D:\\", one, "", LABEL_ONE),
        dirstep("D:\\DOCS\\SUB", one, "DOCS/SUB", LABEL_ONE),
        typestep("D:\\DOCS\\LONG.TXT", one, "DOCS/LONG.TXT"),
        *tree_copies("image"),
        Step(change, change, "program", {"lines": image_line("C:\\DISC2.ISO")}),
        Step("VOL D:", "VOL D:", "vol", {"label": LABEL_TWO, "error": ok}, key="VOL D: after the change"),
        dirstep("D:\\", two, "", LABEL_TWO, key="DIR D:\\ after the change"),
        typestep("D:\\SUBDIR\\TWO.TXT", two, "SUBDIR/TWO.TXT"),
        Step("VANTORIX /U", "REMOVE", "program", {"lines": removed}),
    ], {"C:\\TREE": ("TREE", one)})

    # 2. Install without options: the driver MSCD001, its letter mounted on first use.
    S["default"] = (["--cd", fx["one"]], ["--cd", "MSCD001:0=" + fx["one"]], [
        Step("VANTORIX", "VANTORIX", "program", {"lines": install_lines(1)[:2]}),
        dirstep("D:\\", one, "", LABEL_ONE),
        dirstep("D:\\DOCS", one, "DOCS", LABEL_ONE),
        typestep("D:\\README.TXT", one, "README.TXT"),
        Step("COPY D:\\DOCS\\INTRO.TXT C:\\INTRO.TXT",
             "COPY D:\\DOCS\\INTRO.TXT " + os.path.join(rig_root, "default", "files"),
             "copy", {"error": ok}),
        Step("VOL D:", "VOL D:", "vol", {"label": LABEL_ONE, "error": ok}),
        Step("VANTORIX /U", "REMOVE", "program", {"lines": removed}),
        Step("VANTORIX /U", "REMOVE", "program", {"lines": not_resident}, exit=1, key="VANTORIX /U, not resident"),
    ], {"C:\\INTRO.TXT": ("INTRO.TXT", {"INTRO.TXT": one["DOCS/INTRO.TXT"]})})

    # 3. Two units; a program scribbles the memory the transient part gave back; both letters must still serve
    #    their discs. In the rig the disc in unit 0 is then changed (the real drive cannot change its disc: the
    #    facts after the change are held against session "change", a boot with that disc).
    scribble = Step("SCRIBBLE", "RUN " + fx["SCRIBBLE"], "plain", {"lines": ["scribbled 0200h-FEFFh"]})
    S["scribble"] = (["--cd", fx["one"], "--cd", fx["two"]],
                     ["--driver", "MSCD001:2", "--cd", "MSCD001:0=" + fx["one"], "--cd", "MSCD001:1=" + fx["two"]], [
        Step("VANTORIX /D:MSCD001", "VANTORIX /D:MSCD001", "program", {"lines": install_lines(2)}),
        dirstep("D:\\", one, "", LABEL_ONE, key="DIR D:\\ before"),
        dirstep("E:\\", two, "", LABEL_TWO, key="DIR E:\\ before"),
        scribble,
        Step("VOL D:", "VOL D:", "vol", {"label": LABEL_ONE, "error": ok}),
        Step("VOL E:", "VOL E:", "vol", {"label": LABEL_TWO, "error": ok}),
        dirstep("D:\\", one, "", LABEL_ONE),
        typestep("D:\\README.TXT", one, "README.TXT"),
        dirstep("E:\\SUBDIR", two, "SUBDIR", LABEL_TWO),
        typestep("E:\\SUBDIR\\TWO.TXT", two, "SUBDIR/TWO.TXT"),
        Step(None, "SWAP 0=" + fx["two"], "none", {}),
        Step(None, "VOL D:", "vol", {"label": LABEL_TWO, "error": ok}, key="changed: VOL D:", shared=True),
        Step(None, "DIR D:\\", "dir", {"label": LABEL_TWO, "entries": tree_facts(two)}, key="changed: DIR D:\\",
             shared=True),
        Step(None, "TYPE D:\\README.TXT", "type", {"text": text_of(two, "README.TXT")}, key="changed: TYPE",
             shared=True),
        Step("VANTORIX /U", "REMOVE", "program", {"lines": removed}),
    ], {})

    # 4. The other disc from the start, after the same scribble: what the rig's changed drive must show.
    S["change"] = (["--cd", fx["two"]], ["--cd", "MSCD001:0=" + fx["two"]], [
        Step("VANTORIX /D:MSCD001", "VANTORIX /D:MSCD001", "program", {"lines": install_lines(1)}),
        scribble,
        Step("VOL D:", "VOL D:", "vol", {"label": LABEL_TWO, "error": ok}, key="changed: VOL D:", shared=True),
        Step("DIR D:\\", "DIR D:\\", "dir", {"label": LABEL_TWO, "entries": tree_facts(two)}, key="changed: DIR D:\\",
             shared=True),
        typestep("D:\\README.TXT", two, "README.TXT", key="changed: TYPE", shared=True),
        Step("VANTORIX /U", "REMOVE", "program", {"lines": removed}),
    ], {})

    # 5. Write refusals: a CD file must answer as a read-only file on C: does. The rig's DOS has no FCB calls,
    #    so its runs leave out /F.
    cd_answers = ["3D00 opened", "3D01 error 5", "3D02 error 5", "0F AL=00"]
    S["writes"] = (["--cd", fx["one"]], ["--cd", "MSCD001:0=" + fx["one"]], [
        Step("VANTORIX /D:MSCD001", "VANTORIX /D:MSCD001", "program", {"lines": install_lines(1)}),
        Step("WOPEN +R /F C:\\RO.TXT", None, "wopen", {"answers": ["4301 done"] + cd_answers}),
        Step("WOPEN /F D:\\README.TXT", "RUN %s D:\\README.TXT" % fx["WOPEN"], "wopen", {"answers": cd_answers},
             rig_expect={"answers": cd_answers[:3]}),
        Step("WOPEN /F D:\\DOCS\\INTRO.TXT", "RUN %s D:\\DOCS\\INTRO.TXT" % fx["WOPEN"], "wopen",
             {"answers": ["3D00 opened", "3D01 error 5", "3D02 error 5", "0F AL=FF"]},
             rig_expect={"answers": cd_answers[:3]}),
        Step("WOPEN /F D:\\NOSUCH.TXT", "RUN %s D:\\NOSUCH.TXT" % fx["WOPEN"], "wopen",
             {"answers": ["3D00 error 2", "3D01 error 2", "3D02 error 2", "0F AL=FF"]},
             rig_expect={"answers": ["3D00 error 2", "3D01 error 2", "3D02 error 2"]}),
        # Names the kernel refuses itself: FreeDOS answers each with 3 (path not found).
        *[Step("WOPEN " + n, "RUN %s %s" % (fx["WOPEN"], n), "wopen", {"answers": ["3D00 error 3", "3D01 error 3",
                                                                                  "3D02 error 3"]})
          for n in ("D:\\DOCS\\*.TXT", "D:\\DOCS\\INTRO.T?T", "F:\\X.TXT", "D:\\..\\README.TXT",
                    "D:\\DOCS\\INTRO.TXT\\X")],
        typestep("D:\\README.TXT", one, "README.TXT", key="TYPE after the write attempts"),
        Step("VANTORIX /U", "REMOVE", "program", {"lines": removed}),
    ], {})
    # 6. Path calls the kernel qualifies before it asks the redirector: get attributes, truename, find first and
    #    chdir of names with wildcards, long parts, "..", an invalid drive; the answers the FreeDOS kernel gives.
    def calls(name, *answers):
        return Step("PCALLS " + name, "RUN %s %s" % (fx["PCALLS"], name), "pcalls", {"answers": list(answers)})

    e3 = ["4300 error 3", "6000 error 3", "4E00 error 3", "3B00 error 3"]
    S["names"] = (["--cd", fx["one"]], ["--cd", "MSCD001:0=" + fx["one"]], [
        Step("VANTORIX /D:MSCD001", "VANTORIX /D:MSCD001", "program", {"lines": install_lines(1)}),
        calls("D:\\DOCS\\INTRO.TXT", "4300 attributes 0001", "6000 D:\\DOCS\\INTRO.TXT", "4E00 done", "3B00 error 3"),
        calls("d:\\docs\\longfilename.text", "4300 error 2", "6000 D:\\DOCS\\LONGFILE.TEX", "4E00 error 18",
              "3B00 error 3"),
        calls("D:\\DOCS\\*.TXT", "4300 error 3", "6000 D:\\DOCS\\????????.TXT", "4E00 done", "3B00 error 3"),
        calls("D:\\S?B\\FILE", *e3),
        calls("D:\\..\\X", *e3),
        calls("F:\\X.TXT", *e3),
        calls("1:X", *e3),
        calls("D:\\", "4300 attributes 0010", "6000 D:\\", "4E00 error 18", "3B00 done"),
        calls("D:\\DOCS\\SUB\\", "4300 error 3", "6000 D:\\DOCS\\SUB\\", "4E00 error 3", "3B00 done"),  # as on FAT
        Step("CD D:", "CD D:", "cd", {"error": None, "shown": ["D:\\DOCS\\SUB"]}, key="CD D: after PCALLS's chdir"),
        calls("..\\README.TXT", *e3),  # C:'s current directory is its root
        calls("D:..\\..\\README.TXT", "4300 attributes 0001", "6000 D:\\README.TXT", "4E00 done", "3B00 error 3"),
        Step("VANTORIX /U", "REMOVE", "program", {"lines": removed}),
    ], {})
    S["dos7"] = dos7_session(fx, banner, install_lines, removed, not_resident, kernel)
    # 7. Upper memory (tier_upper.py).
    S.update(tier_upper.upper_sessions(fx, rig_root, Step, one, LABEL_ONE, install_lines, removed, dirstep, typestep,
                                       tree_copies))
    S.update(realdrivers.sessions(sys.modules[__name__], fx, rig_root))  # real drivers: their own module
    # 7. The answers of a read-only FAT drive: every file call on names of D: and of a read-only copy on C:.
    S["fat"] = fat.session(fx, Step, install_lines, removed, dirstep("D:\\", one, "", LABEL_ONE, key="DIR D:\\ after"))
    return S


# The help VANTORIX /? prints after its banner.
HELP = [
    "Gives each CD-ROM drive a DOS drive letter; load it after the CD-ROM drivers.",
    "VANTORIX [/D:name] [/I:path] [/L:x] [/N:d] [/M:n] [/X:k] [/V] [/C] installs it; VANTORIX /U removes it.",
    "  /D:name  a CD-ROM driver's device name, up to two (default MSCD001)",
    "  /L:x     the first drive letter to claim (default: the first free one)",
    "  /N:d     how many letters to claim, a digit (default 1)",
    "  /M:n     sector buffers, 1 to 16 (default 1)",
    "  /X:k     an XMS sector cache of k KiB, an even number from 16 to 4096",
    "  /I:path  an ISO image file on a FAT disk as a CD-ROM drive, up to ten;",
    "           with the program resident, /I:path /L:x changes x's image, /I: /L:x takes it out",
    "  /V       report what stays resident",
    "  /C       keep the resident part in conventional memory",
    "  /U       remove the resident copy instead of installing",
    "  /?       this help; nothing is installed",
]


def dos7_session(fx, banner, install_lines, removed, not_resident, kernel):
    """7. Start-up once more (a second install refused, /? installing nothing) and the calls DOS 7 kernels added,
    with the redirector calls each made: FreeDOS's FAT32 kernel asks 11A3h for 7303h (answered: no 110Ch follows)
    and hands 7142h and 71A6h over as 1142h and 11A6h (passed on: 7100h, as for a file on C:); its FAT16 kernel
    has none of them. The DIR free-space line tells the same size."""
    run = lambda args: "RUN %s %s" % (fx["VANTORIX"], args)
    if kernel.startswith("freedos32"):
        calls = ["7303 done", "  spc=00000001 bps=00000800 free=00000000 total=0000000A", "  2F A3:0",
                 "3600 AX=0001 BX=0000 CX=0800 DX=000A", "  2F 0C:0", "3D00 done", "  2F 23:1 16:0",
                 "7142 CF=1 AX=7100", "  2F 42:1", "71A6 CF=1 AX=7100", "  2F A6:1", "3E00 done"]
    else:
        calls = ["7303 CF=1 AX=7300", "  2F", "3600 AX=0001 BX=0000 CX=0800 DX=000A", "  2F 0C:0", "3D00 done",
                 "  2F 23:1 16:0", "7142 CF=1 AX=7100", "  2F", "71A6 CF=1 AX=7100", "  2F", "3E00 done"]
    return (["--cd", fx["one"]], ["--cd", "MSCD001:0=" + fx["one"]], [
        Step("VANTORIX /D:MSCD001", "VANTORIX /D:MSCD001", "program", {"lines": install_lines(1)}),
        Step("VANTORIX /D:MSCD001", run("/D:MSCD001"), "program", {"lines": banner + ["Vantorix is already resident."]},
             exit=1, key="VANTORIX /D:MSCD001, a second time"),
        Step("VANTORIX /?", run("/?"), "program", {"lines": banner + HELP}),
        Step("CALLS7 D:\\ D:\\README.TXT", "RUN %s D:\\ D:\\README.TXT" % fx["CALLS7"], "calls7",
             {"answers": calls}),
        Step("DIR D:\\", "DIR D:\\", "dir", {"label": LABEL_ONE, "entries": tree_facts(DISC_ONE), "free": 0}),
        Step("VANTORIX /U", "REMOVE", "program", {"lines": removed}),
        Step("VANTORIX /U", "REMOVE", "program", {"lines": not_resident}, exit=1, key="VANTORIX /U, not resident"),
    ], {})


# ---------------------------------------------------------------- the two sides


def split_real(transcript):
    """boot.sh's transcript: [(line, output, errorlevel)] in the order the lines ran."""
    out, cur = [], None
    for l in transcript.split("\n"):
        m = re.fullmatch(r"@@ errorlevel (\d+)", l)
        if m and cur is not None:
            out.append((cur[0], "\n".join(cur[1]), int(m.group(1))))
            cur = None
        elif l.startswith("@@ "):
            cur = None if l in ("@@ boot screen", "@@ end of AUTOEXEC") else (l[3:], [])
        elif cur is not None:
            cur[1].append(l)
    return out


def split_rig(transcript):
    """The rig shell's transcript: [(command, output)], cut at its prompts."""
    out = []
    for l in transcript.split("\n"):
        m = re.fullmatch(r"[A-Z]:\\[^>]*>(.*)", l)
        if m:
            out.append([m.group(1), []])
        elif out:
            out[-1][1].append(l)
    return [(c, "\n".join(t)) for c, t in out]


def read_tree(path):
    """A copied file or tree on the host: upper-cased relative path -> bytes (a directory maps to None)."""
    if os.path.isfile(path):
        with open(path, "rb") as f:
            return {os.path.basename(path).upper(): f.read()}
    found = {}
    for dirpath, dirs, files in os.walk(path):
        rel = os.path.relpath(dirpath, path)
        for d in dirs:
            found[(d if rel == "." else rel + "/" + d).upper() + "/"] = None
        for n in files:
            with open(os.path.join(dirpath, n), "rb") as f:
                found[(n if rel == "." else rel + "/" + n).upper()] = f.read()
    return found


def tree_summary(tree):
    return ["%s%s" % (k, "" if v is None else " (%d bytes)" % len(v)) for k, v in sorted(tree.items())]


def run_real(args, kernel, name, discs, steps, gets, fx, work):
    """One boot; returns (facts by step index, fetched trees, a problem or None)."""
    lines = [s.real for s in steps if s.real is not None]
    fetched = os.path.join(work, "real", name)
    shutil.rmtree(fetched, ignore_errors=True)
    os.makedirs(fetched)
    argv = [os.path.join(args.realdos, "boot.sh"), "--timeout", str(args.timeout)]
    argv += discs
    for p in (args.com, fx["SCRIBBLE"], fx["WOPEN"], fx["PCALLS"], fx["CALLS7"], fx["FATCALLS"], fx["RO"]):
        argv += ["--put", p]
    for dos, (host, _) in gets.items():
        argv += ["--get", "%s=%s" % (dos, os.path.join(fetched, host))]
    argv += [kernel, "--"] + lines
    try:
        r = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, errors="replace",
                           timeout=args.timeout + 60)
        transcript, rc, summary = r.stdout, r.returncode, r.stderr.strip()
    except subprocess.TimeoutExpired as e:
        out = e.stdout or b""
        transcript = out.decode(errors="replace") if isinstance(out, bytes) else out
        rc, summary = 3, "boot.sh did not end within its own timeout"
    save(work, name, "real", transcript + "\n" + summary)
    problem = None if rc == 0 else "boot.sh exit status %d (%s)" % (rc, summary.splitlines()[-1] if summary else "")
    parts = split_real(transcript)
    facts = {}
    for i, s in enumerate(steps):
        if s.real is None:
            continue
        if not parts or parts[0][0] != s.real:
            facts[i] = {"missing": "the transcript has no output for this line"}
            continue
        _, text, level = parts.pop(0)
        text, requests = realdrivers.spy_requests(text)
        facts[i] = dict(PARSERS[s.kind](text), **requests)
        facts[i]["exit"] = level
    copied = {dos: os.path.join(fetched, host) for dos, (host, _) in gets.items()}
    trees = {dos: read_tree(p) if os.path.exists(p) else {} for dos, p in copied.items()}
    return facts, trees, problem


def run_rig(args, rig_opts, name, discs, steps, gets, work, rig_out):
    """The same session in the rig's shell; returns (facts by step index, copied trees, session exit code)."""
    install = steps[0].rig.split()[1:] if steps[0].rig.split()[0] == "VANTORIX" else None
    cmds = [s.rig for s in steps[1 if install is not None else 0:] if s.rig is not None]
    shutil.rmtree(rig_out, ignore_errors=True)
    for s in steps:  # the host folders the rig's COPY commands write into
        if s.rig and s.rig.startswith("COPY "):
            os.makedirs(s.rig.split()[-1], exist_ok=True)
    argv = [args.sim, "shell"] + rig_opts + discs + ["-c", "; ".join(cmds)] + (["--"] + install if install is not None
                                                                                  else [])  # else --no-start
    try:
        r = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace",
                           timeout=120)
        transcript, rc = r.stdout, r.returncode
    except subprocess.TimeoutExpired as e:
        out = e.stdout or b""
        transcript, rc = out.decode(errors="replace") if isinstance(out, bytes) else out, -1
    save(work, name, "rig", transcript + "\nexit code %d\n" % rc)
    parts = split_rig(transcript)
    facts = {}
    for i, s in enumerate(steps):
        if s.rig is None:
            continue
        if not parts or parts[0][0] != s.rig:
            facts[i] = {"missing": "the transcript has no output for this command"}
            continue
        text, requests = realdrivers.rig_requests(parts.pop(0)[1])
        facts[i] = dict(PARSERS[s.kind](text), **requests)
    copied = {dos: os.path.join(rig_out, "files", host) for dos, (host, _) in gets.items()}
    trees = {dos: read_tree(p) if os.path.exists(p) else {} for dos, p in copied.items()}
    return facts, trees, rc


def save(work, name, side, text):
    with open(os.path.join(work, "%s.%s.txt" % (name, side)), "w") as f:
        f.write(text)


# ---------------------------------------------------------------- checks


class Report:
    def __init__(self):
        self.passed, self.failed = 0, 0

    def check(self, ok, what, detail=None):
        if ok:
            self.passed += 1
        else:
            self.failed += 1
        print("%s  %s" % ("ok  " if ok else "FAIL", what))
        if not ok and detail:
            for l in detail:
                print("        " + l)
        sys.stdout.flush()


def view(facts, keys):
    return {k: facts.get(k) for k in keys} if "missing" not in facts else facts


def show(label, d):
    return ["%s %s: %r" % (label, k, v) for k, v in d.items()]


def judge(rep, kernel, name, steps, gets, real, rig, shared):
    real_facts, real_trees, problem = real
    rig_facts, rig_trees, rig_rc = rig
    rep.check(problem is None, "%s %s: the boot reached the end of AUTOEXEC" % (kernel, name), [problem])
    for i, s in enumerate(steps):
        what = "%s %s: %s" % (kernel, name, s.real or s.rig)
        if s.kind == "none":
            continue
        want_real = dict(s.expect, **({"exit": s.exit} if s.exit is not None else {}))
        got_real = view(real_facts[i], want_real) if i in real_facts else None
        got_rig = view(rig_facts[i], s.rig_expect) if i in rig_facts else None
        if got_real is not None:
            rep.check(got_real == want_real, what + "  [real]", show("want", want_real) + show("got ", got_real))
            if s.shared:
                shared.setdefault(s.key, {})["real"] = real_facts[i]
        if got_rig is not None:
            shown = re.sub(r"\S*/", "", s.rig)  # host paths by their last part
            rep.check(got_rig == s.rig_expect, "%s  [rig: %s]" % (what, shown),
                      show("want", s.rig_expect) + show("got ", got_rig))
            if s.shared:
                shared.setdefault(s.key, {}).setdefault("rig", []).append((name, rig_facts[i]))
        if got_real is not None and got_rig is not None and not s.shared:
            a = view(real_facts[i], s.rig_expect)
            if s.kind == "wopen" and "answers" in a:  # the rig's runs make no FCB call
                a["answers"] = [x for x in a["answers"] if not x.startswith("0F")]
            rep.check(a == got_rig, what + "  [agree]", show("real", a) + show("rig ", got_rig))
        if s.same_as is not None:
            j = next(k for k, t in enumerate(steps) if t.key == s.same_as)
            for side, facts in (("real", real_facts), ("rig", rig_facts)):
                if i in facts and j in facts:
                    now, then = ({k: v for k, v in f.items() if k != "exit"} for f in (facts[i], facts[j]))
                    rep.check(now == then, "%s  [%s: as at %s]" % (what, side, s.same_as),
                              show("then", then) + show("now ", now))
        if s.agree and i in real_facts and i in rig_facts:
            ok, detail = s.agree(real_facts[i], rig_facts[i])
            rep.check(ok, "%s %s: %s  [agree: %s]" % (kernel, name, s.key, s.agree.__name__), detail)
    for dos, (host, tree) in gets.items():
        want = {k.upper(): v for k, v in tree.items()}
        real_got, rig_got = real_trees.get(dos, {}), rig_trees.get(dos, {})
        listed = lambda label, t: "%s %s" % (label, ", ".join(tree_summary(t)))
        rep.check(real_got == want, "%s %s: %s fetched back equals the disc's files  [real]" % (kernel, name, dos),
                  [listed("want", want), listed("got ", real_got)])
        rep.check(rig_got == want, "%s %s: the rig's copy for %s equals the disc's files  [rig]" % (kernel, name, dos),
                  [listed("want", want), listed("got ", rig_got)])
        rep.check(real_got == rig_got, "%s %s: %s, the same files and bytes  [agree]" % (kernel, name, dos),
                  [listed("real", real_got), listed("rig ", rig_got)])
    want_rc = 1 if any(s.rig is not None and (s.expect.get("error") or s.exit not in (0, None)) for s in steps) else 0
    rep.check(rig_rc == want_rc, "%s %s: the rig's session exit code is %d  [rig]" % (kernel, name, want_rc),
              ["got %d" % rig_rc])


def main():
    ap = argparse.ArgumentParser(description="The real-kernel tier: VANTORIX.COM on FreeDOS in QEMU, held against "
                                 "the rig's prediction of the same sessions.")
    ap.add_argument("--build", default=os.environ.get("VTX_BUILD", os.path.join(REPO, "build")),
                    help="the build folder with VANTORIX.COM and vantorix-sim (default: build/, or $VTX_BUILD)")
    ap.add_argument("--realdos", default=os.environ.get("VTX_REALDOS", os.path.join(REPO, "..", "shared", "realdos")),
                    help="the folder with boot.sh (default: ../shared/realdos beside the repository, or $VTX_REALDOS)")
    ap.add_argument("--jobs", type=int, default=6, help="boots at once (default 6)")
    ap.add_argument("--timeout", type=int, default=90, help="seconds before a boot counts as hung (default 90)")
    ap.add_argument("--work", help="keep the images, transcripts and fetched files here (default: a temporary folder)")
    ap.add_argument("--kernel", action="append", help="only this kernel (freedos, freedos:3.31 or freedos32; "
                    "repeatable)")
    ap.add_argument("--session", action="append", help="only this session (repeatable)")
    args = ap.parse_args()
    known_kernels = [k for k, _ in KERNELS]
    known_sessions = list(sessions({k: "" for k in ("one", "two", "SCRIBBLE", "WOPEN", "PCALLS", "CALLS7", "FATCALLS",
                                                    "RO", "VANTORIX", "DISC", "DISC2", "FAT")}, "").keys())
    bad = [k for k in args.kernel or [] if k not in known_kernels] + \
          [s for s in args.session or [] if s not in known_sessions]
    if bad or args.jobs < 1 or args.timeout < 1:
        ap.error("%s: kernels are %s, sessions %s; --jobs and --timeout at least 1" %
                 (", ".join(bad) or "bad number", ", ".join(known_kernels), ", ".join(known_sessions)))

    if not os.path.isfile(os.path.join(args.realdos, "boot.sh")):
        print("real-kernel tier skipped: no realdos folder at %s" % os.path.normpath(args.realdos))
        return 0
    missing = [t for t in ("qemu-system-i386", "nasm", "mcopy", "xorriso", "genisoimage") if not shutil.which(t)]
    args.com, args.sim = os.path.join(args.build, "VANTORIX.COM"), os.path.join(args.build, "vantorix-sim")
    missing += [p for p in (args.com, args.sim) if not os.path.isfile(p)]
    if missing:
        print("real-kernel tier: missing %s (scripts/setup.sh installs the packages and builds)" % ", ".join(missing))
        print("0 passed, 1 failed")
        return 1

    work = args.work or tempfile.mkdtemp(prefix="vtx-realdos-")
    os.makedirs(work, exist_ok=True)
    fx = make_fixtures(work)
    fx["VANTORIX"] = args.com
    fx["realdos"] = args.realdos  # the third-party drivers of the upper-memory sessions
    fx.update(realdrivers.fixtures(work, args.realdos))
    kernels = [k for k in KERNELS if not args.kernel or k[0] in args.kernel]
    jobs = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        for kernel, rig_opts in kernels:
            kwork = os.path.join(work, kernel.replace(":", "-"))
            rig_root = os.path.join(kwork, "rig")
            for name, (real_discs, rig_discs, steps, gets) in sessions(fx, rig_root, kernel).items():
                if args.session and name not in args.session:
                    continue
                jobs.append((kernel, name, steps, gets,
                             pool.submit(run_real, args, kernel, name, real_discs, steps, gets, fx, kwork),
                             pool.submit(run_rig, args, rig_opts, name, rig_discs, steps, gets, kwork,
                                         os.path.join(rig_root, name))))
        rep, shared_by_kernel = Report(), {}
        for kernel, name, steps, gets, real, rig in jobs:
            judge(rep, kernel, name, steps, gets, real.result(), rig.result(), shared_by_kernel.setdefault(kernel, {}))
            if name == "fat":
                fat.compare(rep, kernel, steps, real.result()[0])
    for kernel, shared in shared_by_kernel.items():
        for key, sides in shared.items():
            for name, rig_facts in sides.get("rig", []):
                real_facts = sides.get("real")
                if real_facts is None:
                    continue
                keys = [k for k in rig_facts if k in real_facts and k != "exit"]
                rep.check(view(real_facts, keys) == view(rig_facts, keys),
                          "%s %s: %s, the rig's as the real kernel's with that disc  [agree]" % (kernel, name, key),
                          show("real", view(real_facts, keys)) + show("rig ", view(rig_facts, keys)))
    print("transcripts and fetched files: %s" % work)
    print("%d passed, %d failed" % (rep.passed, rep.failed))
    return 0 if rep.failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
