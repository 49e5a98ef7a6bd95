#!/usr/bin/env python3
"""Static bound of a real-mode program's own-stack use, from its linked ELF.

Follows the stack pointer through the machine code (objdump's disassembly in 16-bit mode) from an
entry point, along every path of every function it reaches: pushes and pops, ESP adjustments, the
return address of each call, the 6 bytes of an INT instruction, the bytes a callee pops on return
(-mrtd). Direct calls and jumps come from the code, switch tables from the relocations the ELF
keeps (ld --emit-relocs). An indirect call reaches every function whose address is the value of a
relocation (taken in code or stored in a table), unless --calls narrows what one function's
indirect calls reach. The compiler's frame sizes (-fstack-usage, .su files, or the ELF's
.stack_sizes section of a link-time optimised program) are a floor for each function's frame:
where the code showed less, the difference is counted below all of it.

A stack switch (SS loaded, then ESP) leaves the own stack until the next one, which comes back to
where it left: the calls into DOS on the caller's stack cost the own stack nothing. The entry
starts on its caller's stack; its first switch lands at the own stack's top.

--nest PROBE:GAP bounds one call nested while PROBE's caller waits for DOS (the critical-error
prompt): the nested call starts at most GAP bytes, plus 3 for the alignment down to 4 bytes, below
the deepest byte of PROBE's frame, and from there may use the whole bound again.

--not-within F:G states a fact the code cannot show: G is never called while F runs. Each path it
cuts is printed. Any other recursion makes the bound unknown and fails, as does code the analysis
cannot follow. The exit status is 1 when the bound exceeds SIZE - MARGIN, or when a function the
entry reaches lies at or above --resident-end's symbol (code given back after installation).
"""
import argparse
import glob
import os
import re
import struct
import subprocess
import sys


class Unfollowable(Exception):
    pass


# ---- the ELF: symbols, section contents by address, relocation sites ----

def read_elf(path):
    data = open(path, 'rb').read()
    if data[:4] != b'\x7fELF' or data[4] != 1:
        raise Unfollowable(path + ' is not a 32-bit ELF file')
    shoff, = struct.unpack_from('<I', data, 0x20)
    shentsize, shnum = struct.unpack_from('<HH', data, 0x2E)
    sections = [struct.unpack_from('<IIIIIIIIII', data, shoff + i * shentsize) for i in range(shnum)]

    def string(table, offset):
        start = sections[table][4] + offset
        return data[start:data.index(b'\0', start)].decode()

    functions = {}                                     # address -> name (FUNC symbols)
    sizes = {}                                         # address -> size in bytes
    chunks = []                                        # (address, bytes) of allocated sections
    relocs = {}                                        # address -> relocation type
    stack_sizes = {}                                   # address -> frame size (.stack_sizes)
    for name_at, kind, flags, addr, off, size, link, info, _, entsize in sections:
        if kind == 1 and string(struct.unpack_from('<H', data, 0x32)[0], name_at) == '.stack_sizes':
            at = off                                   # entries: a 4-byte address, a ULEB128 size
            while at < off + size:
                func, = struct.unpack_from('<I', data, at)
                at, value, shift = at + 4, 0, 0
                while True:
                    byte = data[at]
                    at, value, shift = at + 1, value | (byte & 0x7F) << shift, shift + 7
                    if byte < 0x80:
                        break
                stack_sizes[func] = max(stack_sizes.get(func, 0), value)
        if kind == 2:                                  # SHT_SYMTAB
            for at in range(off, off + size, entsize):
                name, value, size_, st_info, _, shndx = struct.unpack_from('<IIIBBH', data, at)
                if st_info & 0xF == 2 and shndx != 0:  # STT_FUNC, defined
                    functions.setdefault(value, string(link, name))
                    sizes[value] = max(sizes.get(value, 0), size_)
        elif kind == 9 and sections[info][2] & 2:      # SHT_REL of an allocated section: offsets
            for at in range(off, off + size, 8):       # are final addresses (debug ones are not)
                r_offset, r_info = struct.unpack_from('<II', data, at)
                relocs[r_offset] = r_info & 0xFF
        elif kind == 1 and flags & 2:                  # SHT_PROGBITS, SHF_ALLOC
            chunks.append((addr, data[off:off + size]))
    return functions, sizes, chunks, relocs, stack_sizes


def read_word(chunks, addr, size):
    for base, content in chunks:
        if base <= addr and addr + size <= base + len(content):
            return int.from_bytes(content[addr - base:addr - base + size], 'little')
    return None


R_386_32, R_386_16 = 1, 20


def address_taken(functions, chunks, relocs):
    """Functions whose address is the value of an absolute relocation: taken in code or data."""
    taken = set()
    for at, kind in relocs.items():
        if kind in (R_386_32, R_386_16):
            value = read_word(chunks, at, 4 if kind == R_386_32 else 2)
            if value in functions:
                taken.add(value)
    return taken


# ---- the code ----

LINE = re.compile(r'^\s*([0-9a-f]+):\t([0-9a-f ]+)\t(.*)$')
PREFIX_BYTES = {0x66, 0x67, 0x26, 0x2E, 0x36, 0x3E, 0x64, 0x65, 0xF0, 0xF2, 0xF3}
PREFIX_WORDS = {'addr32', 'data32', 'addr16', 'data16', 'rep', 'repz', 'repe', 'repnz', 'repne',
                'lock', 'cs', 'ds', 'es', 'ss', 'fs', 'gs'}


class Insn:
    __slots__ = ('addr', 'next', 'wide', 'op', 'args', 'text')


def split_args(text):
    args, depth, cur = [], 0, ''
    for c in text:
        if c == ',' and depth == 0:
            args.append(cur.strip())
            cur = ''
            continue
        depth += c == '('
        depth -= c == ')'
        cur += c
    if cur.strip():
        args.append(cur.strip())
    return args


def disassemble(objdump, elf):
    out = subprocess.run([objdump, '-d', '-M', 'i8086', '--insn-width=16', elf],
                         check=True, capture_output=True, text=True).stdout
    code = {}
    for line in out.splitlines():
        m = LINE.match(line)
        if not m:
            continue
        raw = [int(b, 16) for b in m.group(2).split()]
        words = m.group(3).split('#')[0].split()
        while words and words[0] in PREFIX_WORDS:
            words.pop(0)
        if not words:
            continue
        i = Insn()
        i.addr = int(m.group(1), 16)
        i.next = i.addr + len(raw)
        wide = False
        for b in raw:
            if b not in PREFIX_BYTES:
                break
            wide |= b == 0x66
        i.wide = wide
        i.op = words[0]
        rest = ' '.join(words[1:])
        i.args = split_args(re.sub(r'\s*<[^>]*>', '', rest))
        i.text = m.group(3).strip()
        code[i.addr] = i
    return code


def imm(arg, wide):
    if not arg.startswith('$'):
        return None
    v = int(arg[1:], 0)
    bits = 32 if wide else 16
    return v - (1 << bits) if v >> (bits - 1) else v


def target(arg):
    try:
        return int(arg, 16)
    except ValueError:
        return None


SP = ('%esp', '%sp')
BP = ('%ebp', '%bp')


# ---- the analysis ----

class Result:
    def __init__(self):
        self.depth = 0         # deepest own-stack byte below the entry (return address excluded)
        self.frame = 0         # the same without callees
        self.pops = None       # bytes popped above the return address; None: never returns
        self.worst = None      # (depth at the call, callee, its Result) that gives the depth
        self.probe = None      # depth of the probe's deepest byte on the deepest path to it
        self.probe_via = None  # (depth at the call, callee, its Result) on that path


class Analysis:
    def __init__(self, code, functions, sizes, chunks, relocs, frames, probe, calls, not_within):
        self.code, self.functions, self.chunks, self.relocs = code, functions, chunks, relocs
        self.sizes = sizes
        self.taken = sorted(address_taken(functions, chunks, relocs))
        self.frames = frames   # address -> the compiler's frame figure
        self.probe = probe
        self.calls = calls     # function -> what its indirect calls reach (default: self.taken)
        self.not_within = not_within  # F -> the functions not called while F runs
        self.cut = []          # the call paths along which not_within kept a call out
        self.raised = set()    # functions whose frame the compiler's figure raised
        self.done = {}
        self.active = []       # (function, context) of the calls being analysed

    def context(self):
        return frozenset(f for f, _ in self.active if f in self.not_within)

    def excluded(self):
        return {g for f in self.context() for g in self.not_within[f]}

    def name(self, addr):
        return self.functions.get(addr, '%04x' % addr)

    def fail(self, insn, why):
        raise Unfollowable('%s at %04x (%s): %s' % (why, insn.addr, insn.text, self.stack_text()))

    def stack_text(self):
        return ' > '.join(self.name(a) for a, _ in self.active)

    def table(self, insn, arg):
        """The targets of a jump through a switch table: relocated words into the function."""
        m = re.match(r'^\*(0x[0-9a-f]+)\(,%e?\w+,4\)$', arg)
        if not m:
            return None
        start = self.active[-1][0]
        end = start + self.sizes.get(start, 0)
        at, targets = int(m.group(1), 16), []
        while self.relocs.get(at) == R_386_32 and start <= read_word(self.chunks, at, 4) < end:
            targets.append(read_word(self.chunks, at, 4))
            at += 4
        if not targets:
            self.fail(insn, 'a jump table without relocations')
        return targets

    def callees(self, insn, arg):
        if arg.startswith('*'):
            targets = self.calls.get(self.active[-1][0], self.taken)
            if not targets:
                self.fail(insn, 'an indirect call with no function whose address is taken')
        else:
            t = target(arg)
            if t is None or t not in self.code:
                self.fail(insn, 'a call to an unknown address')
            targets = [t]
        # The calls declared not to happen below a function that runs.
        path, out = [f for f, _ in self.active], self.excluded()
        for t in targets:
            if t in out:
                within = next(f for f in path if t in self.not_within.get(f, ()))
                self.cut.append(path[path.index(within):] + [t])
        return [t for t in targets if t not in out]

    def call(self, insn, arg, sp, r, push):
        """A call from depth sp; returns the bytes the callees pop (None: none returns)."""
        pops = set()
        for t in self.callees(insn, arg):
            c = self.function(t)
            d = sp + push + c.depth
            if d > r.depth:
                r.depth, r.worst = d, (sp + push, t, c)
            if c.probe is not None and (r.probe is None or sp + push + c.probe > r.probe):
                r.probe, r.probe_via = sp + push + c.probe, (sp + push, t, c)
            if c.pops is not None:
                pops.add(c.pops)
        if len(pops) > 1:
            self.fail(insn, 'callees that pop different amounts')
        return pops.pop() if pops else None

    def function(self, entry, start_foreign=False):
        key = (entry, self.context())
        if key in self.done:
            return self.done[key]
        if key in self.active:
            cycle = [f for f, _ in self.active[self.active.index(key):]] + [entry]
            raise Unfollowable('recursion: ' + ' > '.join(self.name(a) for a in cycle))
        self.active.append(key)
        r = Result()
        # state: (address, sp, bp, own sp to come back to while on another stack)
        start = (entry, 0, None, 0 if start_foreign else None)
        seen, work = {}, [start]
        while work:
            addr, sp, bp, away = work.pop()
            ss_loaded = False                          # the previous instruction loaded SS
            while True:
                if addr in seen:
                    s_sp, s_bp, s_away = seen[addr]
                    if (s_sp, s_away) != (sp, away):
                        raise Unfollowable('two stack depths at %04x: %s' % (addr, self.stack_text()))
                    if s_bp == bp or s_bp is None:
                        break
                    bp = None                          # paths disagree on the frame pointer
                seen[addr] = (sp, bp, away)
                insn = self.code.get(addr)
                if insn is None:
                    raise Unfollowable('the code runs into %04x, which is no instruction: %s'
                                       % (addr, self.stack_text()))
                own = away is None
                op, args, size = insn.op, insn.args, 4 if insn.wide else 2
                dest = args[-1] if args else ''
                nxt = insn.next
                after_ss, ss_loaded = ss_loaded, dest == '%ss'
                if op == '(bad)':
                    self.fail(insn, 'no instruction')
                elif op.startswith('push'):
                    if own:
                        sp += size * 8 if op.startswith('pusha') else size
                elif op.startswith('pop'):
                    if dest in SP or op.startswith('popa'):
                        self.fail(insn, 'a pop into the stack pointer')
                    if own:
                        sp -= size
                    if dest in BP:
                        bp = None
                elif op in ('call', 'calll', 'callw'):
                    pops = self.call(insn, args[0], sp, r, size) if own else 0
                    if pops is None:
                        break                          # the callee never returns
                    if own:
                        sp -= pops
                elif op in ('lcall', 'lcallw', 'lcalll'):
                    if own:
                        r.depth = max(r.depth, sp + 2 * size)
                        r.frame = max(r.frame, sp + 2 * size)
                elif op in ('ret', 'retl', 'retw'):
                    n = imm(args[0], True) if args else 0
                    if own and sp != 0:
                        self.fail(insn, 'a return with %d bytes still on the stack' % sp)
                    if r.pops is not None and r.pops != n:
                        self.fail(insn, 'returns that pop different amounts')
                    r.pops = n
                    break
                elif op in ('lret', 'lretw', 'lretl', 'iret', 'iretw', 'iretl', 'ljmp', 'ljmpw',
                            'ljmpl', 'ud2', 'ud1'):
                    break                              # leaves the program, or traps
                elif op in ('jmp', 'jmpl', 'jmpw'):
                    arg = args[0]
                    cases = self.table(insn, arg) if arg.startswith('*') else None
                    if cases is not None:
                        for t in cases:
                            work.append((t, sp, bp, away))
                        break
                    t = None if arg.startswith('*') else target(arg)
                    if t is not None and (t not in self.functions or t == entry):
                        addr = t                       # a jump within the function
                        continue
                    # A tail call: the callee returns for this function.
                    if own and sp != 0:
                        self.fail(insn, 'a tail call with %d bytes on the stack' % sp)
                    pops = self.call(insn, arg, 0, r, 0) if own else 0
                    if pops is not None:
                        if r.pops is not None and r.pops != pops:
                            self.fail(insn, 'returns that pop different amounts')
                        r.pops = pops
                    break
                elif op.startswith('j') or op.startswith('loop'):
                    t = target(args[0])
                    if t is None:
                        self.fail(insn, 'an indirect conditional jump')
                    work.append((t, sp, bp, away))
                elif op == 'int' or op == 'int3' or op == 'into':
                    if own:
                        r.depth = max(r.depth, sp + 6)
                        r.frame = max(r.frame, sp + 6)
                elif op.startswith('leave'):
                    if own:
                        if bp is None:
                            self.fail(insn, 'LEAVE without a frame pointer')
                        sp = bp - size
                    bp = None
                elif op == 'enter':
                    self.fail(insn, 'ENTER')
                elif dest in SP:
                    src = args[0]
                    if op in ('add', 'addl', 'addw', 'sub', 'subl', 'subw') and imm(src, insn.wide) is not None:
                        if own:
                            v = imm(src, insn.wide)
                            sp += -v if op.startswith('add') else v
                    elif op.startswith('lea') and re.match(r'^-?(0x[0-9a-f]+)?\(%e?[sb]p\)$', src):
                        m = re.match(r'^(-?)(0x[0-9a-f]+)?\(%e?([sb])p\)$', src)
                        disp = int(m.group(2) or '0', 16) * (-1 if m.group(1) else 1)
                        base = sp if m.group(3) == 's' else bp
                        if own:
                            if base is None:
                                self.fail(insn, 'ESP from EBP without a frame pointer')
                            sp = base - disp
                    elif op.startswith('mov') and src in BP:
                        if own:
                            if bp is None:
                                self.fail(insn, 'ESP from EBP without a frame pointer')
                            sp = bp
                    elif op.startswith('mov') and after_ss:
                        # A stack switch (SS, then ESP): away from the own stack, or back to
                        # where it left.
                        if own:
                            away = sp
                        else:
                            sp, away = away, None
                    else:
                        self.fail(insn, 'a change of the stack pointer the analysis cannot follow')
                elif dest in BP or (op.startswith('xchg') and any(a in BP for a in args)):
                    bp = sp if op.startswith('mov') and args[0] in SP else None
                if away is None:
                    r.depth = max(r.depth, sp)
                    r.frame = max(r.frame, sp)
                addr = nxt
        # The compiler knows of more frame than the code showed: count the difference below
        # everything the function does.
        more = self.frames.get(entry, 0) - r.frame
        if more > 0:
            self.raised.add(entry)
            r.frame += more
            r.depth += more
            if r.probe is not None:
                r.probe += more
        r.depth = max(r.depth, r.frame)
        if self.probe is not None and entry == self.probe:
            r.probe = r.frame
        self.active.pop()
        self.done[key] = r
        return r

    @staticmethod
    def path(entry, r, via):
        """The calls along a chain of results: (function, depth at its entry)."""
        out, base = [(entry, 0)], 0
        while via(r):
            d, callee, r = via(r)
            base += d
            out.append((callee, base))
        return out


# ---- the compiler's frame figures ----

def base_name(decl):
    """f of 'int ns::f<T>(int)' or of a demangled 'ns::f(int)'."""
    while True:
        plain = re.sub(r'<[^<>]*>', '', decl)
        if plain == decl:
            break
        decl = plain
    head = decl.split('(')[0].split()
    return head[-1] if head else decl


def demangle(cxxfilt, names):
    out = subprocess.run([cxxfilt], input='\n'.join(names), check=True, capture_output=True,
                         text=True).stdout.splitlines()
    return dict(zip(names, out))


SU_LINE = re.compile(r'^[^:]*:\d+:(?:\d+:)?(.*)\t(\d+)\t(.*)$')


def compiler_frames(su_dir, functions, demangled, compiler):
    """The compiler's frame size of each function, without the return address (g++ counts it).
    clang++ names functions by their symbols; g++ by declarations, matched here by the bare name
    (the largest of its namesakes: a floor that is never too high)."""
    by_name = {}
    for su in glob.glob(os.path.join(su_dir, '**', '*.su'), recursive=True):
        for line in open(su):
            m = SU_LINE.match(line.rstrip('\n'))
            if not m:
                continue
            decl, size, kind = m.group(1), int(m.group(2)), m.group(3)
            if 'dynamic' in kind and 'bounded' not in kind:
                raise Unfollowable('%s: %s has a frame of unbounded size' % (su, decl))
            if compiler == 'gcc':
                decl, size = base_name(decl.split(' [with ')[0]), size - 4
            by_name[decl] = max(by_name.get(decl, 0), size)
    frames = {}
    for addr, name in functions.items():
        key = name if compiler == 'clang' else base_name(demangled.get(name, name))
        if key in by_name:
            frames[addr] = by_name[key]
    return frames


# ---- main ----

def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    ap.add_argument('--elf', required=True)
    ap.add_argument('--entry', required=True, help="the entry symbol (starts on its caller's stack)")
    ap.add_argument('--size', type=int, required=True, help="the own stack's size in bytes")
    ap.add_argument('--margin', type=int, required=True, help='bytes kept for BIOS and interrupts')
    ap.add_argument('--su-dir', help='where the .su files of the objects are')
    ap.add_argument('--compiler', choices=('clang', 'gcc'), default='clang')
    ap.add_argument('--nest', metavar='PROBE:GAP', help='see the description')
    ap.add_argument('--calls', metavar='F=T1,T2', action='append', default=[],
                    help="F's indirect calls reach only T1, T2 (every function whose address is "
                         "taken must be named by one --calls)")
    ap.add_argument('--not-within', metavar='F:G', action='append', default=[],
                    help='G is not called (directly or through a pointer) while F runs')
    ap.add_argument('--resident-end', metavar='SYMBOL',
                    help='where the code that stays resident ends: nothing reached may lie beyond')
    ap.add_argument('--out', help='the file that gets the figures')
    ap.add_argument('--objdump', default='objdump')
    ap.add_argument('--cxxfilt', default='c++filt')
    ap.add_argument('--label', default='stack')
    a = ap.parse_args()

    try:
        functions, sizes, chunks, relocs, stack_sizes = read_elf(a.elf)
        demangled = demangle(a.cxxfilt, sorted(set(functions.values())))

        def lookup(name):
            found = [addr for addr, n in functions.items() if name in (n, base_name(demangled[n]))]
            if len(found) != 1:
                raise Unfollowable('no single function %s' % name)
            return found[0]

        out = subprocess.run([a.objdump, '-t', a.elf], check=True, capture_output=True, text=True).stdout

        def symbol(name):
            found = [int(f[0], 16) for f in (line.split() for line in out.splitlines())
                     if len(f) >= 2 and f[-1] == name and re.match(r'^[0-9a-f]{8}$', f[0])]
            if not found:
                raise Unfollowable('no symbol ' + name)
            return found[0]
        entry = symbol(a.entry)
        frames = compiler_frames(a.su_dir, functions, demangled, a.compiler) if a.su_dir else {}
        for addr, size in stack_sizes.items():
            frames[addr] = max(frames.get(addr, 0), size)
        probe, gap = None, 0
        if a.nest:
            pname, gap = a.nest.split(':')
            probe, gap = lookup(pname), int(gap)
        calls = {}
        for c in a.calls:
            caller, targets = c.split('=')
            calls[lookup(caller)] = [lookup(t) for t in targets.split(',')]
        not_within = {}
        for pair in a.not_within:
            f, g = pair.split(':')
            not_within.setdefault(lookup(f), set()).add(lookup(g))
        an = Analysis(disassemble(a.objdump, a.elf), functions, sizes, chunks, relocs, frames, probe,
                      calls, not_within)
        if calls:
            named = {t for ts in calls.values() for t in ts}
            for t in an.taken:
                if t not in named:
                    raise Unfollowable('%s has its address taken, but no --calls names it'
                                       % base_name(demangled[functions[t]]))
        res = an.function(entry, start_foreign=True)
        if a.resident_end:
            end = symbol(a.resident_end)
            for f in sorted({f for f, _ in an.done if f >= end}):
                raise Unfollowable('%s lies after %s but is reached from %s'
                                   % (base_name(demangled.get(functions.get(f, ''), '%04x' % f)),
                                      a.resident_end, a.entry))
    except Unfollowable as e:
        print('%s: stack bound: %s' % (a.label, e), file=sys.stderr)
        return 1

    def show(addr):
        n = functions.get(addr)
        return base_name(demangled[n]) if n else a.entry if addr == entry else '%04x' % addr

    def chain(path):
        return ' > '.join('%s@%d' % (show(f), d) for f, d in path)

    limit = a.size - a.margin
    bound = res.depth
    deepest = chain(an.path(entry, res, lambda r: r.worst))
    lines = ['  deepest path (function@depth at its entry): ' + deepest]
    for cycle in sorted({tuple(c) for c in an.cut}):
        lines.append('  not followed (%s is not called within %s): %s'
                     % (show(cycle[-1]), show(cycle[0]), ' > '.join(show(f) for f in cycle)))
    for f in sorted(an.raised):
        lines.append('  frame of %s raised to the compiler\'s figure %d' % (show(f), frames[f]))
    nested = None
    if probe is not None and res.probe is not None:
        start = res.probe + gap + 3
        nested = start + res.depth
        lines.append('  a call nested in %s starts at %d (%s, its frame down to %d, +%d gap, +3 '
                     'alignment) and reaches %d'
                     % (show(probe), start, chain(an.path(entry, res, lambda r: r.probe_via)),
                        res.probe, gap, nested))
        bound = max(bound, nested)
    head = '%s: own stack bound %d of %d bytes' % (a.label, bound, a.size)
    if nested is not None:
        head += ' with one nested call (%d without)' % res.depth
    head += ', limit %d (%d kept for BIOS and interrupts)' % (limit, a.margin)
    print('\n'.join([head] + lines))
    if bound > limit:
        print('%s: the own stack bound %d exceeds %d' % (a.label, bound, limit), file=sys.stderr)
        return 1
    if a.out:                                          # only when the check passes
        with open(a.out, 'w') as f:
            f.write('bound %d\nunnested %d\nsize %d\nlimit %d\npath %s\n'
                    % (bound, res.depth, a.size, limit, deepest))
    return 0


if __name__ == '__main__':
    sys.exit(main())
