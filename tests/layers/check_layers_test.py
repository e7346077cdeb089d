#!/usr/bin/env python3
"""scripts/check-layers on a copy of src/: clean it passes; each offence planted in it fails with
one line that names the file, the line, the include and the rule."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
SCRIPT = os.path.join(ROOT, "scripts", "check-layers")

# (file below src/, include planted at its end, words of the offence); each is the only offence.
OFFENCES = [
    ("tarnwick/state/devices.cpp", "sedgeline/block_cache.h", "builds on rt, trace"),
    ("tarnwick/state/devices.cpp", "brindle/slice/slice.h", "not on brindle"),
    ("tarnwick/state/devices_test.cpp", "sedgeline/testing.h", "not on sedgeline"),
    ("sedgeline/config.cpp", "tundle/tundle.h", "tundle is above sedgeline"),
    ("rt/task.cpp", "trace/trace.h", "trace is above rt"),
    ("velloc/wire.cpp", "rt/task.h", "velloc builds on no other library, not on rt"),
    ("velloc_dyn/de.cpp", "velloc_rpc/standard_icd.h", "velloc_rpc is above velloc_dyn"),
    ("tarnwick/state/devices.cpp", "tundle/keyspace_inner.h", "*inner* header is internal"),
    ("tundle/keyspace.cpp", "sedgeline/tree/inner.h", "*inner* header is internal"),
    ("velloc_rpc/header.cpp", "rt/detail/wait.h", "detail/ folder is internal"),
    ("tundle/keyspace_test.cpp", "brindle/test_util.h", "for its own library's tests"),
    ("tarnwick/state/devices.cpp", "tundle/config.cpp", "only headers are included"),
    ("tarnwick/state/devices.cpp", "tundle/journal/writer.h", "only through its public headers"),
    ("tarnwick/state/devices.cpp", "testkit/files.h", "testkit is for tests only"),
    ("sedgeline/test_stages.h", "testkit/files.h", "testkit is for tests only"),
    ("tarnwick/state/devices.cpp", "trace/testing.h", "a testing header of trace, for tests only"),
    ("icd/keys.cpp", "keys.h", "not a header of a library in the table"),
    ("icd/keys.cpp", "vendor/thing.h", "not a header of a library in the table"),
]

# Includes the rules allow: tests reach testkit and the testing headers below them, the service
# reaches tundle's public headers, velloc_dyn's tests the RPC layer their DEPS name.
ALLOWED = [
    ("tarnwick/state/devices_test.cpp", "testkit/bytes.h"),
    ("tarnwick/state/devices_test.cpp", "velloc_rpc/host_client/testing.h"),
    ("tarnwick/state/devices.cpp", "tundle/tx/keyspace.h"),
    ("tundle/keyspace_test.cpp", "sedgeline/testing.h"),
    ("velloc_dyn/property_test.cpp", "velloc_rpc/header.h"),
    ("rt/task.cpp", "rt/detail/wait.h"),
]

# (file below src/, text, replacement, words of the offence): CMake and main-header rules.
EDITS = [
    ("tarnwick/CMakeLists.txt", "icd tundle", "icd tundle sedgeline",
     "/tarnwick/CMakeLists.txt:1: tarnwick links sedgeline, which the layer table does not allow"),
    ("velloc_rpc/CMakeLists.txt", "velloc_schema rt trace", "velloc_schema rt",
     "lets velloc_rpc include trace, which its DEPS do not bring in"),
    ("velloc_dyn/CMakeLists.txt", "tarnwick_tests(velloc_dyn DEPS velloc_rpc)",
     "tarnwick_tests(velloc_dyn)", "lets the tests of velloc_dyn include velloc_rpc"),
    ("brindle/CMakeLists.txt", "tarnwick_tests(brindle)", "tarnwick_tests(brindle DEPS tundle)",
     "the tests of brindle link tundle"),
    ("velloc/velloc.h", "// velloc: ", "", "/velloc/velloc.h:1: a main header opens"),
]


def run(src):
    done = subprocess.run([sys.executable, SCRIPT, src], capture_output=True, text=True)
    return done.returncode, done.stdout.splitlines()


class CheckLayers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="check_layers_test.")
        cls.src = os.path.join(cls.tmp.name, "src")
        shutil.copytree(os.path.join(ROOT, "src"), cls.src,
                        ignore=shutil.ignore_patterns("*.json", "*.pem", "corpus"))

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def planted(self, rel, old, new):
        """Runs the check with `old` replaced by `new` in src/`rel` (appended when old is None)."""
        path = os.path.join(self.src, rel)
        original = None
        if os.path.exists(path):
            with open(path, encoding="utf-8") as f:
                original = f.read()
        os.makedirs(os.path.dirname(path), exist_ok=True)
        text = original or ""
        text = text + new if old is None else text.replace(old, new, 1)
        self.assertNotEqual(text, original, rel)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        try:
            return run(self.src), text.count("\n")
        finally:
            if original is None:
                os.remove(path)
            else:
                with open(path, "w", encoding="utf-8") as f:
                    f.write(original)

    def test_the_tree_as_it_is_passes(self):
        self.assertEqual(run(self.src), (0, []))

    def test_each_planted_include_is_one_offence(self):
        for rel, header, words in OFFENCES:
            with self.subTest(file=rel, header=header):
                (code, lines), line = self.planted(rel, None, f'\n#include "{header}"\n')
                self.assertEqual(code, 1, lines)
                self.assertEqual(len(lines), 2, lines)  # the offence and the summary
                where = os.path.join(self.src, rel)
                self.assertTrue(lines[0].startswith(f'{where}:{line}: includes "{header}": '),
                                lines[0])
                self.assertIn(words, lines[0])

    def test_includes_the_rules_allow_pass(self):
        for rel, header in ALLOWED:
            with self.subTest(file=rel, header=header):
                result, _ = self.planted(rel, None, f'\n#include "{header}"\n')
                self.assertEqual(result, (0, []))

    def test_cmake_and_main_headers_agree_with_the_table(self):
        for rel, old, new, words in EDITS:
            with self.subTest(file=rel, change=new):
                (code, lines), _ = self.planted(rel, old, new)
                self.assertEqual(code, 1, lines)
                self.assertEqual(len(lines), 2, lines)
                self.assertIn(words, lines[0])

    def test_a_folder_missing_from_the_table_is_an_offence(self):
        (code, lines), _ = self.planted("newlib/thing.cpp", None, '#include "rt/task.h"\n')
        self.assertEqual(code, 1)
        self.assertIn(os.path.join(self.src, "newlib/thing.cpp") +
                      ":1: not inside a library folder listed in the table", lines)
        os.rmdir(os.path.join(self.src, "newlib"))


if __name__ == "__main__":
    unittest.main()
