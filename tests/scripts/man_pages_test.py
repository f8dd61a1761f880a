#!/usr/bin/env python3
"""The manual pages against the programs' own usage texts: every switch and command a program's
usage names is described in its page, and every one the page describes is in the usage, but for
those the page knowingly adds (switches the program takes beyond its usage text). The pages'
sources are scdoc's format; each must also turn into a man page without an error.

    man_pages_test.py MAN_SOURCE_DIR KestrinSvc kestrin-sc kestrin-reg kestrin-eventlog kestrin-scramble kestrinctl

A program whose commands each have a usage of their own (kestrinctl) names the argument lists of
every one; the page is checked against all of them together.
"""
import os
import re
import shutil
import subprocess
import sys
import unittest

MAN_DIR = sys.argv[1]
PROGRAMS = {os.path.basename(path): os.path.abspath(path) for path in sys.argv[2:]}

# program: (its page, the arguments that print its usage, how its usage lines name its commands
# when it takes a command word first, what the page adds to the usage)
CASES = {
    "KestrinSvc": ("KestrinSvc.8", ["/?"], None, {"/foreground", "/help"}),
    "kestrin-sc": ("kestrin-sc.8", ["--help"], r"^  ([a-z][\w-]*)\s", set()),
    "kestrin-reg": ("kestrin-reg.8", ["--help"], r"^\s*kestrin-reg ([a-z]+)\b", set()),
    "kestrin-eventlog": ("kestrin-eventlog.8", ["--help"], None, set()),
    "kestrin-scramble": ("kestrin-scramble.1", ["--help"], None, set()),
    "kestrinctl": ("kestrinctl.8",
                   [["--help"], ["test", "--help"], ["status", "--help"], ["run", "--help"],
                    ["sign-in", "--help"], ["config", "--help"], ["config", "export", "--help"],
                    ["config", "apply", "--help"]]
                   + [[kind, *command, "--help"] for kind in ("destination", "mailbox")
                      for command in ([], ["add"], ["set"], ["show"], ["list"], ["remove"])]
                   + [["mailbox", "route", *command, "--help"]
                      for command in ([], ["add"], ["remove"], ["list"], ["test"])],
                   # CLI11 writes "-h,--help", whose second half the pattern cannot see.
                   r"^  ([a-z][\w-]*)\s", {"--help"}),
}

SWITCH = re.compile(r"(?:(?<=[\s\[|])|^)(--?[a-z][\w-]*|/[a-z?]+)(?=[\s\]|:,]|$)", re.M)


def usage(program, args):
    if args and isinstance(args[0], list):
        return "".join(usage(program, each) for each in args)
    result = subprocess.run([PROGRAMS[program], *args], capture_output=True, text=True,
                            stdin=subprocess.DEVNULL, timeout=60)
    return result.stdout + result.stderr


def usage_words(text, commands):
    """Switches, and the command words of a tool that takes one first."""
    words = set(SWITCH.findall(text))
    if commands:
        words |= set(re.findall(commands, text, re.M))
    return words


def page_words(source):
    """What the page's OPTIONS or COMMANDS describe: each item's bold words and the switches
    on its line."""
    words = set()
    for section in re.findall(r"^# (?:OPTIONS|COMMANDS)\n(.*?)(?=^# )", source, re.M | re.S):
        for line in re.findall(r"^\*.*$", section, re.M):
            words |= set(re.findall(r"\*([^*\s]+)\*", line))
            words |= set(SWITCH.findall(line.replace("*", " ").replace("_", " ")))
    return words


class ManPagesTest(unittest.TestCase):
    def test_pages_describe_exactly_what_the_usage_names(self):
        for program, (page, args, commands, added) in CASES.items():
            with self.subTest(program=program):
                with open(os.path.join(MAN_DIR, page + ".scd")) as f:
                    source = f.read()
                named = usage_words(usage(program, args), commands)
                described = page_words(source)
                self.assertEqual(named - described, set(), f"{page} leaves these out")
                self.assertEqual(described - named, added, f"{page} describes more than the usage")

    def test_every_page_turns_into_a_man_page(self):
        scdoc = shutil.which("scdoc")
        if not scdoc:
            self.fail("scdoc is missing (scripts/bootstrap installs it)")
        for page, *_ in CASES.values():
            with self.subTest(page=page), open(os.path.join(MAN_DIR, page + ".scd")) as source:
                result = subprocess.run([scdoc], stdin=source, capture_output=True, text=True)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn(f'.TH "{page.split(".")[0]}" "{page.split(".")[1]}"', result.stdout)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
