#!/usr/bin/env python3
"""Near calls and addresses of 16 bits for the DOS build.

g++ -m16 compiles 32-bit code for a 16-bit segment: every CALL pushes a
32-bit return address (66 E8 and a 32-bit displacement, 6 bytes) and every
RET pops one (66 C3). This pass reads the assembly of all the program's
translation units together and gives each function that may take them a
16-bit CALL (E8 and a 16-bit displacement, 3 bytes) and RET (C3, 1 byte).

A function keeps the 32-bit return when
- it takes arguments on the stack (a RET n: the build pops them in the
  callee, so every such function shows it) and its stack cannot be
  followed (follow_stack), since its code finds them behind a 4-byte
  return address; where it can be, those operands are moved 2 bytes down;
- its address is taken, or it is named anywhere but as the target of a
  plain CALL or jump of the compiled code (an indirect call, a table, inline
  assembly such as the routed CALLs of the sector reader), since whoever
  calls it that way pushes 32 bits;
- the NASM code calls it with a 32-bit CALL (a plain CALL there, of 16
  bits, asks for the 16-bit return instead, and the pass fails when the
  function cannot have it);
- it jumps to, or is jumped to by, a function that keeps it (a tail call
  returns to its caller's caller with the callee's RET).
A NASM routine whose address the compiled code takes must return with 32
bits: the pass fails when it returns with a plain RET.
Everything else changes both ends together: the RET of the function and
every direct CALL of it. A NASM routine is called with 16 bits when it
returns with a plain RET, with 32 when with O32 RET. No variadic function
may be compiled: it reads its arguments behind the return address and
shows no RET n (the pass refuses a source that declares one).

It also gives each memory operand through BX, BP, SI or DI the 16-bit form
of that address (see MEM below), loads an address into a register with LEA
of its 16-bit form (see MOV_ADDR) and drops the zero extension the compiler
puts behind such a load (drop_masks). Every address of the program lies
below 64 KiB: the link of the .COM image ends below F000h. An argument of
8 or 16 bits is loaded into its register without the widening to 32 the
compiler puts before the call (a number, with a MOV of its width), where the callee never reads those bits and
the caller does not either (narrow_args). The stack is adjusted with ADD
and SUB of 16 bits (sp16), and a function whose stack the pass can follow
and that leaves BP alone reaches its stack through BP where that saves
bytes (see FRAMES). Last, a 16-bit CALL right before a plain RET becomes a
JMP (tail_jumps).

usage: dos_calls.py --as AS --out DIR [--cc CC] --nasm A.asm... --src S.cpp... -- CC/P/X.s...
Writes DIR/P/X.o for each CC/P/X.s, assembled from the rewritten text, which
is kept beside it as DIR/P/X.s.
"""
import argparse
import os
import re
import subprocess
import sys

SYM = r"[A-Za-z_.$][\w.$]*"
LABEL = re.compile(r"^(" + SYM + r"):")
TYPE_FUNC = re.compile(r"^\s*\.type\s+(" + SYM + r"),\s*@function")
GLOBAL = re.compile(r"^\s*\.(?:globl|weak)\s+(" + SYM + r")")
SET = re.compile(r"^\s*\.(?:set|equ)\s+(" + SYM + r"),\s*(" + SYM + r")\s*$")
INSN = re.compile(r"^\s+([a-z][a-z0-9]*)\b\s*(.*)$")
PLAIN_TARGET = re.compile(r"^(" + SYM + r")$")
TOKEN = re.compile(r"[A-Za-z_.][\w.$]*")
# Directives whose operands name a function without taking its address.
NAMING = (".type", ".size", ".globl", ".weak", ".section", ".hidden", ".local", ".set", ".equ", ".file", ".ident")


# A memory operand through 32-bit registers. The compiled code keeps every
# address below 64 KiB (one segment, DS = ES = SS), so where the registers
# fit one of the 16-bit forms (BX or BP, SI or DI, or both, scale 1) the
# operand takes that form: the same address whenever the 32-bit one is
# valid (its low 16 bits), no address-size prefix, and a displacement of
# 16 bits instead of 32. LEA is left alone: its result is a number, not an
# access. So are ESP (no 16-bit form) and EAX, ECX, EDX.
MEM = re.compile(r"(?<![\w.$])((?:[^,()\s]*))\((%e[a-z]{2})?(?:,(%e[a-z]{2})(?:,([1248]))?)?\)")
# MOV of a symbol's address (plus a constant) into a 32-bit register.
MOV_ADDR = re.compile(r"^\$([A-Za-z_.][\w.$]*(?:[+-]\d+)?),\s*(%e(?:ax|bx|cx|dx|si|di|bp))$")
BASE16 = ("bx", "bp")
INDEX16 = ("si", "di")


def address16(m):
    disp, base, index, scale = m.group(1), m.group(2), m.group(3), m.group(4)
    if scale not in (None, "1"):
        return m.group(0)
    regs = [r[2:] for r in (base, index) if r]
    if len(regs) == 1 and regs[0] in BASE16 + INDEX16:
        return f"{disp}(%{regs[0]})"
    if len(regs) == 2:
        b = [r for r in regs if r in BASE16]
        i = [r for r in regs if r in INDEX16]
        if len(b) == 1 and len(i) == 1:
            return f"{disp}(%{b[0]},%{i[0]})"
    return m.group(0)


class Unit:
    def __init__(self, path):
        self.path = path
        with open(path) as f:
            self.lines = f.read().split("\n")
        self.funcs = set()
        self.globals = set()
        for line in self.lines:
            m = TYPE_FUNC.match(line)
            if m:
                self.funcs.add(m.group(1))
            m = GLOBAL.match(line)
            if m:
                self.globals.add(m.group(1))

    def node(self, name):
        """The function a name means in this unit: its own static one, or the program's."""
        if name in self.funcs and name not in self.globals:
            return (self.path, name)
        return ("", name)


def callee_pops(u, name, defined, stack_args, asm_routines):
    """Bytes of stack arguments a direct call of name pops, or None when unknown."""
    n = u.node(name)
    if n in defined:
        return stack_args.get(n, 0)
    if name in asm_routines:
        return 0  # the NASM routines take their arguments in registers
    return None


ESP_OPERAND = re.compile(r"(?<![\w.$])(-?\d*)\(%esp")


# ESP in the compiled code: a memory operand through it (a number or
# nothing before the parenthesis, an index of any register), the source of
# a MOV into a register, or the target of the stack's own adjustments.
ESP_MEM = re.compile(r"(?<![\w.$+\-*)])(-?\d+)?\(%esp(?:,(%e[a-z]{2})(?:,([1248]))?)?\)")
SP_ADJUST = re.compile(r"^(add|sub)([lw])\t\$(-?\d+), %(e?sp)$")
FLAG_READERS = re.compile(r"^(j(?!mp)|set|cmov|adc|sbb|rc[lr]|pushf|lahf|into|salc)")


def esp_operands(s):
    """The ESP operands of an instruction: [(match, disp, index, scale)], or
    None when ESP appears otherwise than in such an operand."""
    found = list(ESP_MEM.finditer(s))
    if s.count("%esp") != len(found):
        return None
    return [(m, int(m.group(1) or "0"), m.group(2), m.group(3) or "1") for m in found]


def stack_walk(lines, start, end, pops_of):
    """Follows the stack pointer through the function whose label is at
    lines[start] and whose .size is at lines[end]: its depth below the
    return address before each instruction, along every path (a label takes
    the depth of the jumps to it). Returns {line index: depth} and {label: depth}, or None when
    it cannot be followed all the way (an indirect call or jump, a jump out
    of the function, the stack pointer written otherwise than by PUSH, POP,
    ADD or SUB of a number, LEA of it, and MOV from BP where a MOV to BP
    from it came first, inline assembly that touches it or calls anything
    but a routine that pops nothing (a routed call site), a call
    whose pops are unknown, a RET that does not find the stack as at the
    entry)."""
    known = {}
    for _ in range(8):
        depth, app, app_depth, unknown, at, bp = 0, False, 0, False, {}, None
        for k in range(start + 1, end):
            s = lines[k].strip()
            if s == "#APP":
                app, app_depth = True, depth
                continue
            if s == "#NO_APP":
                if depth != app_depth:
                    return None
                app = False
                continue
            if app:
                # A plain CALL of a routine that pops nothing (a routed call
                # site) leaves the stack as it found it, as the compiler,
                # which knows nothing of it, takes the whole block to do.
                call = re.fullmatch(r"call[lw]?\s+(" + SYM + r")", s)
                if call and pops_of(call.group(1)) == 0:
                    continue
                if "%esp" in s or "%sp" in s or re.match(r"(call|ret|j)", s):
                    return None
                if re.match(r"(push|pop)", s):
                    if depth is None:
                        unknown = True
                        continue
                    size = 4 if s.startswith(("pushl", "popl")) else 2 if s.startswith(("pushw", "popw")) else None
                    if size is None:
                        return None
                    depth += size if s.startswith("push") else -size
                continue
            m = LABEL.match(lines[k])
            if m:
                label = m.group(1)
                if depth is None:
                    depth = known.get(label)
                elif known.setdefault(label, depth) != depth:
                    return None
                continue
            if not s or s.startswith((".", "#")):
                continue
            m = INSN.match(lines[k])
            if not m:
                return None
            op, arg = m.group(1), m.group(2).strip()
            if depth is None:
                unknown = True
                continue
            at[k] = depth
            adjust = SP_ADJUST.match(s)
            if op in ("pushal", "popal"):
                depth += 32 if op == "pushal" else -32
            elif op in ("pushl", "popl", "pushw", "popw"):
                if op.startswith("pop") and "%esp" in arg:
                    return None  # its address is taken after the pop
                if arg in ("%sp", "%esp"):
                    return None
                size = 4 if op.endswith("l") else 2
                depth += size if op.startswith("push") else -size
            elif adjust and (adjust.group(2) == "l") == (adjust.group(4) == "esp"):
                v = int(adjust.group(3))
                depth += v if adjust.group(1) == "sub" else -v
            elif op == "leal" and re.fullmatch(r"(\d+)\(%esp\),\s*%esp", arg):
                depth -= int(arg.split("(")[0])
            elif op == "movw" and arg == "%sp, %bp":
                bp = depth
            elif op == "movw" and arg == "%bp, %sp":
                if bp is None:
                    return None
                depth = bp
            elif re.search(r"%e?sp$", arg) or op.startswith(("push", "pop", "enter", "leave")):
                return None
            elif op in ("call", "callw", "calll"):
                pops = pops_of(arg) if PLAIN_TARGET.match(arg) else None
                if pops is None:
                    return None
                depth -= pops
            elif op.startswith("j"):
                if not arg.startswith(".L"):
                    return None
                if known.setdefault(arg, depth) != depth:
                    return None
                if op == "jmp":
                    depth = None
            elif op in ("ret", "retw", "retl"):
                if depth != 0:
                    return None
                depth = None
            elif "%sp" in s or (esp_operands(s) is None and not re.fullmatch(r"movl\t%esp, %e[a-z]{2}", s)):
                return None
        if not unknown:
            return at, known
    return None


def sp16(lines, start, end):
    """ADD and SUB of a number to ESP in their 16-bit form (no operand-size
    prefix; an immediate of 16 bits where 32 were needed). ESP's upper half
    is 0 wherever the compiled code runs (the entries load ESP from a 16-bit
    value: MOVZX at start-up and in the multiplex entry, a number below 64
    KiB in the image device's), and the stack never comes near either end
    of the segment, so no borrow or carry crosses into it: the same ESP.
    The flags differ, and the compiler never reads them after these."""
    out, app = {}, False
    for k in range(start + 1, end):
        app = {"#APP": True, "#NO_APP": False}.get(lines[k].strip(), app)
        m = None if app else re.match(r"^\t(add|sub)l\t\$(-?\d+), %esp$", lines[k])
        if not m or not -32768 <= int(m.group(2)) <= 65535:
            continue
        nxt = next((lines[j].strip() for j in range(k + 1, end) if lines[j].strip() and not lines[j].strip().startswith((".", "#"))), "")
        if FLAG_READERS.match(nxt) or LABEL.match(nxt):
            continue
        out[k] = f"\t{m.group(1)}w\t${m.group(2)}, %sp"
    return out


# BP frames. An operand through ESP takes the address-size prefix and a SIB
# byte (16-bit addressing has no SP base): MOV 8(%esp),%eax is 67 66 8B 44
# 24 08, through BP 66 8B 46 08. A function that never names EBP or BP and
# whose stack the pass follows from the entry to every RET (stack_walk)
# gets PUSH BP at its entry, MOV SP,BP where the straight line from the
# entry puts it best (every other line lies behind it, so BP holds that
# depth everywhere after), and POP BP before each RET. Each operand through
# ESP after that point goes through BP (with SI or DI where that was its
# index, scale 1), with the displacement from the depths the walk found:
# a local byte d - depth + depth(BP), an argument 2 bytes more (the saved
# BP lies between); before that point only an argument's displacement grows
# by 2. LEA of such an address keeps its 32-bit operand size: it
# zero-extends the 16-bit address, the same value, as ESP's upper half is 0
# (see sp16); LEA with an index is left alone (its sum is a number, which
# may not be an address). An ADD to ESP that brings it back to BP's depth
# becomes MOV BP,SP. The 16-bit PUSH and POP leave EBP's upper half as the
# caller had it; the callees keep EBP (the compiled ones by the calling
# convention, the NASM ones and the drivers they call save it), and
# inline assembly may not name BP nor call. In a PUSHAD frame (below),
# which saves and restores EBP itself, BP is set after the PUSHAD with no
# PUSH and POP of its own, and nothing lies between locals and arguments.
# The frame is made only where the bytes it saves exceed its own (PUSH,
# MOV, a POP per RET; the MOV alone inside a PUSHAD frame), and
# check_frame proves the result from its own text or fails the build.
def disp_bytes(d, sib):
    """The displacement bytes of an operand: through ESP (a SIB byte, 32-bit
    displacements) or BP (none at 0 only through ESP, 8 or 16 bits)."""
    if sib:
        return 0 if d == 0 else 1 if -128 <= d <= 127 else 4
    return 1 if -128 <= d <= 127 else 2


def bp_operand(disp, index):
    return f"{disp}(%bp{',%' + index[2:] if index else ''})"


def bp_frame(lines, start, end, ra, pops_of):
    """A BP frame for the function at lines[start..end] (see BP frames): the
    replacement lines {index: [lines]} and the bytes they save, or None when
    it does not pay or cannot be proved."""
    body = lines[start + 1 : end]
    if any(re.search(r"%e?bp\b", line) for line in body):
        return None
    walked = stack_walk(lines, start, end, pops_of)
    if walked is None:
        return None
    at, labels = walked
    uses = []  # (line, operands, depth)
    for k in sorted(at):
        if "(%esp" not in lines[k]:
            continue
        ops = esp_operands(lines[k])
        if ops is None:
            return None
        for _, d, _, _ in ops:
            if 0 <= d - at[k] < ra:
                return None  # the return address itself
        uses.append((k, ops, at[k]))
    if not uses:
        return None
    rets = [k for k in at if INSN.match(lines[k]).group(1) in ("ret", "retw", "retl")]
    adds = {k: int(m.group(1)) for k in at for m in [re.match(r"^\taddw\t\$(-?\d+), %sp$", lines[k])] if m}
    # Where BP may be set: anywhere in the straight line from the entry to
    # the first label, jump or inline assembly (every other line lies behind it).
    anchors = []
    for k in range(start + 1, end):
        s = lines[k].strip()
        m = LABEL.match(lines[k])
        if m:
            anchors.append((k, labels.get(m.group(1), 0)))
            break
        if s == "#APP":
            break
        if k in at:
            if s.startswith("ret"):
                break
            anchors.append((k, at[k]))
            if s.startswith("j"):
                break

    # Inside a PUSHAD frame, which keeps EBP already, BP needs no PUSH and
    # POP of its own: it is set after the PUSHAD, and the POPAD before each
    # RET puts it back; nothing lies between the locals and the arguments.
    order = sorted(at)
    inside = lines[order[0]] == "\tpushal" and all(lines[order[order.index(k) - 1]] == "\tpopal" for k in rets)
    shift = 0 if inside else 2
    if inside:
        anchors = [(k, d) for k, d in anchors if k > order[0]]

    def plan(anchor, base):
        new, saved = {}, 0
        for k, ops, depth in uses:
            line = lines[k]
            lea = INSN.match(line).group(1).startswith("lea")
            for m, d, index, scale in reversed(ops):
                arg = d - depth >= ra
                via_bp = k >= anchor and scale == "1" and index in ((None,) if lea else (None, "%esi", "%edi"))
                if via_bp:
                    nd = d - depth + base + (shift if arg else 0)
                    saved += 2 + disp_bytes(d, True) - disp_bytes(nd, False)
                    text = bp_operand(nd, index)
                elif arg and shift:
                    text = f"{d + shift}" + m.group(0)[m.group(0).index("(") :]
                else:
                    continue
                line = line[: m.start()] + text + line[m.end() :]
            new[k] = [line]
        for k, n in adds.items():
            if k >= anchor and at[k] - n == base:
                saved += (3 if -128 <= n <= 127 else 4) - 2
                new[k] = ["\tmovw\t%bp, %sp"]
        return new, saved - (2 if inside else 3 + len(rets))

    best = max((plan(k, d) + (k, d) for k, d in anchors), key=lambda p: p[1], default=None)
    if best is None or best[1] <= 0:
        return None
    new, saved, anchor, base = best
    new[anchor] = ["\tmovw\t%sp, %bp"] + new.get(anchor, [lines[anchor]])
    if not inside:
        new[start] = [lines[start], "\tpushw\t%bp"]
        for k in rets:
            new[k] = ["\tpopw\t%bp"] + new.get(k, [lines[k]])
    return new, saved, inside


ESP_ONLY = re.compile(r"(?<![\w.$+\-*)])(-?\d+)?\((%esp)(?:,(%e?[a-z]{2})(?:,([1248]))?)?\)")
BP_MEM = re.compile(r"(?<![\w.$+\-*)])(-?\d+)?\((%esp|%bp)(?:,(%e?[a-z]{2})(?:,([1248]))?)?\)")


def check_frame(name, lines, start, end, new, ra, pops_of, saved=0, inside=False):
    """Proves a BP frame made by bp_frame (saved=0) or a PUSHAD frame made
    by pushad_frame (saved: the bytes of the registers it pushed before),
    from the rewritten text alone: the stack followed through it again,
    every instruction finds it as many bytes deeper than before as the
    frame added (2 for BP, 32 - saved for PUSHAD), and every operand that
    went through ESP reaches the same byte as before, through ESP or BP,
    none the registers saved at the entry. Fails the build otherwise: the
    frame would be wrong code, not a missed saving."""
    kind = "PUSHAD" if saved else "BP"
    # The operands to follow: through ESP, and through BP where it is the
    # frame's (a PUSHAD frame's function may use EBP as a register).
    ops = ESP_ONLY if saved else BP_MEM
    delta = 32 - saved if saved else 0 if inside else 2

    def fail(why):
        sys.exit(f"{name}: the {kind} frame is wrong: {why}")

    text, orig = [], []
    for k in range(start, end + 1):
        got = new.get(k, [lines[k]])
        for j, line in enumerate(got):
            text.append(line)
            orig.append(k if (j == 0 if k == start else j == len(got) - 1) else None)
    walked_old = stack_walk(lines, start, end, pops_of)
    walked_new = stack_walk(text, 0, len(text) - 1, pops_of)
    if walked_old is None or walked_new is None:
        fail("the stack cannot be followed")
    at, at_new = walked_old[0], walked_new[0]
    first = min(at_new)
    if saved:
        if text[first] != "\tpushal":
            fail("the registers are not saved at the entry")
        gone = set(range(start, end + 1)) - {k for k in orig if k is not None}
        pairs = [(k, text[j]) for j, k in enumerate(orig) if k is not None and text[j] in ("\tpushal", "\tpopal")]
        for k in sorted(gone) + [k for k, _ in pairs]:
            if not re.fullmatch(r"\t(push|pop)l\t%e(bx|si|di|bp)", lines[k]):
                fail(f"{lines[k].strip()} went")
        if sum(4 for k in gone | {k for k, _ in pairs} if lines[k].startswith("\tpush")) != saved:
            fail("the entry saved other registers")
        restore, rest, bp = "\tpopal", ("pushal", "popal"), None
    else:
        if text[first] != ("\tpushal" if inside else "\tpushw\t%bp"):
            fail("BP is not saved at the entry")
        sets = [j for j, line in enumerate(text) if line == "\tmovw\t%sp, %bp"]
        if len(sets) != 1 or sets[0] <= first or any(LABEL.match(line) or line.startswith("\tj") for line in text[1 : sets[0]]):
            fail("BP is not set once, in the straight line from the entry")
        bp = at_new[sets[0]]
        restore = "\tpopal" if inside else "\tpopw\t%bp"
        rest = ("movw\t%sp, %bp",) if inside else ("pushw\t%bp", "movw\t%sp, %bp", "popw\t%bp")
    for j, line in enumerate(text[1:], 1):
        s = line.strip()
        if j in at_new and s.startswith("ret") and text[j - 1] != restore:
            fail(f"the frame is not undone before {s}")
        if saved and s == "movl\t%eax, 28(%esp)" and orig[j] is None and text[j + 1] == "\tpopal":
            continue  # the result into EAX's place: POPAD requires the stack at PUSHAD's depth
        if orig[j] is None and s not in rest:
            fail(f"{s} was added")
        if orig[j] is None or orig[j] == start or s in rest:
            continue
        k = orig[j]
        deeper = 0 if s.startswith("ret") else delta  # a RET comes after the frame's end
        if (k in at) != (j in at_new) or k in at and at_new[j] != at[k] + deeper:
            fail(f"{s} finds the stack at {at_new.get(j)}, not {at.get(k, 0) + deeper}")
        if k not in at:
            if line != lines[k]:
                fail(f"{lines[k].strip()} became {s}")
            continue
        old_ops = [(int(m.group(1) or "0") - at[k], m.group(3), m.group(4) or "1") for m in ops.finditer(lines[k])]
        if any(-saved <= p < 0 or 0 <= p < ra for p, _, _ in old_ops):
            fail(f"{lines[k].strip()} reaches a saved register or the return address")
        new_ops = []
        for m in ops.finditer(line):
            depth = at_new[j] if m.group(2) == "%esp" else bp
            if depth is None:
                fail(f"{s} goes through BP")
            index = m.group(3) if not m.group(3) or m.group(3).startswith("%e") else "%e" + m.group(3)[1:]
            new_ops.append((int(m.group(1) or "0") - depth, index, m.group(4) or "1"))
        want = [(p - delta if p < 0 else p, i, sc) for p, i, sc in old_ops]
        if new_ops != want:
            fail(f"{s} reaches {new_ops}, not {want} (from the return address)")
        if ops.sub("", line) != ops.sub("", lines[k]) and not (line == "\tmovw\t%bp, %sp" and lines[k].startswith("\taddw\t")):
            fail(f"{lines[k].strip()} became {s}")
    return text


# PUSHAD frames. A function that saves two or more of EBX, ESI, EDI and
# EBP at its entry (PUSH, 2 bytes each) and takes them back before each RET
# saves them all with PUSHAD and POPAD instead (2 bytes each; 32 bytes of
# stack, where the 4,000 of the private stack hold the deepest call with
# more than 3,000 to spare), where that saves bytes and the
# compiler says what it returns (its -fdump-tree-optimized dump): nothing,
# or a number or pointer of at most 32 bits, which goes into EAX's place
# among the saved registers before the POPAD (MOV EAX,28(%esp)). POPAD puts
# back ECX and EDX (and EAX of a void function) as they were at the entry,
# which a caller finds either changed (it does not read them: they bring
# no value back, and the compiler of the unit, which knows its callees'
# registers, takes them for changed wherever the old function changed
# them) or kept. Functions the NASM code names are left alone. The 32 bytes lie where the saved registers did, so the
# locals keep their ESP offsets and the arguments lie 32 - 4n bytes
# further; check_frame proves the result.
def pushad_frame(lines, start, end, ra, pops_of, result):
    """The replacement lines {index: [lines]} of a PUSHAD frame for the
    function at lines[start..end] (result: it returns EAX), and the
    registers' bytes it saved, or None where it does not pay."""
    walked = stack_walk(lines, start, end, pops_of)
    if walked is None:
        return None
    at = walked[0]
    order = sorted(at)
    pushes = []
    for k in order:
        m = re.fullmatch(r"\tpushl\t(%e(?:bx|si|di|bp))", lines[k])
        if not m or m.group(1) in [lines[j][7:] for j in pushes] or any(LABEL.match(x) for x in lines[start + 1 : k]):
            break
        pushes.append(k)
    if len(pushes) < 2:
        return None
    regs = [lines[k][7:] for k in pushes]
    saved = 4 * len(pushes)
    new = {pushes[0]: ["\tpushal"]}
    new.update({k: [] for k in pushes[1:]})
    epilogue = set()
    for r, k in enumerate(order):
        if not lines[k].startswith("\tret"):
            continue
        before = order[r - len(regs) : r]
        if len(before) != len(regs) or [lines[j] for j in before] != ["\tpopl\t" + x for x in reversed(regs)]:
            return None
        if any(LABEL.match(x) for x in lines[before[0] : k]):
            return None
        new[before[0]] = ["\tmovl\t%eax, 28(%esp)", "\tpopal"] if result else ["\tpopal"]
        new.update({j: [] for j in before[1:]})
        epilogue.update(before)
    # The bytes: 2 for each PUSH and POP gone, less PUSHAD, POPAD and the
    # MOV of EAX into its place (6 bytes through ESP) before each POPAD.
    rets = sum(1 for k in order if lines[k].startswith("\tret"))
    if 2 * len(regs) * (1 + rets) - 2 * (1 + rets) - 6 * rets * result <= 0:
        return None
    for k in order:
        if k in pushes or k in epilogue or "(%esp" not in lines[k]:
            continue
        ops = esp_operands(lines[k])
        if ops is None:
            return None
        line = lines[k]
        for m, d, _, _ in reversed(ops):
            p = d - at[k]
            if -saved <= p < ra:
                return None
            if p >= ra:
                line = line[: m.start()] + f"{d + 32 - saved}" + m.group(0)[m.group(0).index("(") :] + line[m.end() :]
        new[k] = [line]
    return new, saved


NARROW_RESULTS = ("uint8_t", "uint16_t", "uint32_t", "int8_t", "int16_t", "int32_t", "bool", "char", "signed char",
                  "unsigned char", "short", "unsigned short", "int", "unsigned int", "long", "unsigned long")


def results(dump):
    """What each function of a unit returns, from the compiler's
    -fdump-tree-optimized dump: "void", "eax" (a number or pointer of at
    most 32 bits, all of it in EAX), or nothing known (none at all when
    there is no dump)."""
    try:
        with open(dump) as f:
            text = f.read()
    except OSError:
        return {}
    out = {}
    for m in re.finditer(r"^;; Function ([^\n]*?) \((" + SYM + r"), funcdef_no=[^\n]*\n(.*?)^\{$", text, flags=re.M | re.S):
        # The declaration right above the body: the type, the name as the
        # heading has it, the parameters.
        head = [line for line in m.group(3).split("\n") if line.strip()]
        sig = head[-1] if head else ""
        at = sig.find(" " + m.group(1) + " (")
        if at <= 0:
            continue
        ret = sig[:at].strip()
        if ret == "void":
            out[m.group(2)] = "void"
        elif re.fullmatch(r"[\w:<> ]+ [*&]", ret) or ret.removeprefix("const ") in NARROW_RESULTS:
            out[m.group(2)] = "eax"
    return out


def function_bounds(lines, name):
    """The line of a function's label and that of its .size, or None."""
    try:
        start = next(k for k, line in enumerate(lines) if line.startswith(name + ":"))
    except StopIteration:
        return None
    end = next((k for k in range(start, len(lines)) if re.match(r"^\s*\.size\s+" + re.escape(name) + r",", lines[k])), None)
    return None if end is None else (start, end)


def follow_stack(u, name, pops_of):
    """The rewritten lines (index -> line) that give the stack arguments of
    the function name of unit u 2 bytes less of return address, or None
    when its stack cannot be followed all the way (stack_walk)."""
    bounds = function_bounds(u.lines, name)
    walked = stack_walk(u.lines, *bounds, pops_of) if bounds else None
    if walked is None:
        return None
    at = walked[0]
    fixes = {}
    for k, depth in at.items():
        line = u.lines[k]
        if "%esp" not in line:
            continue

        def shift(m, depth=depth):
            disp = int(m.group(1) or "0")
            if disp < depth:
                return m.group(0)
            if disp < depth + 4:
                raise ValueError("the return address itself")
            return f"{disp - 2}(%esp"

        try:
            new = ESP_OPERAND.sub(shift, line)
        except ValueError:
            return None
        if new != line:
            fixes[k] = new
    return fixes


def drop_masks(lines):
    """The AND with FFFFh or MOVZWL the compiler puts behind an address it
    takes to 16 bits goes where that address came from LEA of its 16-bit
    form, which is zero-extended already."""
    out = []
    for line in lines:
        m = re.match(r"^\t(?:andl\t\$65535, (%e[a-z]{2})|movzwl\t%([a-z]{2}), %e([a-z]{2}))$", line)
        if m and out:
            reg = m.group(1) or ("%e" + m.group(2) if m.group(2) == m.group(3) else None)
            prev = re.match(r"^\tleal\t[A-Za-z_.][\w.$]*(?:[+-]\d+)?, (%e[a-z]{2})$", out[-1])
            if reg and prev and prev.group(1) == reg:
                continue
        out.append(line)
    return out


def tail_jumps(lines, plain16):
    """A 16-bit CALL right before a plain 16-bit RET becomes a JMP, where the
    callee takes no stack arguments and returns with 16 bits itself: it then
    returns straight to the caller's caller (one byte less, and one RET
    less). The compiler makes no tail calls (-fno-optimize-sibling-calls):
    they would tie caller and callee to the same kind of return."""
    out = []
    for line in lines:
        if line == "\tretw" and out and out[-1].startswith("\tcallw\t") and plain16(out[-1][7:]):
            out[-1] = "\tjmp\t" + out[-1][7:]
            continue
        if line == "\tretw" and out[-2:-1] and out[-2].startswith("\tcallw\t") and out[-1] == "\tpopw\t%bp" and plain16(out[-2][7:]):
            # A BP frame's: BP is restored before the jump.
            out[-2:] = ["\tpopw\t%bp", "\tjmp\t" + out[-2][7:]]
            continue
        out.append(line)
    return out


# Arguments of 8 and 16 bits. The compiled code passes the first three
# arguments in EAX, EDX and ECX and widens one of 8 or 16 bits to 32 before
# the call (MOVZBL, MOVZWL, MOVSWL), but the compiled callee never reads
# those upper bits: it widens the argument again itself wherever it needs
# 32 bits. So such a MOVZ/MOVS right before the call, with nothing between
# that touches the register, may load the low part alone (MOVW, MOVB; a
# register's own widening goes), and so may a number loaded whole (PUSH and
# POP of it, MOV of 32 bits, XOR with itself) where it fits the argument. The caller itself must not find the old
# 32 bits after the call either: from the call on, the register is written
# whole before its 32 bits are read, or, where the straight line ends
# first, the callee is compiled in another unit or writes the register
# itself (so the compiler cannot have kept a value in it across the call).
ARG_REGS = ("a", "d", "c")
WIDTHS = {"unsigned short": 2, "short": 2, "unsigned char": 1, "char": 1, "signed char": 1, "bool": 1}
WIDE = ("unsigned int", "int", "unsigned long", "long")
WIDEN = re.compile(r"^\t(movz[bw]l|movs[bw]l)\t(.+), %e([adc])x$")
WRITES_DEST = re.compile(
    r"^(mov|movz|movs|lea|add|sub|and|or|xor|adc|sbb|inc|dec|neg|not|sh|sa|ro|rc|pop|set|imul|bsf|bsr|xchg|cmov|bt[crs])"
)
IMPLICIT = re.compile(r"^(cwtl|cltd|cwtd|cbtw|mul|div|idiv|imul\S*\s+[^,]+$|lods|stos|movs[bwl]?$|scas|cmps|rep|in|loop|lahf|enter|leave|call|xchg|cmpxchg)")


def reg_names(r):
    return (f"%e{r}x", f"%{r}x", f"%{r}l", f"%{r}h")


def mentions(line, r):
    return any(re.search(re.escape(n) + r"\b", line) for n in reg_names(r))


def param_widths(demangled):
    """The widths of a function's arguments when each is a plain number or
    pointer, else None."""
    if not demangled.endswith(")"):
        return None
    depth, k = 0, len(demangled) - 1
    while k >= 0:
        depth += {")": 1, "(": -1}.get(demangled[k], 0)
        if depth == 0:
            break
        k -= 1
    inner = demangled[k + 1 : -1].strip()
    if inner in ("", "void"):
        return []
    out = []
    for t in inner.split(","):
        t = t.strip()
        if t in WIDTHS:
            out.append(WIDTHS[t])
        elif t in WIDE or t.endswith(("*", "&")) and "(" not in t:
            out.append(4)
        else:
            return None
    return out


def writes(insn, r):
    """Whether an instruction names part of register r as what it writes.
    Only the written operand counts: it tells the compiler of the unit that
    a call of the function changes r (instructions that write r unnamed, as
    CLTD or MUL, are not looked for: missing one only keeps a widening)."""
    m = INSN.match(insn)
    if not m:
        return False
    op, arg = m.group(1), m.group(2).strip()
    parts = [a.strip() for a in re.split(r",(?![^(]*\))", arg)] if arg else []
    if not parts or parts[-1] not in reg_names(r):
        return False
    if len(parts) == 1:
        return bool(re.match(r"^(inc|dec|neg|not|pop|set)", op))
    return bool(WRITES_DEST.match(op))


def function_lines(u, name):
    try:
        start = next(k for k, line in enumerate(u.lines) if line.startswith(name + ":"))
    except StopIteration:
        return None
    end = next((k for k in range(start, len(u.lines)) if re.match(r"^\s*\.size\s+" + re.escape(name) + r",", u.lines[k])), None)
    return None if end is None else u.lines[start + 1 : end]


def narrow_args(lines, widths_of, clobbers):
    out = list(lines)
    for c, line in enumerate(lines):
        m = re.match(r"^\tcall[lw]?\t(" + SYM + r")$", line)
        if not m:
            continue
        widths = widths_of(m.group(1))
        if not widths:
            continue
        for i, w in enumerate(widths[:3]):
            if w == 4:
                continue
            r = ARG_REGS[i]
            j = c - 1
            while j >= 0 and out[j].startswith("\t") and not out[j].strip().startswith((".", "j", "call", "ret", "#")) and not mentions(out[j], r):
                j -= 1
            wm = WIDEN.match(out[j]) if j >= 0 else None
            dest = f"%{r}x" if w == 2 else f"%{r}l"
            # A number: PUSH and POP of it (5 bytes), MOV of 32 bits (6) or
            # XOR of the register with itself (3) give its low part alone.
            num = re.fullmatch(r"\t(?:movl\t\$(-?\d+), %e(.)x|popl\t%e(.)x|xorl\t%e(.)x, %e\4x)", out[j]) if j >= 0 else None
            if num and num.group(3):
                push = re.fullmatch(r"\tpushl\t\$(-?\d+)", out[j - 1] or "") if j > 0 else None
                num = num if push else None
            if num:
                if (num.group(2) or num.group(3) or num.group(4)) != r:
                    continue
                v = 0 if num.group(4) else int(num.group(1) if num.group(2) else push.group(1))
                if not (-32768 <= v <= 65535 if w == 2 else -128 <= v <= 255):
                    continue
            elif not wm or wm.group(3) != r or (w == 2) != wm.group(1).endswith("wl"):
                continue
            if not after_call_safe(lines, c, r, w, clobbers(m.group(1), r)):
                continue
            if num:
                if num.group(3):
                    out[j - 1] = GONE
                out[j] = f"\txorw\t%{r}x, %{r}x" if num.group(4) else f"\tmov{'w' if w == 2 else 'b'}\t${v}, {dest}"
                continue
            src = wm.group(2)
            out[j] = None if src == dest else f"\tmov{'w' if w == 2 else 'b'}\t{src}, {dest}"
    return [line for line in out if line is not None and line is not GONE]


GONE = "\t# a line taken out"  # stops the scans above it, as a comment does


def after_call_safe(lines, c, r, w, callee_clobbers):
    narrow_ok = (f"%{r}x", f"%{r}l", f"%{r}h") if w == 2 else (f"%{r}l",)
    for line in lines[c + 1 :]:
        s = line.strip()
        if s.startswith("ret"):
            return True  # the function's callers take the register for written: it was
        if not line.startswith("\t") or s.startswith(("j", "call", "#")) or LABEL.match(line):
            return callee_clobbers
        if s.startswith("."):
            continue
        m = INSN.match(line)
        if not m:
            return False
        op, arg = m.group(1), m.group(2).strip()
        if IMPLICIT.match(op):
            return False
        if not mentions(line, r):
            continue
        full = f"%e{r}x"
        parts = [a.strip() for a in re.split(r",(?![^(]*\))", arg)]
        if parts and parts[-1] == full and op in ("movl", "movzwl", "movzbl", "movswl", "movsbl", "leal", "popl") and not any(
            mentions(a, r) for a in parts[:-1]
        ):
            return True
        if op == "xorl" and parts == [full, full]:
            return True
        if re.search(re.escape(full) + r"\b", line):
            return False
        if not all(n in narrow_ok for n in reg_names(r)[1:] if re.search(re.escape(n) + r"\b", line)):
            return False


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--as", dest="assembler", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--cc", help="the folder of the units: each object keeps its path below it")
    ap.add_argument("--nasm", nargs="*", default=[])
    ap.add_argument("--src", nargs="*", default=[])
    ap.add_argument("units", nargs="+")
    a = ap.parse_args()

    for src in a.src:
        with open(src) as f:
            text = re.sub(r"//[^\n]*|/\*.*?\*/", "", f.read(), flags=re.S)
        if re.search(r"\.\.\.\s*\)", text):
            sys.exit(f"{src}: a variadic function cannot take the 16-bit near call of the DOS build")

    units = [Unit(p) for p in a.units]
    defined = set()
    for u in units:
        for f in u.funcs:
            defined.add(u.node(f))
    # Union-find over tail calls: a function and the one it jumps to return alike.
    parent = {n: n for n in defined}

    def find(n):
        while parent[n] != n:
            parent[n] = parent[parent[n]]
            n = parent[n]
        return n

    def union(x, y):
        if x in parent and y in parent:
            parent[find(x)] = find(y)

    # The NASM code's routines: one it reaches with a plain CALL (16 bits)
    # must take the 16-bit return; anything else it names keeps 32 bits.
    keep32 = set()
    pointers = set()  # functions whose address is stored: called through it
    need16 = set()
    asm16 = set()
    asm_routines = set()
    stack_args = {}  # function -> bytes of stack arguments its RET n pops
    named_by_nasm = set()
    for path in a.nasm:
        with open(path) as f:
            text = f.read()
        named_by_nasm |= set(TOKEN.findall(re.sub(r";[^\n]*", "", text)))
        # Its own routines: the near RET each ends with (a plain RET is of
        # 16 bits, O32 RET of 32) tells how the compiled code must call it.
        labels = [(m.start(), m.group(1)) for m in re.finditer(r"^(" + SYM + r"):", text, flags=re.M)]
        for m in re.finditer(r"^\s*global\s+(" + SYM + r")", text, flags=re.M):
            name = m.group(1)
            asm_routines.add(name)
            at = [k for k, (_, n) in enumerate(labels) if n == name]
            if not at:
                continue
            start = labels[at[0]][0]
            end = next((p for p, n in labels[at[0] + 1 :] if not n.startswith(".")), len(text))
            body = re.sub(r";[^\n]*", "", text[start:end])
            if re.search(r"^\s*ret\b", body, flags=re.M) and not re.search(r"^\s*o32\s+ret\b", body, flags=re.M):
                asm16.add(name)
        for m in re.finditer(r"^\s*extern\s+(" + SYM + r")", text, flags=re.M):
            name = m.group(1)
            if re.search(r"^\s*call\s+(?:near\s+|word\s+)?" + re.escape(name) + r"\s*(?:;.*)?$", text, flags=re.M):
                need16.add(("", name))
            else:
                keep32.add(("", name))

    for u in units:
        app = False
        cur = None
        for line in u.lines:
            s = line.strip()
            if s == "#APP":
                app = True
                continue
            if s == "#NO_APP":
                app = False
                continue
            if not s or s.startswith("#"):
                continue
            m = LABEL.match(line)
            if m:
                if m.group(1) in u.funcs:
                    cur = u.node(m.group(1))
                    base = m.group(1).split(".cold")[0]
                    if base != m.group(1) and base in u.funcs:
                        union(cur, u.node(base))
                continue
            m = SET.match(line)
            if m:
                # An alias is the same function under two names.
                union(u.node(m.group(1)), u.node(m.group(2)))
                continue
            if s.startswith("."):
                if s.split()[0] in NAMING:
                    continue
                for t in TOKEN.findall(s[len(s.split()[0]):]):
                    keep32.add(u.node(t))
                    if s.split()[0] in (".long", ".word", ".quad"):
                        pointers.add(u.node(t))
                continue
            m = INSN.match(line)
            if not m:
                continue
            op, arg = m.group(1), m.group(2).strip()
            target = PLAIN_TARGET.match(arg)
            if not app and op == "call" and target:
                continue
            if not app and op.startswith("j") and target:
                if not target.group(1).startswith(".L") and cur is not None:
                    union(cur, u.node(target.group(1)))
                continue
            if op == "ret" and arg and cur is not None:
                stack_args[cur] = int(arg.lstrip("$"), 0)
                continue
            for t in TOKEN.findall(arg):
                keep32.add(u.node(t))
            if not app:
                # Its address itself (not a displacement worked out from
                # it, as a routed CALL's is): a pointer to call through.
                for t in re.findall(r"\$(" + SYM + r")(?![\w.$+-])", arg):
                    pointers.add(u.node(t))

    bad = {find(n) for n in keep32 if n in parent}
    # A function with stack arguments takes the 16-bit return too when its
    # stack can be followed from entry to every RET: each operand that
    # reaches its arguments through ESP is then moved 2 bytes down.
    groups = {}
    for n in defined:
        groups.setdefault(find(n), []).append(n)
    moved = {}  # (unit path, line index) -> the rewritten line
    for n, pops in stack_args.items():
        if find(n) in bad or len(groups[find(n)]) > 1:
            continue
        # Every copy of it (an inline function is compiled into each unit
        # that uses it, and the link keeps one) must be followed.
        found = {}
        for u in units:
            if n[1] in u.funcs and u.node(n[1]) == n:
                found[u.path] = follow_stack(u, n[1], lambda name, u=u: callee_pops(u, name, defined, stack_args, asm_routines))
        if not found or None in found.values():
            bad.add(find(n))
            continue
        for path, fixes in found.items():
            for k, line in fixes.items():
                moved[(path, k)] = line
    near16 = {n for n in defined if find(n) not in bad}
    for n in sorted(need16 - near16):
        sys.exit(f"{n[1]}: the entry code calls it with a 16-bit CALL, but it must keep the 32-bit return")
    # A NASM routine that returns with 16 bits may only be called directly:
    # a call through a pointer to it pushes a 32-bit return address.
    for name in sorted(asm16):
        if ("", name) in pointers:
            sys.exit(f"{name}: the compiled code takes its address, but it returns with a 16-bit RET")

    # The argument widths of the program's C++ functions, from their names.
    mangled = sorted({f for u in units for f in u.funcs if f.startswith("_Z")})
    filt = os.path.join(os.path.dirname(a.assembler), "c++filt") if os.path.dirname(a.assembler) else "c++filt"
    plain = subprocess.run([filt], input="\n".join(mangled), capture_output=True, text=True, check=True).stdout.split("\n")
    widths = {m: param_widths(d.strip()) for m, d in zip(mangled, plain)}

    def clobbers(u, name, r, seen=()):
        """Whether the compiler of u must take register r for changed by a
        call of name: the callee lies in another unit (the compiler knows
        nothing of it), names r as written, or calls a function that it
        must take for changing r, or one it cannot name."""
        if name not in u.funcs:
            return True
        body = function_lines(u, name)
        if body is None:
            return True
        for line in body:
            if writes(line, r):
                return True
            m = re.match(r"^\tcall[lw]?\t(.*)$", line)
            if m:
                t = m.group(1).strip()
                if not PLAIN_TARGET.match(t):
                    return True
                if t not in seen and t != name and clobbers(u, t, r, seen + (name,)):
                    return True
        return False

    os.makedirs(a.out, exist_ok=True)
    for u in units:
        app = False
        cur = None
        out = []
        for k, line in enumerate(u.lines):
            s = line.strip()
            if (u.path, k) in moved:
                line = moved[(u.path, k)]
                s = line.strip()
            if s == "#APP":
                app = True
            elif s == "#NO_APP":
                app = False
            elif not app:
                m = LABEL.match(line)
                if m and m.group(1) in u.funcs:
                    cur = u.node(m.group(1))
                m = INSN.match(line)
                if m:
                    op, arg = m.group(1), m.group(2).strip()
                    if op == "call" and PLAIN_TARGET.match(arg) and (u.node(arg) in near16 or arg in asm16):
                        line = "\tcallw\t" + arg
                    elif op == "ret" and cur in near16:
                        line = "\tretw" + ("\t" + arg if arg else "")
                    elif op == "movl" and MOV_ADDR.match(arg):
                        # An address into a register: LEA of the 16-bit
                        # address, which it zero-extends (5 bytes, not 6).
                        addr = MOV_ADDR.match(arg)
                        line = f"\tleal\t{addr.group(1)}, {addr.group(2)}"
                    elif not op.startswith("lea"):
                        line = MEM.sub(address16, line)
            out.append(line)
        # Each function's stack adjustments of 16 bits, then its BP frame
        # where one pays (the lines still match u.lines one for one).
        # Each function's stack adjustments of 16 bits, its PUSHAD frame
        # where it returns nothing, then its BP frame where one pays.
        returns = results(u.path + ".optimized")
        pops_of = lambda name, u=u: callee_pops(u, name, defined, stack_args, asm_routines)
        for f in sorted(u.funcs):
            bounds = function_bounds(out, f)
            if not bounds:
                continue
            out = [sp16(out, *bounds).get(k, line) for k, line in enumerate(out)]
            ra = 2 if u.node(f) in near16 else 4
            frame = pushad_frame(out, *bounds, ra, pops_of, returns[f] == "eax") if f in returns and f not in named_by_nasm else None
            if frame:
                out = out[: bounds[0]] + check_frame(f, out, *bounds, frame[0], ra, pops_of, frame[1]) + out[bounds[1] + 1 :]
                bounds = function_bounds(out, f)
            frame = bp_frame(out, *bounds, ra, pops_of)
            if frame:
                text = check_frame(f, out, *bounds, frame[0], ra, pops_of, inside=frame[2])
                out = out[: bounds[0]] + text + out[bounds[1] + 1 :]
        out = drop_masks(out)
        out = narrow_args(out, lambda name: widths.get(name), lambda name, r, u=u: clobbers(u, name, r))
        out = tail_jumps(out, lambda name, u=u: (u.node(name) in near16 and not stack_args.get(u.node(name))) or name in asm16)
        name = os.path.relpath(u.path, a.cc) if a.cc else os.path.basename(u.path)
        if name.endswith(".s"):
            name = name[:-2]
        s_out = os.path.join(a.out, name + ".s")
        os.makedirs(os.path.dirname(s_out), exist_ok=True)
        with open(s_out, "w") as f:
            f.write("\n".join(out))
        subprocess.run([a.assembler, "--32", "-o", os.path.join(a.out, name + ".o"), s_out], check=True)


if __name__ == "__main__":
    main()
