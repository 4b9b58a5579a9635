#!/usr/bin/env python3
"""Fails when a module of src/ depends on a module above it.

Every folder of src/ is one module and sits in one layer of LAYERS. A module
may include headers of modules in its own layer or below, and its libraries
(kluva_module in its CMakeLists.txt) may link only those; together the
modules may form no cycle. Every header of another module that a module
includes must also be reachable through the libraries its CMakeLists.txt
declares, so the include lines and the build tell the same story.

    check-layers.py [SOURCE_DIR]   check the tree (default: this script's ..)
    check-layers.py --self-test    show that the check catches what it should
"""

import pathlib
import re
import sys
import tempfile

# Lowest first. A module may use its own layer and those before it.
LAYERS = [
    ("foundation", ["base", "json", "platform"]),
    ("files and signals", ["audio", "midi", "analysis", "audio_telemetry", "connector"]),
    ("services", ["convert", "catalog", "watch", "ai", "midi_out", "bridge"]),
    ("server", ["ui"]),
    ("entry", ["cli", "main", "companion"]),
]

SOURCE_SUFFIXES = {".h", ".cpp", ".inc", ".mm"}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.MULTILINE)
MODULE_CALL = re.compile(r"\bkluva_module\(\s*(\w+)(.*?)\)", re.DOTALL)
KEYWORDS = {"SOURCES", "DEPS", "LIBS"}


def layer_of():
    return {module: rank for rank, (_, modules) in enumerate(LAYERS) for module in modules}


def declared_libraries(folder):
    """{library: [dependency libraries]} from the folder's CMake files."""
    libraries = {}
    for path in sorted(folder.rglob("CMakeLists.txt")) + sorted(folder.rglob("*.cmake")):
        text = re.sub(r"#.*", "", path.read_text(encoding="utf-8"))
        for name, rest in MODULE_CALL.findall(text):
            deps, section = [], None
            for word in rest.split():
                if word in KEYWORDS:
                    section = word
                elif section == "DEPS":
                    deps.append(word)
            libraries[name] = deps
    return libraries


def check(root):
    src = pathlib.Path(root) / "src"
    rank = layer_of()
    modules = sorted(p.name for p in src.iterdir() if p.is_dir())
    problems = [f"src/{m}/ is in no layer: add it to LAYERS in {pathlib.Path(__file__).name}"
                for m in modules if m not in rank]
    if problems:
        return problems

    def upward(user, used):
        return rank[used] > rank[user]

    # Include lines.
    includes = {m: set() for m in modules}
    for module in modules:
        for path in sorted((src / module).rglob("*")):
            if path.suffix not in SOURCE_SUFFIXES:
                continue
            where = path.relative_to(src.parent)
            for target in INCLUDE.findall(path.read_text(encoding="utf-8", errors="replace")):
                if ".." in pathlib.PurePosixPath(target).parts:
                    problems.append(f'{where}: #include "{target}" reaches out of its folder; name the module instead')
                    continue
                used = target.split("/")[0] if "/" in target else None
                if used is None or used == module or used not in rank:
                    continue
                includes[module].add(used)
                if upward(module, used):
                    problems.append(f'{where}: #include "{target}": {module} ({LAYERS[rank[module]][0]}) '
                                    f'must not use {used} ({LAYERS[rank[used]][0]}), a layer above it')

    # Declared libraries.
    folder_of, links = {}, {}
    for module in modules:
        for library, deps in declared_libraries(src / module).items():
            folder_of[library] = module
            links[library] = deps
    for library, deps in links.items():
        module = folder_of[library]
        for dep in deps:
            if dep not in folder_of:
                problems.append(f"src/{module}: kluva_{library} depends on kluva_{dep}, which no module declares")
            elif upward(module, folder_of[dep]):
                used = folder_of[dep]
                problems.append(f"src/{module}: kluva_{library} links kluva_{dep} of {used} "
                                f"({LAYERS[rank[used]][0]}), a layer above {module} ({LAYERS[rank[module]][0]})")

    # Every included module is linked, directly or through another library.
    def reachable(library, seen):
        for dep in links.get(library, []):
            if dep not in seen:
                seen.add(dep)
                reachable(dep, seen)
        return seen

    for module in modules:
        own = [lib for lib, m in folder_of.items() if m == module]
        if not own:
            continue
        linked = set()
        for lib in own:
            linked |= {folder_of.get(dep) for dep in reachable(lib, set())}
        for used in sorted(includes[module] - linked - {module}):
            problems.append(f"src/{module} includes headers of {used} but none of its libraries links one of {used}'s")

    # No cycles, also within a layer.
    graph = {m: set(includes[m]) for m in modules}
    for library, deps in links.items():
        graph[folder_of[library]] |= {folder_of[d] for d in deps if d in folder_of}
    for m in graph:
        graph[m].discard(m)
    state, path = {}, []

    def visit(m):
        state[m] = "open"
        path.append(m)
        for n in sorted(graph[m]):
            if state.get(n) == "open":
                cycle = path[path.index(n):] + [n]
                problems.append("modules depend on each other: " + " -> ".join(cycle))
            elif n not in state:
                visit(n)
        path.pop()
        state[m] = "done"

    for m in modules:
        if m not in state:
            visit(m)
    return problems


def self_test():
    cases = [
        ("upward include", {"src/base/a.cpp": '#include "ui/server.h"\n', "src/ui/server.h": ""},
         "must not use ui"),
        ("upward link", {"src/audio/CMakeLists.txt": "kluva_module(audio SOURCES a.cpp DEPS convert)\n",
                         "src/convert/CMakeLists.txt": "kluva_module(convert SOURCES c.cpp\n  DEPS audio)\n"},
         "links kluva_convert"),
        ("cycle in a layer", {"src/catalog/a.cpp": '#include "watch/watch.h"\n',
                              "src/watch/b.cpp": '#include "catalog/catalog.h"\n'},
         "depend on each other"),
        ("include without link", {"src/ai/CMakeLists.txt": "kluva_module(ai SOURCES a.cpp DEPS base)\n",
                                  "src/ai/a.cpp": '#include "json/json.h"\n', "src/base/x.h": "", "src/json/j.h": ""},
         "none of its libraries links"),
        ("unplaced module", {"src/extra/a.cpp": ""}, "in no layer"),
        ("escape", {"src/base/a.cpp": '#include "../ui/server.h"\n'}, "reaches out"),
    ]
    failed = False
    for name, files, expected in cases:
        with tempfile.TemporaryDirectory() as root:
            for relative, text in files.items():
                path = pathlib.Path(root) / relative
                path.parent.mkdir(parents=True, exist_ok=True)
                path.write_text(text, encoding="utf-8")
            problems = check(root)
        if not any(expected in p for p in problems):
            print(f"self-test '{name}': expected a problem with '{expected}', got {problems}")
            failed = True
    with tempfile.TemporaryDirectory() as root:
        for relative, text in {"src/base/CMakeLists.txt": "kluva_module(base SOURCES e.cpp)\n",
                               "src/audio/CMakeLists.txt": "kluva_module(audio SOURCES w.cpp DEPS base)\n",
                               "src/audio/w.cpp": '#include "audio/audio.h"\n#include "base/error.h"\n'}.items():
            path = pathlib.Path(root) / relative
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text, encoding="utf-8")
        if check(root):
            print(f"self-test 'downward use': expected no problem, got {check(root)}")
            failed = True
    return 1 if failed else 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    root = argv[1] if len(argv) > 1 else pathlib.Path(__file__).resolve().parent.parent
    problems = check(root)
    for problem in problems:
        print(problem)
    if problems:
        return 1
    print("module layers: every dependency points down (" +
          "; ".join(f"{name}: {' '.join(mods)}" for name, mods in LAYERS) + ")")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
