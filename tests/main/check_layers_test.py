#!/usr/bin/env python3
"""The layer check against a small project of its own, built by CMake with
each generator the machine has (Make, through ccache when installed, and
Ninja): every form in which code can pull in a package above its own must
be reported, clean code must pass, and a tree with nothing to read must
fail rather than pass.

Usage: check_layers_test.py --script <scripts/check-layers> --work <folder>
       [--cxx <compiler>]
The work folder is made afresh and removed at the end.
"""
import argparse
import os
import shutil
import subprocess
import sys
import unittest

ARGS = None

LAYERS = "base\ncontrollers\nmain\n"

FILES = {
    "CMakeLists.txt": """cmake_minimum_required(VERSION 3.20)
project(layers_fixture CXX)
add_library(kestrelle_base STATIC
  src/base/clean.cpp src/base/angle.cpp src/base/no_blank.cpp src/base/relative.cpp
  src/base/through_inc.cpp src/base/macro.cpp)
target_include_directories(kestrelle_base PUBLIC src)
add_library(kestrelle_controllers STATIC src/controllers/c.cpp)
target_include_directories(kestrelle_controllers PUBLIC src)
target_link_libraries(kestrelle_controllers PUBLIC kestrelle_base)
add_library(kestrelle_test_kit STATIC tests/support/kit.cpp tests/support/borrows.cpp)
target_include_directories(kestrelle_test_kit PUBLIC src tests)
add_executable(test_base tests/base/clean_test.cpp tests/base/above_test.cpp tests/base/deep/own_test.cpp
  tests/base/borrow_test.cpp)
target_include_directories(test_base PRIVATE tests)
target_link_libraries(test_base PRIVATE kestrelle_base kestrelle_test_kit)
""",
    "src/base/b.h": "#pragma once\ninline int B() { return 1; }\n",
    "src/base/clean.cpp": '#include "base/b.h"\nint Clean() { return B(); }\n',
    "src/base/angle.cpp": "#include <controllers/c.h>\nint Angle() { return C(); }\n",
    "src/base/no_blank.cpp": '#include"controllers/c.h"\nint NoBlank() { return C(); }\n',
    "src/base/relative.cpp": '#include "../controllers/c.h"\nint Relative() { return C(); }\n',
    "src/base/pull.inc": '#include "controllers/c.h"\n',
    "src/base/through_inc.cpp": '#include "pull.inc"\nint ThroughInc() { return C(); }\n',
    "src/base/macro.cpp": '#define ABOVE "controllers/c.h"\n#  include ABOVE\nint Macro() { return C(); }\n',
    "src/controllers/c.h": '#pragma once\n#include "base/b.h"\ninline int C() { return B() + 1; }\n',
    "src/controllers/c.cpp": '#include "controllers/c.h"\n#include "base/only_above.h"\nint Cc() { return C() + D(); }\n',
    # A header no source of base compiles, used from above only.
    "src/base/only_above.h": '#pragma once\n#include "detail.inc"\ninline int D() { return C(); }\n',
    "src/base/detail.inc": '#include <controllers/c.h>\n',
    "tests/base/clean_test.cpp": ('#include "base/b.h"\n#include "support/kit.h"\n#include "base/own.h"\n'
                                  'int main() { return B() + Kit() + Own() - 3; }\n'),
    # Tests may include their own folder's headers (at any depth) and the
    # kit, never another folder's fixtures; the kit includes only itself.
    "tests/base/own.h": "#pragma once\ninline int Own() { return 1; }\n",
    "tests/base/deep/own_test.cpp": '#include "../own.h"\nint Deep() { return Own(); }\n',
    "tests/support/kit.h": "#pragma once\ninline int Kit() { return 1; }\n",
    "tests/support/kit.cpp": '#include "support/kit.h"\nint KitCc() { return Kit(); }\n',
    "tests/support/borrows.cpp": '#include "base/own.h"\nint Borrows() { return Own(); }\n',
    "tests/other/fixture.h": "#pragma once\ninline int Fixture() { return 1; }\n",
    "tests/base/borrow_test.cpp": '#include "other/fixture.h"\nint Borrow() { return Fixture(); }\n',
    "tests/base/above_test.cpp": '#include "controllers/c.h"\nint Above() { return C(); }\n',
}

# Each file that must be reported, and what the report names.
REPORTED = [
    ("src/base/angle.cpp", "src/controllers/c.h"),
    ("src/base/no_blank.cpp", "src/controllers/c.h"),
    ("src/base/relative.cpp", "src/controllers/c.h"),
    ("src/base/through_inc.cpp", "src/controllers/c.h"),
    ("src/base/macro.cpp", "src/controllers/c.h"),
    ("tests/base/above_test.cpp", "src/controllers/c.h"),
    ("src/base/only_above.h", "src/controllers/c.h"),
    ("tests/base/borrow_test.cpp", "tests/other/fixture.h"),
    ("tests/support/borrows.cpp", "tests/base/own.h"),
]


def make_project(root):
    for name, text in FILES.items():
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
    os.makedirs(os.path.join(root, "cmake"), exist_ok=True)
    with open(os.path.join(root, "cmake", "layers.txt"), "w", encoding="utf-8") as f:
        f.write(LAYERS)
    os.makedirs(os.path.join(root, "scripts"), exist_ok=True)
    shutil.copy(ARGS.script, os.path.join(root, "scripts", "check-layers"))


def run(cmd, env=None, check=True):
    out = subprocess.run(cmd, capture_output=True, text=True, env=env)
    if check and out.returncode != 0:
        raise AssertionError(f"{' '.join(cmd)} failed ({out.returncode}):\n{out.stdout}{out.stderr}")
    return out


class LayerCheck(unittest.TestCase):
    def setUp(self):
        self.work = os.path.join(ARGS.work, self.id().rsplit(".", 1)[-1])
        shutil.rmtree(self.work, ignore_errors=True)
        self.root = os.path.join(self.work, "project")
        make_project(self.root)
        # ccache keeps its cache here, not in the home folder, and takes
        # paths relative to the project as CI has it do.
        self.env = dict(os.environ, CCACHE_DIR=os.path.join(self.work, "ccache"), CCACHE_BASEDIR=self.root)

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def configure_and_build(self, build, generator, launcher):
        cmd = ["cmake", "-S", self.root, "-B", build, "-G", generator]
        if ARGS.cxx:
            cmd.append("-DCMAKE_CXX_COMPILER=" + ARGS.cxx)
        if launcher:
            cmd.append("-DCMAKE_CXX_COMPILER_LAUNCHER=" + launcher)
        run(cmd, env=self.env)
        run(["cmake", "--build", build], env=self.env)

    def check(self, build):
        out = run([os.path.join(self.root, "scripts", "check-layers"), build], env=self.env, check=False)
        return out.returncode, out.stdout + out.stderr

    def assert_reports_every_form(self, build, what):
        code, text = self.check(build)
        self.assertEqual(code, 1, f"{what}: the check passed\n{text}")
        lines = text.splitlines()
        for source, header in REPORTED:
            self.assertTrue(any(line.startswith("check-layers: " + source + ":") and header in line
                                for line in lines), f"{what}: {source} is not reported\n{text}")
        for clean in ("src/base/clean.cpp", "tests/base/clean_test.cpp", "src/controllers/c.cpp",
                      "tests/base/deep/own_test.cpp", "tests/support/kit.cpp"):
            self.assertFalse(any(line.startswith("check-layers: " + clean + ":") for line in lines),
                             f"{what}: {clean} is reported\n{text}")

    def test_every_include_form_is_reported_by_each_generator(self):
        cases = [("Unix Makefiles", None, "Make")]
        ccache = shutil.which("ccache")
        if ccache:
            cases.append(("Unix Makefiles", ccache, "Make through ccache"))
        if shutil.which("ninja"):
            cases.append(("Ninja", None, "Ninja"))
            if ccache:
                cases.append(("Ninja", ccache, "Ninja through ccache"))
        else:
            print("ninja is not installed: the Ninja cases are not run")
        for generator, launcher, what in cases:
            with self.subTest(what):
                build = os.path.join(self.work, what.replace(" ", "-"))
                self.configure_and_build(build, generator, launcher)
                self.assert_reports_every_form(build, what)
                if launcher:
                    # A second build from a clean tree takes every object
                    # from the cache: the dependencies must come back too.
                    run(["cmake", "--build", build, "--target", "clean"], env=self.env)
                    run(["cmake", "--build", build], env=self.env)
                    self.assert_reports_every_form(build, what + ", objects from the cache")

    def test_a_file_listed_ahead_of_the_source_is_not_taken_for_it(self):
        # A sanitizer build lists its ignore list before the source in every
        # dependency file; the source must still be found by its name.
        build = os.path.join(self.work, "list-ahead")
        self.configure_and_build(build, "Unix Makefiles", None)
        for top, dirs, files in os.walk(build):
            for name in files:
                if name.endswith(".o.d"):
                    path = os.path.join(top, name)
                    with open(path, encoding="utf-8") as f:
                        text = f.read()
                    at = text.index(":") + 1
                    with open(path, "w", encoding="utf-8") as f:
                        f.write(text[:at] + " /usr/share/ignorelist.txt" + text[at:])
        self.assert_reports_every_form(build, "a file listed ahead of the source")

    def test_a_tree_with_nothing_to_read_fails(self):
        build = os.path.join(self.work, "configured-only")
        run(["cmake", "-S", self.root, "-B", build, "-G", "Unix Makefiles"]
            + (["-DCMAKE_CXX_COMPILER=" + ARGS.cxx] if ARGS.cxx else []), env=self.env)
        for what, path in (("configured, not built", build), ("no tree", os.path.join(self.work, "absent"))):
            with self.subTest(what):
                code, text = self.check(path)
                self.assertEqual(code, 1, f"{what}: the check passed\n{text}")
                self.assertNotIn("every include and link points downward", text)

    def test_a_test_built_without_its_link_line_fails(self):
        build = os.path.join(self.work, "no-link-line")
        self.configure_and_build(build, "Unix Makefiles", None)
        os.remove(os.path.join(build, "CMakeFiles", "test_base.dir", "link.txt"))
        code, text = self.check(build)
        self.assertEqual(code, 1, text)
        self.assertIn("no link line for test_base", text)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--script", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--cxx", default="")
    ARGS, rest = parser.parse_known_args()
    ARGS.work = os.path.abspath(ARGS.work)
    ARGS.script = os.path.abspath(ARGS.script)
    try:
        unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
    finally:
        shutil.rmtree(ARGS.work, ignore_errors=True)


if __name__ == "__main__":
    main()
