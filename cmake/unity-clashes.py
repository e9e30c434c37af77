#!/usr/bin/env python3
"""Lists the sources of one folder that must not share a unity batch, and
the fewest to compile alone so that no two of them do.

Two files clash when one defines a file-local name (anonymous namespace,
static, const, macro, file-scope using-declaration) that the other names, or
when their file-scope `using namespace` lines differ: in one batch a name or a
namespace opened by one file reaches the files after it, and a call there can
pick another function than in its own file. Compile the files it suggests
alone (QX_TEST_UNITY_ALONE in tests/CMakeLists.txt, or the list after
qx_unity for a library).

    cmake/unity-clashes.py tests/protocol/*.cpp
A plain text scan: it may name pairs that do not clash, and errs that way.
"""
import collections
import os
import re
import sys

KEYWORDS = set("""if for while switch return sizeof alignof decltype static_assert operator new delete
template typename const constexpr static inline struct class enum union namespace using typedef auto
void int unsigned signed char bool float double long short noexcept override final explicit virtual
extern friend public private protected""".split())


def strip_comments_and_literals(src):
    out, i, n = [], 0, len(src)
    while i < n:
        c = src[i]
        if src.startswith('//', i):
            j = src.find('\n', i)
            i = n if j < 0 else j
        elif src.startswith('/*', i):
            j = src.find('*/', i + 2)
            i = n if j < 0 else j + 2
            out.append(' ')
        elif src.startswith('R"', i) and (i == 0 or not (src[i - 1].isalnum() or src[i - 1] == '_')):
            delim = re.match(r'R"([^(]*)\(', src[i:]).group(1)
            j = src.find(')' + delim + '"', i)
            out.append('""')
            i = j + len(delim) + 2
        elif c == '"' or (c == "'" and not (i > 0 and src[i - 1].isalnum())):
            j = i + 1
            while j < n and src[j] != c:
                j += 2 if src[j] == '\\' else 1
            out.append(c + c)
            i = j + 1
        else:
            out.append(c)
            i += 1
    return ''.join(out)


def declared_name(stmt):
    s = re.sub(r'__attribute__\s*\(\(.*?\)\)\s*', '', stmt)
    s = re.sub(r'^template\s*<.*?>\s*', '', s)
    m = re.match(r'(?:typedef\s+.*\b(\w+)$)|(?:using\s+(\w+)\s*=)|'
                 r'(?:(?:struct|class|union|enum(?:\s+class)?)\s+(?:\[\[[^\]]*\]\]\s*)?(\w+))', s)
    if m:
        return next(g for g in m.groups() if g)
    m = re.match(r'[^(=\[]*?(\w+)\s*(?:\(|=|\[|\{|$)', s)
    if m and m.group(1) not in KEYWORDS and not m.group(1).startswith('__'):
        return m.group(1)
    return None


def scan(path):
    """(file-local names, file-scope using lines) of one source."""
    raw = open(path, errors='replace').read()
    names = set(re.findall(r'^\s*#\s*define\s+(\w+)', raw, re.M))
    usings = []
    src = re.sub(r'^\s*#.*$', '', strip_comments_and_literals(raw), flags=re.M)
    scopes, stmt = ['file'], ''

    def record(text):
        text = ' '.join(text.split())
        if not text or re.match(r'(TEST|TEST_F|TEST_P|TYPED_TEST|INSTANTIATE_TEST_SUITE_P)\b', text):
            return
        if re.match(r'using\s+namespace\b', text) or re.match(r'using\s+[\w:]+::\w+$', text):
            usings.append(text)
            return
        local = 'anon' in scopes or re.match(r'(inline\s+)?(static|constexpr|const)\b', text)
        if local and not re.search(r'\bnamespace\b', text):
            name = declared_name(text)
            if name:
                names.add(name)

    for tok in re.finditer(r'[{};]|[^{};]+', src):
        t = tok.group(0)
        if t == '{':
            s = stmt.strip()
            if scopes[-1] != 'other':
                record(s)
            if re.search(r'\bnamespace\s*$', s):
                scopes.append('anon')
            elif re.search(r'\bnamespace\s+[\w:]+\s*$', s) or re.match(r'extern\s+""\s*$', s):
                scopes.append('named')
            else:
                scopes.append('other')
            stmt = ''
        elif t == '}':
            if len(scopes) > 1:
                scopes.pop()
            stmt = ''
        elif t == ';':
            if scopes[-1] != 'other':
                record(stmt)
            stmt = ''
        else:
            stmt += t
    return names, usings


def tokens(path):
    text = strip_comments_and_literals(open(path, errors='replace').read())
    return set(re.findall(r'\b[A-Za-z_]\w*\b', text))


def main(paths):
    folders = collections.defaultdict(list)
    for p in paths:
        folders[os.path.dirname(p)].append(p)
    for folder, files in sorted(folders.items()):
        info = {}
        for f in sorted(files):
            names, usings = scan(f)
            opened = frozenset(u for u in usings if u.startswith('using namespace'))
            names |= {u.split('::')[-1] for u in usings if not u.startswith('using namespace')}
            info[f] = (names, opened, tokens(f))
        edges = collections.defaultdict(set)
        for a in sorted(files):
            for b in sorted(files):
                if a >= b:
                    continue
                (na, oa, ta), (nb, ob, tb) = info[a], info[b]
                shared = sorted((na & tb) | (nb & ta))
                if shared or oa != ob:
                    why = ' '.join(shared[:6]) if shared else 'using namespace'
                    print(f'{folder}: {os.path.basename(a)} {os.path.basename(b)}: {why}')
                    edges[a].add(b)
                    edges[b].add(a)
        alone = []
        while any(edges.values()):
            worst = max(sorted(edges), key=lambda f: len(edges[f]))
            alone.append(worst)
            for other in edges.pop(worst):
                edges[other].discard(worst)
        print(f'{folder}: alone: ' + ' '.join(sorted(os.path.basename(f) for f in alone)))


if __name__ == '__main__':
    main(sys.argv[1:])
