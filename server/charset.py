"""Server character sets: the names announced in the handshake.

A server either stores text as Unicode (flag bit 0 of the handshake reply) or
in one 8-bit character set, which it names.  Only the names a client maps to a
known set are offered here, each with the Python codec that reads and writes
its bytes.
"""

from .listelement import UNICODE

# Handshake name -> Python codec (UNICODE for the Unicode server).
CHARSETS = {
    "UNICODE": UNICODE,
    "ASCII": "ascii",
    "LatinA": "iso8859_6",
    "LatinC": "iso8859_5",
    "LatinG": "iso8859_7",
    "LatinH": "iso8859_8",
    "LatinT": "cp874",
    "Latin1": "latin_1",
    "Latin2": "iso8859_2",
    "Latin3": "iso8859_3",
    "Latin7": "iso8859_13",
    "Latin9": "iso8859_15",
    "CP866": "cp866",
    "CP874": "cp874",
    "CP1250": "cp1250",
    "CP1251": "cp1251",
    "CP1252": "cp1252",
    "CP1253": "cp1253",
    "CP1255": "cp1255",
    "CP1256": "cp1256",
    "CP1257": "cp1257",
}


def codec_for(name):
    """Python codec of a handshake character-set name; KeyError if unknown."""
    return CHARSETS[name]
