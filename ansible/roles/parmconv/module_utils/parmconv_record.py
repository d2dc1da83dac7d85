# -*- coding: utf-8 -*-
# What the parmconv role makes of a run of parmconv-all, with no I/O of its own so that the
# tests can give it any text: whether the run failed as a whole, its failures and notes, the
# journal a host keeps of its runs (a JSON object a line, each run's lines between one that
# says it began and one that says it ended), the lines of a host's record, each carrying the
# host, the run's time and the parmconv version, and the diff.

import json

# Each outcome parmconv-all gives, and the count it goes to; anything else is a failure.
COUNTED = {"converted": "converted", "compatible": "compatible", "would-convert": "would_convert",
           "restored": "restored", "would-restore": "would_restore", "no-backup": "no_backup",
           "failed": "failed", "same-file": "same_file", "not-searched": "not_searched",
           "not-entered": "not_entered"}
NOT_INSTALLATIONS = ("same_file", "not_searched", "not_entered")
CHANGES = ("converted", "would-convert", "restored", "would-restore")
# The most installations a diff shows: the rest are in the record.
DIFF_LINES = 50


# What the program says of its options, in the words of the role's variables.
VARIABLES = (("(give --wait to wait for it)", "(set parmconv_wait to true to wait for it)"),
             ("jobs need more descriptors", "jobs (parmconv_jobs) need more descriptors"))
NOTED = ("left_behind", "leftover", "warning", "unsynced", "backup_left_behind")


def in_variables(text):
    for option, variable in VARIABLES:
        text = text.replace(option, variable)
    return text


def run_failure(status, reported, err_lines):
    """Why a run of parmconv-all failed as a whole, in the role's words, or None where it ran
    (status 0, or 1 with a report: its installations' failures are in the report). A usage error
    (status 2), a report refused (255), a signal, or status 1 with nothing reported and the
    program's reason (another run holds a directory) fail it."""
    said = [line for line in err_lines if line.startswith("parmconv-all: ") and
            not line.startswith("parmconv-all: warning: ")]
    if status == 0 or status == 1 and (reported or not said):
        return None
    if said:
        return in_variables(said[-1])
    return "parmconv-all ended with %d%s" % (status, ": " + err_lines[-1] if err_lines and
                                             err_lines[-1] else "")


def failures_and_notes(objects):
    """The lines of the installations that failed and of the directories not searched; and those
    of what else needs a look (files left behind, leftovers, short files, renames not synced)."""
    failures = sorted(one.get("line", "") for one in objects
                      if one.get("outcome") in ("failed", "not-searched"))
    notes = sorted(one.get("line", "") for one in objects
                   if one.get("outcome") not in ("failed", "not-searched") and
                   any(field in one for field in NOTED))
    return failures, notes


BEGUN = '{"journal": "begun"'


def parsed(line):
    """A journal's line as a dict, or None for one cut short (the machine lost power as it was
    written) or that is no object."""
    try:
        one = json.loads(line)
    except ValueError:
        return None
    return one if isinstance(one, dict) else None


def last_run(text):
    """The journal's last run, as (its first line, its installations' lines, its last line or
    None where it did not finish), each a dict; None where the journal holds no run. Only the
    last run's lines are read (no name in a line can hold its first line's text, whose quotes
    a name's would escape); a first line cut short is no run's, and the run before is the last.
    Other lines cut short are passed over."""
    end = len(text)
    while True:
        start = text.rfind("\n" + BEGUN, 0, end) + 1  # 0 where none follows a line end
        if not text.startswith(BEGUN, start):
            return None
        lines = text[start:].split("\n")
        begun = parsed(lines[0])
        if begun is not None and begun.get("journal") == "begun":
            break
        if start == 0:
            return None
        end = start - 1
    objects = []
    for one in filter(None, map(parsed, lines[1:])):
        if one.get("journal") == "ended":
            return begun, objects, one
        if "journal" not in one:
            objects.append(one)
    return begun, objects, None


def counted(objects):
    """The counts of parmconv-all's objects, by outcome, and of the installations among them."""
    counts = dict.fromkeys(COUNTED.values(), 0)
    for one in objects:
        counts[COUNTED.get(one.get("outcome"), "failed")] += 1
    counts["installations"] = sum(counts[key] for key in counts if key not in NOT_INSTALLATIONS)
    return counts


def record_line(one, host, run, version, preview, finished):
    """A line of a host's record: who, when and with which parmconv, then the object itself."""
    line = {"host": host, "run": run, "version": version, "preview": preview,
            "finished": finished}
    line.update((key, value) for key, value in one.items() if key not in line)
    return json.dumps(line) + "\n"


def unfinished_text(begun, objects):
    """What the host's report says of a run that did not finish."""
    counts = counted(objects)
    done = ", ".join("%d %s" % (counts[key], word) for key, word in (
        ("converted", "converted"), ("restored", "restored"), ("compatible", "already compatible"),
        ("no_backup", "with no backup"), ("failed", "failed")) if counts[key])
    return "an earlier run, begun %s with parmconv %s, did not finish: it reached %d " \
        "installation%s (%s); their lines are in this run's record" % (
            begun.get("time", "at a time it did not say"), begun.get("version", "unknown"),
            counts["installations"], "" if counts["installations"] == 1 else "s",
            done or "none finished")


def diff_line(one, backup):
    """An installation's line in the diff: what the run did, or would do, to it."""
    line = one.get("line", "")
    if one.get("outcome") == "would-convert" and backup and one.get("file"):
        line += ", keeping %s.bak" % one["file"]
    return line


def diff_of(objects, backup, shown=DIFF_LINES):
    """What Ansible shows with --diff: the installations the run changed (would change, in check
    mode), in order, at most shown of them."""
    changed = sorted(diff_line(one, backup) for one in objects if one.get("outcome") in CHANGES)
    text = "".join(line + "\n" for line in changed[:shown])
    if len(changed) > shown:
        text += "... and %d more, in the record\n" % (len(changed) - shown)
    return {"prepared": text}
