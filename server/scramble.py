"""Login credential scrambling, both directions.

The client scrambles the user name and the password separately, keeping the
length: with n characters c(0)..c(n-1) and key byte 0xD6,

    v = ((low byte of c(j)) XOR 0xD6) + (n - 1 - j)   (mod 256)
    r = v rotated right by 3 bits

and output position n - 1 - j receives r, plus the unchanged bits 8-15 of
c(j) for a Unicode server.  For an 8-bit server the characters are bytes.

The server undoes it.  Units are handled as plain 16-bit numbers: reversing
the order turns a surrogate pair around, so scrambled text need not be valid
UTF-16 and must never be run through a strict decoder.
"""

KEY = 0xD6


def _rotr3(v):
    return ((v >> 3) | (v << 5)) & 0xFF


def _rotl3(v):
    return ((v << 3) | (v >> 5)) & 0xFF


def scramble_units(units):
    """Scramble a sequence of code units (ints), returning the output units."""
    n = len(units)
    out = [0] * n
    for j, c in enumerate(units):
        v = ((c & 0xFF) ^ KEY) + (n - 1 - j)
        out[n - 1 - j] = _rotr3(v & 0xFF) | (c & 0xFF00)
    return out


def unscramble_units(units):
    """Inverse of scramble_units."""
    n = len(units)
    out = [0] * n
    for j in range(n):
        s = units[n - 1 - j]
        low = ((_rotl3(s & 0xFF) - (n - 1 - j)) & 0xFF) ^ KEY
        out[j] = (s & 0xFF00) | low
    return out


def units_of(text):
    """UTF-16 code units of a string (a non-BMP character gives two)."""
    raw = text.encode("utf-16-le", "surrogatepass")
    return [raw[i] | (raw[i + 1] << 8) for i in range(0, len(raw), 2)]


def text_of(units):
    """String from UTF-16 code units; lone surrogates are kept as they are."""
    raw = b"".join(bytes((u & 0xFF, (u >> 8) & 0xFF)) for u in units)
    return raw.decode("utf-16-le", "surrogatepass")


def scramble_text(text):
    """Scrambled form of text for a Unicode server, as a string of units."""
    return text_of(scramble_units(units_of(text)))


def scramble_bytes(data):
    """Scrambled form of 8-bit text for an 8-bit server."""
    return bytes(scramble_units(list(data)))


def unscramble_bytes(data):
    return bytes(u & 0xFF for u in unscramble_units(list(data)))
