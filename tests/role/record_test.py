# The role's records, on every Python the role's hosts may have (3.6 on): a journal's last run
# found whatever ends it, the counts, the lines of a record, and the diff.
# Run as: python3 tests/role/record_test.py
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "ansible", "roles",
                                "parmconv", "module_utils"))
import parmconv_record  # noqa: E402

BEGUN = '{"journal": "begun", "time": "2027-01-02T22:10:00Z", "version": "1.0.0", ' \
    '"task": "convert"}'
ENDED = '{"journal": "ended", "time": "2027-01-02T22:10:04Z", "summary": "..."}'
A = '{"directory": "/srv/a", "outcome": "converted", "line": "/srv/a: converted"}'
B = '{"directory": "/srv/b", "outcome": "failed", "reason": "x", "line": "/srv/b: failed: x"}'
C = '{"directory": "/srv/c", "outcome": "compatible", "line": "/srv/c: already compatible"}'


class LastRun(unittest.TestCase):
    # (journal, the last run's installations by directory, whether it finished), or None.
    CASES = [
        ("", None),
        (A + "\n", None),  # lines of no run
        (BEGUN + "\n" + A + "\n" + ENDED + "\n", (["/srv/a"], True)),
        (BEGUN + "\n" + A + "\n" + B + "\n", (["/srv/a", "/srv/b"], False)),
        # the last of two runs, which did not finish
        (BEGUN + "\n" + A + "\n" + ENDED + "\n" + BEGUN + "\n" + C + "\n", (["/srv/c"], False)),
        # a line cut short as the machine lost power, and no line end
        (BEGUN + "\n" + A + "\n" + B[:30], (["/srv/a"], False)),
        (BEGUN + "\n" + A, (["/srv/a"], False)),
        # what follows a run's end belongs to no run
        (BEGUN + "\n" + ENDED + "\n" + A + "\n", ([], True)),
        ("[1, 2]\n\"text\"\n" + BEGUN + "\n", ([], False)),
        # a name that holds the text of a run's first line is no run's first line
        (BEGUN + "\n" + '{"directory": "/srv/\\n{\\"journal\\": \\"begun\\"}", '
         '"outcome": "converted"}\n', (['/srv/\n{"journal": "begun"}'], False)),
        # a run's first line cut short, the next run's glued to it: the run before is the last
        (BEGUN + "\n" + A + "\n" + ENDED + "\n" + BEGUN[:30] + BEGUN + "\n" + C + "\n",
         (["/srv/a"], True)),
        (BEGUN[:30] + BEGUN + "\n" + C + "\n", None),
    ]

    def test_cases(self):
        for journal, expected in self.CASES:
            with self.subTest(journal=journal):
                run = parmconv_record.last_run(journal)
                if expected is None:
                    self.assertIsNone(run)
                    continue
                self.assertEqual(run[0]["time"], "2027-01-02T22:10:00Z")
                self.assertEqual([one["directory"] for one in run[1]], expected[0])
                self.assertEqual(run[2] is not None, expected[1])


class Records(unittest.TestCase):
    def test_counts(self):
        objects = [json.loads(line) for line in (A, B, C, A)] + [
            {"outcome": "same-file"}, {"outcome": "not-searched"}, {"outcome": "strange"}]
        counts = parmconv_record.counted(objects)
        self.assertEqual((counts["converted"], counts["failed"], counts["compatible"],
                          counts["same_file"], counts["not_searched"], counts["installations"]),
                         (2, 2, 1, 1, 1, 5))

    def test_a_line_carries_who_when_and_which_version(self):
        line = parmconv_record.record_line(
            {"directory": "/srv/\udcff", "outcome": "converted"}, "alpha",
            "2027-01-02T22:10:00Z", "1.0.0", False, True)
        self.assertEqual(line, '{"host": "alpha", "run": "2027-01-02T22:10:00Z", "version": '
                               '"1.0.0", "preview": false, "finished": true, "directory": '
                               '"/srv/\\udcff", "outcome": "converted"}\n')
        self.assertEqual(json.loads(line)["directory"].encode("utf-8", "surrogateescape"),
                         b"/srv/\xff")

    def test_an_unfinished_run_is_told(self):
        text = parmconv_record.unfinished_text(
            json.loads(BEGUN), [json.loads(line) for line in (A, A, B)])
        self.assertEqual(text, "an earlier run, begun 2027-01-02T22:10:00Z with parmconv 1.0.0, "
                               "did not finish: it reached 3 installations (2 converted, 1 "
                               "failed); their lines are in this run's record")


class RunFailure(unittest.TestCase):
    HELD = "parmconv-all: /srv: another run of parmconv-all is converting it, as process 7 " \
        "(give --wait to wait for it)"
    # (status, whether anything was reported, standard error's lines, the failure or None)
    CASES = [
        (0, True, ["3 installations: 3 converted, 0 already compatible, 0 failed"], None),
        (0, False, ["no installation found under /srv"], None),
        (1, True, ["3 installations: 2 converted, 0 already compatible, 1 failed"], None),
        (1, True, ["parmconv-all: warning: x", "1 installation: 0 converted, ..."], None),
        (1, False, [HELD], "parmconv-all: /srv: another run of parmconv-all is converting it, "
                           "as process 7 (set parmconv_wait to true to wait for it)"),
        # a usage error is no empty success, and its reason is not the hint that follows it
        (2, False, ["parmconv-all: /srv/x: Not a directory",
                    "Try 'parmconv-all --help' for more."],
         "parmconv-all: /srv/x: Not a directory"),
        (255, True, ["parmconv-all: standard output: Broken pipe", "2 installations: ..."],
         "parmconv-all: standard output: Broken pipe"),
        (-9, False, [""], "parmconv-all ended with -9"),
        (-9, True, ["cut"], "parmconv-all ended with -9: cut"),
    ]

    def test_cases(self):
        for status, reported, err, expected in self.CASES:
            with self.subTest(status=status, err=err):
                self.assertEqual(parmconv_record.run_failure(status, reported, err), expected)


class FailuresAndNotes(unittest.TestCase):
    def test_failures_and_what_needs_a_look(self):
        objects = [json.loads(B), json.loads(A), json.loads(C)] + [
            {"outcome": "not-searched", "line": "/srv/d: not searched: Permission denied"},
            {"outcome": "not-entered", "line": "/srv/e: not entered: a link"},
            {"outcome": "converted", "warning": "short", "line": "/srv/f: converted; short"},
            {"outcome": "compatible", "leftover": "x", "line": "/srv/g: already compatible; x"},
            {"outcome": "converted", "unsynced": "x", "line": "/srv/h: converted; not synced"},
            {"outcome": "failed", "left_behind": "x", "line": "/srv/i: failed: y; x left"},
        ]
        failures, notes = parmconv_record.failures_and_notes(objects)
        self.assertEqual(failures, ["/srv/b: failed: x", "/srv/d: not searched: Permission denied",
                                    "/srv/i: failed: y; x left"])
        self.assertEqual(notes, ["/srv/f: converted; short", "/srv/g: already compatible; x",
                                 "/srv/h: converted; not synced"])


class Diff(unittest.TestCase):
    def test_what_changes_and_no_more_than_shown(self):
        objects = [
            {"outcome": "would-convert", "file": "CALPARM.DAT", "line": "/srv/b: would convert"},
            {"outcome": "would-convert", "file": "calparm.dat", "line": "/srv/a: would convert"},
            json.loads(B), json.loads(C),
            {"outcome": "converted", "line": "/srv/d: converted; backed up as calparm.dat.bak"},
        ]
        self.assertEqual(parmconv_record.diff_of(objects, True)["prepared"],
                         "/srv/a: would convert, keeping calparm.dat.bak\n"
                         "/srv/b: would convert, keeping CALPARM.DAT.bak\n"
                         "/srv/d: converted; backed up as calparm.dat.bak\n")
        self.assertEqual(parmconv_record.diff_of(objects, False, shown=1)["prepared"],
                         "/srv/a: would convert\n... and 2 more, in the record\n")
        self.assertEqual(parmconv_record.diff_of([json.loads(C)], True)["prepared"], "")


if __name__ == "__main__":
    unittest.main()
