#!/usr/bin/python
# -*- coding: utf-8 -*-
# Converts every installation of a host in one run of parmconv-all --json, or previews the run
# in check mode (parmconv-all --check), or restores the backups; keeps the program's objects, a
# line each, in a report file on the host, each with the host, the run's time and the version,
# and tells the counts and the failures by the program's own lines. A real run appends to a
# journal on the host, which the next run reads: a run that did not finish (its play was
# interrupted) is told, and its lines join the report. In check mode the program may come from the package,
# where the one installed is not its version: it runs from the directory given, or, where that
# directory may not hold programs that run (mounted noexec), from a file in memory.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import ctypes
import errno
import fcntl
import json
import os
import platform
import stat
import time

from ansible.module_utils.basic import AnsibleModule
from ansible.module_utils.parmconv_python import require_python

try:
    from ansible.module_utils.parmconv_package import READ_ERRORS, read_package, upstream_version
    from ansible.module_utils.parmconv_record import (counted, diff_of, failures_and_notes,
                                                      last_run, record_line, run_failure,
                                                      unfinished_text)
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
    description: Where on the host to write the program's objects, a JSON object a line, each
      with the host, the run's time (UTC), the version, whether it was a preview, and whether
      its run finished; the lines of an earlier run that did not finish follow.
    type: path
  host:
    description: The host's name, as each line of the report gives it.
    type: str
    default: ""
  journal:
    description: A file on the host where each real run's lines are appended as they end; past
      16 MiB it goes aside as FILE.previous before the next run. Its last run, where it did not
      finish, is told. Its directory is made, mode 0700, where missing. None when not given.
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
    journal: /var/lib/parmconv/journal.jsonl
    report: /var/lib/parmconv/report.jsonl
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
run_time:
  description: When the run began, in UTC, as each line of the report gives it.
  type: str
  returned: always
unfinished:
  description: What the journal tells of an earlier run that did not finish, or nothing.
  type: str
  returned: always
diff:
  description: With --diff, what changed (would change, in check mode) per installation, at
    most 50 of them; the rest are counted.
  type: dict
  returned: when asked
"""

MEMFD_SYSCALLS = {"x86_64": 319, "aarch64": 279}
# The size past which the journal goes aside before a run: some 50,000 installations' lines.
JOURNAL_KEPT = 16 << 20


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
    if installed and (not module.check_mode or not params["package"]):
        return installed, installed, -1
    # A preview runs the program of the package's version: the one installed only if it is.
    status = module.run_command([installed, "--version"], expand_user_and_vars=False) \
        if installed and os.path.isfile(installed) else None
    if status is not None and status[0] == 0 and params["version"] and \
            status[1].strip() == "parmconv-all " + upstream_version(params["version"]):
        return installed, installed, -1
    try:
        program = read_package(params["package"]).program
    except READ_ERRORS as error:
        module.fail_json(msg="%s: not a parmconv package: %s" % (params["package"], error))
    path = os.path.join(params["temp_dir"], "parmconv-all")
    descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o700)
    with os.fdopen(descriptor, "wb") as out:
        out.write(program)
    if os.access(path, os.X_OK) and \
            module.run_command([path, "--version"], expand_user_and_vars=False)[0] == 0:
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


def journal_directory(module, journal):
    """Makes the journal's directory where it is missing (0700, in a real run), and requires it
    to be the running user's alone, not a link: whoever else could write it could swap the
    journal for a link to any file."""
    directory = os.path.dirname(journal)
    if not module.check_mode and not os.path.lexists(directory):
        os.makedirs(directory, 0o700)
    try:
        status = os.lstat(directory)
    except OSError as error:
        if module.check_mode and error.errno == errno.ENOENT:
            return
        module.fail_json(msg="parmconv_journal, %s: %s" % (journal, error))
    if not stat.S_ISDIR(status.st_mode) or status.st_uid != os.geteuid() or \
            status.st_mode & (stat.S_IWGRP | stat.S_IWOTH):
        module.fail_json(msg="parmconv_journal, %s, is in %s, which is not a directory of %s's "
                             "alone: give a file in one" % (journal, directory,
                                                            "root" if os.geteuid() == 0
                                                            else "the user's"))


def read_journal(module, journal):
    """The journal's text, and whether a run is appending to it now; never follows a link."""
    try:
        descriptor = os.open(journal, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
    except OSError as error:
        if error.errno == errno.ENOENT:
            return "", False
        module.fail_json(msg="parmconv_journal, %s: %s" % (journal, error))
    with os.fdopen(descriptor, "rb") as source:
        if not stat.S_ISREG(os.fstat(descriptor).st_mode):
            module.fail_json(msg="parmconv_journal, %s, is not a regular file" % journal)
        try:
            fcntl.lockf(descriptor, fcntl.LOCK_SH | fcntl.LOCK_NB)
        except (IOError, OSError) as error:
            if error.errno in (errno.EAGAIN, errno.EACCES):
                return "", True
            raise
        return source.read().decode("utf-8", "surrogateescape"), False


def earlier_run(module, journal):
    """The last run in the journal, where it did not finish, as (its first line, its lines). It
    is told by every play until a run follows it, so that a play that fails before its own run
    loses no account of it. In a real run, a journal past JOURNAL_KEPT then goes aside, as
    FILE.previous (replacing the one before), for this run's to begin a new one."""
    journal_directory(module, journal)
    text, appending = read_journal(module, journal)
    if appending:  # another run, which this one waits for: its own account
        return None
    run = last_run(text)
    if len(text) > JOURNAL_KEPT and not module.check_mode:
        os.rename(journal, journal + ".previous")
    return (run[0], run[1]) if run is not None and run[2] is None else None


def command_of(module, program):
    params = module.params
    command = [program, "--json", "--jobs", str(params["jobs"])]
    for option in ("backup", "restore", "one_file_system", "wait"):
        if params[option]:
            command.append("--" + option.replace("_", "-"))
    command += ["--check"] if module.check_mode else []
    if params["journal"] and not module.check_mode:
        command += ["--journal", params["journal"]]
    for directory in params["directories"]:
        command += ["--directory", directory]
    return command + ["--"] + params["roots"]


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
            "host": {"type": "str", "default": ""},
            "journal": {"type": "path"},
            "shown": {"type": "int", "default": 20},
        },
        required_one_of=[("roots", "directories"), ("program", "package")],
        supports_check_mode=True,
    )
    require_python(module, read_package is not None)
    params = module.params
    run_time = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
    program, ran_from, kept = program_of(module)
    earlier = earlier_run(module, params["journal"]) if params["journal"] else None
    command = command_of(module, program)
    try:
        # Names are data: none is expanded.
        status, out, err = module.run_command(command, pass_fds=(kept,) if kept >= 0 else (),
                                               encoding=None, expand_user_and_vars=False,
                                               handle_exceptions=False)
    except OSError as error:
        module.fail_json(msg="%s: %s" % (program, error))
    err = err.decode("utf-8", "surrogateescape").strip().split("\n")
    failure = run_failure(status, bool(out.strip()), err)
    if failure:
        module.fail_json(msg=failure, rc=status, stderr_lines=err, ran_from=ran_from)
    objects = []
    for text in out.decode("utf-8", "surrogateescape").split("\n"):
        if not text:
            continue
        try:
            objects.append(json.loads(text))
        except ValueError as error:
            module.fail_json(msg="parmconv-all's report is not JSON: %s" % error)
    version = params["version"] or ""
    if params["report"]:
        with open(params["report"], "w") as report:
            for one in objects:
                report.write(record_line(one, params["host"], run_time, version,
                                         module.check_mode, True))
            for one in earlier[1] if earlier else ():
                report.write(record_line(one, params["host"], earlier[0].get("time", ""),
                                         earlier[0].get("version", ""), False, False))
    counts = counted(objects)
    failures, notes = failures_and_notes(objects)
    shown = params["shown"]
    result = dict(changed=counts["converted"] + counts["would_convert"] + counts["restored"] +
                  counts["would_restore"] > 0,
                  counts=counts, summary=err[-1] if err else "", failures=failures[:shown],
                  more_failures=max(0, len(failures) - shown), notes=notes[:shown],
                  ran_from=ran_from, run_time=run_time,
                  unfinished=unfinished_text(*earlier) if earlier else "")
    if module._diff:
        result["diff"] = diff_of(objects, params["backup"])
    module.exit_json(**result)


if __name__ == "__main__":
    main()
