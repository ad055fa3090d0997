"""The player-visible texts, read from engine/texts.h, where the programs take them from:
the harness looks for the same words without writing them a second time. Only the constants
(name[] = "..."), not the functions that compose a text: a check composes those itself.

Standalone (no other harness module), so that cmake/check_texts.py reads the table the same
way."""

import re
from pathlib import Path

HEADER = Path(__file__).resolve().parents[2] / "engine" / "texts.h"

_CONSTANT = re.compile(r'inline constexpr char (\w+)\[\] =\s*((?:"(?:[^"\\]|\\.)*"\s*)+);')
_LITERAL = re.compile(r'"((?:[^"\\\n]|\\.)*)"')
_ESCAPE = re.compile(r'\\(.)')


def read_table(header=HEADER):
    """{name: text} for every constant of the header, adjacent literals joined."""
    text = Path(header).read_text(encoding="utf-8")
    table = {}
    for m in _CONSTANT.finditer(text):
        pieces = _LITERAL.findall(m.group(2))
        table[m.group(1)] = "".join(_ESCAPE.sub(r"\1", piece) for piece in pieces)
    return table


TEXTS = read_table()
