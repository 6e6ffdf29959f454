#!/usr/bin/env python3
"""Include graph of the console's units (GUI/*.h, *.cpp; a unit is a .h/.cpp pair named alike).

Prints each unit's includes of other units, then every loop (strongly connected group of
units); exits 1 when there is a loop. Usage: scripts/gui-include-loops.py [GUI folder]"""
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)\.h"', re.M)


def units(folder):
    graph = {}
    for path in sorted(folder.iterdir()):
        if path.suffix not in ('.h', '.cpp'):
            continue
        graph.setdefault(path.stem, set())
    for path in sorted(folder.iterdir()):
        if path.suffix not in ('.h', '.cpp'):
            continue
        for name in INCLUDE.findall(path.read_text(encoding='utf-8')):
            if name in graph and name != path.stem:
                graph[path.stem].add(name)
    return graph


def loops(graph):
    # Tarjan's strongly connected components, without recursion limits for small graphs.
    index, low, stack, on, found, counter = {}, {}, [], set(), [], [0]

    def visit(unit):
        index[unit] = low[unit] = counter[0]
        counter[0] += 1
        stack.append(unit)
        on.add(unit)
        for other in sorted(graph[unit]):
            if other not in index:
                visit(other)
                low[unit] = min(low[unit], low[other])
            elif other in on:
                low[unit] = min(low[unit], index[other])
        if low[unit] == index[unit]:
            group = []
            while True:
                member = stack.pop()
                on.discard(member)
                group.append(member)
                if member == unit:
                    break
            if len(group) > 1:
                found.append(sorted(group))

    for unit in sorted(graph):
        if unit not in index:
            visit(unit)
    return found


def main():
    folder = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else
                          pathlib.Path(__file__).resolve().parent.parent / 'GUI')
    graph = units(folder)
    for unit in sorted(graph):
        print(f'{unit}: {", ".join(sorted(graph[unit])) or "-"}')
    found = loops(graph)
    for group in found:
        print('loop: ' + ' <-> '.join(group))
    print(f'{len(graph)} units, {sum(len(v) for v in graph.values())} edges, {len(found)} loops')
    return 1 if found else 0


if __name__ == '__main__':
    sys.exit(main())
