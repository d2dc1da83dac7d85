#!/usr/bin/python
# -*- coding: utf-8 -*-
# The parmconv role's install of parmconv on a host: given a package on the host, which way it
# would go (install, upgrade, downgrade, nothing) by the versions the host has of every kind,
# and in a real run, that way; then the other kind's copy, told or removed. It parses on every
# Python, so that it can say why it will not run on one older than 3.6.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import errno
import os
import platform
import stat
import tempfile

from ansible.module_utils.basic import AnsibleModule
from ansible.module_utils.parmconv_python import require_python

try:
    from ansible.module_utils.parmconv_host import installed, run
    from ansible.module_utils.parmconv_package import (READ_ERRORS, architecture_refusal,
                                                       other_copy, other_copy_text,
                                                       read_package, refusal, way, COPY_FILES)
except SyntaxError:  # an old Python: said below
    read_package = None

DOCUMENTATION = r"""
module: parmconv_install
short_description: Install parmconv on a host for the parmconv role
description:
  - Installs I(package), upgrades to it, or with I(allow_downgrade) downgrades to it, or leaves
    the host as it is when it has that version already. A downgrade is refused, naming both
    versions, unless allowed, whatever the kinds of package the host has and is given. In check
    mode it tells which it would do.
  - A Debian package goes in by apt-get (which waits for a busy package manager) or dpkg,
    without python3-apt and without updating the package lists; an RPM by the installer given;
    a tarball by writing its files below I(prefix), making only the directories missing, and
    never touching the mode or owner of one that is there.
  - The other kind's copy (a tarball's beside a package, a package beside a tarball) stays,
    with a warning that says where, or with I(remove_other_copy) is removed.
  - Needs Python 3.6 or newer on the host.
options:
  package:
    description: A parmconv package on the host, a .deb, an .rpm or a tarball.
    type: path
    required: true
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
  remove_other_copy:
    description: Remove the other kind's copy once the package is in, a tarball's files below
      I(prefix) beside a package, or a package beside a tarball; else a warning says where it
      stays.
    type: bool
    default: false
"""

EXAMPLES = r"""
- name: Install the package copied to the host, removing a tarball's copy below /usr/local
  parmconv_install:
    package: /root/parmconv_1.0.0_amd64.deb
    remove_other_copy: true

- name: Install a tarball below /opt/parmconv, downgrading if need be
  parmconv_install:
    package: /root/parmconv-1.0.0-linux-x86_64.tar.gz
    prefix: /opt/parmconv
    allow_downgrade: true
"""

RETURN = r"""
installed:
  description: The parmconv versions the host had, by kind (deb, rpm, tar.gz), empty where none.
  type: dict
  returned: always
kind:
  description: The package's kind, deb, rpm or tar.gz.
  type: str
  returned: always
action:
  description: What was done, or would be in check mode; install, upgrade, downgrade or none.
  type: str
  returned: always
version:
  description: The package's version.
  type: str
  returned: always
program:
  description: Where parmconv-all is once the package is installed.
  type: str
  returned: always
removed:
  description: With I(remove_other_copy), the files of the other kind's copy removed (a
    tarball's beside a package), or the package removed (beside a tarball); in check mode, what
    would be.
  type: list
  returned: always
"""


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


def remove_below(prefix):
    """Removes a tarball's files below the prefix, by descriptors: each directory on the way
    opened from its parent, never through a link, and only regular files removed."""
    removed = []
    for name in COPY_FILES:
        parts = name.split("/")
        descriptors = []
        try:
            descriptors.append(os.open(prefix, os.O_RDONLY | os.O_DIRECTORY))
            for part in parts[:-1]:
                descriptors.append(os.open(part, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW,
                                           dir_fd=descriptors[-1]))
            if stat.S_ISREG(os.lstat(parts[-1], dir_fd=descriptors[-1]).st_mode):
                os.unlink(parts[-1], dir_fd=descriptors[-1])
                removed.append(os.path.join(prefix, name))
        except OSError as error:
            if error.errno != errno.ENOENT:
                raise
        finally:
            for descriptor in descriptors:
                os.close(descriptor)
    return removed


def remove_other(module, other):
    """Removes the other kind's copy: a tarball's files, or the package, by its manager."""
    what, where = other
    try:
        if where != "/usr":
            return remove_below(where)
    except OSError as error:
        module.fail_json(msg="cannot remove %s below %s: %s" % (what, where, error))
    argv = ["dpkg", "--remove", "parmconv"] if "Debian" in what else ["rpm", "--erase",
                                                                         "parmconv"]
    status, out = run(module, argv)
    if status != 0:
        module.fail_json(msg="%s failed: %s" % (" ".join(argv), out), rc=status)
    return [what]


def main():
    module = AnsibleModule(
        argument_spec={
            "package": {"type": "path", "required": True},
            "prefix": {"type": "path", "default": "/usr/local"},
            "rpm_installer": {"type": "list", "elements": "str", "default": ["rpm", "--upgrade"]},
            "allow_downgrade": {"type": "bool", "default": False},
            "remove_other_copy": {"type": "bool", "default": False},
        },
        supports_check_mode=True,
    )
    require_python(module, read_package is not None)
    params = module.params
    facts = {"architecture": platform.machine(), "installed": installed(module, params["prefix"])}
    path = params["package"]
    try:
        package = read_package(path)
        refused = architecture_refusal(package, os.path.basename(path), facts["architecture"])
    except READ_ERRORS as error:
        module.fail_json(msg="%s: not a parmconv package: %s" % (os.path.basename(path), error),
                         **facts)
    if refused:
        module.fail_json(msg=refused, **facts)
    have = facts["installed"][package.kind]
    action = way(have, package.version)
    refused = refusal(facts["installed"], package.kind, package.version,
                      params["allow_downgrade"])
    if refused:
        module.fail_json(msg=refused, **facts)
    program = os.path.join(params["prefix"] if package.kind == "tar.gz" else "/usr",
                           "bin", "parmconv-all")
    other = other_copy(facts["installed"], package.kind, params["prefix"])
    if action != "none" and not module.check_mode:
        try:
            install(module, package, path, action)
        except (OSError, IOError) as error:
            module.fail_json(msg="cannot install %s: %s" % (os.path.basename(path), error))
    removed = []
    if other and params["remove_other_copy"]:
        removed = [other[0]] if module.check_mode else remove_other(module, other)
    elif other:
        module.warn(other_copy_text(other, package.kind))
    module.exit_json(changed=action != "none" or bool(removed), action=action,
                     version=package.version, kind=package.kind, program=program,
                     removed=removed, **facts)


if __name__ == "__main__":
    main()
