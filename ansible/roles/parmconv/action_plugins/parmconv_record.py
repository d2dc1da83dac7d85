# -*- coding: utf-8 -*-
# The parmconv role's last word on a host, on the controller: shows what was installed and the
# run's counts and failures, keeps the record, and fails the host where it failed before its run
# or an installation failed. The record is kept in the report directory: one
# file per host and run, that nothing overwrites, HOST/TIME-run.jsonl (TIME-preview.jsonl in
# check mode), TIME the run's in UTC; then, for a real run, HOST.jsonl, a copy of the latest,
# replaced whole. A host that failed before its run, or was not reached, gets a record that says
# so, and a host not reached stays so; a play that ran no conversion (the install's tag alone)
# keeps none. Each file is written under a temporary name first (the report is fetched to one),
# and synced before it is named. Runs on the controller alone.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json
import os
import shutil
import tempfile
import time

from ansible.plugins.action import ActionBase


def give_name(temporary, directory, name):
    """Syncs the file under its temporary name and gives it the name in the directory, never
    replacing one that is there (a run of the same second gets -2, -3, ...), then drops the
    temporary name; returns the path."""
    try:
        with open(temporary, "rb") as written:
            os.fsync(written.fileno())
        base, extension = os.path.splitext(name)
        for k in range(1, 1000):
            path = os.path.join(directory, name if k == 1 else "%s-%d%s" % (base, k, extension))
            try:
                os.link(temporary, path)
                return path
            except FileExistsError:
                continue
        raise FileExistsError("%s: every name taken" % os.path.join(directory, name))
    finally:
        os.unlink(temporary)


def replace_with_copy(path, record):
    """Replaces the file at path, whole and at once, with a copy of the record."""
    descriptor, temporary = tempfile.mkstemp(prefix=".", suffix=".part",
                                             dir=os.path.dirname(path))
    try:
        with os.fdopen(descriptor, "wb") as out, open(record, "rb") as copied:
            shutil.copyfileobj(copied, out)
            out.flush()
            os.fsync(out.fileno())
        os.replace(temporary, path)
    except BaseException:
        os.unlink(temporary)
        raise


def failed_text(counts, host, preview, restore):
    """What fails a host some of whose installations failed, or where some directories could not
    be searched; None where none."""
    if not counts.get("failed") and not counts.get("not_searched"):
        return None
    text = "%d of %d installations %s on %s" % (
        counts.get("failed", 0), counts.get("installations", 0),
        "would fail" if preview else "failed", host)
    if counts.get("not_searched"):
        text += ", and %d directories could not be searched" % counts["not_searched"]
    text += ", each with its reason above"
    if preview or counts.get("failed") == counts.get("installations"):
        return text + "."
    return text + "; every other one was %s." % ("restored" if restore else "converted")


class ActionModule(ActionBase):
    TRANSFERS_FILES = False
    _requires_connection = False

    def run(self, tmp=None, task_vars=None):
        result = super(ActionModule, self).run(tmp, task_vars)
        del tmp
        args = self._task.args
        host = task_vars.get("inventory_hostname", "host")
        ran = args.get("ran") or {}
        failure = args.get("failure") or {}
        unreached = bool(args.get("unreachable"))
        preview = self._play_context.check_mode
        report_dir = args.get("report_dir")
        if report_dir and (ran.get("fetched") or failure or unreached):
            directory = os.path.join(os.path.abspath(report_dir), host)
            os.makedirs(directory, exist_ok=True)
            run = ran.get("run_time") or time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
            name = run.replace("-", "").replace(":", "") + ("-preview" if preview else "-run") + \
                ".jsonl"
            temporary = ran.get("fetched")  # the report, fetched beside the records
            if not temporary:
                line = {"host": host, "run": run, "version": args.get("version") or "",
                        "preview": preview, "finished": False,
                        "outcome": "unreachable" if unreached else "host-failed",
                        "reason": failure.get("msg") or "the host failed before its run"}
                descriptor, temporary = tempfile.mkstemp(prefix=".", suffix=".part",
                                                         dir=directory)
                with os.fdopen(descriptor, "w") as out:
                    out.write(json.dumps(line) + "\n")
            record = give_name(temporary, directory, name)
            if not preview:
                replace_with_copy(os.path.join(os.path.abspath(report_dir), host + ".jsonl"), record)
            result["record"] = record
        if unreached:
            result.update(unreachable=True, msg=failure.get("msg") or "%s was not reached" % host)
        elif failure:
            result.update(failed=True, msg=failure.get("msg") or "the host failed")
        else:
            shown = ([args["installed"]] if args.get("installed") else []) + ran.get("lines", [])
            why = failed_text(ran.get("counts", {}), host, preview, bool(args.get("restore")))
            result.update(msg=shown + [why] if why else shown, failed=bool(why),
                          _ansible_verbose_always=True)
        return result
