#!/usr/bin/python3
# Converts every installation of a host in one run of parmconv-all --json: the trees given are
# searched, the installation directories given are converted as they are, and the program's
# lines become the task's result. In check mode the run is parmconv-all --check, which changes
# nothing.

import json
import re
import subprocess

from ansible.module_utils.basic import AnsibleModule

DOCUMENTATION = r"""
module: parmconv_all
short_description: Convert the Parm file of every installation of a host with parmconv-all
description:
  - Runs parmconv-all once over I(roots) and I(directories), with C(--check) in check mode.
  - Changed when an installation was converted (would be, in check mode). An installation that
    fails does not fail the task: the counts and C(failures) say so, for the caller to act on
    once the report is shown. The task fails when the run itself could not be made.
options:
  program:
    description: The parmconv-all to run.
    type: path
    required: true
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
    description: Installations converted at once.
    type: int
    default: 8
"""

RETURN = r"""
installations:
  description: parmconv-all's object for each installation, in the order they were done.
  type: list
  returned: always
counts:
  description: installations, converted, compatible, would_convert and failed.
  type: dict
  returned: always
summary:
  description: parmconv-all's own summary line.
  type: str
  returned: always
report:
  description: The summary, then a line for each installation that failed or needs a look
    (every installation, in check mode), by directory, its names escaped.
  type: list
  returned: always
"""

WORDS = {"converted": "converted", "compatible": "already compatible",
         "would-convert": "would convert", "failed": "failed"}
COUNTED = {"converted": "converted", "compatible": "compatible",
           "would-convert": "would_convert", "failed": "failed"}


def shown(text):
    """A name or reason as one line of text that no terminal acts on."""
    text = json.dumps(text, ensure_ascii=False)[1:-1]
    # A byte that was not UTF-8 comes as a lone surrogate; show it as the byte it was.
    return re.sub("[\udc80-\udcff]", lambda m: "\\x%02x" % (ord(m.group()) - 0xDC00), text)


def line_of(installation):
    line = "%s: %s" % (shown(installation.get("directory", "")),
                       WORDS.get(installation.get("outcome"), "failed"))
    for field, joint in (("reason", ": "), ("left_behind", "; "), ("warning", "; ")):
        if field in installation:
            line += joint + shown(installation[field])
    return line


def main():
    module = AnsibleModule(
        argument_spec={
            "program": {"type": "path", "required": True},
            "roots": {"type": "list", "elements": "str", "default": []},
            "directories": {"type": "list", "elements": "str", "default": []},
            "jobs": {"type": "int", "default": 8},
        },
        required_one_of=[("roots", "directories")],
        supports_check_mode=True,
    )
    params = module.params
    command = [params["program"], "--json", "--jobs", str(params["jobs"])]
    command += ["--check"] if module.check_mode else []
    for directory in params["directories"]:
        command += ["--directory", directory]
    command += ["--"] + params["roots"]
    try:
        run = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, check=False)
    except OSError as error:
        module.fail_json(msg="%s: %s" % (params["program"], error))
    out = run.stdout.decode("utf-8", "surrogateescape")
    err = run.stderr.decode("utf-8", "surrogateescape").strip().splitlines()
    if run.returncode not in (0, 1):
        module.fail_json(msg=shown(err[0] if err else "parmconv-all ended with %d" % run.returncode),
                         rc=run.returncode, stderr_lines=[shown(line) for line in err])
    try:
        installations = [json.loads(line) for line in out.splitlines()]
    except ValueError as error:
        module.fail_json(msg="parmconv-all's report is not JSON: %s" % error)
    counts = dict.fromkeys(("converted", "compatible", "would_convert", "failed"), 0)
    for installation in installations:
        counts[COUNTED.get(installation.get("outcome"), "failed")] += 1
    counts["installations"] = len(installations)
    summary = shown(err[-1]) if err else ""
    noted = sorted((one for one in installations if module.check_mode
                    or one.get("outcome") == "failed" or "left_behind" in one or "warning" in one),
                   key=lambda one: one.get("directory", ""))
    module.exit_json(changed=counts["converted"] + counts["would_convert"] > 0,
                     installations=installations, counts=counts, summary=summary,
                     report=[summary] + [line_of(one) for one in noted])


if __name__ == "__main__":
    main()
