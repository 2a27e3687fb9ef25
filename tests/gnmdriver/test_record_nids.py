"""Every guest-entry record of the graphics and media libraries carries the
NID of its entry's name; a Func_ entry the NID its name spells."""

import base64
import re
import sys
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools"))
from nid import nid  # noqa: E402

# ZOV_..._RECORD(name, "NID", ...) and ZOV_..._STUB(group, type, name, "NID", ...)
ROW = re.compile(r'^ZOV_\w+\((?:\d+, \w+, )?(\w+), "([A-Za-z0-9+-]{11})"', re.M)


def expected_nid(name: str) -> str:
    # The POSIX entries are the system's own symbols without the prefix.
    if name.startswith("posix_"):
        return nid(name[len("posix_"):])
    if name.startswith("Func_"):
        return base64.b64encode(bytes.fromhex(name[5:]), b"+-").decode()[:11]
    return nid(name)


class RecordNidTest(unittest.TestCase):
    def test_every_record(self):
        rows = []
        for path in sorted((ROOT / "gpu" / "kestrum" / "core" / "libraries").rglob("*.inc")):
            rows += [(path.name, name, value) for name, value in ROW.findall(path.read_text())]
        self.assertGreater(len(rows), 200)
        wrong = [row for row in rows if expected_nid(row[1]) != row[2]]
        self.assertEqual(wrong, [])


if __name__ == "__main__":
    unittest.main()
