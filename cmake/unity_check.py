#!/usr/bin/env python3
"""Finds files that must not share a unity batch.

A batch is one translation unit, so its files share one anonymous namespace
per enclosing namespace. A file-local name of one file then meets another
file of the same target: the same signature is a redefinition error, but
another signature joins an overload set, and a name that the other file
takes from a shared header or a using-directive is silently hidden by the
file-local one. This lists every pair of files of one target where one
defines at file scope a name that the other mentions without defining it
(for libraries only names in an anonymous namespace or `static`; for test
programs every file-scope name, since test files keep helpers at file
scope), and fails when neither file of a pair is in HALVOREN_UNITY_ALONE.

  cmake/unity_check.py SOURCE_ROOT           check (exit 1 with the pairs)
  cmake/unity_check.py SOURCE_ROOT --suggest print files to add to the list
"""
import collections
import os
import re
import sys

KEYWORDS = {
    'namespace', 'return', 'if', 'for', 'while', 'switch', 'using', 'const', 'static', 'inline',
    'constexpr', 'template', 'struct', 'class', 'enum', 'typedef', 'main', 'operator', 'else',
    'auto', 'void',
}
FUNC = re.compile(r'^(?:template\s*<.*>\s*)?(?:(?:static|inline|constexpr|\[\[nodiscard\]\])\s+)*'
                  r'[\w:<>,\*&\s]+?[\s\*&](\w+)\s*\([^;]*$')
TYPE = re.compile(r'^(?:template\s*<.*>\s*)?(?:struct|class|enum(?:\s+class)?)\s+(\w+)\s*(?:[:{]|final|$)')
ALIAS = re.compile(r'^using\s+(\w+)\s*=')
VAR = re.compile(r'^(?:(?:static|inline|constexpr|const|thread_local)\s+)+[\w:<>,\s\*&]+?\b(\w+)\s*(?:=|\{|\[|;)')
SKIP_DIRS = ('build', '.git', 'fuzz-build', 'bench', 'fuzz', 'tools', 'deps', 'assets')


def file_scope_names(lines):
    names = set()
    for line in lines:
        if not line or line[0] in ' \t}/*#':
            continue
        if line.startswith(('TEST', 'namespace', 'using namespace', 'INSTANTIATE')):
            continue
        for rx in (TYPE, ALIAS, VAR, FUNC):
            m = rx.match(line)
            if m:
                if m.group(1) not in KEYWORDS:
                    names.add(m.group(1))
                break
    return names


def local_lines(text):
    """Lines inside an unnamed namespace (closed by `}  // namespace`), or static."""
    out, anon = [], False
    for line in text.splitlines():
        if re.match(r'^namespace\s*\{', line):
            anon = True
        elif anon and re.match(r'^\}\s*//\s*namespace\s*$', line):
            anon = False
        elif anon or line.startswith('static '):
            out.append(line)
    return out


def targets(root):
    """(kind, files) of every library folder and test folder."""
    groups = collections.defaultdict(list)
    for d, dirs, files in os.walk(root):
        rel = os.path.relpath(d, root)
        dirs[:] = [x for x in dirs if not (rel == '.' and x in SKIP_DIRS) and not x.startswith('.')]
        if rel == '.':
            continue
        kind = 'tests' if os.path.basename(d) == 'tests' else 'library'
        for f in files:
            if f.endswith('.cpp'):
                groups[(kind, d)].append(os.path.join(d, f))
    return [(kind, sorted(fs)) for (kind, _), fs in sorted(groups.items()) if len(fs) > 1]


def risky_pairs(root):
    pairs = []
    for kind, files in targets(root):
        raw = {f: open(f, errors='replace').read() for f in files}
        code = {f: re.sub(r'//.*|"(?:\\.|[^"\\\n])*"', '', raw[f]) for f in files}
        every = {f: file_scope_names(raw[f].splitlines()) for f in files}
        own = every if kind == 'tests' else {f: file_scope_names(local_lines(raw[f])) for f in files}
        # Names a file mentions on their own (not as a member or a qualifier).
        mentioned = {f: set(re.findall(r'(?<![\w.>:])(\w+)\b(?!\s*::)', code[f])) for f in files}
        for a in files:
            for b in files:
                if a == b:
                    continue
                for name in sorted((own[a] - every[b]) & mentioned[b]):
                    pairs.append((os.path.relpath(a, root), os.path.relpath(b, root), name))
    return pairs


def alone_list(root):
    text = open(os.path.join(root, 'cmake', 'Halvoren.cmake')).read()
    alone = set()
    for m in re.finditer(r'(?:set|list\(APPEND)\s*\(?\s*HALVOREN_UNITY_ALONE\b([^)]*)\)', text):
        alone.update(w for w in m.group(1).split() if w.endswith('.cpp'))
    return alone


def main():
    root = os.path.abspath(sys.argv[1])
    alone = alone_list(root)
    open_pairs = [p for p in risky_pairs(root) if p[0] not in alone and p[1] not in alone]
    if '--suggest' in sys.argv:
        chosen = set()
        while open_pairs:
            count = collections.Counter(f for a, b, _ in open_pairs for f in (a, b))
            f = count.most_common(1)[0][0]
            chosen.add(f)
            open_pairs = [p for p in open_pairs if f not in p[:2]]
        for f in sorted(chosen):
            print(f)
        return 0
    for a, b, name in open_pairs:
        print(f'{a} defines `{name}`, which {b} uses: one of them belongs in HALVOREN_UNITY_ALONE')
    if open_pairs:
        print(f'{len(open_pairs)} pair(s); `cmake/unity_check.py {sys.argv[1]} --suggest` lists files to add')
        return 1
    print(f'{len(alone)} files alone; no other pair of files shares a batch-unsafe name')
    return 0


if __name__ == '__main__':
    sys.exit(main())
