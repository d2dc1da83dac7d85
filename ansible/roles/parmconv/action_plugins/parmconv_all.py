# -*- coding: utf-8 -*-
# The parmconv role's run of parmconv-all, in one task: where the install did not run, finds the
# parmconv the host has as the install would (by the install's own action); in check mode, where
# the program installed is missing or of another version, copies the package into the task's
# own temporary directory on the host, which Ansible removes with the task, for the module to
# run its program; where a report directory is given, has the program's report written there,
# and fetches it into that directory on the controller under a temporary name, for the record
# task to keep.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import os
import tempfile

from ansible.plugins.action import ActionBase

PASSED = ("roots", "directories", "jobs", "backup", "restore", "one_file_system", "wait",
          "program", "version", "journal")


class ActionModule(ActionBase):
    TRANSFERS_FILES = False  # a temporary directory only where it is needed, made below

    def fetch_report(self, remote, report_dir, host):
        """The report, fetched to a name of its own in the report directory, which hosts in
        parallel workers share."""
        directory = os.path.abspath(report_dir)
        os.makedirs(directory, exist_ok=True)
        descriptor, local = tempfile.mkstemp(prefix=".%s." % host, suffix=".part", dir=directory)
        os.close(descriptor)
        self._connection.fetch_file(remote, local)
        return local

    def find_installed(self, task_vars):
        """The parmconv the host has, found by the install's action, looking only."""
        args = self._task.args
        task = self._task.copy()
        task.args = {"look": True, "roots": args.get("roots", []),
                     "directories": args.get("directories", []),
                     "prefix": args.get("prefix", "/usr/local")}
        install = self._shared_loader_obj.action_loader.get(
            "parmconv_install", task=task, connection=self._connection,
            play_context=self._play_context, loader=self._loader, templar=self._templar,
            shared_loader_obj=self._shared_loader_obj)
        return install.run(task_vars=task_vars)

    def run(self, tmp=None, task_vars=None):
        result = super(ActionModule, self).run(tmp, task_vars)
        del tmp
        args = self._task.args
        host = task_vars.get("inventory_hostname", "host")
        shell = self._connection._shell
        module_args = {name: args[name] for name in PASSED if args.get(name) is not None}
        if not args.get("program"):
            found = self.find_installed(task_vars)
            if found.get("failed"):
                return found
            module_args.update(program=found["program"], version=found["version"])
        module_args["host"] = host
        source = args.get("source")
        preview_package = self._play_context.check_mode and source
        try:
            # A directory on the host for the report, to be fetched, and for the package whose
            # program a preview runs; a real run without a record needs none (and, pipelined,
            # nothing but the module's own run).
            if args.get("report_dir") or preview_package:
                self._make_tmp_path()
                module_args["temp_dir"] = args.get("temp_dir") or shell.tmpdir
                module_args["report"] = shell.join_path(shell.tmpdir, "report.jsonl")
            if preview_package:
                remote = shell.join_path(shell.tmpdir, os.path.basename(source))
                self._transfer_file(source, remote)
                self._fixup_perms2((shell.tmpdir, remote))
                module_args["package"] = remote
            ran = self._execute_module(module_name="parmconv_all", module_args=module_args,
                                       task_vars=task_vars)
            if args.get("report_dir") and not ran.get("failed"):
                ran["fetched"] = self.fetch_report(module_args["report"], args["report_dir"], host)
        finally:
            self._remove_tmp_path(shell.tmpdir)
        result.update(ran, version=module_args.get("version", ""))
        if not ran.get("failed"):
            lines = [ran["summary"]] + ran["failures"]
            if ran["more_failures"]:
                lines.append("... and %d more failures%s" % (
                    ran["more_failures"],
                    ", in the record in " + args["report_dir"] if args.get("report_dir")
                    else " (set parmconv_report_dir to keep every line)"))
            lines += ran["notes"]
            if ran["unfinished"]:
                lines.append(ran["unfinished"])
            if self._play_context.check_mode:
                lines.append("previewed with " + ran["ran_from"])
            result["lines"] = lines
        return result
