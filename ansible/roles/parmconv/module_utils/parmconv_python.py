# -*- coding: utf-8 -*-
# The one Python the parmconv role's modules need on a host, checked by each before anything
# else. Written so that it parses on every Python, 2.7 included, so that a module can say why
# it will not run on one older than 3.6.

import platform
import sys


def require_python(module, usable=True):
    """Fails the module, saying which Python it found and what to set, where that Python is
    older than 3.6, or where the module's own code could not be read by it (usable false)."""
    if sys.version_info < (3, 6) or not usable:
        module.fail_json(msg="the parmconv role needs Python 3.6 or newer on the host, and "
                             "%s is Python %s: set ansible_python_interpreter to a newer one"
                         % (sys.executable, platform.python_version()))
