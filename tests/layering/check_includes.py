#!/usr/bin/python3
"""No folder of the product includes a higher one, only the platform layer
includes the operating system's headers, and only the front ends print.

    check_includes.py SOURCE-ROOT

Each folder's library names what it uses in its CMakeLists.txt
(scrivlane_library(<folder> SOURCES ... DEPS ...)); a folder may include its
own headers and those of the folders it uses, directly or through them. The
entry point (entry/) sits above everything. Before the tree, the checker is
shown a made-up tree with one upward include and one OS header out of place,
so that a checker that finds nothing fails too."""
import os
import re
import sys
import tempfile

LIBRARY = re.compile(r"scrivlane_library\(\s*(\w+)(.*?)\)", re.S)
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)
# Headers of the operating systems (C and C++ standard headers are fine).
OS_HEADER = re.compile(
    r"^(windows\.h|winsock2\.h|ws2tcpip\.h|bcrypt\.h|wincrypt\.h|shellapi\.h|io\.h|"
    r"unistd\.h|fcntl\.h|dirent\.h|dlfcn\.h|poll\.h|signal\.h|spawn\.h|errno\.h|"
    r"limits\.h|stdlib\.h|string\.h|time\.h|sys/.*|netinet/.*|arpa/.*|nettle/.*|X11/.*)$")
TOP = "entry"
# Only the front ends write to the standard streams; below them every text
# is returned (the relay writes its own log file).
FRONT_ENDS = {"cli", "mcp", "app_server", TOP}
PRINTS = re.compile(
    r"\b(?:std::)?(?:printf|puts|putchar|perror)\s*\(|"
    r"\b(?:std::)?f(?:printf|puts|write|putc)\s*\([^;]*\b(?:stdout|stderr)\b|"
    r"std::c(?:out|err)\b")


def declared(root):
    """{folder: set of folders it uses directly} from the CMakeLists files."""
    deps = {}
    for folder in sorted(os.listdir(root)):
        cmake = os.path.join(root, folder, "CMakeLists.txt")
        if not os.path.isfile(cmake):
            continue
        with open(cmake, encoding="utf-8") as f:
            for name, rest in LIBRARY.findall(f.read()):
                words = rest.split()
                uses = words[words.index("DEPS") + 1:] if "DEPS" in words else []
                deps[name] = set(uses)
    return deps


def reachable(deps, folder):
    seen, todo = {folder}, [folder]
    while todo:
        for d in deps.get(todo.pop(), ()):
            if d not in seen:
                seen.add(d)
                todo.append(d)
    return seen


def problems(root):
    deps = declared(root)
    found = []
    for folder in sorted(set(deps) | {TOP}):
        path = os.path.join(root, folder)
        if not os.path.isdir(path):
            continue
        allowed = set(deps) | {TOP} if folder == TOP else reachable(deps, folder)
        for name in sorted(os.listdir(path)):
            if not name.endswith((".cpp", ".h")):
                continue
            with open(os.path.join(path, name), encoding="utf-8") as f:
                text = f.read()
            where = "%s/%s" % (folder, name)
            if folder not in FRONT_ENDS and PRINTS.search(text):
                found.append("%s prints" % where)
            for kind, header in INCLUDE.findall(text):
                if kind == '"' and "/" in header:
                    up = header.split("/", 1)[0]
                    if up in deps or up == TOP:
                        if up not in allowed:
                            found.append("%s includes %s, which it does not use" % (where, header))
                elif kind == "<" and OS_HEADER.match(header) and folder != "platform":
                    found.append("%s includes the OS header <%s>" % (where, header))
    return found


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def checker_sees_faults():
    with tempfile.TemporaryDirectory() as root:
        write(os.path.join(root, "low", "CMakeLists.txt"), "scrivlane_library(low SOURCES a.cpp)\n")
        write(os.path.join(root, "high", "CMakeLists.txt"),
              "scrivlane_library(high SOURCES b.cpp DEPS low)\n")
        write(os.path.join(root, "low", "a.cpp"),
              '#include "high/b.h"\n#include <unistd.h>\nvoid f() { std::fprintf(stderr, "x"); }\n')
        write(os.path.join(root, "high", "b.cpp"), '#include "low/a.h"\n#include <cstdio>\n')
        got = problems(root)
        want = ["low/a.cpp prints",
                "low/a.cpp includes high/b.h, which it does not use",
                "low/a.cpp includes the OS header <unistd.h>"]
        if got != want:
            print("the checker itself is wrong: %r, not %r" % (got, want))
            return False
    return True


def main():
    if not checker_sees_faults():
        sys.exit(1)
    found = problems(sys.argv[1])
    for p in found:
        print(p)
    if found:
        sys.exit(1)
    print("every include points down, and only the front ends print")


if __name__ == "__main__":
    main()
