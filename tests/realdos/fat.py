"""The FAT comparison of the real-kernel tier (session "fat").

FATCALLS.COM (fatcalls.asm) makes every file call of INT 21h on a name and
prints each answer. The session runs it on names of D: and on the same names
of a copy of disc one on C:, C:\\CD, whose files are made read-only (names of
the root, "..", NUL in the root and D:NUL go to C:'s own root). Three kinds
of check come of it:

    real   the real kernel's answers on D: are the program's (ANSWERS below)
    rig    the rig's are the same
    agree  the rig predicted the real kernel
    fat    on the real kernel, D: answers as C:, call by call, but for the
           differences listed in DIFFERENCES (README.md, "Answers of a
           read-only FAT drive", gives each one's reason)

The free-space calls (36h, 7303h) are compared by their carry alone: the
figures of a CD-ROM drive and of the system disk are not the same.
"""

import re

NEWNAME = "NEWNAME.TXT"

# (what, the name on D:, the same name on the FAT drive)
NAMES = [
    ("a file", "D:\\DOCS\\INTRO.TXT", "C:\\CD\\DOCS\\INTRO.TXT"),
    ("a directory", "D:\\DOCS", "C:\\CD\\DOCS"),
    ("the root", "D:\\", "C:\\"),
    ("a missing file", "D:\\DOCS\\NOSUCH.TXT", "C:\\CD\\DOCS\\NOSUCH.TXT"),
    ("a missing directory on the way", "D:\\NOSUCH\\X.TXT", "C:\\CD\\NOSUCH\\X.TXT"),
    ("a wildcard", "D:\\DOCS\\*.TXT", "C:\\CD\\DOCS\\*.TXT"),
    ("NUL in a directory", "D:\\DOCS\\NUL", "C:\\CD\\DOCS\\NUL"),
    ("CON in a directory", "D:\\DOCS\\CON", "C:\\CD\\DOCS\\CON"),
    ("NUL below a missing directory", "D:\\NOSUCH\\NUL", "C:\\CD\\NOSUCH\\NUL"),
    ("NUL in the root", "D:\\NUL", "C:\\NUL"),
    ("NUL behind the letter", "D:NUL", "C:NUL"),
    (".. above the root", "D:\\..\\X", "C:\\..\\X"),
    ("a trailing backslash", "D:\\DOCS\\", "C:\\CD\\DOCS\\"),
    ("an overlong last name", "D:\\DOCS\\INTRODUCTION.TXT", "C:\\CD\\DOCS\\INTRODUCTION.TXT"),
    ("an overlong directory name", "D:\\DOCUMENTS\\INTRO.TXT", "C:\\CD\\DOCUMENTS\\INTRO.TXT"),
    ("..  inside the path", "D:\\DOCS\\SUB\\..\\..\\README.TXT", "C:\\CD\\DOCS\\SUB\\..\\..\\README.TXT"),
]

OPS = ["3D00", "3D01", "3D02", "6C01", "6C11", "6C12", "4300", "4301", "4E00", "4F00", "3B00", "3900", "3A00",
       "4100", "5600", "3C00", "5B00"]

# The program's answers on D:, one list per name, in the order of OPS (4F00
# only behind a 4E00 that found something).
E = lambda n: "error %d" % n
OPENS_DENIED = ["3D00 ok", E(5), E(5), "6C01 ok CX=0001", "6C11 ok CX=0001", E(5)]
ANSWERS = {
    "a file": OPENS_DENIED + ["4300 ok 0001", E(5), "4E00 ok INTRO.TXT 01", E(18), E(3), E(5), E(3), E(5), E(5),
                              E(5), E(5)],
    "a directory": [E(5)] * 6 + ["4300 ok 0010", E(5), "4E00 ok DOCS 10", E(18), "3B00 ok", E(5), E(5), E(5), E(5),
                                 E(5), E(5)],
    "the root": [E(3)] * 6 + ["4300 ok 0010", E(3), E(18), "3B00 ok", E(3), E(16), E(3), E(16), E(3), E(3)],
    "a missing file": [E(2)] * 4 + [E(5), E(5), E(2), E(2), E(18), E(3), E(5), E(3), E(2), E(2), E(5), E(5)],
    "a missing directory on the way": [E(3)] * 16,
    "a wildcard": [E(3)] * 8 + ["4E00 ok GUIDE.TXT 01", "4F00 ok INTRO.TXT 01"] + [E(3)] * 7,
    "NUL in a directory": [E(2)] * 4 + [E(5), E(5), E(2), E(2), "4E00 ok NUL 40", E(18), E(3), E(5), E(3), E(2),
                                        E(2), E(5), E(5)],
    "CON in a directory": [E(2)] * 4 + [E(5), E(5), E(2), E(2), "4E00 ok CON 40", E(18), E(3), E(5), E(3), E(2),
                                        E(2), E(5), E(5)],
    "NUL below a missing directory": [E(3)] * 16,
    "NUL in the root": [E(2)] * 4 + [E(5), E(5), E(2), E(2), "4E00 ok NUL 40", E(18), E(3), E(5), E(3), E(2), E(2),
                                     E(5), E(5)],
    "NUL behind the letter": [E(2)] * 4 + [E(5), E(5), E(2), E(2), "4E00 ok NUL 40", E(18), E(3), E(5), E(3), E(2),
                                           E(2), E(5), E(5)],
    ".. above the root": [E(3)] * 16,
    "a trailing backslash": [E(3)] * 8 + [E(3), "3B00 ok", E(3), E(5)] + [E(3)] * 4,
    "an overlong last name": [E(2)] * 4 + [E(5), E(5), E(2), E(2), E(18), E(3), E(5), E(3), E(2), E(2), E(5), E(5)],
    "an overlong directory name": [E(3)] * 16,
    "..  inside the path": OPENS_DENIED + ["4300 ok 0001", E(5), "4E00 ok README.TXT 01", E(18), E(3), E(5), E(3),
                                           E(5), E(5), E(5), E(5)],
}

# Where D: answers otherwise than the FAT drive, and what D: answers there:
# (what, call) -> answer. Each has its reason in README.md.
WRITES = {"4301": E(5), "5600": E(5), "3900": E(5), "3C00": E(5), "5B00": E(5), "6C11": E(5), "6C12": E(5)}
DEVICE_OPENS = {op: E(2) for op in ("3D00", "3D01", "3D02", "6C01")}
DEVICE_OPENS.update({"6C11": E(5), "6C12": E(5), "3C00": E(5), "5B00": E(5), "3A00": E(3)})
DIFFERENCES = {}
for what in ("a file", "a directory", "..  inside the path"):
    DIFFERENCES.update({(what, op): WRITES[op] for op in ("4301", "5600", "5B00")})
for what in ("a missing file", "an overlong last name"):
    DIFFERENCES.update({(what, op): WRITES[op] for op in ("6C11", "6C12", "3900", "3C00", "5B00")})
for what in ("NUL in a directory", "CON in a directory", "NUL in the root", "NUL behind the letter"):
    DIFFERENCES.update({(what, op): a for op, a in DEVICE_OPENS.items()})


def facts(text):
    """FATCALLS's lines as answers: "OP ok [more]" or "OP error N"; a handle number is the kernel's choice."""
    out = []
    for l in [l.strip() for l in text.split("\n") if l.strip()]:
        m = re.fullmatch(r"([0-9A-F]{4}) CF=([01]) AX=([0-9A-F]{4})(.*)", l)
        if not m:
            out.append("? " + l)
            continue
        op, cf, ax, more = m.groups()
        if cf == "1":
            out.append("error %d" % int(ax, 16))
        elif op == "4300":
            out.append("4300 ok " + ax)
        else:
            out.append(("%s ok%s" % (op, more)).rstrip())
    return {"answers": out}


def _ops(answers):
    """The answers by call, 4F00 left out when 4E00 found nothing."""
    ops = [op for op in OPS]
    got = list(answers)
    if len(got) == len(OPS) - 1:
        ops.remove("4F00")
    return dict(zip(ops, got))


# FreeCOM's commands that would write onto D:, and what it prints when DOS
# refuses them (each has its own words for "access denied"; the rig's shell,
# tested in the suite, prints DOS's "Access denied"). Real kernel only.
WRITE_COMMANDS = [
    ("MD D:\\NEW", ["MKDIR failed for 'D:\\NEW'."], 0),
    ("RD D:\\DOCS", ["RMDIR failed for 'D:\\DOCS'."], 0),
    ("DEL D:\\README.TXT", ["D:\\README.TXT: Permission denied"], 0),
    ("REN D:\\README.TXT NEW.TXT", ["rename: Unknown error"], 2),
    ("COPY C:\\RO.TXT D:\\", ["Unable to open file 'D:\\RO.TXT'"], 0),
]


def session(fx, Step, install_lines, removed, unchanged):
    """The session: (boot.sh options, rig options, steps, copies fetched back). unchanged: the step that lists
    D:\\ as the disc holds it, made after the write commands."""
    tree = ["", "DOCS", "DOCS\\SUB", "DATA"]
    files = ["README.TXT", "DOCS\\INTRO.TXT", "DOCS\\GUIDE.TXT", "DOCS\\LONG.TXT", "DOCS\\SUB\\DEEP.TXT",
             "DATA\\BLOB.BIN", "DATA\\EMPTY.DAT"]
    steps = [Step("VANTORIX /D:MSCD001", "VANTORIX /D:MSCD001", "program", {"lines": install_lines(1)})]
    # The FAT copy: the tree of disc one on C:\CD, its files made read-only.
    for d in tree:
        steps.append(Step("MD C:\\CD" + ("\\" + d if d else ""), None, "none", {}))
    for d in tree:
        steps.append(Step("COPY D:\\%s*.* C:\\CD%s" % (d + "\\" if d else "", "\\" + d if d else ""), None,
                          "none", {}))
    for f in files:
        steps.append(Step("WOPEN +R C:\\CD\\" + f, None, "none", {}))
    for what, d, c in NAMES:
        new_d, new_c = "D:\\" + NEWNAME, "C:\\CD\\" + NEWNAME
        steps.append(Step("FATCALLS %s %s" % (d, new_d), "RUN %s %s %s" % (fx["FATCALLS"], d, new_d), "fatcalls",
                          {"answers": ANSWERS[what]}, key="FATCALLS " + what))
        steps.append(Step("FATCALLS %s %s" % (c, new_c), None, "fatcalls", {}, key="FATCALLS FAT " + what))
    steps += [Step(cmd, None, "plain", {"lines": lines}, exit=level) for cmd, lines, level in WRITE_COMMANDS]
    steps.append(unchanged)
    steps += [
        Step("FATCALLS /S D:", None, "fatcalls", {}, key="FATCALLS free space D:"),
        Step("FATCALLS /S C:", None, "fatcalls", {}, key="FATCALLS free space C:"),
        Step("IF EXIST D:\\DOCS\\NUL ECHO yes", "IF EXIST D:\\DOCS\\NUL ECHO yes", "plain", {"lines": ["yes"]}),
        Step("IF EXIST D:\\NOSUCH\\NUL ECHO yes", "IF EXIST D:\\NOSUCH\\NUL ECHO yes", "plain", {"lines": []}),
        Step("CD D:NUL", "CD D:NUL", "cd", {"error": "invalid directory", "shown": []}, exit=None),
        Step("CD D:", "CD D:", "cd", {"error": None, "shown": ["D:\\"]}, key="CD D: after CD D:NUL"),
        Step("VANTORIX /U", "REMOVE", "program", {"lines": removed}),
    ]
    return (["--cd", fx["one"]], ["--cd", "MSCD001:0=" + fx["one"]], steps, {})


def compare(rep, kernel, steps, real_facts):
    """The fat checks: D: against C: on the real kernel, call by call."""
    rows = {s.key: real_facts.get(i, {}) for i, s in enumerate(steps)}
    for what, d, c in NAMES:
        got_d = rows.get("FATCALLS " + what, {}).get("answers")
        got_c = rows.get("FATCALLS FAT " + what, {}).get("answers")
        label = "%s fat: %s (%s against %s)  [fat]" % (kernel, what, d, c)
        if got_d is None or got_c is None:
            rep.check(False, label, ["no answers: D: %r, C: %r" % (got_d, got_c)])
            continue
        a, b = _ops(got_d), _ops(got_c)
        bad = []
        for op in OPS:
            want = DIFFERENCES.get((what, op), b.get(op))
            if a.get(op) != want:
                bad.append("%s: D: %s, C: %s%s" % (op, a.get(op), b.get(op),
                                                  "" if (what, op) not in DIFFERENCES else
                                                  " (listed difference: D: %s)" % DIFFERENCES[(what, op)]))
        rep.check(not bad, label, bad)
    sd = rows.get("FATCALLS free space D:", {}).get("answers")
    sc = rows.get("FATCALLS free space C:", {}).get("answers")
    carry = lambda ans: [x.split(" ok")[0] if " ok" in x else x for x in ans or []]
    rep.check(sd is not None and len(sd) == 2 and carry(sd) == carry(sc),
              "%s fat: 36h and 7303h answer D: as C: (carry and error alone)  [fat]" % kernel,
              ["D: %r, C: %r" % (sd, sc)])
