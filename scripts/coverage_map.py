"""The coverage map's report (scripts/coverage): from llvm-cov's lcov export of the
suite's runs, the lines of every source file of the Mac binary that no run executed,
grouped by the function they are in, each line shown with its text.

    coverage_map.py ROOT LCOV MAP CTEST_STATUS CTEST_LOG
"""
import os
import re
import subprocess
import sys

FOLDERS = "base|cli|observe|platform|switching|watch"


def mac_binary_files(root):
    """The Mac binary's sources as the top-level CMakeLists.txt names them (the tool's
    sources, its main, the Mac's own services) and the project headers they include."""
    cmake = open(os.path.join(root, "CMakeLists.txt")).read()
    sources = set(re.findall(rf"\b((?:{FOLDERS})/[\w/]+\.cpp)\b", cmake))
    sources.discard("platform/conformance.cpp")  # checked at compile time, linked into nothing
    sources = {s for s in sources if os.path.exists(os.path.join(root, s))}
    headers, pending = set(), list(sources)
    while pending:
        text = open(os.path.join(root, pending.pop())).read()
        for header in re.findall(rf'#include "((?:{FOLDERS})/[\w/]+\.h)"', text):
            if header not in headers:
                headers.add(header)
                pending.append(header)
    return sorted(sources | headers)


def read_lcov(path, root):
    """{file: {line: executed}} and {file: [(first line, mangled name)]}."""
    lines, functions, current = {}, {}, None
    for record in open(path):
        record = record.strip()
        if record.startswith("SF:"):
            current = os.path.relpath(record[3:], root)
            lines.setdefault(current, {})
            functions.setdefault(current, set())
        elif record.startswith("DA:"):
            number, count = record[3:].split(",")[:2]
            line = int(number)
            lines[current][line] = lines[current].get(line, False) or int(count) > 0
        elif record.startswith("FN:"):
            first, name = record[3:].split(",", 1)
            functions[current].add((int(first), name))
    return lines, functions


def demangled(names):
    names = sorted(names)
    out = subprocess.run(["c++filt"], input="\n".join(names), capture_output=True, text=True).stdout
    return dict(zip(names, out.splitlines()))


def ranges(numbers):
    spans, start, previous = [], None, None
    for number in numbers:
        if start is not None and number == previous + 1:
            previous = number
            continue
        if start is not None:
            spans.append((start, previous))
        start = previous = number
    if start is not None:
        spans.append((start, previous))
    return ", ".join(str(a) if a == b else f"{a}-{b}" for a, b in spans)


def ctags_functions(root, name):
    listing = subprocess.run(["ctags", "-x", "--c++-kinds=f", "--language-force=C++", name],
                             capture_output=True, text=True, cwd=root).stdout
    return [f"{row.split()[0]} (line {row.split()[2]})" for row in listing.splitlines()]


def main():
    root, lcov, map_path, status, log = sys.argv[1:]
    files = mac_binary_files(root)
    lines, functions = read_lcov(lcov, root)
    names = demangled({name for found in functions.values() for _, name in found})
    with open(map_path, "w") as out:
        out.write("The Mac binary's lines that no run of the Linux suite executed\n")
        if status != "0":
            failed = [row.strip() for row in open(log) if "***" in row or "(Failed)" in row]
            out.write(f"(ctest ended with status {status}; {'; '.join(failed) or 'see ' + log})\n")
        out.write("\n")
        for name in files:
            counts = lines.get(name)
            if counts is None:
                if name.endswith(".h"):
                    out.write(f"{name}: no executable line\n")
                else:
                    out.write(f"{name}: not compiled on Linux, so none of it ran; its functions: "
                              + ", ".join(ctags_functions(root, name)) + "\n")
                continue
            missed = sorted(line for line, ran in counts.items() if not ran)
            if not missed:
                out.write(f"{name}: all {len(counts)} executable lines ran\n")
                continue
            out.write(f"{name}: {len(missed)} of {len(counts)} executable lines never ran\n")
            starts = sorted(functions.get(name, ()))
            by_function = {}
            for line in missed:
                around = [n for first, n in starts if first <= line]
                function = names.get(around[-1], around[-1]) if around else "(outside any function)"
                by_function.setdefault(function, []).append(line)
            source = open(os.path.join(root, name)).read().splitlines()
            for function, numbers in by_function.items():
                out.write(f"  {function}: lines {ranges(numbers)}\n")
                for number in numbers:
                    out.write(f"    {number:4}| {source[number - 1].rstrip()}\n")


main()
