"""tlsfuzzer against the real binary, with an RSA certificate.

tlsfuzzer (with tlslite-ng) is not packaged by Debian; it is a test tool kept
beside the clone, in ../shared/tools/tlsfuzzer/ from the repository's root,
and never copied into it. Without it the test is skipped and says so. Its
scripts run as modules (`python3 -m tlsfuzzer._apps.test_...`), and every
script runs all of its probes (`-n 0`), so the figures are the same on every
run. tlslite needs python3-ecdsa (scripts/setup.sh installs it).

Each script's probes must pass, or be named in EXPECTED_TO_FAIL with the
text of the failure tlsfuzzer reports (passed on as `-x NAME -X TEXT`) and a
one-line reason: only where RFC 8446 leaves the server a choice, where our TLS
policy refuses on purpose, or where the handshake (OpenSSL's, not ours) answers
otherwise. A probe listed there that passes fails the test too, so the table
cannot go stale.

A test build with our own TLS 1.3 records off (CMake option
TRIVANE_OPENSSL_RECORDS, which the environment variable of the same name
reports) must give the same results but for the entries marked
WITH_OPENSSL_RECORDS: the differences docs/architecture.md lists ("Where our records differ
from OpenSSL 3.0's")."""

import os
import re
import signal
import subprocess
import sys
import time
import unittest

from harness import PORT, ServerCase

TOOL_DIR = "../shared/tools/tlsfuzzer"  # from the repository's root
REPO_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TLSFUZZER = os.path.normpath(os.path.join(REPO_ROOT, TOOL_DIR))
SCRIPT_TIMEOUT = 300.0  # one script; the longest takes about 20 s in the release build

# The length of the server's answer to tlsfuzzer's "GET / HTTP/1.0": status
# line, Date, Content-Length: 0 and Connection: close.
ANSWER_SIZE = 94

# (script, extra options). The TLS 1.2 scripts negotiate ECDHE (-d): the
# server offers no RSA key exchange.
SCRIPTS = [
    ("test-tls13-conversation", []),
    ("test-tls13-keyupdate", []),
    ("test-tls13-record-layer-limits", []),
    ("test-tls13-record-padding", []),
    ("test-tls13-zero-length-data", []),
    ("test-tls13-zero-content-type", []),
    ("test-tls13-count-tickets", ["-t", "1"]),  # one ticket per full handshake
    ("test-tls13-session-resumption", ["-d"]),
    ("test-tls13-ccs", []),
    ("test-tls13-multiple-ccs-messages", []),
    ("test-tls13-empty-alert", []),
    ("test-tls13-unencrypted-alert", []),
    ("test-tls13-finished", []),
    ("test-tls13-connection-abort", []),
    ("test-tls13-hrr", []),
    ("test-tls13-legacy-version", []),
    ("test-tls13-nociphers", []),
    ("test-conversation", ["-d"]),
    ("test-record-layer-fragmentation", ["-d"]),
    ("test-message-skipping", ["-d"]),
    ("test-ccs", ["-d"]),
    ("test-zero-length-data", ["-d"]),
    ("test-record-size-limit", ["--reply-AD-size", str(ANSWER_SIZE)]),
]

# Reasons shared by several probes.
OPENSSL_FINISHED = ("the handshake is OpenSSL's: a Finished longer than its 64-byte maximum gets "
                    "illegal_parameter (the message is refused by size before it is parsed)")
NO_RECORD_SIZE_LIMIT = ("OpenSSL 3.0 does not implement record_size_limit (RFC 8449) and ignores it, "
                        "as RFC 8446 §4.2 lets a server do with an extension it does not support")
POLICY_VERSIONS = "our TLS policy: TLS 1.2 and 1.3 only under the default settings"
POLICY_ECDHE = "our TLS policy: ECDHE key exchange only, so TLS 1.2 with RSA key exchange is refused"


def _finished_padding():
    """test-tls13-finished's Finished messages padded past 64 bytes with zeros."""
    sizes = {"TLS_AES_128_GCM_SHA256": ["0, pad_right 48", "0, pad_right 16348", "0, pad_right 131072",
                                        "0, pad_right 196608", "0, pad_right 16777183", "48, pad_right 0",
                                        "16348, pad_right 0"],
             "TLS_AES_256_GCM_SHA384": ["0, pad_right 32", "0, pad_right 48", "0, pad_right 16332",
                                        "0, pad_right 131072", "0, pad_right 196608", "0, pad_right 16777167",
                                        "32, pad_right 0", "48, pad_right 0", "16332, pad_right 0"]}
    return {f"padding - cipher {suite}, pad_byte 0, pad_left {size}": ("illegal_parameter", OPENSSL_FINISHED)
            for suite, cases in sizes.items() for size in cases}


def _record_size_limit():
    """test-record-size-limit: {probe: (failure text, reason)}."""
    unsupported = ["HRR sanity", "Invalid value in extension in TLS 1.3", "added extension in 2nd CH in HRR handshake",
                   "change size in TLS 1.3 session resumption", "check if server accepts maximum size in TLS 1.3",
                   "check if server accepts minimal size in TLS 1.3", "check server sent size in TLS 1.3",
                   "check server sent size in TLS 1.3 with max_fragment_length",
                   "drop extension in TLS 1.3 session resumption", "empty extension in TLS 1.3",
                   "modified extension in 2nd CH in HRR handshake", "padded extension in TLS 1.3",
                   "removed extension in 2nd CH in HRR handshake", "too large record payload in TLS 1.3",
                   "too large record payload in TLS 1.3 with padding"]
    rsa_key_exchange = ["sanity", "Invalid value in extension in TLS 1.2", "change size in TLS 1.2 resumption",
                        "check if server accepts maximum size in TLS 1.2",
                        "check if server accepts minimal size in TLS 1.2", "check interaction with sha256 prf",
                        "check interaction with sha384 prf", "check server sent size in TLS 1.2",
                        "check server sent size in TLS 1.2 with max_fragment_length",
                        "drop extension in TLS 1.2 resumption", "empty extension in TLS 1.2",
                        "padded extension in TLS 1.2", "renegotiation with changed limit",
                        "renegotiation with dropped extension", "too large record in TLS 1.2"]
    old_versions = [f"{check} in TLS {version}" for version in ("1.0", "1.1")
                    for check in ("check if server accepts maximum size", "check if server accepts minimal size",
                                  "check server sent size")]
    old_versions += [f"check server sent size in TLS {version} with max_fragment_length" for version in ("1.0", "1.1")]
    table = {probe: (None, NO_RECORD_SIZE_LIMIT) for probe in unsupported}
    table.update({probe: ("handshake_failure", POLICY_ECDHE) for probe in rsa_key_exchange})
    table.update({probe: ("protocol_version", POLICY_VERSIONS) for probe in old_versions})
    return table


# Marks an entry that holds in the build with OpenSSL's records only.
WITH_OPENSSL_RECORDS = "with OpenSSL's records"

# {script: {probe: (text tlsfuzzer's failure must contain or None, reason[, WITH_OPENSSL_RECORDS])}}
EXPECTED_TO_FAIL = {
    "test-tls13-finished": _finished_padding(),
    "test-tls13-keyupdate": {
        "app data split, conversation with KeyUpdate msg":
            ("Alert(warning, close_notify)",
             "OpenSSL answers a KeyUpdate request with its next write, ours at once (RFC 8446 §4.6.3 allows "
             "both); the client waits for it, the server for the rest of the request", WITH_OPENSSL_RECORDS),
        "large KeyUpdate message":
            ('received "illegal_parameter"', "OpenSSL's records refuse a KeyUpdate too long by its size, with "
                                             "illegal_parameter; ours say decode_error (RFC 8446 §6)",
             WITH_OPENSSL_RECORDS),
    },
    "test-tls13-record-layer-limits": {
        f"max size payload (2**14) of Finished msg, with 16348 bytes of left padding, cipher {suite}":
            ('received "illegal_parameter"', OPENSSL_FINISHED)
        for suite in ("TLS_AES_128_GCM_SHA256", "TLS_CHACHA20_POLY1305_SHA256")
    } | {
        f"max size of Finished msg, with 16587 bytes of record layer padding {suite}":
            ('received "close_notify"',
             "the handshake's records are OpenSSL's, which limits the plaintext after removing the padding "
             "(RFC 8446 §5.4 bounds what a sender pads, naming no alert): the Finished is taken, and the "
             "connection waits for a request until its read deadline")
        for suite in ("TLS_AES_128_GCM_SHA256", "TLS_CHACHA20_POLY1305_SHA256")
    } | {
        f"too big plaintext, size: 2**14 - 8, with an additional 9 bytes of padding, cipher {suite}":
            ("ApplicationData", "OpenSSL's records limit the content, not content and padding "
                                "(RFC 8446 §5.4): the request is answered", WITH_OPENSSL_RECORDS)
        for suite in ("TLS_AES_128_GCM_SHA256", "TLS_CHACHA20_POLY1305_SHA256")
    },
    "test-tls13-multiple-ccs-messages": {
        # tlslite sends these ChangeCipherSpec records with a record version OpenSSL refuses.
        probe: (None, "the handshake is OpenSSL's: decode_error for the record version of tlslite's extra "
                      "ChangeCipherSpec (or a reset, when the client is still sending as the server closes)")
        for probe in ("sanity with one CCS message", "second CCS before client finished",
                      "multiple CCS Messages in one TCP packet", "CH and multiple CCS Messages in one TCP packet",
                      "multiple CCS Messages in one TLS record")
    },
    "test-tls13-legacy-version": {
        "version (3, 0)": ('received "handshake_failure"',
                           "the handshake is OpenSSL's: an SSL 3.0 legacy_version gets handshake_failure"),
    },
    "test-tls13-session-resumption": {
        "session resumption - PSK_ONLY": ("pre_shared_key",
                                          "our TLS policy: resumption only with (EC)DHE (psk_dhe_ke), "
                                          "for forward secrecy; psk_ke alone gets a full handshake"),
    },
    "test-record-size-limit": _record_size_limit(),
}


# Probes whose outcome is a race on the wire, listed above as expected to fail and
# sometimes passing: OpenSSL refuses the 16 MiB Finished on its first record and the
# connection closes with most of it unread, so the client meets the alert, or a reset
# that it counts as the close it expected, depending on which it reads first.
RACING = {
    ("test-tls13-finished", f"padding - cipher {suite}, pad_byte 0, pad_left 0, pad_right {size}")
    for suite, size in (("TLS_AES_128_GCM_SHA256", 16777183), ("TLS_AES_256_GCM_SHA384", 16777167))
}


def openssl_records():
    """Whether the binary is the test build that keeps OpenSSL's records."""
    return os.environ.get("TRIVANE_OPENSSL_RECORDS") == "1"


def expected_to_fail(script):
    """{probe: (text, reason)} for this build."""
    return {probe: entry[:2] for probe, entry in EXPECTED_TO_FAIL.get(script, {}).items()
            if len(entry) == 2 or openssl_records()}

def summary(output):
    """tlsfuzzer's closing figures, and the probes it lists as failed or passed against expectation."""
    figures = {key: int(value)
               for key, value in re.findall(r"^(TOTAL|SKIP|PASS|XFAIL|FAIL|XPASS): (\d+)$", output, re.M)}

    def listed(title):
        block = re.search(rf"^{title}:\n((?:\t.*\n?)*)", output, re.M)
        return re.findall(r"^\t'(.*)'$", block.group(1), re.M) if block else []

    return figures, listed("FAILED"), listed("XPASSED")


class Tlsfuzzer(ServerCase):
    @classmethod
    def setUpClass(cls):
        if not os.path.isdir(os.path.join(TLSFUZZER, "tlsfuzzer", "_apps")):
            reason = f"{TOOL_DIR} not found"
            print(f"skipped: {reason}", file=sys.stderr, flush=True)
            raise unittest.SkipTest(reason)
        super().setUpClass()

    def run_script(self, server, script, options):
        argv = ["env", f"PYTHONPATH={TLSFUZZER}", sys.executable, "-m", "tlsfuzzer._apps." + script.replace("-", "_"),
                "-h", "127.0.0.1", "-p", str(PORT), "-n", "0", *options]
        for probe, (text, _) in expected_to_fail(script).items():
            argv += ["-x", probe] + (["-X", text] if text else [])
        started = time.monotonic()
        try:
            out = server.run(argv, timeout=SCRIPT_TIMEOUT)
        except subprocess.TimeoutExpired as e:
            return None, f"{script}: still running after {SCRIPT_TIMEOUT:.0f} s\n" + \
                (e.stdout or b"").decode(errors="replace")[-4000:]
        return (out, time.monotonic() - started), None

    def test_every_probe_passes_or_is_listed_with_its_reason(self):
        server = self.start(cert="rsa-cert.pem", key="rsa-key.pem")
        problems = []
        totals = {"TOTAL": 0, "PASS": 0, "XFAIL": 0}
        for script, options in SCRIPTS:
            result, problem = self.run_script(server, script, options)
            if problem:
                problems.append(problem)
                continue
            out, seconds = result
            output = out.stdout.decode(errors="replace")
            figures, failed, xpassed = summary(output)
            for key in totals:
                totals[key] += figures.get(key, 0)
            print(f"tlsfuzzer {script}: {figures.get('TOTAL', '?')} probes, {figures.get('PASS', '?')} passed, "
                  f"{figures.get('XFAIL', '?')} expected to fail ({seconds:.1f} s)", file=sys.stderr, flush=True)
            xpassed = [p for p in xpassed if (script, p) not in RACING]
            if (out.returncode != 0 and (failed or xpassed or not figures.get("XPASS"))) or not figures:
                detail = [f"  failed: {p}" for p in failed] + \
                         [f"  listed as expected to fail, but passed: {p}" for p in xpassed]
                if not detail:
                    detail = [(output + out.stderr.decode(errors="replace"))[-4000:]]
                problems.append(f"{script} (exit {out.returncode}):\n" + "\n".join(detail))
            if not server.alive():
                problems.append(f"the server died during {script}: {server.log.lines()[-40:]}")
                break
        print(f"tlsfuzzer: {totals['TOTAL']} probes, {totals['PASS']} passed, {totals['XFAIL']} expected to fail",
              file=sys.stderr, flush=True)
        if problems:
            self.fail("\n".join(problems))

        # It shuts down cleanly after all of it, with no sanitizer report in the ASan build.
        server.send_signal(signal.SIGTERM)
        self.assertEqual(server.wait(10), 0, server.log.lines()[-40:])
        reports = [line for line in server.log.lines() if "Sanitizer" in line or "runtime error" in line]
        self.assertEqual(reports, [], server.log.lines()[-80:])


if __name__ == "__main__":
    unittest.main()
