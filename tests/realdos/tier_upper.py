"""The tier's upper-memory sessions: VANTORIX.COM moving its resident part into an upper memory block by itself,
under real UMB providers (../shared/realdos/third-party), and the rig's upper memory predicting the same.

    umb-dos      DEVICE=JEMMEX.EXE and DOS=HIGH,UMB: the block comes from DOS
    umb-dos2     DEVICE=HIMEMX.EXE, DEVICE=JEMM386.EXE and DOS=HIGH,UMB: the same with the two drivers
    umb-xms      DEVICE=JEMMEX.EXE without DOS=UMB: DOS has no upper blocks, the XMS driver gives one (10h); with
                 /X:256, so that removal gives back the cache's extended memory and the upper block
    umb-lh       LH VANTORIX under JEMMEX and DOS=UMB: the program stays where DOS loaded it

Each lists the memory blocks (MCBS.COM on the real kernel, MEM in the rig) before the install, after it (no
VANTORIX block below A000h, one above; an XMS upper block has no MCB, so none is seen there) and after /U (the
same blocks as before the install); between them DIR, TYPE and the whole tree copied and compared.
"""

import os
import re


def mcbs_facts(text):
    """The memory blocks, from MCBS.COM ("MCB ssss t owner oooo paras pppp bytes n NAME") or the rig's MEM (its
    table "  ssss  owner  t  paras  name", and "  XMS upper block ssss, n paragraphs: VANTORIX" lines): the
    VANTORIX blocks below and above A000h, the XMS upper blocks of VANTORIX, and every block as listed."""
    blocks, low, high, xms = [], 0, 0, 0
    for l in text.split("\n"):
        m = re.match(r"MCB ([0-9A-F]{4}) ([MZ]) owner ([0-9A-F]{4}) paras ([0-9A-F]{4}) bytes +\d+ (\S+)", l)
        if not m:
            m = re.match(r"  ([0-9A-F]{4})  (?:free|DOS|[0-9A-F]{4}) +([MZ]) +(\d+)  ?(\S*)", l)
            if m:
                m = (m.group(1), m.group(2), "", m.group(3), m.group(4) or "-")
        else:
            m = m.groups()
        if m:
            seg, name = int(m[0], 16), m[4]
            blocks.append(" ".join(m))
            if name == "VANTORIX":
                if seg < 0x9FFF:
                    low += 1
                else:
                    high += 1
        elif re.match(r"  XMS upper block [0-9A-F]{4}, \d+ paragraphs: VANTORIX", l):
            xms += 1
    return {"low": low, "high": high, "xms": xms, "blocks": blocks}


def where_facts(text):
    """What /V says of where the resident part went: conventional or upper memory, from whom, and its segment."""
    m = re.search(r"in (upper|conventional) memory at segment ([0-9a-f]{4})h, \d+ paragraphs \(([^)]*)\)", text)
    if not m:
        return {"where": None, "from": None, "segment": None}
    how = m.group(3)
    source = "DOS" if "from DOS" in how else "XMS driver" if "XMS driver" in how else how
    return {"where": m.group(1), "from": source, "segment": m.group(2)}


PARSERS = {"mcbs": mcbs_facts, "where": where_facts}


def upper_sessions(fx, rig_root, Step, one, label, install_lines, removed, dirstep, typestep, tree_copies):
    """name -> (boot.sh options, rig options, steps, copies fetched back), as the tier's sessions()."""
    third = os.path.join(fx.get("realdos", ""), "third-party")
    put = lambda *names: sum((["--put", os.path.join(third, n)] for n in names), [])
    jemmex = put("JEMMEX.EXE") + ["--config", "DEVICE=C:\\JEMMEX.EXE"]
    himemx = put("HIMEMX.EXE", "JEMM386.EXE") + ["--config", "DEVICE=C:\\HIMEMX.EXE", "--config",
                                                 "DEVICE=C:\\JEMM386.EXE"]
    # LH needs an upper block that holds the whole file (over 40 KiB with the image device's code): without the
    # EMS page frame JEMMEX leaves one.
    jemmex_noems = put("JEMMEX.EXE") + ["--config", "DEVICE=C:\\JEMMEX.EXE NOEMS"]
    umb = ["--config", "DOS=HIGH,UMB"]
    disc = ["--cd", fx["one"]]
    rig_disc = ["--no-start", "--cd", "MSCD001:0=" + fx["one"]]
    rig_dos_umb = ["--xms", "16384", "--umb", "128"]
    rig_xms_umb = ["--xms", "16384", "--xms-umb", "128"]

    def mcbs(key, low, high, same_as=None):
        return Step("MCBS", "MEM", "mcbs", {"low": low, "high": high}, key=key, same_as=same_as)

    def where(cmd, place, source, key=None, same_as=None):
        return Step(cmd, cmd, "where", {"where": place, "from": source}, key=key, same_as=same_as)

    def session(name, source, lh=False):
        # Under the XMS driver's upper blocks with an XMS cache too: removal's stub frees both.
        cmd = ("LH " if lh else "") + "VANTORIX /D:MSCD001 /V" + (" /X:256" if source == "XMS driver" else "")
        steps = [
            mcbs("MCBS before the install", 0, 0),
            where(cmd, "upper", source),
            mcbs("MCBS after the install", 0, 0 if source == "XMS driver" else 1),
            dirstep("D:\\", one, "", label),
            dirstep("D:\\DOCS", one, "DOCS", label),
            typestep("D:\\README.TXT", one, "README.TXT"),
            typestep("D:\\DOCS\\LONG.TXT", one, "DOCS/LONG.TXT"),
        ]
        gets = {}
        if not lh:
            steps += tree_copies(name)
            gets = {"C:\\TREE": ("TREE", one)}
        steps += [
            Step("VANTORIX /U", "VANTORIX /U", "program", {"lines": removed}),
            mcbs("MCBS after /U", 0, 0, same_as="MCBS before the install"),
        ]
        if source == "XMS driver":  # the block went back to the driver: a second install gets the same one
            steps += [
                where(cmd, "upper", source, key="VANTORIX again, after /U", same_as=cmd),
                Step("VANTORIX /U", "VANTORIX /U", "program", {"lines": removed}, key="VANTORIX /U again"),
            ]
        return steps, gets

    S = {}
    for name, real, rig, source, lh in (("umb-dos", jemmex + umb, rig_dos_umb, "DOS", False),
                                        ("umb-dos2", himemx + umb, rig_dos_umb, "DOS", False),
                                        ("umb-xms", jemmex, rig_xms_umb, "XMS driver", False),
                                        ("umb-lh", jemmex_noems + umb, rig_dos_umb, "loaded high", True)):
        steps, gets = session(name, source, lh)
        S[name] = (disc + real, rig_disc + rig, steps, gets)
    return S
