#!/usr/bin/python
# -*- coding: utf-8 -*-
# Converts every installation of a host in one run of parmconv-all --json, or previews the run
# in check mode (parmconv-all --check), or restores the backups; keeps the program's objects, a
# line each, in a report file on the host, and tells the counts and the failures by the
# program's own lines. In check mode the program may come from the package, where the one
# installed is not its version: it runs from the directory given, or, where that directory may
# not hold programs that run (mounted noexec), from a file in memory.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import ctypes
import json
import os
import platform
import subprocess
import sys

from ansible.module_utils.basic import AnsibleModule

try:
    from ansible.module_utils.parmconv_package import READ_ERRORS, read_package, upstream_version
except SyntaxError:  # an old Python: said below
    read_package = None

DOCUMENTATION = r"""
module: parmconv_all
short_description: Convert the Parm file of every installation of a host with parmconv-all
description:
  - Runs parmconv-all once over I(roots) and I(directories), with C(--check) in check mode, and
    with C(--backup), C(--restore), C(--one-file-system) and C(--wait) as asked.
  - Changed when an installation was converted or restored (would be, in check mode). An
    installation that fails does not fail the task; the counts and the failures say so, for
    the caller to act on once the report is shown. The task fails when the run itself could not
    be made, another run holding a directory among them.
  - Needs Python 3.6 or newer on the host.
options:
  program:
    description: The parmconv-all installed, if any.
    type: path
  package:
    description: A parmconv package on the host, whose parmconv-all check mode runs where the
      program is missing or of another version.
    type: path
  version:
    description: The package's version.
    type: str
  temp_dir:
    description: A directory of the caller's own, where the package's program is written.
    type: path
  roots:
    description: Directories to search for installations, to any depth.
    type: list
    elements: str
    default: []
  directories:
    description: Installation directories, converted without searching below them.
    type: list
    elements: str
    default: []
  jobs:
    description: Installations converted at once; the role gives its parmconv_jobs.
    type: int
    required: true
  backup:
    description: Keep each file replaced as its name + .bak.
    type: bool
    default: false
  restore:
    description: Put each backup back, instead of converting.
    type: bool
    default: false
  one_file_system:
    description: Stay on each root's file system.
    type: bool
    default: false
  wait:
    description: Wait for another run that holds a directory, rather than fail.
    type: bool
    default: false
  report:
    description: Where on the host to write the program's objects, a JSON object a line.
    type: path
  shown:
    description: The most failures given by their lines; the rest are counted.
    type: int
    default: 20
"""

EXAMPLES = r"""
- name: Convert every installation under /srv/installations, keeping each old file beside it
  parmconv_all:
    roots: [/srv/installations]
    backup: true
    jobs: 32
    program: /usr/bin/parmconv-all
  register: converted

- name: Put the backups back in two listed installation directories, waiting for another run
  parmconv_all:
    directories: [/opt/site1, /opt/site2]
    restore: true
    wait: true
    jobs: 8
    program: /usr/local/bin/parmconv-all
"""

RETURN = r"""
counts:
  description: installations, converted, compatible, would_convert, restored, would_restore,
    no_backup, failed, same_file (reached another installation's Parm file), not_searched and
    not_entered.
  type: dict
  returned: always
summary:
  description: parmconv-all's own line of counts.
  type: str
  returned: always
failures:
  description: The program's lines for the installations that failed and the directories not
    searched, at most I(shown) of them, in order.
  type: list
  returned: always
more_failures:
  description: How many failures are not among I(failures).
  type: int
  returned: always
notes:
  description: The program's lines for what else needs a look, at most I(shown) of them
    (backups that could not be made, files left behind, leftovers, short files).
  type: list
  returned: always
ran_from:
  description: Where the program ran from.
  type: str
  returned: always
"""

COUNTED = {"converted": "converted", "compatible": "compatible", "would-convert": "would_convert",
           "restored": "restored", "would-restore": "would_restore", "no-backup": "no_backup",
           "failed": "failed", "same-file": "same_file", "not-searched": "not_searched",
           "not-entered": "not_entered"}
NOT_INSTALLATIONS = ("same_file", "not_searched", "not_entered")
MEMFD_SYSCALLS = {"x86_64": 319, "aarch64": 279}


def run(argv, pass_fds=()):
    process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, pass_fds=pass_fds)
    out, err = process.communicate()
    return process.returncode, out, err


def memory_file(program):
    """A file in memory that holds the program, runnable through /proc whatever the mounts."""
    if hasattr(os, "memfd_create"):
        descriptor = os.memfd_create("parmconv-all", 0)
    else:  # Python before 3.8: the system call itself
        number = MEMFD_SYSCALLS.get(platform.machine())
        libc = ctypes.CDLL(None, use_errno=True)
        descriptor = -1 if number is None else libc.syscall(number, b"parmconv-all", 0)
        if descriptor < 0:
            raise OSError(ctypes.get_errno(), "memfd_create: " + os.strerror(ctypes.get_errno()))
    os.write(descriptor, program)
    return descriptor


def program_of(module):
    """The program to run, where it ran from, and a descriptor to keep open for it, or -1."""
    params = module.params
    installed = params["program"]
    status = run([installed, "--version"])[0:2] if installed and os.path.isfile(installed) else None
    same = status is not None and status[0] == 0 and params["version"] and \
        status[1].decode("utf-8", "replace").strip() == \
        "parmconv-all " + upstream_version(params["version"])
    if installed and (not module.check_mode or same or not params["package"]):
        return installed, installed, -1
    try:
        program = read_package(params["package"]).program
    except READ_ERRORS as error:
        module.fail_json(msg="%s: not a parmconv package: %s" % (params["package"], error))
    path = os.path.join(params["temp_dir"], "parmconv-all")
    descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o700)
    with os.fdopen(descriptor, "wb") as out:
        out.write(program)
    if os.access(path, os.X_OK) and run([path, "--version"])[0] == 0:
        # The task's temporary directory is gone once the task is: it is not named.
        return path, "the package's program, from the task's temporary directory", -1
    try:
        descriptor = memory_file(program)
    except OSError as error:
        module.fail_json(msg="cannot run the package's parmconv-all from %s, which may be mounted "
                             "noexec, nor from a file in memory (%s): set parmconv_temp_dir to a "
                             "directory on the host where programs may run"
                         % (params["temp_dir"], error))
    return "/proc/self/fd/%d" % descriptor, "the package's program, from a file in memory", \
        descriptor


def main():
    module = AnsibleModule(
        argument_spec={
            "program": {"type": "path"},
            "package": {"type": "path"},
            "version": {"type": "str"},
            "temp_dir": {"type": "path"},
            "roots": {"type": "list", "elements": "str", "default": []},
            "directories": {"type": "list", "elements": "str", "default": []},
            "jobs": {"type": "int", "required": True},
            "backup": {"type": "bool", "default": False},
            "restore": {"type": "bool", "default": False},
            "one_file_system": {"type": "bool", "default": False},
            "wait": {"type": "bool", "default": False},
            "report": {"type": "path"},
            "shown": {"type": "int", "default": 20},
        },
        required_one_of=[("roots", "directories"), ("program", "package")],
        supports_check_mode=True,
    )
    if sys.version_info < (3, 6) or read_package is None:
        module.fail_json(msg="the parmconv role needs Python 3.6 or newer on the host, and "
                             "%s is Python %s: set ansible_python_interpreter to a newer one"
                         % (sys.executable, platform.python_version()))
    params = module.params
    program, ran_from, kept = program_of(module)
    command = [program, "--json", "--jobs", str(params["jobs"])]
    for option in ("backup", "restore", "one_file_system", "wait"):
        if params[option]:
            command.append("--" + option.replace("_", "-"))
    command += ["--check"] if module.check_mode else []
    for directory in params["directories"]:
        command += ["--directory", directory]
    command += ["--"] + params["roots"]
    try:
        status, out, err = run(command, pass_fds=(kept,) if kept >= 0 else ())
    except OSError as error:
        module.fail_json(msg="%s: %s" % (program, error))
    err = err.decode("utf-8", "surrogateescape").strip().split("\n")
    if status not in (0, 1) or not out and status == 1 and err and \
            err[-1].startswith("parmconv-all: "):
        # An option of the program's is a variable of the role's to its user.
        message = err[-1].replace("(give --wait to wait for it)",
                                  "(set parmconv_wait to true to wait for it)") if err else \
            "parmconv-all ended with %d" % status
        module.fail_json(msg=message, rc=status, stderr_lines=err, ran_from=ran_from)
    if params["report"]:
        with open(params["report"], "wb") as report:
            report.write(out)
    counts = dict.fromkeys(COUNTED.values(), 0)
    failures, notes = [], []
    for text in out.decode("utf-8", "surrogateescape").split("\n"):
        if not text:
            continue
        try:
            one = json.loads(text)
        except ValueError as error:
            module.fail_json(msg="parmconv-all's report is not JSON: %s" % error)
        outcome = one.get("outcome")
        counts[COUNTED.get(outcome, "failed")] += 1
        if outcome in ("failed", "not-searched"):
            failures.append(one.get("line", ""))
        elif any(field in one for field in ("left_behind", "leftover", "warning", "unsynced")):
            notes.append(one.get("line", ""))
    counts["installations"] = sum(counts[key] for key in counts if key not in NOT_INSTALLATIONS)
    failures.sort()
    notes.sort()
    shown = params["shown"]
    module.exit_json(changed=counts["converted"] + counts["would_convert"] + counts["restored"] +
                     counts["would_restore"] > 0,
                     counts=counts, summary=err[-1] if err else "", failures=failures[:shown],
                     more_failures=max(0, len(failures) - shown), notes=notes[:shown],
                     ran_from=ran_from)


if __name__ == "__main__":
    main()
