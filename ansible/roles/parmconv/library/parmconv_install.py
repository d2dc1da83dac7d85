#!/usr/bin/python
# -*- coding: utf-8 -*-
# The parmconv role's look at a host, and its install of parmconv there: which Python runs it,
# which architecture and package manager the host has, which parmconv it has installed, whether
# the directories to convert are there; then, given a package, which way it would go (install,
# upgrade, downgrade, nothing), and in a real run, that way. It parses on every Python, so that
# it can say why it will not run on one older than 3.6.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import os
import platform
import tempfile

from ansible.module_utils.basic import AnsibleModule
from ansible.module_utils.parmconv_python import require_python

try:
    from ansible.module_utils.parmconv_package import (PackageError, READ_ERRORS, read_package,
                                                       compare_versions, upstream_version)
except SyntaxError:  # an old Python: said below
    read_package = None

DOCUMENTATION = r"""
module: parmconv_install
short_description: Look at a host for the parmconv role, and install parmconv there
description:
  - With I(look), tells the host's Python, architecture and package manager, the parmconv it
    has installed (by package and by tarball), and which of I(roots) and I(directories) are
    missing or no directories. Changes nothing.
  - With I(package), installs it, upgrades to it, or with I(allow_downgrade) downgrades to it,
    or leaves the host as it is when it has that version already. A downgrade is refused,
    naming both versions, unless allowed. In check mode it tells which it would do.
  - A Debian package goes in by apt-get (which waits for a busy package manager) or dpkg,
    without python3-apt and without updating the package lists; an RPM by the installer given;
    a tarball by writing its files below I(prefix), making only the directories missing, and
    never touching the mode or owner of one that is there.
  - Needs Python 3.6 or newer on the host.
options:
  look:
    description: Only look at the host.
    type: bool
    default: false
  roots:
    description: Directories to search for installations, to be checked.
    type: list
    elements: str
    default: []
  directories:
    description: Installation directories, to be checked.
    type: list
    elements: str
    default: []
  package:
    description: A parmconv package on the host, a .deb, an .rpm or a tarball.
    type: path
  prefix:
    description: Where a tarball's files go, and where an earlier one's are looked for.
    type: path
    default: /usr/local
  rpm_installer:
    description: The command that installs an RPM, the package's path to follow it.
    type: list
    elements: str
    default: [rpm, --upgrade]
  allow_downgrade:
    description: Install an older version than the one installed.
    type: bool
    default: false
"""

EXAMPLES = r"""
- name: Look at the host, changing nothing
  parmconv_install:
    look: true
    roots: [/srv/installations]
  register: host

- name: Install the package for the host, chosen from a directory of them on the controller
  parmconv_install:
    package_dir: packages
    roots: [/srv/installations]

- name: Install a tarball from the controller below /opt/parmconv, downgrading if need be
  parmconv_install:
    package: packages/parmconv-1.0.0-linux-x86_64.tar.gz
    prefix: /opt/parmconv
    allow_downgrade: true
"""

RETURN = r"""
python:
  description: The Python that ran the module.
  type: str
  returned: always
architecture:
  description: The host's, as Ansible names it (x86_64, aarch64).
  type: str
  returned: always
package_manager:
  description: apt, dnf, dnf5, yum, zypper, or none, as the host's distribution has it.
  type: str
  returned: always
installed:
  description: The parmconv versions installed, by kind (deb, rpm, tar.gz), empty where none.
  type: dict
  returned: always
missing:
  description: Each of roots and directories that is missing or no directory, with why.
  type: list
  returned: always
action:
  description: With a package, what was done, or would be in check mode; install, upgrade,
    downgrade or none.
  type: str
  returned: with a package
version:
  description: The package's version.
  type: str
  returned: with a package
program:
  description: Where parmconv-all is once the package is installed.
  type: str
  returned: with a package
warnings:
  description: A copy of parmconv from a tarball that stays first in PATH beside a package.
  type: list
  returned: with a package
"""


def run(module, argv, environ=None):
    """The command's status and output, both streams joined; 127 where it is missing."""
    try:
        status, out, err = module.run_command(argv, environ_update=environ,
                                              expand_user_and_vars=False,
                                              handle_exceptions=False)
    except OSError as error:
        return 127, str(error)
    return status, (out + err).strip()


def os_release():
    """The words of ID and ID_LIKE in os-release: what the distribution is, and is like."""
    words = []
    for path in ("/etc/os-release", "/usr/lib/os-release"):
        try:
            with open(path) as release:
                for line in release:
                    key, _, value = line.strip().partition("=")
                    if key in ("ID", "ID_LIKE"):
                        words += value.strip("\"'").lower().split()
            return words
        except (OSError, IOError):
            continue
    return words


def package_manager(module):
    """The host's package manager, as its distribution has it: another one's tools that happen to
    be there do not count. Plain rpm only where it is all there is; none where there is none."""
    words = os_release()
    families = (
        (("debian", "ubuntu"), ("apt-get",)),
        (("fedora", "rhel", "centos", "rocky", "almalinux", "ol", "amzn"), ("dnf5", "dnf", "yum")),
        (("opensuse", "opensuse-leap", "opensuse-tumbleweed", "sles", "suse"), ("zypper",)),
    )
    for family, names in families:
        if any(word in family for word in words):
            for name in names:
                if module.get_bin_path(name):
                    return "apt" if name == "apt-get" else name
    for name in ("apt-get", "dnf5", "dnf", "yum", "zypper"):
        if module.get_bin_path(name) and not words:
            return "apt" if name == "apt-get" else name
    return "none"


def installed(module, prefix):
    versions = {"deb": "", "rpm": "", "tar.gz": ""}
    status, out = run(module, ["dpkg-query", "-W", "-f", "${Status} ${Version}", "parmconv"])
    if status == 0 and out.startswith("install ok installed "):
        versions["deb"] = out.rsplit(" ", 1)[1]
    status, out = run(module, ["rpm", "-q", "--queryformat", "%{VERSION}-%{RELEASE}", "parmconv"])
    if status == 0:
        versions["rpm"] = out
    copy = os.path.join(prefix, "bin", "parmconv-all")
    status, out = run(module, [copy, "--version"]) if os.path.isfile(copy) else (1, "")
    if status == 0 and out.startswith("parmconv-all "):
        versions["tar.gz"] = out.split(" ", 1)[1]
    return versions


def missing(paths):
    found = []
    for path in paths:
        if not os.path.exists(path):
            found.append("%s: No such file or directory" % path)
        elif not os.path.isdir(path):
            found.append("%s: Not a directory" % path)
    return found


def way(installed_version, version):
    if not installed_version:
        return "install"
    order = compare_versions(installed_version, version)
    return "none" if order == 0 else "upgrade" if order < 0 else "downgrade"


KIND_NAMES = {"deb": "Debian package", "rpm": "RPM", "tar.gz": "tarball"}


def newer_elsewhere(installed, package):
    """A parmconv of another kind on the host, newer than the package, as its version and kind,
    or None. Kinds compare by their upstream versions: a revision is its own kind's."""
    for kind in sorted(installed):
        have = installed[kind]
        if kind != package.kind and have and compare_versions(
                upstream_version(have), upstream_version(package.version)) > 0:
            return have, kind
    return None


def write_below(prefix, package):
    """Writes the tarball's files below the prefix, each whole or not at all; makes only the
    directories missing, and changes none that is there."""
    for path, (mode, data) in sorted(package.files.items()):
        target = os.path.join(prefix, path)
        parent = os.path.dirname(target)
        if not os.path.isdir(parent):
            os.makedirs(parent, 0o755)
        descriptor, temporary = tempfile.mkstemp(prefix=".parmconv.", dir=parent)
        try:
            with os.fdopen(descriptor, "wb") as out:
                out.write(data)
                out.flush()
                os.fsync(out.fileno())
            os.chmod(temporary, mode or 0o644)
            os.rename(temporary, target)
        except OSError:
            os.unlink(temporary)
            raise


def install(module, package, path, action):
    params = module.params
    if package.kind == "tar.gz":
        write_below(params["prefix"], package)
        return
    if package.kind == "deb":
        if module.get_bin_path("apt-get"):
            argv = ["apt-get", "install", "--yes", "--quiet", "--no-install-recommends",
                    "-o", "DPkg::Lock::Timeout=600"]
            argv += ["--allow-downgrades"] if action == "downgrade" else []
            argv.append(path)
        else:
            argv = ["dpkg", "--install", path]
        environ = {"DEBIAN_FRONTEND": "noninteractive"}
    else:
        argv = list(params["rpm_installer"]) + [path]
        if action == "downgrade" and argv[0] in ("dnf", "dnf5", "yum"):
            argv[1] = "downgrade"
        elif action == "downgrade":
            argv.insert(-1, "--oldpackage")
        environ = {"ZYPP_LOCK_TIMEOUT": "600"}  # zypper waits for a busy one
    status, out = run(module, argv, environ)
    if status != 0:
        module.fail_json(msg="%s failed: %s" % (" ".join(argv[:2]), out), rc=status)


def main():
    module = AnsibleModule(
        argument_spec={
            "look": {"type": "bool", "default": False},
            "roots": {"type": "list", "elements": "str", "default": []},
            "directories": {"type": "list", "elements": "str", "default": []},
            "package": {"type": "path"},
            "prefix": {"type": "path", "default": "/usr/local"},
            "rpm_installer": {"type": "list", "elements": "str", "default": ["rpm", "--upgrade"]},
            "allow_downgrade": {"type": "bool", "default": False},
        },
        supports_check_mode=True,
    )
    require_python(module, read_package is not None)
    params = module.params
    facts = {"python": platform.python_version(), "architecture": platform.machine(),
             "package_manager": package_manager(module),
             "installed": installed(module, params["prefix"]),
             "missing": missing(params["roots"] + params["directories"])}
    if params["look"] or not params["package"]:
        module.exit_json(changed=False, **facts)
    path = params["package"]
    try:
        package = read_package(path)
        architecture = package.architecture
    except READ_ERRORS as error:
        module.fail_json(msg="%s: not a parmconv package: %s" % (os.path.basename(path), error),
                         **facts)
    if architecture != facts["architecture"]:
        module.fail_json(msg="%s is for %s, and the host is %s: nothing was installed"
                         % (os.path.basename(path), architecture, facts["architecture"]), **facts)
    have = facts["installed"][package.kind]
    action = way(have, package.version)
    if action == "downgrade" and not params["allow_downgrade"]:
        module.fail_json(msg="the host has parmconv %s, newer than the package's %s: nothing was "
                             "installed (set parmconv_allow_downgrade to install it all the same)"
                         % (have, package.version), **facts)
    elsewhere = newer_elsewhere(facts["installed"], package)
    if elsewhere and not params["allow_downgrade"]:
        module.fail_json(msg="the host has parmconv %s from its %s, newer than the package's %s: "
                             "nothing was installed (set parmconv_allow_downgrade to install it "
                             "all the same)" % (elsewhere[0], KIND_NAMES[elsewhere[1]],
                                                package.version), **facts)
    program = os.path.join(params["prefix"] if package.kind == "tar.gz" else "/usr",
                           "bin", "parmconv-all")
    warnings = []
    if package.kind != "tar.gz" and facts["installed"]["tar.gz"]:
        warnings.append("%s holds parmconv %s from a tarball, which comes before the package's in "
                        "PATH: remove %s/bin/parmconv and %s/bin/parmconv-all"
                        % (params["prefix"], facts["installed"]["tar.gz"], params["prefix"],
                           params["prefix"]))
    if action != "none" and not module.check_mode:
        try:
            install(module, package, path, action)
        except (OSError, IOError) as error:
            module.fail_json(msg="cannot install %s: %s" % (os.path.basename(path), error))
    for warning in warnings:
        module.warn(warning)
    module.exit_json(changed=action != "none", action=action, version=package.version,
                     kind=package.kind, program=program, **facts)


if __name__ == "__main__":
    main()
