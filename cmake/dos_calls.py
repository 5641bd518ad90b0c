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
compiler puts before the call, where the callee never reads those bits and
the caller does not either (narrow_args). Last, a 16-bit CALL right before
a plain RET becomes a JMP (tail_jumps).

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


def follow_stack(u, name, pops_of):
    """Follows ESP through the function name of unit u: its depth below the
    return address at each instruction, along every path (a label takes the
    depth of the jumps to it). Returns the rewritten lines (index -> line)
    that give its stack arguments 2 bytes less of return address, or None
    when the stack cannot be followed all the way (an indirect call or jump,
    a tail call, ESP written otherwise than by PUSH, POP, ADD, SUB or LEA,
    inline assembly that touches it, a call whose pops are unknown)."""
    try:
        start = next(k for k, line in enumerate(u.lines) if line.startswith(name + ":"))
    except StopIteration:
        return None
    end = next((k for k in range(start, len(u.lines)) if re.match(r"^\s*\.size\s+" + re.escape(name) + r",", u.lines[k])), None)
    if end is None:
        return None
    known = {}
    for _ in range(8):
        depth, app, app_depth, unknown, at = 0, False, 0, False, {}
        for k in range(start + 1, end):
            s = u.lines[k].strip()
            if s == "#APP":
                app, app_depth = True, depth
                continue
            if s == "#NO_APP":
                if depth != app_depth:
                    return None
                app = False
                continue
            if app:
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
            m = LABEL.match(u.lines[k])
            if m:
                label = m.group(1)
                if depth is None:
                    depth = known.get(label)
                elif known.setdefault(label, depth) != depth:
                    return None
                continue
            if not s or s.startswith((".", "#")):
                continue
            m = INSN.match(u.lines[k])
            if not m:
                return None
            op, arg = m.group(1), m.group(2).strip()
            if depth is None:
                unknown = True
                continue
            at[k] = depth
            if op in ("pushl", "popl", "pushw", "popw"):
                size = 4 if op.endswith("l") else 2
                depth += size if op.startswith("push") else -size
            elif re.fullmatch(r"\$(\d+),\s*%esp", arg) and op in ("addl", "subl"):
                v = int(arg[1:].split(",")[0])
                depth += v if op == "subl" else -v
            elif op == "leal" and re.fullmatch(r"(\d+)\(%esp\),\s*%esp", arg):
                depth -= int(arg.split("(")[0])
            elif re.search(r"%esp$", arg) or op.startswith(("push", "pop", "enter", "leave")):
                return None
            elif op == "call":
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
            elif op == "ret":
                if depth != 0:
                    return None
                depth = None
        if not unknown:
            break
    else:
        return None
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
        out.append(line)
    return out


# Arguments of 8 and 16 bits. The compiled code passes the first three
# arguments in EAX, EDX and ECX and widens one of 8 or 16 bits to 32 before
# the call (MOVZBL, MOVZWL, MOVSWL), but the compiled callee never reads
# those upper bits: it widens the argument again itself wherever it needs
# 32 bits. So such a MOVZ/MOVS right before the call, with nothing between
# that touches the register, may load the low part alone (MOVW, MOVB; a
# register's own widening goes). The caller itself must not find the old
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
            if not wm or wm.group(3) != r or (w == 2) != wm.group(1).endswith("wl"):
                continue
            if not after_call_safe(lines, c, r, w, clobbers(m.group(1), r)):
                continue
            src = wm.group(2)
            dest = f"%{r}x" if w == 2 else f"%{r}l"
            out[j] = None if src == dest else f"\tmov{'w' if w == 2 else 'b'}\t{src}, {dest}"
    return [line for line in out if line is not None]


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
    for path in a.nasm:
        with open(path) as f:
            text = f.read()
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
