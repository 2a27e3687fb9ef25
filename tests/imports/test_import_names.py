"""Every row of the import-name table carries the NID of its symbol name."""

import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools"))
from nid import import_names, nid  # noqa: E402


class ImportNamesTest(unittest.TestCase):
    def test_known_hash(self):
        self.assertEqual(nid("memcpy"), "Q3VBxCXhUHs")

    def test_rows_match_the_hash_of_their_symbol(self):
        rows = import_names()
        self.assertEqual(len(rows), 1264)
        self.assertEqual(len({name for name, _ in rows}), len(rows), "import names are unique")
        mismatched = [(name, symbol) for name, symbol in rows if name.split("#")[0] != nid(symbol)]
        # One symbol name already embeds its identifier instead of hashing to it.
        self.assertEqual(mismatched, [("ioKMruft1ek#libSceDiscMap", "sceDiscMap_8A828CAEE7EDD5E9")])


if __name__ == "__main__":
    unittest.main()
