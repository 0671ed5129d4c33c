#!/usr/bin/env python3
"""Every relative link of the Markdown documents leads to a file that exists,
and every #anchor to a heading of that file.

    check_doc_links.py tree SOURCE            the source tree's documents (git's list, else a walk)
    check_doc_links.py dir FOLDER             every .md file under FOLDER (an unpacked package)
    check_doc_links.py zip SOURCE WORK CMAKE  the Windows zip's documents, made in WORK as the package makes them

Links inside code (fenced blocks, `spans`) and to other schemes (https:, mailto:)
are not links to check. A link may not leave the folder checked: in a package
the file it names would not be there. Prints one line per broken link; exit 1
when there is one.
"""

import os
import re
import shutil
import subprocess
import sys

FENCE = re.compile(r"^\s*(```|~~~)")
HEADING = re.compile(r"^(#{1,6})\s+(.*?)\s*#*\s*$")
INLINE_LINK = re.compile(r"!?\[(?:[^\]\\]|\\.)*\]\(\s*<?([^)\s>]*)>?(?:\s+\"[^\"]*\")?\s*\)")
REFERENCE_DEF = re.compile(r"^\s{0,3}\[[^\]]+\]:\s*<?(\S+?)>?(?:\s+.*)?$")
CODE_SPAN = re.compile(r"(`+).*?\1")
HTML_ID = re.compile(r"<a\s+(?:id|name)=\"([^\"]+)\"")
SCHEME = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*:")


def prose_lines(text):
    """(line number, line) outside fenced code blocks."""
    fence = None
    for number, line in enumerate(text.splitlines(), 1):
        m = FENCE.match(line)
        if fence:
            if m and m.group(1) == fence:
                fence = None
            continue
        if m:
            fence = m.group(1)
            continue
        yield number, line


def slug(heading):
    """The anchor GitHub gives a heading: lower case, punctuation dropped, spaces as '-'."""
    text = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", heading)  # a link in a heading: its text
    text = re.sub(r"<[^>]+>", "", text).lower()
    text = "".join(c for c in text if c.isalnum() or c in " -_")
    return text.replace(" ", "-")


def anchors(text):
    """Every anchor of a document: its headings' (duplicates numbered -1, -2, ...) and <a id=...>."""
    found, seen = set(), {}
    for _, line in prose_lines(text):
        found.update(HTML_ID.findall(line))
        m = HEADING.match(line)
        if not m:
            continue
        base = slug(m.group(2))
        n = seen.get(base, 0)
        seen[base] = n + 1
        found.add(base if n == 0 else f"{base}-{n}")
    return found


def links(text):
    """(line number, target) of every link outside code."""
    for number, line in prose_lines(text):
        m = REFERENCE_DEF.match(line)
        if m:
            yield number, m.group(1)
            continue
        for target in INLINE_LINK.findall(CODE_SPAN.sub("", line)):
            yield number, target


def check_files(root, files):
    """The broken links of these documents (paths relative to root), as 'file:line: ...' lines."""
    root = os.path.realpath(root)
    texts, broken = {}, []

    def text_of(path):
        if path not in texts:
            with open(path, encoding="utf-8") as f:
                texts[path] = f.read()
        return texts[path]

    for name in sorted(files):
        path = os.path.join(root, name)
        for number, target in links(text_of(path)):
            where = f"{name}:{number}: {target}"
            if not target or SCHEME.match(target) or target.startswith("//"):
                continue
            file_part, _, anchor = target.partition("#")
            dest = os.path.realpath(os.path.join(os.path.dirname(path), file_part)) if file_part else path
            if os.path.commonpath([root, dest]) != root:
                broken.append(f"{where}: leads out of {root}")
            elif not os.path.exists(dest):
                broken.append(f"{where}: no such file")
            elif anchor and dest.endswith(".md") and anchor not in anchors(text_of(dest)):
                broken.append(f"{where}: {os.path.relpath(dest, root)} has no heading with the anchor #{anchor}")
    return broken


def walk(root):
    skip = {".git", "node_modules", "__pycache__"}
    for folder, dirs, names in os.walk(root):
        dirs[:] = [d for d in dirs if d not in skip and not os.path.exists(os.path.join(folder, d, "CMakeCache.txt"))]
        for n in names:
            if n.endswith(".md"):
                yield os.path.relpath(os.path.join(folder, n), root)


def tree_files(source):
    """The tracked documents, and new ones git does not ignore; a walk where there is no git."""
    try:
        out = subprocess.run(["git", "-C", source, "ls-files", "--cached", "--others", "--exclude-standard", "-z",
                              "--", "*.md"], capture_output=True, check=True, timeout=60).stdout.decode()
        return [n for n in out.split("\0") if n and os.path.exists(os.path.join(source, n))]
    except (OSError, subprocess.CalledProcessError, subprocess.TimeoutExpired):
        return list(walk(source))


def make_zip_docs(source, work, cmake):
    """README.md and WINDOWS.md side by side, README.md as cmake/PackageReadme.cmake writes it for the zip."""
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    shutil.copy(os.path.join(source, "cmake", "WINDOWS.md"), work)
    subprocess.run([cmake, f"-DVSA_README_IN={os.path.join(source, 'README.md')}",
                    f"-DVSA_README_OUT={os.path.join(work, 'README.md')}", "-P",
                    os.path.join(source, "cmake", "PackageReadme.cmake")], check=True, timeout=60)


def main(argv):
    if len(argv) == 3 and argv[1] == "tree":
        root, files = argv[2], tree_files(argv[2])
    elif len(argv) == 3 and argv[1] == "dir":
        root, files = argv[2], list(walk(argv[2]))
    elif len(argv) == 5 and argv[1] == "zip":
        make_zip_docs(argv[2], argv[3], argv[4])
        root, files = argv[3], list(walk(argv[3]))
    else:
        print(__doc__, file=sys.stderr)
        return 2
    if not files:
        print(f"no Markdown documents found under {root}")
        return 1
    broken = check_files(root, files)
    for line in broken:
        print(line)
    print(f"{len(files)} documents, {len(broken)} broken links")
    return 1 if broken else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
