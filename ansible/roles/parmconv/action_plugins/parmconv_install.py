# -*- coding: utf-8 -*-
# The parmconv role's install, in one task: looks at the host (its architecture, package manager,
# installed parmconv, and the directories to convert) before anything changes, with one shell
# command and no module, chooses the package on the controller and reads its version there;
# where the host has that version already, and nothing else is asked, that is all: nothing is
# copied. Otherwise it copies the package into the task's own temporary directory on the host,
# which Ansible removes with the task, and installs it there (in check mode, tells what it would
# do). With look, it only finds the parmconv the host has.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import glob
import importlib.util
import os
import shlex

from ansible.errors import AnsibleActionFail
from ansible.plugins.action import ActionBase

# The release's names for each architecture, per kind of package.
ARCHITECTURES = {
    "x86_64": {"deb": "amd64", "rpm": "x86_64", "tar.gz": "x86_64"},
    "aarch64": {"deb": "arm64", "rpm": "aarch64", "tar.gz": "aarch64"},
}
PATTERNS = {"deb": "parmconv_*_%s.deb", "rpm": "parmconv-*.%s.rpm",
            "tar.gz": "parmconv-*-linux-%s.tar.gz"}
KINDS = {"apt": "deb", "dnf": "rpm", "dnf5": "rpm", "yum": "rpm", "zypper": "rpm"}
# How an RPM is installed, by the host's package manager, run as a command so that no Python
# binding of it is needed; the release's RPM is not signed.
RPM_INSTALLERS = {
    "dnf": ["dnf", "install", "--assumeyes", "--nogpgcheck"],
    "dnf5": ["dnf5", "install", "--assumeyes", "--nogpgcheck"],
    "yum": ["yum", "install", "--assumeyes", "--nogpgcheck"],
    "zypper": ["zypper", "--non-interactive", "install", "--allow-unsigned-rpm"],
}


def role_module_utils(name):
    """One of the role's own module_utils, which its modules take to the hosts, loaded here on
    the controller from the role."""
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "module_utils",
                        name + ".py")
    spec = importlib.util.spec_from_file_location("parmconv_role_" + name, path)
    loaded = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(loaded)
    return loaded


PACKAGES = role_module_utils("parmconv_package")
HOST = role_module_utils("parmconv_host")


def kind_of(path):
    for kind in ("deb", "rpm", "tar.gz"):
        if path.endswith("." + kind):
            return kind
    raise AnsibleActionFail("parmconv_package must name a .deb, an .rpm or a .tar.gz on the "
                            "controller, and %s is not one" % path)


class ActionModule(ActionBase):
    TRANSFERS_FILES = False  # a temporary directory only for a package to copy, made below

    def choose(self, host, look):
        """The package for the host, on the controller, and its kind."""
        args = self._task.args
        architecture, manager = look["architecture"], look["package_manager"]
        if args.get("package"):
            source = os.path.abspath(args["package"])
            kind = kind_of(source)
            if not os.path.isfile(source):
                raise AnsibleActionFail("parmconv_package, %s, is no file on the controller"
                                        % args["package"])
            if kind == "deb" and manager != "apt":
                raise AnsibleActionFail(
                    "%s is a Debian package, and %s installs with %s, not apt: give the .rpm or "
                    "the tarball" % (os.path.basename(source), host, manager))
            return source, kind
        directory = os.path.abspath(args["package_dir"])
        if not os.path.isdir(directory):
            raise AnsibleActionFail("parmconv_package_dir, %s, is no directory on the controller"
                                    % args["package_dir"])
        if architecture not in ARCHITECTURES:
            raise AnsibleActionFail("%s is %s, and parmconv is built for %s only"
                                    % (host, architecture, " and ".join(sorted(ARCHITECTURES))))
        kind = KINDS.get(manager, "tar.gz")
        wanted = PATTERNS[kind] % ARCHITECTURES[architecture][kind]
        found = sorted(glob.glob(os.path.join(glob.escape(directory), wanted)))
        if len(found) != 1:
            raise AnsibleActionFail(
                "%s (%s, %s) takes a package named %s, and %s holds %s"
                % (host, architecture, manager, wanted, args["package_dir"],
                   ", ".join(os.path.basename(one) for one in found) if found else "none"))
        return found[0], kind

    def found(self, host, look, prefix):
        """The parmconv the host has, as the install leaves it: a package's first, in /usr, else
        a tarball's below the prefix."""
        found = HOST.installed_program(look["installed"], prefix)
        if found:
            kind, version, program = found
            return dict(look, changed=False, kind=kind, version=version, program=program)
        raise AnsibleActionFail("%s has no parmconv, by package or below %s: install it first "
                                "(run the role without --tags, or with --tags parmconv_install)"
                                % (host, prefix))

    def already_there(self, source, kind, look):
        """What the install module would say where the host has the package's version already
        and nothing else is asked of it, read from the package on the controller; else None."""
        args = self._task.args
        prefix = args.get("prefix", "/usr/local")
        try:
            package = PACKAGES.read_package(source)
            refused = PACKAGES.architecture_refusal(package, os.path.basename(source),
                                                    look["architecture"])
        except PACKAGES.READ_ERRORS:
            return None  # the host's module says why
        other = PACKAGES.other_copy(look["installed"], kind, prefix)
        if refused or PACKAGES.way(look["installed"][kind], package.version) != "none" or \
                PACKAGES.refusal(look["installed"], kind, package.version,
                                 args.get("allow_downgrade", False)) or \
                other and args.get("remove_other_copy", False):
            return None
        program = os.path.join(prefix if kind == "tar.gz" else "/usr", "bin", "parmconv-all")
        return dict(changed=False, action="none", version=package.version, kind=kind,
                    program=program, removed=[], installed=look["installed"],
                    warnings=[PACKAGES.other_copy_text(other, kind)] if other else [])

    def look_at_host(self):
        """The host, looked at with one shell command, as root where the play becomes it."""
        args = self._task.args
        paths = list(args.get("roots", [])) + list(args.get("directories", []))
        argv = HOST.look_argv(args.get("prefix", "/usr/local"), paths)
        done = self._low_level_execute_command(" ".join(shlex.quote(one) for one in argv))
        if done["rc"] != 0:
            raise AnsibleActionFail("cannot look at the host: %s"
                                    % (done["stderr"] or done["stdout"]).strip())
        return HOST.read_look(done["stdout"], paths)

    def install(self, source, look, task_vars):
        """The package copied to the host, and installed there by the module."""
        args = self._task.args
        shell = self._connection._shell
        if shell.tmpdir is None:
            self._make_tmp_path()
        remote = shell.join_path(shell.tmpdir, os.path.basename(source))
        self._transfer_file(source, remote)
        self._fixup_perms2((shell.tmpdir, remote))
        installer = RPM_INSTALLERS.get(look["package_manager"], ["rpm", "--upgrade"])
        return self._execute_module(
            module_name="parmconv_install", task_vars=task_vars,
            module_args={"package": remote, "prefix": args.get("prefix", "/usr/local"),
                         "rpm_installer": installer,
                         "allow_downgrade": args.get("allow_downgrade", False),
                         "remove_other_copy": args.get("remove_other_copy", False)})

    def run(self, tmp=None, task_vars=None):
        result = super(ActionModule, self).run(tmp, task_vars)
        del tmp
        args = self._task.args
        host = task_vars.get("inventory_hostname", "the host")
        try:
            look = self.look_at_host()
            if look["missing"]:
                raise AnsibleActionFail("nothing was installed or converted on %s: %s"
                                        % (host, "; ".join(look["missing"])))
            if args.get("look"):
                result.update(self.found(host, look, args.get("prefix", "/usr/local")))
                return result
            source, kind = self.choose(host, look)
            installed = self.already_there(source, kind, look)
            if installed is None:
                installed = self.install(source, look, task_vars)
        except AnsibleActionFail as error:
            result.update(failed=True, msg=str(error))
            return result
        finally:
            self._remove_tmp_path(self._connection._shell.tmpdir)
        result.update(installed)
        if not installed.get("failed"):
            have = installed["installed"][installed["kind"]]
            done = {"install": "would install" if self._play_context.check_mode else "installed",
                    "upgrade": "would upgrade" if self._play_context.check_mode else "upgraded",
                    "downgrade": "would downgrade" if self._play_context.check_mode
                    else "downgraded", "none": "left"}[installed["action"]]
            if installed["action"] != "none":  # a preview runs its program: the host lacks it
                result["source"] = source
            result["msg"] = "parmconv %s %s from %s%s" % (
                installed["version"], done, os.path.basename(source),
                " (the host had %s)" % have if have else "")
            if installed["action"] == "none":
                result["msg"] = "parmconv %s left as it is: the host has it" % have
            if installed.get("removed"):
                result["msg"] += "; %s %s" % (
                    "would remove" if self._play_context.check_mode else "removed",
                    ", ".join(installed["removed"]))
        return result
