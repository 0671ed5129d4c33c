#!/usr/bin/env python3
"""The C# and Python declarations of the Windows documentation, against the C headers.

  check_snippets.py check --clang CLANG --include DIR --exports FILE DOC...
      Reads the seventeen prototypes and the version record as clang sees them
      for 32-bit Windows (--target=i686-pc-windows-msvc, the JSON AST), takes
      every ```csharp and ```python block of each document (README.md: its
      "The Windows DLL" section only), and prints one table: for each export
      the result and argument types of the header, of the C# [DllImport]
      declaration and of the Python ctypes declaration. Fails on any name,
      argument count, width, signedness or pointed-to type that differs, on a
      calling convention other than __cdecl, on `string` for a buffer the
      library writes, when cmake/WINDOWS.md does not declare every export
      exactly once in each language, and when the documents' Windows
      configure lines (`cmake -S . -B build-win32 ...`) are not one and the same.

  check_snippets.py extract DOC LANG OUT
      Writes the one ```LANG block of DOC to OUT (the Visual C++ host and its
      CMake lines, which the package test builds).

The Python blocks are run, not parsed: ctypes.CDLL is replaced by a recorder
of argtypes and restype, and the module's `if __name__ == "__main__"` part is
left out. The C# blocks are read with regular expressions (no C# compiler on
the build machine).
"""
import argparse
import ctypes
import json
import re
import subprocess
import sys

INTS = {  # C spelling (i686, Microsoft ABI) -> (bits, signed)
    "signed char": (8, True), "unsigned char": (8, False),
    "short": (16, True), "unsigned short": (16, False),
    "int": (32, True), "unsigned int": (32, False),
    "long": (32, True), "unsigned long": (32, False),
    "long long": (64, True), "unsigned long long": (64, False),
}
CSHARP_INTS = {
    "sbyte": (8, True), "byte": (8, False), "short": (16, True), "ushort": (16, False),
    "int": (32, True), "uint": (32, False), "long": (64, True), "ulong": (64, False),
}


class Type:
    """An argument or result: an integer, or a pointer to something."""

    def __init__(self, kind, bits=0, signed=False, pointee=None, const=False, array=False, struct=None):
        self.kind = kind  # "int", "ptr"; pointees also "char", "void", "bytes", "struct", "any"
        self.bits, self.signed = bits, signed
        self.pointee, self.const, self.array = pointee, const, array
        self.struct = struct  # [(field name, Type)] of a record with named fields

    def __str__(self):
        if self.kind == "int":
            return ("i" if self.signed else "u") + str(self.bits)
        if self.kind == "ptr":
            return "*" + ("const " if self.const else "") + str(self.pointee) + ("[]" if self.array else "")
        if self.kind == "struct":
            return "{" + ",".join("%s %s" % (t, n) for n, t in self.struct) + "}"
        return self.kind


def integer(bits, signed):
    return Type("int", bits, signed)


# ---- The headers, as the compiler reads them. ----

def header_api(clang, include_dir):
    source = '#include "VexanSendAudio.h"\n#include "hi_voice.h"\n'
    out = subprocess.run([clang, "--target=i686-pc-windows-msvc", "-x", "c", "-std=c99", "-fsyntax-only",
                          "-I", include_dir, "-Xclang", "-ast-dump=json", "-"],
                         input=source, capture_output=True, text=True, check=True).stdout
    unit = json.loads(out)
    records = {}
    typedefs = {}
    functions = {}
    for node in unit.get("inner", []):
        if node.get("kind") == "TypedefDecl":
            typedefs[node["name"]] = node["type"].get("desugaredQualType", node["type"]["qualType"])
        if node.get("kind") == "RecordDecl" and node.get("name") and node.get("completeDefinition"):
            records[node["name"]] = [(f["name"], f["type"].get("desugaredQualType", f["type"]["qualType"]))
                                     for f in node.get("inner", []) if f.get("kind") == "FieldDecl"]
    resolve = lambda spelling: resolve_typedefs(spelling, typedefs)
    for node in unit.get("inner", []):
        if node.get("kind") != "FunctionDecl":
            continue
        signature = node["type"]["qualType"]
        result = signature.split(" (", 1)[0]
        params = [p for p in node.get("inner", []) if p.get("kind") == "ParmVarDecl"]
        functions[node["name"]] = {
            "result": c_type(result, records, resolve),
            "args": [c_type(p["type"]["qualType"], records, resolve) for p in params],
            "cdecl": "__attribute__((cdecl))" in signature,
        }
    return functions


def resolve_typedefs(spelling, typedefs):
    spelling = spelling.strip()
    while spelling in typedefs and typedefs[spelling] != spelling:
        spelling = typedefs[spelling].strip()
    return spelling


def c_type(spelling, records, resolve):
    spelling = resolve(spelling)
    if spelling.endswith("*"):
        inner = spelling[:-1].strip()
        const = inner.startswith("const ")
        inner = resolve(inner[len("const "):] if const else inner)
        return Type("ptr", pointee=c_pointee(inner, records, resolve), const=const)
    if spelling in INTS:
        return integer(*INTS[spelling])
    raise ValueError("unexpected C type " + spelling)


def c_pointee(spelling, records, resolve):
    if spelling == "char":
        return Type("char")
    if spelling == "void":
        return Type("void")
    if spelling in INTS:
        return integer(*INTS[spelling])
    if spelling.startswith("struct "):
        fields = records[spelling[len("struct "):]]
        # A record of one byte array (state records, frames) is a byte buffer to its users.
        array = re.fullmatch(r"(.*?)\s*\[\d+\]", fields[0][1]) if len(fields) == 1 else None
        if array and resolve(array.group(1)) == "unsigned char":
            return Type("bytes")
        return Type("struct", struct=[(name, c_type(t, records, resolve)) for name, t in fields])
    raise ValueError("unexpected C pointee " + spelling)


# ---- The documents. ----

def blocks(path, languages):
    text = open(path, encoding="utf-8").read()
    if path.endswith("README.md"):
        section = re.search(r"^## The Windows DLL\n(.*?)(?=^## )", text, re.S | re.M)
        text = section.group(1) if section else ""
    return [(lang, body) for lang, body in re.findall(r"^```(\w+)\n(.*?)^```", text, re.S | re.M)
            if lang in languages]


def csharp_api(source):
    structs = {}
    for name, body in re.findall(r"\[StructLayout\(LayoutKind\.Sequential\)\]\s*(?:public\s+)?struct\s+(\w+)\s*"
                                 r"\{(.*?)\}", source, re.S):
        fields = re.findall(r"public\s+(\w+)\s+(\w+)\s*;", body)
        structs[name] = Type("struct", struct=[(n, integer(*CSHARP_INTS[t])) for t, n in fields])
    functions = {}
    problems = []
    pattern = r"\[DllImport\((.*?)\)\]\s*(?:public\s+|internal\s+)?static\s+extern\s+(\w+)\s+(\w+)\s*\((.*?)\)\s*;"
    for attribute, result, name, params in re.findall(pattern, source, re.S):
        if not re.match(r'\s*"VexanSendAudio\.dll"', attribute):
            problems.append("C# %s: not imported from \"VexanSendAudio.dll\"" % name)
        if "CallingConvention = CallingConvention.Cdecl" not in attribute:
            problems.append("C# %s: no CallingConvention = CallingConvention.Cdecl" % name)
        if "CharSet.Unicode" in attribute:
            problems.append("C# %s: CharSet.Unicode, but the texts are ANSI" % name)
        args = [csharp_param(p, structs) for p in split_params(params)]
        functions.setdefault(name, []).append({"result": csharp_value(result), "args": args, "cdecl": True})
    return functions, problems


def split_params(text):
    """Splits at the commas outside brackets and parentheses ([MarshalAs(a, b)] stays whole)."""
    parts, depth, current = [], 0, ""
    for ch in text:
        depth += ch in "([" and 1 or ch in ")]" and -1 or 0
        if ch == "," and depth == 0:
            parts.append(current)
            current = ""
        else:
            current += ch
    if current.strip():
        parts.append(current)
    return [re.sub(r"^\s*(\[[^\]]*\]\s*)+", "", p).split() for p in parts]  # [In], [MarshalAs(...)]


def csharp_value(name):
    if name in CSHARP_INTS:
        return integer(*CSHARP_INTS[name])
    raise ValueError("unexpected C# value type " + name)


def csharp_param(words, structs):
    modifier = words[0] if words[0] in ("ref", "out", "in") else None
    type_name = words[1] if modifier else words[0]
    if modifier:
        pointee = structs[type_name] if type_name in structs else csharp_value(type_name)
        return Type("ptr", pointee=pointee, const=modifier == "in")
    if type_name.endswith("[]"):
        element = type_name[:-2]
        pointee = Type("bytes") if element == "byte" else csharp_value(element)
        return Type("ptr", pointee=pointee, array=True)
    if type_name == "string":
        return Type("ptr", pointee=Type("char"), const=True)
    if type_name == "StringBuilder":
        return Type("ptr", pointee=Type("char"))
    if type_name == "IntPtr":
        return Type("ptr", pointee=Type("any"))
    return csharp_value(type_name)


class RecordedFunction:
    def __init__(self):
        self.argtypes = None
        self.restype = None


class RecordedLibrary:
    """Stands in for ctypes.CDLL: keeps what the snippet assigns."""
    loaded = []

    def __init__(self, name, *args, **kwargs):
        self._name = name
        self._functions = {}
        RecordedLibrary.loaded.append(self)

    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(name)
        return self._functions.setdefault(name, RecordedFunction())


def refuse_windll(*args, **kwargs):
    raise TypeError("WinDLL calls __stdcall functions; the exports are __cdecl (ctypes.CDLL)")


def python_api(source, path):
    real_cdll = ctypes.CDLL
    RecordedLibrary.loaded = []
    ctypes.CDLL = RecordedLibrary
    had_windll = hasattr(ctypes, "WinDLL")
    real_windll = getattr(ctypes, "WinDLL", None)
    ctypes.WinDLL = refuse_windll
    functions = {}
    problems = []
    try:
        exec(compile(source, path + " (python block)", "exec"), {"__name__": "snippet", "__file__": path})
    except Exception as error:  # the reader's Python would stop here too
        problems.append("Python (%s): the block fails: %s: %s" % (path, type(error).__name__, error))
    finally:
        ctypes.CDLL = real_cdll
        if had_windll:
            ctypes.WinDLL = real_windll
        else:
            del ctypes.WinDLL
    if not RecordedLibrary.loaded:
        problems.append("Python (%s): the DLL is not loaded with ctypes.CDLL" % path)
    for library in RecordedLibrary.loaded:
        for name, f in library._functions.items():
            if f.argtypes is None or f.restype is None:
                problems.append("Python %s: argtypes or restype not set" % name)
                continue
            functions.setdefault(name, []).append({"result": python_value(f.restype),
                                                   "args": [python_param(t) for t in f.argtypes], "cdecl": True})
    return functions, problems


def python_value(t):
    if t in (ctypes.c_int8, ctypes.c_uint8, ctypes.c_int16, ctypes.c_uint16, ctypes.c_int32, ctypes.c_uint32,
             ctypes.c_int64, ctypes.c_uint64):
        return integer(ctypes.sizeof(t) * 8, t(-1).value < 0)
    raise ValueError("not a fixed-width ctypes integer: %r" % (t,))


def python_param(t):
    if t is ctypes.c_char_p:
        return Type("ptr", pointee=Type("char"))
    if t is ctypes.c_void_p:
        return Type("ptr", pointee=Type("any"))
    if isinstance(t, type) and issubclass(t, ctypes._Pointer):
        target = t._type_
        if isinstance(target, type) and issubclass(target, ctypes.Structure):
            return Type("ptr", pointee=Type("struct", struct=[(n, python_value(f)) for n, f in target._fields_]))
        if target in (ctypes.c_char, ctypes.c_ubyte):
            return Type("ptr", pointee=Type("bytes"))
        return Type("ptr", pointee=python_value(target))
    return python_value(t)


# ---- The comparison. ----

def same_int(a, b):
    return a.kind == b.kind == "int" and a.bits == b.bits and a.signed == b.signed


def pointee_fits(c, other, const):
    """Whether `other` may stand for a C pointee (c); const: the C pointer is to const."""
    if other.kind == "any":
        return c.kind in ("void", "bytes", "char")
    if c.kind == "int":
        return same_int(c, other)
    if c.kind == "struct":
        return other.kind == "struct" and len(c.struct) == len(other.struct) and all(
            n1 == n2 and same_int(t1, t2) for (n1, t1), (n2, t2) in zip(c.struct, other.struct))
    if c.kind == "char":
        return other.kind in ("char", "bytes") and (const or not other.const)
    if c.kind in ("void", "bytes"):
        return other.kind in ("bytes", "int", "char") or other.kind == "void"
    return False


def fits(c, other):
    if c.kind == "int":
        return same_int(c, other)
    if other.kind != "ptr":
        return False
    if not c.const and other.const:
        return False  # a buffer the library writes, declared read-only (C# string or in)
    return pointee_fits(c.pointee, other.pointee, c.const)


def compare(name, header, declared, language):
    problems = []
    if not fits(header["result"], declared["result"]):
        problems.append("%s %s: returns %s, the header %s" % (language, name, declared["result"], header["result"]))
    if len(declared["args"]) != len(header["args"]):
        problems.append("%s %s: %d arguments, the header %d" % (language, name, len(declared["args"]),
                                                                 len(header["args"])))
    for i, (c, other) in enumerate(zip(header["args"], declared["args"]), 1):
        if not fits(c, other):
            problems.append("%s %s: argument %d is %s, the header's %s" % (language, name, i, other, c))
    return problems


def signature(entry):
    return "%s(%s)" % (entry["result"], ", ".join(str(a) for a in entry["args"])) if entry else "-"


def check(options):
    header = header_api(options.clang, options.include)
    exports = [line.strip() for line in open(options.exports) if line.strip() and not line.startswith("#")]
    problems = []
    for name in exports:
        if name not in header:
            problems.append("the headers do not declare %s" % name)
        elif not header[name]["cdecl"]:
            problems.append("the header's %s is not __cdecl" % name)
    languages = {"C#": {}, "Python": {}}
    for doc in options.docs:
        found = {"C#": {}, "Python": {}}
        for lang, body in blocks(doc, ("csharp", "python")):
            language = "C#" if lang == "csharp" else "Python"
            functions, issues = (csharp_api(body) if lang == "csharp" else python_api(body, doc))
            problems += ["%s: %s" % (doc, p) for p in issues]
            for name, entries in functions.items():
                found[language].setdefault(name, []).extend(entries)
        for language, functions in found.items():
            if not functions:
                problems.append("%s: no %s declarations" % (doc, language))
            for name, entries in functions.items():
                if name not in exports:
                    problems.append("%s: %s declares %s, which the DLL does not export" % (doc, language, name))
                    continue
                for entry in entries:
                    problems += ["%s: %s" % (doc, p) for p in compare(name, header[name], entry, language)]
                languages[language].setdefault(name, entry)
            if doc.endswith("WINDOWS.md"):
                for name in exports:
                    count = len(functions.get(name, []))
                    if count != 1:
                        problems.append("%s: %s declares %s %d times" % (doc, language, name, count))

    # One configure line for the Windows build, the same in every document.
    configure = {doc: [line for _, body in blocks(doc, ("sh",)) for line in body.splitlines()
                       if line.startswith("cmake -S . -B build-win32")] for doc in options.docs}
    lines = set(x for found in configure.values() for x in found)
    for doc, found in configure.items():
        if len(found) != 1:
            problems.append("%s: %d Windows configure lines, expected one" % (doc, len(found)))
    if len(lines) > 1:
        problems.append("the Windows configure lines differ: %s" % " | ".join(sorted(lines)))

    rows = [("export", "C header (i686)", "C#", "Python")]
    rows += [(name, signature(header.get(name)), signature(languages["C#"].get(name)),
              signature(languages["Python"].get(name))) for name in exports]
    widths = [max(len(r[i]) for r in rows) for i in range(3)]
    for r in rows:
        print("  ".join(cell.ljust(w) for cell, w in zip(r, widths)) + "  " + r[3])
    for p in problems:
        print("FAIL " + p)
    print("%d exports, %d problems" % (len(exports), len(problems)))
    return 1 if problems else 0


def extract(options):
    found = [body for lang, body in blocks(options.doc, (options.lang,))]
    if len(found) != 1:
        print("%s: %d ```%s blocks, expected one" % (options.doc, len(found), options.lang))
        return 1
    with open(options.out, "w", encoding="utf-8") as out:
        out.write(found[0])
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    commands = parser.add_subparsers(dest="command", required=True)
    c = commands.add_parser("check")
    c.add_argument("--clang", required=True)
    c.add_argument("--include", required=True)
    c.add_argument("--exports", required=True)
    c.add_argument("docs", nargs="+")
    e = commands.add_parser("extract")
    e.add_argument("doc")
    e.add_argument("lang")
    e.add_argument("out")
    options = parser.parse_args()
    return check(options) if options.command == "check" else extract(options)


if __name__ == "__main__":
    sys.exit(main())
