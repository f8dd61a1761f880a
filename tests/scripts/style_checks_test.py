#!/usr/bin/env python3
"""The checks of the code's layout that scripts/test runs, each copied into a git repository of
its own with files that keep or break its rule: scripts/format-check (clang-format with the
project's .clang-format, tracked C++ files only) and scripts/enumerator-style (enumerators
spelled kName renamed, in their enumeration and their qualified uses, or with --check found).

    style_checks_test.py SOURCE_DIR
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.path.abspath(sys.argv[1])

LAID_OUT = "int Twice(int value) { return 2 * value; }\n"
NOT_LAID_OUT = "int  Twice( int value ){return 2*value;}\n"
K_NAMED = "enum class TStep : int { kIdle, kData = 2 };  // kIdle first\n"
USES = "TStep Next(TStep step) {\n  return step == TStep::kIdle ? TStep::kData : TStep::kIdle;\n}\n"
RENAMED = "enum class TStep : int { Idle, Data = 2 };  // kIdle first\n"
RENAMED_USES = "TStep Next(TStep step) {\n  return step == TStep::Idle ? TStep::Data : TStep::Idle;\n}\n"


class Repository:
    """A git repository in a temporary folder with the project's .clang-format and scripts."""

    def __init__(self, work):
        self.root = work
        os.makedirs(os.path.join(work, "scripts"))
        shutil.copy(os.path.join(SOURCE, ".clang-format"), work)
        for script in ("format-check", "enumerator-style"):
            shutil.copy(os.path.join(SOURCE, "scripts", script), os.path.join(work, "scripts"))
        subprocess.run(["git", "init", "-q", work], check=True)

    def write(self, name, text, tracked=True):
        path = os.path.join(self.root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        if tracked:
            subprocess.run(["git", "-C", self.root, "add", name], check=True)

    def read(self, name):
        with open(os.path.join(self.root, name)) as f:
            return f.read()

    def run(self, *command):
        return subprocess.run([os.path.join(self.root, "scripts", command[0]), *command[1:]],
                              capture_output=True, text=True, timeout=120)


class FormatCheck(unittest.TestCase):
    def test_only_tracked_cpp_files_laid_out_otherwise_fail_it(self):
        # (files: name -> (text, tracked), whether the check passes, the file it names)
        cases = [
            ({"a/laid_out.cpp": (LAID_OUT, True)}, True, None),
            ({"a/laid_out.cpp": (LAID_OUT, True), "a/not.h": (NOT_LAID_OUT, True)}, False,
             "a/not.h"),
            ({"a/not.cpp": (NOT_LAID_OUT, True)}, False, "a/not.cpp"),
            ({"a/laid_out.cpp": (LAID_OUT, True), "a/untracked.cpp": (NOT_LAID_OUT, False)},
             True, None),
            ({"a/notes.txt": (NOT_LAID_OUT, True)}, True, None),
        ]
        for files, passes, named in cases:
            with self.subTest(files=sorted(files)), tempfile.TemporaryDirectory() as work:
                repository = Repository(work)
                for name, (text, tracked) in files.items():
                    repository.write(name, text, tracked)
                result = repository.run("format-check")
                self.assertEqual(result.returncode == 0, passes, result.stderr)
                if named:
                    self.assertIn(named, result.stderr)
                for name, (text, _) in files.items():
                    self.assertEqual(repository.read(name), text, "the check changed " + name)


class EnumeratorStyle(unittest.TestCase):
    def test_k_named_enumerators_are_found_then_renamed_once(self):
        with tempfile.TemporaryDirectory() as work:
            repository = Repository(work)
            repository.write("a/step.h", K_NAMED)
            repository.write("b/use.cpp", USES)
            repository.write("b/other.h", "enum TTraceLevel { tlCommand = 0 };\n")

            check = repository.run("enumerator-style", "--check")
            self.assertEqual(check.returncode, 1)
            self.assertIn("TStep", check.stdout)
            self.assertNotIn("TTraceLevel", check.stdout)

            renamed = repository.run("enumerator-style")
            self.assertEqual(renamed.returncode, 0, renamed.stderr)
            self.assertEqual(sorted(renamed.stdout.split()), ["a/step.h", "b/use.cpp"])
            self.assertEqual(repository.read("a/step.h"), RENAMED)
            self.assertEqual(repository.read("b/use.cpp"), RENAMED_USES)
            self.assertEqual(repository.read("b/other.h"), "enum TTraceLevel { tlCommand = 0 };\n")

            self.assertEqual(repository.run("enumerator-style", "--check").returncode, 0)
            again = repository.run("enumerator-style")
            self.assertEqual((again.returncode, again.stdout), (0, ""))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
