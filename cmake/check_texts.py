"""Player-visible texts are written once, in engine/texts.h.

Fails on a string literal in the programs' sources (not the tests, which spell texts out to
check them) that holds a Turkish letter, as every Turkish text but a few does, or that is one
of the table's texts word for word ("Hata: ", "Oyna", "Site"). Comments are skipped. Fails too
on an entry of the table (constant or function) that tests/unit/texts_test.cpp does not spell
out.

usage: check_texts.py SOURCE_DIR
"""

import pathlib
import re
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / 'tests' / 'harness'))
from texts import read_table  # noqa: E402

TABLE = 'engine/texts.h'
GOLDEN = 'tests/unit/texts_test.cpp'
FOLDERS = ['engine', 'launcher', 'tools', 'toolkit', 'platform', 'bench', 'fuzz']
SUFFIXES = {'.cpp', '.h', '.c', '.in'}
TURKISH = set('çğıöşüÇĞİÖŞÜâîû')

# A C++ string literal (no raw strings in these sources), and a comment to the line's end.
LITERAL = re.compile(r'"((?:[^"\\\n]|\\.)*)"')
COMMENT = re.compile(r'//.*$')


def literals(text):
    """The string literals of a source, comments left out, adjacent ones joined."""
    found = []
    for line in text.splitlines():
        code = line
        # A // inside a literal ("https://...") is not a comment: cut only past the literals.
        spans = [m.span() for m in LITERAL.finditer(line)]
        for m in COMMENT.finditer(line):
            if not any(a <= m.start() < b for a, b in spans):
                code = line[:m.start()]
                break
        if code.lstrip().startswith('#include'):
            continue
        found.extend(m.group(1) for m in LITERAL.finditer(code))
    return found


def main():
    source_dir = pathlib.Path(sys.argv[1])
    known = {t for t in read_table(source_dir / TABLE).values() if t.strip()}
    if len(known) < 30:
        print(f'{TABLE}: only {len(known)} texts read: the check no longer reads the table')
        return 1
    faults = []
    for folder in FOLDERS:
        for path in sorted((source_dir / folder).rglob('*')):
            relative = path.relative_to(source_dir).as_posix()
            if path.suffix not in SUFFIXES or relative == TABLE:
                continue
            for literal in literals(path.read_text(encoding='utf-8', errors='replace')):
                if TURKISH.intersection(literal) or literal in known:
                    faults.append(f'{relative}: "{literal}": a player-visible text outside {TABLE}')
    header = (source_dir / TABLE).read_text(encoding='utf-8')
    golden = (source_dir / GOLDEN).read_text(encoding='utf-8')
    entries = re.findall(r'^inline (?:constexpr char|std::string) (\w+)[\[(]', header, re.M)
    for name in entries:
        if name != 'joined' and f'{{"{name}", texts::{name}' not in golden:
            faults.append(f'{GOLDEN}: no golden words for {name}')
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == '__main__':
    sys.exit(main())
