#!/usr/bin/env python3
"""Finds inline and template functions compiled with two different bodies.

Two translation units may each emit an inline function or a template instantiation; the linker
keeps one and drops the other, so both must be the same code. When they are not (a template that
calls an overload one unit sees and the other doesn't, say), the program runs whichever the
linker kept: undefined behaviour that optimised builds often hide by inlining. Compiled file by
file at -O0 without sanitizers (the "odr" preset), nothing is inlined, so one body refers to the
same functions and data in every object. A weak function whose size differs between objects is
looked at closer: two bodies are two sets of what the code refers to. Sizes alone also differ
where the compiler knew in one unit that a call can't throw and left out a cleanup; those refer
to the same code and are not reported.

Usage: scripts/odr_check.py [build/odr] [--jobs N]
Builds the objects of our libraries in that build folder (nothing is linked), then compares
every weak function they define. Exits 1 naming each function with two bodies.
"""

import argparse
import collections
import concurrent.futures
import os
import re
import subprocess
import sys

LIBRARIES = ("quorvella_base", "quorvella_schema", "quorvella_gen", "quorvella_core", "quorvella_files", "quorvella_app")


def objects(build):
    """The object files ninja makes for our libraries, relative to the build folder."""
    listed = subprocess.run(["ninja", "-C", build, "-t", "targets", "all"], check=True, capture_output=True,
                            text=True).stdout
    pattern = re.compile(r"^(.*/CMakeFiles/(?:%s)\.dir/.*\.o):" % "|".join(LIBRARIES))
    return sorted({m.group(1) for line in listed.splitlines() if (m := pattern.match(line))})


def weak_functions(path):
    """(name, size) of every weak function the object defines."""
    out = subprocess.run(["nm", "--defined-only", "-S", "-P", path], check=True, capture_output=True,
                         text=True).stdout
    found = []
    for line in out.splitlines():
        parts = line.split()
        # name, type, value, size; a weak text symbol is "W"
        if len(parts) == 4 and parts[1] == "W":
            found.append((parts[0], int(parts[3], 16)))
    return found


# Exception handling's own calls, which a unit leaves out where it knows a call can't throw.
UNWINDING = {"_Unwind_Resume", "__cxa_begin_catch", "__cxa_end_catch", "__cxa_rethrow", "__gxx_personality_v0",
             "_ZSt9terminatev"}
LOCAL = re.compile(r"^\.(text|rodata|data|bss|LC|L)[.\w$]*$")
# A constant is reached through its ".LC" label in one unit and its section in another.
READ_ONLY = {"LC": "rodata"}


def references(path):
    """For each weak function's own section in the object, what its code refers to: symbols (local
    data as its section kind), without exception handling's own."""
    out = subprocess.run(["readelf", "-rW", path], check=True, capture_output=True, text=True).stdout
    by_function = {}
    found = None
    for line in out.splitlines():
        if line.startswith("Relocation section "):
            section = line.split("'")[1]
            found = by_function.setdefault(section[len(".rela.text."):], set()) \
                if section.startswith(".rela.text.") else None
            continue
        parts = line.split()
        if found is None or len(parts) < 5 or not parts[2].startswith("R_X86_64_"):
            continue
        target = parts[4]
        if target in UNWINDING:
            continue
        kind = LOCAL.match(target)
        found.add("." + READ_ONLY.get(kind.group(1), kind.group(1)) if kind else target)
    return {name: frozenset(refs) for name, refs in by_function.items()}


def demangle(names):
    if not names:
        return {}
    out = subprocess.run(["c++filt"], input="\n".join(names), check=True, capture_output=True,
                         text=True).stdout.splitlines()
    return dict(zip(names, out))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build", nargs="?", default="build/odr")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    args = parser.parse_args()

    objs = objects(args.build)
    if not objs:
        print(f"odr: no objects of {', '.join(LIBRARIES)} in {args.build}", file=sys.stderr)
        return 2
    subprocess.run(["ninja", "-C", args.build, "-j", str(args.jobs), *objs], check=True)

    sizes = collections.defaultdict(lambda: collections.defaultdict(list))
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        paths = [os.path.join(args.build, o) for o in objs]
        for path, found in zip(paths, pool.map(weak_functions, paths)):
            for name, size in found:
                sizes[name][size].append(os.path.relpath(path, args.build))

    sized_apart = [name for name, by_size in sizes.items() if len(by_size) > 1]
    # One object of each size speaks for its size; each object is read once.
    speakers = sorted({where[0] for name in sized_apart for where in sizes[name].values()})
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        refs = dict(zip(speakers, pool.map(lambda o: references(os.path.join(args.build, o)), speakers)))
    twice = sorted(name for name in sized_apart
                   if len({refs[where[0]].get(name) for where in sizes[name].values()}) > 1)
    readable = demangle(twice)
    for name in twice:
        print(f"odr: two bodies for {readable.get(name, name)}")
        for size, where in sorted(sizes[name].items()):
            shown = ", ".join(where[:3]) + (f" and {len(where) - 3} more" if len(where) > 3 else "")
            print(f"  {size} bytes in {shown}")
    print(f"odr: {len(sizes)} weak functions in {len(objs)} objects, {len(sized_apart)} of two sizes, "
          f"{len(twice)} with two bodies")
    return 1 if twice else 0


if __name__ == "__main__":
    sys.exit(main())
