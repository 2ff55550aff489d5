#!/usr/bin/env python3
"""Finds inline and template functions compiled with two different bodies.

Two translation units may each emit an inline function or a template instantiation; the linker
keeps one and drops the other, so both must be the same code. When they are not (a template that
calls an overload one unit sees and the other doesn't, say), the program runs whichever the
linker kept: undefined behaviour that optimised builds often hide by inlining. The objects read
are the dev build's: its units are the ones every build compiles (the same unity groups as the
release build's), at -O0, so nothing is inlined and one body refers to the same functions and
data in every object, whatever its size: a call to another overload is as long as the first.
Every weak function defined in two objects is compared by what its code refers to (the
relocations of its own section); sizes are not a filter. What the sanitizers add (their checks'
calls and data) is left out: it follows the code, not the source.

Where those differ, only the code the function runs when nothing throws is compared. A unit that
knows a call can't throw (its callee was declared noexcept, or defined earlier in that unit and
found not to throw) leaves out that call's cleanup: the destructors, the deallocation and the
placement delete of a landing pad the other unit keeps. That is the same function, not a second
body. The function is disassembled and followed from its entry along jumps and fall-through,
stopping at returns and at calls that never return (_Unwind_Resume, throws, std::terminate); a
landing pad is reached only by unwinding, so its code, and a catch handler's, is left out. A
function with an indirect jump (a switch's table) can't be followed; it keeps all its references.

Usage: scripts/odr_check.py [build/dev] [--jobs N]
Builds the objects of our libraries in that build folder (nothing is linked; after the build,
nothing is left to do), then compares every weak function they define. Exits 1 naming each
function with two bodies and what differs. What each object defines is kept in
~/.cache/quorvella-odr by the object's bytes, so a check after a build from the compiler cache
reads only the objects that changed.
scripts/odr_check.py --self-test compiles two small pairs of units (a real second body, and one
that differs only in a cleanup) with the dev build's code generation and checks both verdicts.
"""

import argparse
import collections
import concurrent.futures
import functools
import hashlib
import os
import pickle
import re
import struct
import subprocess
import sys
import tempfile
import time

LIBRARIES = ("quorvella_base", "quorvella_wire", "quorvella_schema", "quorvella_gen", "quorvella_core", "quorvella_files", "quorvella_app")


def objects(build):
    """The object files ninja makes for our libraries, relative to the build folder."""
    listed = subprocess.run(["ninja", "-C", build, "-t", "targets", "all"], check=True, capture_output=True,
                            text=True).stdout
    pattern = re.compile(r"^(.*/CMakeFiles/(?:%s)\.dir/.*\.o):" % "|".join(LIBRARIES))
    return sorted({m.group(1) for line in listed.splitlines() if (m := pattern.match(line))})


# Exception handling's own calls, which a unit leaves out where it knows a call can't throw.
UNWINDING = {"_Unwind_Resume", "__cxa_begin_catch", "__cxa_end_catch", "__cxa_rethrow", "__gxx_personality_v0",
             "_ZSt9terminatev", "__clang_call_terminate"}
LOCAL = re.compile(r"^\.(text|rodata|data|bss|LC|L)[.\w$]*$")
# A constant is reached through its ".LC" label in one unit and its section in another.
READ_ONLY = {"LC": "rodata"}
ADDEND = re.compile(r"[+-]0x[0-9a-f]+$")
# Calls after which the code does not go on: the next instruction may be a landing pad.
NO_RETURN = re.compile(r"^(_Unwind_Resume|__clang_call_terminate|__cxa_throw|__cxa_rethrow|__cxa_bad_cast|__cxa_bad_typeid|"
                       r"__cxa_throw_bad_array_new_length|__cxa_call_unexpected|_ZSt9terminatev|abort|exit|_exit|"
                       r"__assert_fail|__stack_chk_fail|_ZSt\d+__throw_\w+|_ZN5boost15throw_exception\w*)$")


# The sanitizers' own calls and data: AddressSanitizer's checks and reports (with
# __asan_handle_no_return before a call one unit knows never returns), the undefined-behaviour
# checks' handlers and their local descriptions.
INSTRUMENTATION = re.compile(r"^(__asan_|__ubsan_|__sanitizer_|\.L___asan_gen_|\.L__unnamed_)")


# Calls the compiler makes of its own accord: Clang lowers the same zeroing or copy to stores in
# one unit and to memset or memcpy in another.
LOWERED = {"memset", "memcpy", "memmove"}
# A complete object's constructor or destructor and its base object's one are the same code
# without virtual bases; one unit calls the one, another the other.


@functools.lru_cache(maxsize=None)
def counted(target):
    """Whether a relocation's target is compared at all."""
    target = ADDEND.sub("", target)
    return target not in UNWINDING and target not in LOWERED and not INSTRUMENTATION.match(target)


@functools.lru_cache(maxsize=None)
def reference(target):
    """A relocation's target as compared: a symbol, or local data as its section kind."""
    target = ADDEND.sub("", target)
    kind = LOCAL.match(target)
    if kind:
        return "." + READ_ONLY.get(kind.group(1), kind.group(1))
    if target.startswith("_Z") and (m := re.search(r"[CD][12](?:E|I)", target)):
        target = target[:m.start()] + m.group(0)[0] + "2" + target[m.start() + 2:]
    return target


# ELF64, little-endian (x86-64): the header fields read, a section header, a symbol, a relocation.
HEADER = struct.Struct("<16x2H I 3Q I 6H")
SECTION = struct.Struct("<2I 4Q 2I 2Q")
SYMBOL = struct.Struct("<I 2B H 2Q")
RELA = struct.Struct("<Q Q q")
SHT_SYMTAB, SHT_RELA, SHT_SYMTAB_SHNDX = 2, 4, 18
STT_FUNC, STT_SECTION, STB_WEAK = 2, 3, 2
SHN_UNDEF, SHN_XINDEX = 0, 0xffff


def functions(path):
    """{name: (size, references)} of every weak function the object defines in a section of its own
    (an alias, a complete constructor sharing its base one's code, is compared as that one); the
    references are everything its code refers to: each relocation's symbol, a section symbol by its
    section's name."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:6] != b"\x7fELF\x02\x01":
        raise ValueError(f"{path}: not a little-endian ELF64 object")
    shoff, shentsize, shnum, shstrndx = (HEADER.unpack_from(data)[i] for i in (5, 10, 11, 12))
    first = SECTION.unpack_from(data, shoff)
    # Past 0xff00 sections the header's counts live in section 0.
    shnum = shnum or first[5]
    if shstrndx == SHN_XINDEX:
        shstrndx = first[6]
    headers = [SECTION.unpack_from(data, shoff + i * shentsize) for i in range(shnum)]
    strings = headers[shstrndx]

    def text(table_offset, at):
        return data[table_offset + at:data.index(b"\0", table_offset + at)].decode()

    names = [text(strings[4], h[0]) for h in headers]
    symtab = next(i for i, h in enumerate(headers) if h[1] == SHT_SYMTAB)
    extended = next((h for h in headers if h[1] == SHT_SYMTAB_SHNDX and h[6] == symtab), None)
    table, symstr = headers[symtab], headers[headers[symtab][6]][4]
    symbols, weak = [], {}
    for i, (name, info, _, index, _, size) in enumerate(SYMBOL.iter_unpack(data[table[4]:table[4] + table[5]])):
        if index == SHN_XINDEX and extended is not None:
            index = int.from_bytes(data[extended[4] + 4 * i:extended[4] + 4 * i + 4], "little")
        kind, bind = info & 0xf, info >> 4
        if kind == STT_SECTION:
            label = names[index] if index < len(names) else ""
        else:
            label = text(symstr, name)
        symbols.append(label)
        if kind == STT_FUNC and bind == STB_WEAK and index != SHN_UNDEF:
            weak[label] = (size, index)
    by_section = {}
    for h in headers:
        # A relocation section names the section it applies to.
        if h[1] != SHT_RELA or h[6] != symtab or not names[h[7]].startswith(".text."):
            continue
        found = by_section.setdefault(names[h[7]], set())
        for _, info, _ in RELA.iter_unpack(data[h[4]:h[4] + h[5]]):
            target = symbols[info >> 32] if info >> 32 else ""
            if target and counted(target):
                found.add(reference(target))
    return {name: (size, frozenset(by_section.get(".text." + name, ())))
            for name, (size, index) in weak.items() if index < len(names) and names[index] == ".text." + name}


INSTRUCTION = re.compile(r"^\s*([0-9a-f]+):\t(\S.*)$")
RELOCATION = re.compile(r"^\s*([0-9a-f]+): (R_X86_64_\S+)\s+(\S+)")
BRANCH = re.compile(r"^(?:bnd |notrack )?(j[a-z]+)\s+([0-9a-f]+) <")


def normal_path(code):
    """What the code reached from the entry refers to, given [(offset, text, [targets])]."""
    at = {offset: i for i, (offset, _, _) in enumerate(code)}
    reached = set()
    todo = [0] if code else []
    while todo:
        i = todo.pop()
        while i is not None and i < len(code) and i not in reached:
            reached.add(i)
            _, text, targets = code[i]
            words = text.split()
            mnemonic = words[1] if words[0] in ("bnd", "notrack", "rep", "lock") and len(words) > 1 else words[0]
            branch = BRANCH.match(text)
            if mnemonic.startswith("j") and not branch:
                # a jump table: take all of it
                return {reference(t) for _, _, targets in code for t in targets if counted(t)}
            if branch:
                if int(branch.group(2), 16) in at:
                    todo.append(at[int(branch.group(2), 16)])
                if branch.group(1) == "jmp":
                    break
            elif mnemonic.startswith("ret") or mnemonic in ("ud2", "hlt") or \
                    (mnemonic == "call" and any(NO_RETURN.match(ADDEND.sub("", t)) for t in targets)):
                break
            i += 1
    return {reference(t) for i in reached for t in code[i][2] if counted(t)}


def normal_references(path, names):
    """For the given functions of the object, what the code they run when nothing throws refers to."""
    found = {}
    names = sorted(names)
    for start in range(0, len(names), 200):
        command = ["objdump", "-dr", "--no-show-raw-insn"]
        for name in names[start:start + 200]:
            command += ["-j", ".text." + name]
        out = subprocess.run(command + [path], check=True, capture_output=True, text=True).stdout
        section, code = None, None
        for line in out.splitlines():
            if line.startswith("Disassembly of section .text."):
                section = line[len("Disassembly of section .text."):].rstrip(":")
                code = found.setdefault(section, [])
            elif code is not None and (m := RELOCATION.match(line)):
                if code:
                    code[-1][2].append(m.group(3))
            elif code is not None and (m := INSTRUCTION.match(line)):
                code.append((int(m.group(1), 16), m.group(2), []))
    return {name: frozenset(normal_path(code)) for name, code in found.items()}


def demangle(names):
    names = list(names)
    if not names:
        return {}
    out = subprocess.run(["c++filt"], input="\n".join(names), check=True, capture_output=True,
                         text=True).stdout.splitlines()
    return dict(zip(names, out))


# Where each object's reading is kept, by its bytes: the objects of a warm build come out of the
# compiler cache byte for byte, and reading them is most of the check's time.
CACHE = os.path.join(os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "quorvella-odr")
# Readings no check has used for this long are removed.
CACHE_DAYS = 14


def read_all(paths, jobs, cache):
    """`functions` of every object; through `cache` (a folder, or None) when given."""
    # Reading the objects is most of the time: processes, not threads.
    with concurrent.futures.ProcessPoolExecutor(max_workers=jobs) as pool:
        if cache is None:
            return dict(zip(paths, pool.map(functions, paths, chunksize=4)))
        os.makedirs(cache, exist_ok=True)
        # The reading depends on this script as much as on the object.
        with open(__file__, "rb") as f:
            salt = hashlib.sha256(f.read())
        entry = {}
        for path in paths:
            with open(path, "rb") as f:
                entry[path] = os.path.join(cache, hashlib.file_digest(f, salt.copy).hexdigest() + ".pickle")
        defined, missing = {}, []
        for path in paths:
            try:
                with open(entry[path], "rb") as f:
                    defined[path] = pickle.load(f)
                os.utime(entry[path])
            except (OSError, pickle.UnpicklingError, EOFError):
                missing.append(path)
        for path, read in zip(missing, pool.map(functions, missing, chunksize=4)):
            defined[path] = read
            fd, temporary = tempfile.mkstemp(dir=cache)
            with os.fdopen(fd, "wb") as f:
                pickle.dump(read, f)
            os.replace(temporary, entry[path])
    for name in os.listdir(cache):
        old = os.path.join(cache, name)
        try:
            if os.stat(old).st_mtime < time.time() - CACHE_DAYS * 86400:
                os.remove(old)
        except OSError:
            pass
    return defined


def compare(paths, jobs, label=lambda p: p, cache=None):
    """The functions with two bodies among the objects: [(name, {references: [objects]}, sizes)]."""
    defined = read_all(paths, jobs, cache)
    bodies = collections.defaultdict(lambda: collections.defaultdict(list))
    for path in paths:
        for name, (_, refs) in defined[path].items():
            bodies[name][refs].append(path)
    apart = {name: by_refs for name, by_refs in bodies.items() if len(by_refs) > 1}
    # One object of each set of references speaks for it; each object is disassembled once.
    asked = collections.defaultdict(set)
    for name, by_refs in apart.items():
        for where in by_refs.values():
            asked[where[0]].add(name)
    with concurrent.futures.ProcessPoolExecutor(max_workers=jobs) as pool:
        normal = dict(zip(asked, pool.map(normal_references, asked, [asked[p] for p in asked])))
    twice = []
    for name, by_refs in sorted(apart.items()):
        by_normal = collections.defaultdict(list)
        for where in by_refs.values():
            by_normal[normal[where[0]].get(name, frozenset())].extend(label(p) for p in where)
        if len(by_normal) > 1:
            twice.append((name, by_normal, {label(p): defined[p][name][0] for p in paths if name in defined[p]}))
    return twice, len(bodies), len(apart)


def report(twice):
    readable = demangle({n for name, by_normal, _ in twice for n in [name, *set().union(*by_normal)]})
    for name, by_normal, sizes in twice:
        print(f"odr: two bodies for {readable.get(name, name)}")
        common = frozenset.intersection(*by_normal)
        for refs, where in by_normal.items():
            shown = ", ".join(f"{w} ({sizes[w]} bytes)" for w in where[:3]) + \
                (f" and {len(where) - 3} more" if len(where) > 3 else "")
            print(f"  in {shown}, only it refers to:")
            for ref in sorted(refs - common) or ["(nothing more)"]:
                print(f"    {readable.get(ref, ref)}")


SELF_TEST = {
    # A template that calls whichever overload its unit sees: two bodies of the same size.
    "fault": ("""
        struct Image { int w; };
        int to_json(const Image&);
        %s
        template <class T> int to_value(T& v) { return to_json(v); }
        int use(Image& i) { return to_value(i); }
        """, ("", "int to_json(Image&);")),
    # The same fault in a function whose name is longer than a tool's line buffer: its references
    # are read from the object itself, never from a listing that cuts the name short.
    "long": ("""
        struct Image { int w; };
        struct %s {};
        int to_json(const Image&);
        %%s
        template <class T, class Tag> int to_long_value(T& v, Tag) { return to_json(v); }
        int use(Image& i) { return to_long_value(i, %s{}); }
        """ % (("L" * 300,) * 2), ("", "int to_json(Image&);")),
    # A constructor one unit knows can't throw: only the other keeps the placement delete of its cleanup.
    "cleanup": ("""
        #include <new>
        struct Part { Part(int) %s; int n; };
        struct Guard { Guard(); ~Guard(); };
        template <class T> T* build(void* at) { Guard g; return new (at) T(1); }
        Part* use(void* at) { return build<Part>(at); }
        """, ("noexcept", "")),
}


# The dev build's sanitizers (cmake/toolchain.cmake), whose code the check reads.
SANITIZERS = ("-fsanitize=address,undefined", "-fno-sanitize-recover=undefined", "-fno-omit-frame-pointer")


def self_test(compiler):
    failed = []
    with tempfile.TemporaryDirectory() as folder:
        for case, (text, variants) in SELF_TEST.items():
            paths = []
            for i, variant in enumerate(variants):
                source = os.path.join(folder, f"{case}{i}.cpp")
                with open(source, "w") as f:
                    f.write(text % variant)
                paths.append(source[:-4] + ".o")
                subprocess.run([compiler, "-std=c++20", "-O0", "-g1", "-fPIC", *SANITIZERS, "-c", source, "-o",
                                paths[-1]], check=True)
            twice, _, _ = compare(paths, 2, os.path.basename)
            if case == "fault" and not any("to_value" in name for name, _, _ in twice):
                failed.append("fault: the two bodies of to_value<Image> were not found")
            if case == "long" and not any("to_long_value" in name for name, _, _ in twice):
                failed.append("long: the two bodies of to_long_value<Image, L…> were not found")
            if case == "cleanup" and twice:
                report(twice)
                failed.append("cleanup: a body that differs only in its cleanup was reported")
    for line in failed:
        print(f"odr self-test: {line}", file=sys.stderr)
    print("odr self-test: " + ("failed" if failed else "passed"))
    return 1 if failed else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build", nargs="?", default="build/dev")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    parser.add_argument("--self-test", action="store_true", help="check the checker on two small pairs of units")
    parser.add_argument("--compiler", default=os.environ.get("CXX", "clang++-16"),
                        help="the self-test's compiler (the presets')")
    args = parser.parse_args()
    if args.self_test:
        return self_test(args.compiler)

    objs = objects(args.build)
    if not objs:
        print(f"odr: no objects of {', '.join(LIBRARIES)} in {args.build}", file=sys.stderr)
        return 2
    subprocess.run(["ninja", "-C", args.build, "-j", str(args.jobs), *objs], check=True)

    paths = [os.path.join(args.build, o) for o in objs]
    twice, weak, apart = compare(paths, args.jobs, lambda p: os.path.relpath(p, args.build), CACHE)
    report(twice)
    print(f"odr: {weak} weak functions in {len(objs)} objects, {apart} with two sets of references, "
          f"{len(twice)} with two bodies")
    return 1 if twice else 0


if __name__ == "__main__":
    sys.exit(main())
