"""Turns the import-name table into C++ initialisers: {"import", "symbol"},"""

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from nid import import_names  # noqa: E402


def c_string(text: str) -> str:
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def main() -> None:
    source, output = Path(sys.argv[1]), Path(sys.argv[2])
    lines = [f"{{{c_string(name)}, {c_string(symbol)}}}," for name, symbol in import_names(source)]
    output.write_text("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
