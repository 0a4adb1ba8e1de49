#!/usr/bin/env python3
"""Every option of each program, and every command of the simulator's
command table, is in the program's manual page and in its page in docs/.

Usage: docs_programs_test.py SOURCE_DIR FIELDBUS_DAEMON FIELDBUSCTL RAVIX_CONTROLLER_SIM

The options and commands are read from each program's --help, which is made
from the programs' own tables; the manual pages are read as their sources in
packaging/man/ (the package test renders the installed ones).
"""

import os
import re
import subprocess
import sys
import unittest

SOURCE = None
PROGRAMS = {}
# Each program: its manual page and its page in docs/.
PAGES = {
    "fieldbus_daemon": ("packaging/man/fieldbus_daemon.8", "docs/options.md"),
    "fieldbusctl": ("packaging/man/fieldbusctl.1", "docs/fieldbusctl.md"),
    "ravix_controller_sim": ("packaging/man/ravix_controller_sim.1", "docs/simulator.md"),
}


def read(path):
    with open(os.path.join(SOURCE, path), encoding="utf-8") as f:
        return f.read()


def manual_text(path):
    """The page's source with roff's escapes of '-' undone and fonts dropped."""
    text = read(path).replace("\\-", "-").replace("\\(hy", "-")
    return re.sub(r"\\f[BIRP]", "", text)


def help_text(program):
    result = subprocess.run([PROGRAMS[program], "--help"], capture_output=True, text=True, timeout=10)
    if result.returncode != 0:
        raise AssertionError("%s --help exited %d: %s" % (program, result.returncode, result.stderr))
    return result.stdout


def named(text, word):
    return re.search(r"(?<![\w-])" + re.escape(word) + r"(?![\w-])", text) is not None


class ProgramsDocumentedTest(unittest.TestCase):
    def test_every_option_is_in_the_manual_page_and_the_docs(self):
        for program, pages in PAGES.items():
            options = set(re.findall(r"(?<![\w-])--[a-z][a-z-]*", help_text(program)))
            self.assertTrue(options, program)
            for page in pages:
                text = manual_text(page) if page.startswith("packaging") else read(page)
                missing = sorted(o for o in options if not named(text, o))
                self.assertEqual(missing, [], "%s: options of --help missing from %s" % (program, page))

    def test_every_simulator_command_is_in_the_manual_page_and_the_docs(self):
        text = help_text("ravix_controller_sim")
        table = text[text.index("Control lines"):]
        commands = set(re.findall(r"^  ([a-z][a-z-]*)(?: |$)", table, re.MULTILINE))
        self.assertIn("toggle", commands)
        manual = manual_text(PAGES["ravix_controller_sim"][0])
        manual_commands = manual[manual.index(".SH COMMANDS"):]
        docs = read(PAGES["ravix_controller_sim"][1])
        for command in sorted(commands):
            # In the manual, each command heads an entry: ".B quit", ".BI set ...".
            self.assertRegex(manual_commands, r"\n\.B[IR]? %s(?![\w-])" % re.escape(command),
                             "%s missing from the manual page's commands" % command)
            self.assertRegex(docs, r"`%s(?![\w-])" % re.escape(command),
                             "%s missing from docs/simulator.md" % command)


if __name__ == "__main__":
    SOURCE = sys.argv[1]
    PROGRAMS.update(zip(["fieldbus_daemon", "fieldbusctl", "ravix_controller_sim"], sys.argv[2:5]))
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[5:])
