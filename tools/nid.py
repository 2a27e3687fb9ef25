"""The public symbol identifier (NID) of a system-library symbol name, and the
import-name table shared with the runtime."""

import base64
import hashlib
from pathlib import Path

_SUFFIX = bytes.fromhex("518D64A635DED8C1E6B039B1C3E55230")
IMPORT_NAMES_FILE = Path(__file__).resolve().parent.parent / "src" / "import_names.tsv"


def nid(symbol: str) -> str:
    """Base64 ('+', '-' alphabet) of the first 8 SHA-1 bytes reversed, 11 characters."""
    digest = hashlib.sha1(symbol.encode() + _SUFFIX).digest()[:8][::-1]
    return base64.b64encode(digest, b"+-").decode()[:11]


def import_names(path: Path = IMPORT_NAMES_FILE) -> list[tuple[str, str]]:
    """Rows (import name "NID#library#module", symbol name) in table order."""
    rows = []
    for number, line in enumerate(path.read_text().splitlines(), 1):
        fields = line.split("\t")
        if len(fields) != 2 or not all(fields):
            raise ValueError(f"{path}:{number}: expected 'import name<TAB>symbol name'")
        rows.append((fields[0], fields[1]))
    return rows
