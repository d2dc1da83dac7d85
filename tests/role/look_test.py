# The role's look at a host: the shell command run by each shell a host may have, over fake
# package tools and a fake tarball, and its output read, on every Python the role's hosts may
# have (3.6 on). Run as: python3 tests/role/look_test.py
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "ansible", "roles",
                                "parmconv", "module_utils"))
import parmconv_host  # noqa: E402

# (what the look printed, the paths given, what is read from it)
READ = [
    ("architecture x86_64\nrelease ID=debian\nbin apt-get\nbin rpm-but-unknown\n"
     "deb 0 install ok installed 1.0.0\nrpm 127 \n",
     [], {"architecture": "x86_64", "package_manager": "apt",
          "installed": {"deb": "1.0.0", "rpm": "", "tar.gz": ""}, "missing": []}),
    ("architecture aarch64\nrelease ID=\"rocky\"\nrelease ID_LIKE=\"rhel centos fedora\"\n"
     "bin dnf\nbin yum\ndeb 127 \nrpm 0 1.0.0-1.el8\ntar.gz 0 parmconv-all 0.9.0\n",
     [], {"architecture": "aarch64", "package_manager": "dnf",
          "installed": {"deb": "", "rpm": "1.0.0-1.el8", "tar.gz": "0.9.0"}, "missing": []}),
    # A package removed but for its configuration, and a tarball that answers oddly.
    ("architecture x86_64\nrelease ID=ubuntu\nbin apt-get\ndeb 0 deinstall ok config-files 1.0.0\n"
     "rpm 1 package parmconv is not installed\ntar.gz 0 something else\n",
     [], {"architecture": "x86_64", "package_manager": "apt",
          "installed": {"deb": "", "rpm": "", "tar.gz": ""}, "missing": []}),
    # Another distribution's tools do not count; with no os-release, whatever is there.
    ("architecture x86_64\nrelease ID=opensuse-leap\nrelease ID_LIKE=\"suse opensuse\"\n"
     "bin apt-get\nbin zypper\n", [],
     {"architecture": "x86_64", "package_manager": "zypper",
      "installed": {"deb": "", "rpm": "", "tar.gz": ""}, "missing": []}),
    ("architecture x86_64\nrelease ID=debian\nbin dnf\n", [],
     {"architecture": "x86_64", "package_manager": "none",
      "installed": {"deb": "", "rpm": "", "tar.gz": ""}, "missing": []}),
    ("architecture x86_64\nbin dnf\nbin zypper\n", [],
     {"architecture": "x86_64", "package_manager": "dnf",
      "installed": {"deb": "", "rpm": "", "tar.gz": ""}, "missing": []}),
    # Paths by their index, a name never read back from the host; one not looked at is missing.
    ("architecture x86_64\npath 0 directory\npath 1 other\npath 2 missing\n",
     ["/srv/a", "/srv/b\nline", "/srv/c", "/srv/d"],
     {"architecture": "x86_64", "package_manager": "none",
      "installed": {"deb": "", "rpm": "", "tar.gz": ""},
      "missing": ["/srv/b\nline: Not a directory", "/srv/c: No such file or directory",
                  "/srv/d: not looked at"]}),
]

FAKE_TOOL = """#!/bin/sh
printf '%s' "$FAKE_OUT"
exit "$FAKE_STATUS"
"""


def fake(path, text):
    with open(path, "w") as out:
        out.write(text)
    os.chmod(path, stat.S_IRWXU)


class ReadLook(unittest.TestCase):
    def test_cases(self):
        for text, paths, expected in READ:
            self.assertEqual(parmconv_host.read_look(text, paths), expected, text)


class RunLook(unittest.TestCase):
    """The look run by each shell there is, over a fake dpkg-query, rpm and tarball."""

    def setUp(self):
        self.scratch = tempfile.mkdtemp()
        self.tools = os.path.join(self.scratch, "tools")
        self.prefix = os.path.join(self.scratch, "prefix")
        os.makedirs(self.tools)
        os.makedirs(os.path.join(self.prefix, "bin"))
        fake(os.path.join(self.tools, "dpkg-query"),
             "#!/bin/sh\nprintf 'install ok installed 1.0.0~rc1\\npath 1 directory'\n")
        fake(os.path.join(self.tools, "rpm"), "#!/bin/sh\necho 'not installed' >&2\nexit 1\n")
        fake(os.path.join(self.prefix, "bin", "parmconv-all"),
             "#!/bin/sh\n[ \"$1\" = --version ] && echo 'parmconv-all 0.9.0'\n")
        self.paths = [self.scratch, os.path.join(self.tools, "rpm"),
                      os.path.join(self.scratch, "gone\n\x1b[31mred"), "-n", "$(touch x)"]

    def tearDown(self):
        shutil.rmtree(self.scratch)

    def test_each_shell(self):
        shells = [path for path in ("/bin/sh", "/bin/dash", "/bin/bash", "/bin/busybox")
                  if os.path.exists(path)]
        self.assertIn("/bin/sh", shells)
        for shell in shells:
            argv = parmconv_host.look_argv(self.prefix, self.paths)
            argv[0:2] = [shell, "sh", "-c"] if shell.endswith("busybox") else [shell, "-c"]
            done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  cwd=self.scratch, universal_newlines=True,
                                  env={"PATH": self.tools + ":/usr/bin:/bin"})
            self.assertEqual((done.returncode, done.stderr), (0, ""), shell)
            looked = parmconv_host.read_look(done.stdout, self.paths)
            self.assertEqual(looked["architecture"], os.uname().machine, shell)
            self.assertEqual(looked["installed"],
                             {"deb": "1.0.0~rc1", "rpm": "", "tar.gz": "0.9.0"}, shell)
            self.assertEqual(looked["missing"], [
                self.paths[1] + ": Not a directory",
                self.paths[2] + ": No such file or directory",
                "-n: No such file or directory", "$(touch x): No such file or directory"], shell)
            self.assertFalse(os.path.exists(os.path.join(self.scratch, "x")), shell)


if __name__ == "__main__":
    unittest.main()
