"""h2spec, the HTTP/2 conformance suite, against the real binary.

h2spec 2.0.0 is not packaged by Debian; it is a test tool kept beside the
clone, in ../shared/tools/h2spec/ from the repository's root, and never
copied into it. Without it the test is skipped and says so.

h2spec writes a JUnit report; each case is named here as h2spec numbers
it, "<section> #<n>" (e.g. "http2/5.1.1 #2"). Every case must pass but the
few listed in EXPECTED_NON_PASSES, which no server answering with an empty
body can pass."""

import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import xml.etree.ElementTree as ElementTree
from xml.sax.saxutils import escape

from harness import PORT, ServerCase

TOOL_DIR = "../shared/tools/h2spec"  # from the repository's root
REPO_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
H2SPEC = os.path.normpath(os.path.join(REPO_ROOT, TOOL_DIR, "h2spec"))
CASE_TIMEOUT = 2      # h2spec's wait for each expected frame, in seconds
RUN_TIMEOUT = 180.0   # the whole run: about 10 s in either build, far less than every case timing out

EXPECTED_NON_PASSES = {
    # h2spec skips these itself: each needs DATA from the server to see a flow-control window at work.
    "http2/6.5.3 #1": "skipped by h2spec: the new INITIAL_WINDOW_SIZE shows only in answer DATA",
    "http2/6.9.1 #1": "skipped by h2spec: a window of 1 shows only in answer DATA",
    "http2/6.9.2 #1": "skipped by h2spec: the changed window shows only in answer DATA",
    "http2/6.9.2 #2": "skipped by h2spec: a negative window shows only in DATA held back",
    # They wait for a DATA frame, which an empty answer never sends.
    "generic/2 #2": "waits for answer DATA after a WINDOW_UPDATE on a half-closed stream",
    "generic/2 #3": "waits for answer DATA after a PRIORITY on a half-closed stream",
    # Its streams close with their HEADERS-only answers at once, so the limit is never passed.
    "http2/5.1.2 #1": "needs answers held open for lack of window to exceed the concurrent streams",
}


def read_report(path):
    """{case id: (outcome, title, h2spec's text)}, outcome "passed", "skipped" or "failed"."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    # h2spec writes the expected/actual texts unescaped; frame dumps may hold '<' or '&'.
    text = re.sub(r"<(error|failure)>(.*?)</\1>", lambda m: f"<{m[1]}>{escape(m[2])}</{m[1]}>", text, flags=re.S)
    cases = {}
    for suite in ElementTree.fromstring(text).iter("testsuite"):
        # The cases of a section are numbered from 1, in the order h2spec ran them.
        for n, case in enumerate(suite.iter("testcase"), 1):
            case_id = f"{suite.get('package')} #{n}"
            if case.find("skipped") is not None:
                cases[case_id] = ("skipped", case.get("classname"), "")
                continue
            problem = case.find("error")
            if problem is None:
                problem = case.find("failure")
            cases[case_id] = ("passed", case.get("classname"), "") if problem is None else \
                ("failed", case.get("classname"), problem.text or "")
    return cases


def describe(case_id, outcome, title, text):
    """One case as h2spec would show it: its lines of expected frames, then the actual one."""
    lines = [line.strip() for line in text.strip().splitlines() if line.strip()]
    head = f"{case_id} {title} ({outcome})"
    if len(lines) < 2:
        return f"{head}: {lines[0] if lines else 'no detail'}"
    return f"{head}\n    expected: " + "\n              ".join(lines[:-1]) + f"\n      actual: {lines[-1]}"


class H2spec(ServerCase):
    @classmethod
    def setUpClass(cls):
        if not os.access(H2SPEC, os.X_OK):
            reason = f"{TOOL_DIR} not found"
            print(f"skipped: {reason}", file=sys.stderr, flush=True)
            raise unittest.SkipTest(reason)
        super().setUpClass()

    def test_every_case_passes_but_those_an_empty_answer_cannot(self):
        server = self.start()
        workdir = tempfile.TemporaryDirectory(prefix="trivane-h2spec-")
        self.addCleanup(workdir.cleanup)
        report = os.path.join(workdir.name, "report.xml")

        started = time.monotonic()
        try:
            out = server.run([H2SPEC, "-t", "-k", "-h", "127.0.0.1", "-p", str(PORT), "-o", str(CASE_TIMEOUT),
                              "-j", report], timeout=RUN_TIMEOUT)
        except subprocess.TimeoutExpired as e:
            self.fail(f"h2spec still running after {RUN_TIMEOUT:.0f} s:\n{(e.stdout or b'').decode(errors='replace')}")
        print(f"\nh2spec ran for {time.monotonic() - started:.1f} s", file=sys.stderr, flush=True)
        output = (out.stdout + out.stderr).decode(errors="replace")
        self.assertTrue(os.path.exists(report), f"h2spec wrote no report (exit {out.returncode}):\n{output}")
        cases = read_report(report)
        self.assertGreater(len(cases), 100, output)
        self.assertTrue(server.alive(), server.log.lines()[-80:])  # a crash says more than the cases it failed

        unexpected = [describe(i, outcome, title, text) for i, (outcome, title, text) in cases.items()
                      if outcome != "passed" and i not in EXPECTED_NON_PASSES]
        stale = [f"{i} ({why}): " + ("not in the report" if i not in cases else "now passes")
                 for i, why in EXPECTED_NON_PASSES.items() if i not in cases or cases[i][0] == "passed"]
        if unexpected or stale:
            self.fail(f"{len(unexpected)} h2spec cases not passed:\n" + "\n".join(unexpected) +
                      ("\nlisted as not passing, but:\n" + "\n".join(stale) if stale else ""))

        # It shuts down cleanly after all of it, with no sanitizer report in the ASan build.
        server.send_signal(signal.SIGTERM)
        self.assertEqual(server.wait(10), 0, server.log.lines()[-40:])
        reports = [line for line in server.log.lines() if "Sanitizer" in line or "runtime error" in line]
        self.assertEqual(reports, [], server.log.lines()[-80:])


if __name__ == "__main__":
    unittest.main()
