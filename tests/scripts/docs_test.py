#!/usr/bin/env python3
"""The README and the pages of docs/ as a reader meets them: the README stays short enough to
read first, CI runs exactly the test command its Quick start gives, and every link between the
pages leads to a file of the checkout and, where it names a section, to a heading of that file.

    docs_test.py SOURCE_DIR
"""
import glob
import os
import re
import sys
import unittest

SOURCE = os.path.abspath(sys.argv[1])
README = os.path.join(SOURCE, "README.md")
# What a newcomer reads in a few minutes; the reference lives in docs/.
README_MOST_LINES = 250

LINK = re.compile(r"\]\(([^)\s]+)\)")


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def anchors(markdown):
    """The anchors of a page's headings, as the usual renderers make them."""
    text = re.sub(r"^```.*?^```", "", markdown, flags=re.M | re.S)
    return {re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")
            for heading in re.findall(r"^#+ (.+)$", text, re.M)}


class Readme(unittest.TestCase):
    def test_it_is_short(self):
        self.assertLessEqual(read(README).count("\n"), README_MOST_LINES)

    def test_ci_runs_the_test_command_of_its_quick_start(self):
        ci = [line for line in read(os.path.join(SOURCE, ".ci", "run")).splitlines()
              if line.startswith("exec ")]
        self.assertEqual(len(ci), 1, "CI runs one command")
        command = ci[0][len("exec "):].strip()
        quick_start = read(README).split("## Quick start", 1)[1].split("\n## ", 1)[0]
        block = re.search(r"```sh\n(.*?)```", quick_start, re.S).group(1)
        commands = [line.split("#", 1)[0].strip() for line in block.splitlines()]
        self.assertIn(command, commands)


class Links(unittest.TestCase):
    def test_every_link_between_the_pages_leads_somewhere(self):
        pages = [README, *sorted(glob.glob(os.path.join(SOURCE, "docs", "*.md")))]
        for page in pages:
            for target in LINK.findall(read(page)):
                if re.match(r"[a-z]+:", target):
                    continue  # another site
                with self.subTest(page=os.path.relpath(page, SOURCE), link=target):
                    path, _, anchor = target.partition("#")
                    file = os.path.normpath(os.path.join(os.path.dirname(page), path)) \
                        if path else page
                    self.assertTrue(os.path.exists(file), f"{target}: no such file")
                    if anchor:
                        self.assertIn(anchor, anchors(read(file)), f"{target}: no such section")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
