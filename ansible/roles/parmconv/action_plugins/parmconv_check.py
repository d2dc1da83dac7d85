# -*- coding: utf-8 -*-
# The parmconv role's checks of what it is given, in one task on the controller, before anything
# happens on a host: the host is no Windows host, the installations are lists of absolute paths
# and there is at least one, one package is given (unless only the conversion's tag runs), the
# number of jobs is one the program takes, and the prefix, the temporary directory and the
# journal are absolute paths. The first fault found fails the host, saying what to give instead.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json

from ansible.plugins.action import ActionBase

WINDOWS_CONNECTIONS = ("winrm", "psrp")
WINDOWS_SHELLS = ("powershell", "cmd")


def is_list(value):
    return isinstance(value, (list, tuple))


def as_int(value):
    """A number as Ansible's int filter takes it: 0 where it is none."""
    try:
        return int(str(value).strip())
    except ValueError:
        return 0


def fault_of(host, given):
    """What is wrong with the variables given for the host, or None."""
    roots, directories = given["roots"], given["directories"]
    if given["windows"]:
        return "%s is a Windows host, which this role does not serve: install parmconv-all.exe " \
            "from the Windows zip and run it there, as the WINDOWS.txt in that zip shows." % host
    if not is_list(roots) or not is_list(directories):
        return "parmconv_roots and parmconv_directories take lists of absolute paths on the " \
            "host, not %s and %s." % (json.dumps(roots), json.dumps(directories))
    paths = list(roots) + list(directories)
    if not paths or any(not isinstance(path, str) or not path.startswith("/") for path in paths):
        return "Nothing to convert on %s, or not by absolute paths: give parmconv_roots " \
            "(directories to search) or parmconv_directories (installation directories), or " \
            "both, as lists of absolute paths; not %s and %s." % (
                host, json.dumps(roots), json.dumps(directories))
    if given["installs"] and bool(given["package_dir"]) == bool(given["package"]):
        return "Give parmconv_package_dir (a directory on the controller that holds the " \
            "release's packages) or parmconv_package (one package for every host), not %s." % (
                "both" if given["package_dir"] else "neither")
    if not 1 <= as_int(given["jobs"]) <= 256:
        return "parmconv_jobs takes a number from 1 to 256, not %s." % json.dumps(given["jobs"])
    prefix, temp_dir, journal = given["prefix"], given["temp_dir"], given["journal"]
    if not isinstance(prefix, str) or not prefix.startswith("/") or any(
            not isinstance(path, str) or path and not path.startswith("/")
            for path in (temp_dir, journal)):
        return "parmconv_prefix, parmconv_temp_dir and parmconv_journal take absolute paths on " \
            "the host (the last two may be empty), not %s, %s and %s." % (
                json.dumps(prefix), json.dumps(temp_dir), json.dumps(journal))
    return None


class ActionModule(ActionBase):
    TRANSFERS_FILES = False
    _requires_connection = False

    def run(self, tmp=None, task_vars=None):
        result = super(ActionModule, self).run(tmp, task_vars)
        del tmp
        args = dict(self._task.args)
        args["windows"] = task_vars.get("ansible_connection", "ssh") in WINDOWS_CONNECTIONS or \
            task_vars.get("ansible_shell_type", "sh") in WINDOWS_SHELLS
        # The conversion's tag alone (or the install's skipped) installs nothing, and needs no
        # package.
        run_tags = task_vars.get("ansible_run_tags", ["all"])
        args["installs"] = ("all" in run_tags or "parmconv_install" in run_tags) and \
            "parmconv_install" not in task_vars.get("ansible_skip_tags", [])
        fault = fault_of(task_vars.get("inventory_hostname", "the host"), args)
        if fault:
            result.update(failed=True, msg=fault)
        return result
