#!/usr/bin/env python3
"""Which units of the agent call which, read from the symbols of their object files.

  scripts/unit-graph.py BUILD_DIR            edges, layers and loops of the agent's units
  scripts/unit-graph.py BUILD_DIR --check    exit 1 on a loop or a call up a layer
  --source DIR                               the source tree (default: this script's)

It also reads the #include lines of Core/: a header or source may include headers of its own
layer and of the layers below.

A unit is one object file of a layer library (libvtr_<layer>.a); a call from unit A to unit B is an
undefined symbol of A that B defines. Layers are listed lowest first: a unit may call units of
its own layer and of the layers below it, never above, and the units form no loop.
"""
import collections
import pathlib
import re
import subprocess
import sys

LAYERS = ["base", "store", "measure", "notify", "serve", "agent"]


def unit_objects(build):
    """Unit name -> (layer, archive) for every member of the layer libraries as built.

    The archives, not the object folders: an object of a unit that was removed may still lie
    in an incremental build's folder."""
    objects = {}
    for layer in LAYERS:
        archive = build / f"libvtr_{layer}.a"
        if not archive.exists():
            continue
        members = subprocess.run(["ar", "t", str(archive)], check=True, capture_output=True,
                                 text=True).stdout.split()
        for member in members:
            objects[member.removesuffix(".o").removesuffix(".cpp")] = (layer, archive)
    return objects


def archive_symbols(archive):
    """Member name -> (defined, undefined) symbols of every object in the archive."""
    listing = subprocess.run(["nm", "--format=posix", str(archive)], check=True,
                             capture_output=True, text=True).stdout
    members = {}
    current = None
    for line in listing.splitlines():
        header = re.match(r"^.*\[(.+)\]:$", line)
        if header:
            current = members.setdefault(header.group(1).removesuffix(".o").removesuffix(".cpp"),
                                         (set(), set()))
            continue
        parts = line.split()
        if current is None or len(parts) < 2:
            continue
        name, kind = parts[0], parts[1]
        # Weak and inline definitions (templates, inline functions) belong to whoever
        # declares them; only strong definitions place a symbol in a unit.
        if kind in "TDBR":
            current[0].add(name)
        elif kind == "U":
            current[1].add(name)
    return members


def graph(objects):
    owner = {}
    uses = {}
    for archive in sorted({archive for _, archive in objects.values()}):
        for unit, (defined, undefined) in archive_symbols(archive).items():
            for name in defined:
                owner.setdefault(name, unit)
            uses[unit] = undefined
    edges = collections.defaultdict(set)
    for unit, undefined in uses.items():
        for name in undefined:
            target = owner.get(name)
            if target and target != unit:
                edges[unit].add(target)
    return edges


def loops(units, edges):
    """Strongly connected components with more than one unit (Tarjan)."""
    index, low, stack, on_stack, found = {}, {}, [], set(), []
    counter = [0]

    def visit(unit):
        index[unit] = low[unit] = counter[0]
        counter[0] += 1
        stack.append(unit)
        on_stack.add(unit)
        for target in sorted(edges.get(unit, ())):
            if target not in index:
                visit(target)
                low[unit] = min(low[unit], low[target])
            elif target in on_stack:
                low[unit] = min(low[unit], index[target])
        if low[unit] == index[unit]:
            component = []
            while True:
                member = stack.pop()
                on_stack.discard(member)
                component.append(member)
                if member == unit:
                    break
            if len(component) > 1:
                found.append(sorted(component))

    sys.setrecursionlimit(10000)
    for unit in sorted(units):
        if unit not in index:
            visit(unit)
    return found


def upward_includes(source):
    """Includes of a Core/ file that name a header of a higher layer."""
    layer_of = {}
    for layer in LAYERS:
        for header in (source / "Core" / layer).glob("*.h"):
            layer_of[header.name] = layer
    found = []
    for layer in LAYERS:
        for path in sorted((source / "Core" / layer).glob("*.[ch]*")):
            for number, line in enumerate(path.read_text().splitlines(), 1):
                match = re.match(r'\s*#\s*include\s+"([^"]+)"', line)
                if not match:
                    continue
                target = layer_of.get(pathlib.PurePath(match.group(1)).name)
                if target and LAYERS.index(target) > LAYERS.index(layer):
                    found.append(f"{path.relative_to(source)}:{number} includes {match.group(1)} ({target})")
    return found


def main():
    if len(sys.argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    build = pathlib.Path(sys.argv[1])
    check = "--check" in sys.argv[2:]
    source = pathlib.Path(__file__).resolve().parent.parent
    if "--source" in sys.argv[2:]:
        source = pathlib.Path(sys.argv[sys.argv.index("--source") + 1])
    objects = unit_objects(build)
    if not objects:
        print(f"no layer libraries (libvtr_<layer>.a) in {build}", file=sys.stderr)
        return 2
    edges = graph(objects)
    upward = []
    for layer in LAYERS:
        print(f"[{layer}]")
        for unit in sorted(u for u, (l, _) in objects.items() if l == layer):
            targets = sorted(edges.get(unit, ()))
            print(f"  {unit} -> {', '.join(targets) if targets else '(nothing)'}")
            for target in targets:
                if LAYERS.index(objects[target][0]) > LAYERS.index(layer):
                    upward.append(f"call up a layer: {unit} ({layer}) calls {target} ({objects[target][0]})")
    for line in upward_includes(source):
        upward.append(f"include up a layer: {line}")
    found = loops(objects, edges)
    print(f"{len(objects)} units, {sum(len(t) for t in edges.values())} calls between them")
    for line in upward:
        print(line)
    for component in found:
        print(f"loop: {' <-> '.join(component)}")
    if not upward and not found:
        print("no loop, no call up a layer")
    return 1 if check and (upward or found) else 0


if __name__ == "__main__":
    sys.exit(main())
