#!/usr/bin/python
# -*- coding: utf-8 -*-
# The parmconv role's look at a host, which changes nothing: which Python runs the module,
# which architecture and package manager the host has, which parmconv it has installed, and
# whether the directories to convert are there. It parses on every Python, so that it can say
# why it will not run on one older than 3.6.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import platform

from ansible.module_utils.basic import AnsibleModule
from ansible.module_utils.parmconv_python import require_python

try:
    from ansible.module_utils.parmconv_host import installed, missing, package_manager
except SyntaxError:  # an old Python: said below
    installed = None

DOCUMENTATION = r"""
module: parmconv_look
short_description: Look at a host for the parmconv role
description:
  - Tells the host's Python, architecture and package manager, the parmconv it has installed
    (by package and by tarball), and which of I(roots) and I(directories) are missing or no
    directories. Changes nothing.
  - Needs Python 3.6 or newer on the host.
options:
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
  prefix:
    description: Where a tarball's files are looked for.
    type: path
    default: /usr/local
"""

EXAMPLES = r"""
- name: Look at the host, changing nothing
  parmconv_look:
    roots: [/srv/installations]
    prefix: /opt/parmconv
  register: host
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
"""


def main():
    module = AnsibleModule(
        argument_spec={
            "roots": {"type": "list", "elements": "str", "default": []},
            "directories": {"type": "list", "elements": "str", "default": []},
            "prefix": {"type": "path", "default": "/usr/local"},
        },
        supports_check_mode=True,
    )
    require_python(module, installed is not None)
    params = module.params
    module.exit_json(changed=False, python=platform.python_version(),
                     architecture=platform.machine(), package_manager=package_manager(module),
                     installed=installed(module, params["prefix"]),
                     missing=missing(params["roots"] + params["directories"]))


if __name__ == "__main__":
    main()
