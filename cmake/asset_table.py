#!/usr/bin/env python3
"""Writes a C++ source holding every file of a built front end as Brotli bytes.

usage: asset_table.py DIST_DIR OUT.cpp
Each file becomes one entry keyed by its path below DIST_DIR ("/index.html",
"/assets/index-<hash>.js"); the program decompresses an entry when it serves it.
"""
import os
import sys

import brotli


def main():
    dist, out = sys.argv[1], sys.argv[2]
    files = []
    for folder, _, names in os.walk(dist):
        for name in names:
            full = os.path.join(folder, name)
            rel = "/" + os.path.relpath(full, dist).replace(os.sep, "/")
            files.append((rel, full))
    files.sort()
    if not any(rel == "/index.html" for rel, _ in files):
        sys.exit(f"asset_table: {dist} has no index.html")
    lines = ["// Generated from the built front end; do not edit.",
             "#include \"config/asset_table.hpp\"", "", "namespace murla::app {", "namespace {"]
    entries = []
    for i, (rel, full) in enumerate(files):
        with open(full, "rb") as f:
            raw = f.read()
        packed = brotli.compress(raw, quality=11)
        body = ",".join(str(b) for b in packed)
        lines.append(f"const std::uint8_t asset_{i}[] = {{{body}}};")
        entries.append(f"    {{\"{rel}\", asset_{i}, {len(raw)}}},")
    lines += ["}  // namespace", "",
              "const shell::Asset ASSETS[] = {", *entries, "};", "",
              "std::span<const shell::Asset> asset_table() { return ASSETS; }", "",
              "}  // namespace murla::app", ""]
    text = "\n".join(lines)
    # Rewrite only on change so an unchanged front end rebuilds nothing.
    try:
        with open(out, encoding="utf-8") as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    with open(out, "w", encoding="utf-8") as f:
        f.write(text)


if __name__ == "__main__":
    main()
