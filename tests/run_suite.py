"""Runs unittest suites for CTest so that Passed means every case ran.

Usage: python3 run_suite.py <test module or name>... (run from the folder
that holds the modules; the Wine scripts call verdict() themselves).

CTest marks a test one way only, so the verdict is: Failed when a case
failed or errored (or passed though expected to fail); Skipped (exit code
SKIPPED, which the registration maps with SKIP_RETURN_CODE) when no case
failed but any was skipped, by its own skip, its class's or its module's,
even where the others ran; Passed only when every case ran and passed. The
last lines of the output always say how many cases ran and which did not,
with the reason, so a partly skipped suite shows both what ran and what did
not. CTest shows no output of a skipped test, so when QEL_SKIP_REPORT names
a file, a skipped suite also leaves its reasons there (and a suite that ran
whole removes it); ./test prints those files under CTest's summary.
"""
import os
import sys
import unittest

SKIPPED = 77   # CTest's mark for a skipped test (SKIP_RETURN_CODE)


class Steps(unittest.TestCase):
    """Cases that are the steps of one story, run in name order, each from
    where the one before left off: after a step fails, the later ones are
    skipped naming it rather than failing again for its reason."""
    failed = None   # the step that failed, set on the subclass

    def setUp(self):
        if self.failed:
            self.skipTest("an earlier step failed: " + self.failed)

    def run(self, result=None):
        failures = len(result.failures) + len(result.errors) if result else 0
        super().run(result)
        if result and len(result.failures) + len(result.errors) > failures:
            type(self).failed = self._testMethodName


def _describe(test):
    # Class and module fixtures that skip are reported as holders named
    # "setUpClass (module.Class)" / "setUpModule (module)".
    if isinstance(test, unittest.TestCase) and not hasattr(test, "test_case"):
        return "%s.%s" % (type(test).__name__, test._testMethodName)
    return str(test)


def verdict(result, total=None):
    """Prints what ran and what was skipped and why; gives the exit code."""
    skipped = result.skipped
    # A case skipped by a decorator or by skipTest() is counted in testsRun;
    # the cases behind a setUpClass or setUpModule that skipped (or failed)
    # never start at all. A skipped subtest leaves its case counted as run.
    whole = {id(t) for t, _ in skipped if isinstance(t, unittest.TestCase) and not hasattr(t, "test_case")}
    never_started = max(0, total - result.testsRun) if total is not None else 0
    ran = result.testsRun - len(whole)
    failed = len(result.failures) + len(result.errors) + len(result.unexpectedSuccesses)
    lines = ["%d case(s) ran, %d failed, %d did not run" % (ran, failed, len(whole) + never_started)]
    lines += ["  skipped %s: %s" % (_describe(test), reason) for test, reason in skipped]
    print("\nsuite: " + "\n".join(lines))
    sys.stdout.flush()
    incomplete = bool(skipped or never_started)
    _report(lines if incomplete else None)
    if failed or not result.wasSuccessful():
        return 1
    if incomplete:
        print("SKIPPED: not every case ran (reasons above)")
        return SKIPPED
    return 0


def skip(reason):
    """For a suite that cannot start at all: says why; gives the exit code."""
    print(reason)
    _report(["nothing ran: " + reason])
    return SKIPPED


def _report(lines):
    path = os.environ.get("QEL_SKIP_REPORT")
    if not path:
        return
    if lines is None:
        if os.path.exists(path):
            os.remove(path)
        return
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write("%s: %s\n" % (os.path.splitext(os.path.basename(path))[0], "\n".join(lines)))


def main(names):
    sys.path.insert(0, os.getcwd())
    suite = unittest.defaultTestLoader.loadTestsFromNames(names)
    result = unittest.TextTestRunner(verbosity=2, stream=sys.stdout).run(suite)
    return verdict(result, suite.countTestCases())


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1:]))
