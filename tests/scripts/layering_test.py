#!/usr/bin/env python3
"""The build keeps the layers: a unit that includes a header of a layer above its own does not
compile. Each case takes the build's own command for a unit of one layer (from the build's
compile_commands.json), gives it a source that includes one header, and preprocesses it: a
header of the unit's own layer or of one below it is found, one of a layer above is missing,
and the compiler fails on it as the build would.

    layering_test.py BUILD_DIR/compile_commands.json
"""
import json
import os
import shlex
import subprocess
import sys
import tempfile
import unittest

COMMANDS = sys.argv[1]

# (a unit whose command is borrowed, the header it tries, whether the build takes it)
CASES = [
    ("platform/paths.cpp", "common/u_Registry.h", False),
    ("common/u_Setup.cpp", "service/net/pop3.h", False),
    ("common/u_Setup.cpp", "platform/registry/registry.h", True),
    ("service/net/pop3.cpp", "common/u_Setup.h", False),
    ("service/net/pop3.cpp", "service/connect/u_Connect.h", False),
    ("service/oauth/u_OAuth.cpp", "common/u_Accounts.h", False),
    ("service/oauth/u_OAuth.cpp", "service/net/net_errors.h", True),
    ("service/connect/u_Connect.cpp", "service/mail/u_Mail.h", False),
    ("service/connect/u_Connect.cpp", "service/oauth/u_OAuth.h", True),
    ("service/mail/u_Mail.cpp", "service/scheduler/u_ReqThread.h", False),
    ("service/mail/u_Mail.cpp", "service/host/u_Service.h", False),
    ("service/mail/u_Mail.cpp", "service/host/u_EventSink.h", True),
    ("service/mail/u_Mail.cpp", "service/net/pop3.h", True),
    ("service/host/u_Service.cpp", "service/mail/u_Mail.h", False),
    ("service/scheduler/u_ReqThread.cpp", "service/mail/u_Mail.h", True),
    ("service/scheduler/u_ReqThread.cpp", "console/u_ServiceControl.h", False),
    ("console/u_ServiceControl.cpp", "service/mail/u_Mail.h", False),
    ("console/u_ServiceControl.cpp", "service/scheduler/u_KestrinService.h", False),
    ("console/u_ServiceControl.cpp", "service/connect/u_Connect.h", True),
    ("service/ctl/u_CtlStore.cpp", "console/u_ServiceControl.h", False),
    ("service/ctl/u_CtlStore.cpp", "service/mail/u_Mail.h", False),
    ("service/ctl/u_CtlStore.cpp", "service/connect/u_Connect.h", True),
    ("service/mail/u_Mail.cpp", "service/ctl/u_CtlStore.h", False),
]

# The arguments that name outputs: dropped, so that a case writes nothing into the build.
OUTPUT_OPTIONS = {"-o", "-MF", "-MT", "-MQ"}


def unit_command(entries, unit):
    """The build's command for `unit`, without its compiler launcher, outputs and source."""
    for entry in entries:
        if entry["file"].endswith("/" + unit):
            args = entry.get("arguments") or shlex.split(entry["command"])
            break
    else:
        raise AssertionError(f"no command for {unit} in {COMMANDS}")
    if os.path.basename(args[0]) == "ccache":
        args = args[1:]
    kept, skip = [], False
    for arg in args:
        if skip:
            skip = False
        elif arg in OUTPUT_OPTIONS:
            skip = True
        elif arg not in ("-c", "-MD", "-MMD") and not arg.endswith("/" + unit):
            kept.append(arg)
    return kept, entry["directory"]


class Layering(unittest.TestCase):
    def test_a_unit_includes_only_its_own_layer_and_those_below(self):
        with open(COMMANDS) as f:
            entries = json.load(f)
        with tempfile.TemporaryDirectory() as work:
            for number, (unit, header, allowed) in enumerate(CASES):
                with self.subTest(unit=unit, header=header):
                    source = os.path.join(work, f"case{number}.cpp")
                    with open(source, "w") as f:
                        f.write(f'#include "{header}"\n')
                    command, directory = unit_command(entries, unit)
                    result = subprocess.run([*command, "-E", source, "-o", os.devnull],
                                            cwd=directory, capture_output=True, text=True,
                                            timeout=120)
                    if allowed:
                        self.assertEqual(result.returncode, 0, result.stderr)
                    else:
                        self.assertNotEqual(result.returncode, 0, f"{unit} may include {header}")
                        self.assertIn(f"{header}: No such file or directory", result.stderr)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
