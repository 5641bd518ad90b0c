"""Sessions of the real-kernel tier with real drivers: an IDE CD-ROM driver on QEMU's own drive (under an
expanded-memory manager that also provides XMS), and a real XMS driver for the program's /X cache. The third-party
drivers come from the realdos folder; CDSPY (a device of that folder that passes every request on to a driver and
logs it to COM1) stands between a driver and the program where request counts are compared.

tier.py registers these sessions; the facts of each command are read as there, with three more where a session
shows them: "reads" and "ioctls" (the driver requests of the command: CDSPY's log on the real kernel, the rig's
TIME line) and, for WALK, "ticks" (BIOS ticks the walk took, printed by WALK itself).
"""

import os
import re
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))

IDE_DRIVER, SPY = "XCDROM00", "SPY00"
THIRD_PARTY = ("JEMMEX.EXE", "JLOAD.EXE", "XCDROM32.DLL", "HIMEMX.EXE", "XMSSTAT.EXE")


def fixtures(work, realdos):
    """WALK.COM (the same tree walker on both sides), PROBE.COM for the rig (the real kernel's C: has its own) and
    the third-party drivers' paths."""
    fx = {}
    fx["WALK"] = os.path.join(work, "WALK.COM")
    fx["PROBE"] = os.path.join(work, "PROBE.COM")
    for out, src, inc in ((fx["WALK"], os.path.join(HERE, "walk.asm"), HERE),
                          (fx["PROBE"], os.path.join(realdos, "progs", "probe.asm"), os.path.join(realdos, "progs"))):
        r = subprocess.run(["nasm", "-f", "bin", "-i", inc + os.sep, "-o", out, src], stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True)
        if r.returncode:
            raise SystemExit("realdos tier: nasm %s failed:\n%s" % (src, r.stdout))
    for name in THIRD_PARTY:
        fx[name] = os.path.join(realdos, "third-party", name)
    return fx


# ---------------------------------------------------------------- facts


SPY_LINE = re.compile(r"%% [^\n]*(?:\n|$)")
RIG_TIME = re.compile(r"^\[time [^\]\n]*\]\n?", re.M)


def spy_requests(text):
    """A command's output on the real kernel without CDSPY's lines (they may cut a line of the command's own), and
    the requests they logged: {"reads": n, "ioctls": n}, or {} when CDSPY logged none."""
    logged = SPY_LINE.findall(text)
    counts = {}
    if logged:
        counts = {"reads": sum(l.startswith("%% >80") for l in logged),
                  "ioctls": sum(l.startswith("%% >03") for l in logged)}
    return SPY_LINE.sub("", text), counts


def rig_requests(text):
    """The same for the rig's output with --timing: the TIME line taken out and read."""
    m = RIG_TIME.search(text)
    counts = {}
    if m:
        for key, kind in (("reads", "READ LONG"), ("ioctls", "IOCTL")):
            n = re.search(r"(\d+) %s\b" % kind, m.group(0))
            counts[key] = int(n.group(1)) if n else 0
    return RIG_TIME.sub("", text), counts


def walk_facts(text):
    lines = [l.rstrip() for l in text.split("\n") if l.strip()]
    facts = {"lines": [l for l in lines if not l.startswith("entries ")]}
    for l in lines:
        m = re.fullmatch(r"entries (\d+) ticks (\d+)", l)
        if m:
            facts["entries"], facts["ticks"] = int(m.group(1)), int(m.group(2))
    return facts


def probe_facts(text):
    """PROBE's answers: CF and AX of the label search, find first and open (a name found is the disc's business)."""
    out = []
    for l in text.split("\n"):
        m = re.match(r"(label|ffirst|open)\s+CF=([01]) AX=([0-9A-F]{4})", l)
        if m:
            out.append("%s %s" % (m.group(1), "done" if m.group(2) == "0" else "error %d" % int(m.group(3), 16)))
    return {"answers": out}


def install_v_facts(text):
    """VANTORIX's start-up lines, and apart from them the /V lines (what stays resident, part by part)."""
    lines = [l.rstrip() for l in text.split("\n") if l.strip()]
    v = [l for l in lines if l.startswith("Resident:") or l.startswith("  ")]
    return {"lines": [l for l in lines if l not in v], "v": v}


def xmsstat_facts(text):
    """XMSSTAT's table of handles: whether a used block of 512 KiB (the /X:512 cache) is there."""
    row = re.compile(r"^\s*\d+\s+[0-9a-f]+\s+[0-9a-f]+-\s*[0-9a-f]+\s+(\d+)\s+\d+\s+\d+\s+used", re.M)
    used = [int(m.group(1)) for m in row.finditer(text)]
    return {"cache_block": 512 in used, "xms": bool(re.search(r"XMS version", text))}


PARSERS = {"walk": walk_facts, "probe": probe_facts, "install_v": install_v_facts, "xmsstat": xmsstat_facts}


def counts_agree(real, rig):
    """A whole-tree walk's requests on the real driver and in the rig: the same READ LONGs; the media checks (an
    IOCTL pair of device status and media changed, at most one a BIOS tick) may differ by the ticks the two walks
    took more or less, and one."""
    need = ("reads", "ioctls", "ticks")
    if any(k not in real for k in need) or any(k not in rig for k in need):
        return False, ["real %r" % real, "rig  %r" % rig]
    slack = 2 * (abs(real["ticks"] - rig["ticks"]) + 1)
    ok = real["reads"] == rig["reads"] and abs(real["ioctls"] - rig["ioctls"]) <= slack
    return ok, ["real: %d READ LONG, %d IOCTL in %d ticks" % (real["reads"], real["ioctls"], real["ticks"]),
                "rig:  %d READ LONG, %d IOCTL in %d ticks (IOCTLs may differ by %d)" % (
                    rig["reads"], rig["ioctls"], rig["ticks"], slack)]


def v_lines_agree(real, rig):
    # Where DOS puts the program (the segment of its block) is each machine's own.
    def lines(f):
        return [re.sub(r"at segment [0-9a-f]+h", "at segment ?", l) for l in f.get("v") or []]
    return lines(real) == lines(rig) and bool(lines(real)), ["real %r" % real.get("v"), "rig  %r" % rig.get("v")]


# ---------------------------------------------------------------- sessions


def walk_lines(tree):
    """What WALK prints for a source tree: depth first, in the order ISO 9660 records the names."""
    def key(rel):
        name = rel.rstrip("/").rpartition("/")[2]
        base, _, ext = name.partition(".")
        return (base, ext)

    out = []

    def below(sub):
        kids = sorted((r for r in tree if r.rstrip("/").rpartition("/")[0] == sub.rstrip("/")), key=key)
        for rel in kids:
            path = "D:\\" + rel.rstrip("/").replace("/", "\\")
            if tree[rel] is None:
                out.append(path + "\\")
                below(rel)
            else:
                out.append("%s %d" % (path, len(tree[rel])))

    below("")
    return out


def sessions(tier, fx, rig_root):
    """The sessions: name -> (boot.sh options, rig options, steps, copies fetched back), as tier.sessions has them.
    tier is the tier module (Step, the discs, the common steps)."""
    Step, one = tier.Step, tier.DISC_ONE
    banner = ["Vantorix Version 2.13", "CD-ROM file-system extension for ISO 9660 and High Sierra discs"]
    installed = lambda name: banner + ["Driver Name  %s Number Of Drives = 0001" % name]
    removed = banner + ["cdrom redirector uninstalled."]
    put = lambda *names: sum((["--put", fx.get(n, n)] for n in names), [])
    ok = None
    S = {}

    def dirstep(path, sub):
        return Step("DIR " + path, "DIR " + path, "dir",
                    {"label": tier.LABEL_ONE, "entries": tier.tree_facts(one, sub)})

    def typestep(path, rel):
        return Step("TYPE " + path, "TYPE " + path, "type", {"text": tier.text_of(one, rel)})

    walk = lambda key, **kw: Step("WALK D:\\", "RUN %s D:\\" % fx.get("WALK", "WALK.COM"), "walk",
                                  {"lines": walk_lines(one)}, key=key, **kw)
    not_ready = ["label error 21", "ffirst error 21", "open error 21"]
    ide = ["--qcd", fx.get("one", ""), "--qcd-bus", "ide"] + put("JEMMEX.EXE", "JLOAD.EXE", "XCDROM32.DLL") + \
          ["--config", "DEVICE=C:\\JEMMEX.EXE", "--config", "DEVICE=C:\\JLOAD.EXE C:\\XCDROM32.DLL /D:" + IDE_DRIVER]

    # 1. The IDE driver on QEMU's drive: the files session, then the disc taken out of QEMU's drive. That driver
    #    answers every request with not ready from then on (its own fault); the program must say so to DOS at
    #    once, every time, and nothing may hang. The rig's driver of the same name behaves so (never-ready).
    copies = tier_copies(tier, one, rig_root, "ide")
    S["ide"] = (ide + ["--mon", "eject -f cd0"],
                   ["--timing", "--driver", IDE_DRIVER + ":1", "--driver-mode", IDE_DRIVER + ":0=never-ready",
                    "--cd", "%s:0=%s" % (IDE_DRIVER, fx.get("one", ""))], [
        Step("VANTORIX /D:" + IDE_DRIVER, "VANTORIX /D:" + IDE_DRIVER, "program", {"lines": installed(IDE_DRIVER)}),
        dirstep("D:\\", ""),
        dirstep("D:\\DOCS", "DOCS"),
        dirstep("D:\\DOCS\\SUB", "DOCS/SUB"),
        dirstep("D:\\DATA", "DATA"),
        typestep("D:\\README.TXT", "README.TXT"),
        typestep("D:\\DOCS\\SUB\\DEEP.TXT", "DOCS/SUB/DEEP.TXT"),
        typestep("D:\\DOCS\\LONG.TXT", "DOCS/LONG.TXT"),
        *copies,
        Step("VOL D:", "VOL D:", "vol", {"label": tier.LABEL_ONE, "error": ok}),
        Step("QSYNC", "EJECT 0", "none", {}, key="the disc taken out of the drive"),
        Step("PROBE D:\\README.TXT", "RUN %s D:\\README.TXT" % fx.get("PROBE", "PROBE.COM"), "probe",
             {"answers": not_ready}),
        Step("PROBE D:\\DOCS\\SUB\\DEEP.TXT", "RUN %s D:\\DOCS\\SUB\\DEEP.TXT" % fx.get("PROBE", "PROBE.COM"), "probe",
             {"answers": not_ready}),
        Step("VANTORIX /U", "REMOVE", "program", {"lines": removed}),
    ], {"C:\\TREE": ("TREE", one)})

    # 2. CDSPY between the IDE driver and the program: a whole-tree walk twice, the requests of each held against
    #    the rig's for the same disc.
    S["ide-spy"] = (ide + ["--config", "DEVICE=C:\\CDSPY.SYS %s %s" % (SPY, IDE_DRIVER)] + put("WALK"),
                       ["--timing", "--driver", SPY + ":1", "--cd", "%s:0=%s" % (SPY, fx.get("one", ""))], [
        Step("VANTORIX /D:" + SPY, "VANTORIX /D:" + SPY, "program", {"lines": installed(SPY)}),
        walk("WALK D:\\, first", agree=counts_agree),
        walk("WALK D:\\, second", agree=counts_agree),
        Step("VANTORIX /U", "REMOVE", "program", {"lines": removed}),
    ], {})

    # 3. A real XMS driver for /X:512 /V, CDSPY between the harness's CD-ROM driver and the program: the second
    #    whole-tree walk is served from the cache (no READ LONG); /U gives the block back (XMSSTAT), and a second
    #    installation gets it again.
    xms_line = "XMS cache: /X:512, 256 sectors in extended memory"
    xmsstat = lambda used, key: Step("XMSSTAT", None, "xmsstat", {"cache_block": used, "xms": True}, key=key)
    S["xms"] = (["--cd", fx.get("one", ""), "--config", "DEVICE=C:\\HIMEMX.EXE",
                    "--config", "DEVICE=C:\\CDSPY.SYS %s MSCD001" % SPY] + put("HIMEMX.EXE", "XMSSTAT.EXE", "WALK"),
                   ["--timing", "--xms", "15168", "--driver", SPY + ":1",
                    "--cd", "%s:0=%s" % (SPY, fx.get("one", ""))], [
        Step("VANTORIX /D:%s /X:512 /V" % SPY, "VANTORIX /D:%s /X:512 /V" % SPY, "install_v",
             {"lines": installed(SPY) + [xms_line]}, agree=v_lines_agree),
        xmsstat(True, "XMSSTAT, installed"),
        walk("WALK D:\\, first", agree=counts_agree),
        Step("WALK D:\\", "RUN %s D:\\" % fx.get("WALK", "WALK.COM"), "walk", {"lines": walk_lines(one), "reads": 0},
             key="WALK D:\\, second: no READ LONG", agree=counts_agree),
        Step("VANTORIX /U", "REMOVE", "program", {"lines": removed}),
        xmsstat(False, "XMSSTAT, removed: the block given back"),
        Step("VANTORIX /D:%s /X:512 /V" % SPY, "VANTORIX /D:%s /X:512 /V" % SPY, "install_v",
             {"lines": installed(SPY) + [xms_line]}, key="VANTORIX /X:512 /V, again", agree=v_lines_agree),
        xmsstat(True, "XMSSTAT, installed again"),
        Step("VANTORIX /U", "VANTORIX /U", "program", {"lines": removed}, key="VANTORIX /U, again"),
    ], {})
    return S


def tier_copies(tier, tree, rig_root, session):
    """The whole tree of a disc copied to C:\\TREE, one COPY a directory, as the tier's files session makes it."""
    Step = tier.Step
    dirs = [""] + [r for r, d in tree.items() if d is None]
    steps = []
    for sub in dirs:
        dos_sub = sub.rstrip("/").replace("/", "\\")
        steps.append(Step("MD C:\\TREE" + ("\\" + dos_sub if dos_sub else ""), None, "none", {}))
    for sub in dirs:
        dos_sub = sub.rstrip("/").replace("/", "\\")
        host = os.path.join(rig_root, session, "files", "TREE", sub.rstrip("/"))
        src = "D:\\" + (dos_sub + "\\" if dos_sub else "") + "*.*"
        steps.append(Step("COPY %s C:\\TREE%s" % (src, "\\" + dos_sub if dos_sub else ""), "COPY %s %s" % (src, host),
                          "copy", {"error": None}, key="COPY " + src))
    return steps
