# The role's rule of versions, as Debian and RPM order them, on every Python the role's hosts
# may have (3.6 on). Run as: python3 tests/role/versions_test.py
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "ansible", "roles",
                                "parmconv", "module_utils"))
import parmconv_package  # noqa: E402

# Each pair in order, the first before the second, as dpkg --compare-versions has them.
BEFORE = [
    ("1.0.9", "1.0.10"),
    ("1.0.0~rc1", "1.0.0"),
    ("1.0.0~rc1", "1.0.0-1"),
    ("1.0.0~~", "1.0.0~"),
    ("1.0.0-1", "1.0.0-2"),
    ("1.0.0-9", "1.0.0-10"),
    ("1.0", "1.0.0"),
    ("1.0.0", "1.0.0a"),
    ("1.0.0a", "1.0.0+b"),
    ("9.9.9", "1:0.1"),
    ("1.0.0-1", "1.0.0-1.el8"),
    ("0.9.0", "1.0.0"),
]
SAME = [("1.0.0", "1.0.0"), ("1.00.0", "1.0.0"), ("0:1.0.0", "1.0.0"), ("1.0.0-0", "1.0.0")]
UPSTREAM = [("1.0.0", "1.0.0"), ("1.0.0-1", "1.0.0"), ("1:2.0-3", "2.0"), ("1.0-rc-2", "1.0-rc")]
ODD = ["", "-", ":", "x:y", "1.0²", "１.０", "~", "1..0", "--1"]


class CompareVersions(unittest.TestCase):
    def test_orders_as_debian_does(self):
        for first, second in BEFORE:
            self.assertEqual(parmconv_package.compare_versions(first, second), -1, (first, second))
            self.assertEqual(parmconv_package.compare_versions(second, first), 1, (second, first))

    def test_takes_equal_versions_for_the_same(self):
        for first, second in SAME:
            self.assertEqual(parmconv_package.compare_versions(first, second), 0, (first, second))

    def test_takes_the_revision_and_the_epoch_off(self):
        for version, upstream in UPSTREAM:
            self.assertEqual(parmconv_package.upstream_version(version), upstream, version)

    def test_answers_any_text_without_an_error(self):
        for text in ODD:
            for other in ODD + ["1.0.0"]:
                self.assertIn(parmconv_package.compare_versions(text, other), (-1, 0, 1))


if __name__ == "__main__":
    unittest.main()
