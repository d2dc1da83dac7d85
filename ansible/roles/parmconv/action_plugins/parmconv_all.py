# -*- coding: utf-8 -*-
# The parmconv role's run of parmconv-all, in one task: in check mode, where the program
# installed is missing or of another version, copies the package into the task's own temporary
# directory on the host, which Ansible removes with the task, for the module to run its program;
# writes the program's report there, and fetches it to the controller as HOST.jsonl in the
# report directory, where one is given.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import os

from ansible.plugins.action import ActionBase

PASSED = ("roots", "directories", "jobs", "backup", "restore", "one_file_system", "wait",
          "program", "version")


class ActionModule(ActionBase):
    TRANSFERS_FILES = True

    def run(self, tmp=None, task_vars=None):
        result = super(ActionModule, self).run(tmp, task_vars)
        del tmp
        args = self._task.args
        host = task_vars.get("inventory_hostname", "host")
        shell = self._connection._shell
        module_args = {name: args[name] for name in PASSED if args.get(name) is not None}
        module_args["temp_dir"] = args.get("temp_dir") or shell.tmpdir
        module_args["report"] = shell.join_path(shell.tmpdir, "report.jsonl")
        try:
            source = args.get("source")
            if self._play_context.check_mode and source:
                remote = shell.join_path(shell.tmpdir, os.path.basename(source))
                self._transfer_file(source, remote)
                self._fixup_perms2((shell.tmpdir, remote))
                module_args["package"] = remote
            else:
                self._fixup_perms2((shell.tmpdir,))
            ran = self._execute_module(module_name="parmconv_all", module_args=module_args,
                                       task_vars=task_vars)
            report_dir = args.get("report_dir")
            if report_dir and not ran.get("failed"):
                # Hosts run in parallel workers: another may make it first.
                os.makedirs(report_dir, exist_ok=True)
                local = os.path.join(os.path.abspath(report_dir), host + ".jsonl")
                self._connection.fetch_file(module_args["report"], local)
                ran["report"] = local
        finally:
            self._remove_tmp_path(shell.tmpdir)
        result.update(ran)
        if not ran.get("failed"):
            lines = [ran["summary"]] + ran["failures"]
            if ran["more_failures"]:
                lines.append("... and %d more failures%s" % (
                    ran["more_failures"], ", in " + ran["report"] if "report" in ran else ""))
            lines += ran["notes"]
            if self._play_context.check_mode:
                lines.append("previewed with " + ran["ran_from"])
            result["lines"] = lines
        return result
