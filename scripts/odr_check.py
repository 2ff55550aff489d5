#!/usr/bin/env python3
"""Finds inline and template functions compiled with two different bodies.

Two translation units may each emit an inline function or a template instantiation; the linker
keeps one and drops the other, so both must be the same code. When they are not (a template that
calls an overload one unit sees and the other doesn't, say), the program runs whichever the
linker kept: undefined behaviour that optimised builds often hide by inlining. Compiled file by
file at -O0 without sanitizers (the "odr" preset), the same body is the same size in every
object, so a weak function with two sizes is two bodies.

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

    twice = sorted(name for name, by_size in sizes.items() if len(by_size) > 1)
    readable = demangle(twice)
    for name in twice:
        print(f"odr: two bodies for {readable.get(name, name)}")
        for size, where in sorted(sizes[name].items()):
            shown = ", ".join(where[:3]) + (f" and {len(where) - 3} more" if len(where) > 3 else "")
            print(f"  {size} bytes in {shown}")
    print(f"odr: {len(sizes)} weak functions in {len(objs)} objects, {len(twice)} with two bodies")
    return 1 if twice else 0


if __name__ == "__main__":
    sys.exit(main())
