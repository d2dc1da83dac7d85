# -*- coding: utf-8 -*-
# What the parmconv role's modules look at on a host: its package manager, as its distribution
# has it, the parmconv it has installed (by package and by tarball), and which of the
# directories to convert are missing; and commands run for that, names never expanded.

import os


def run(module, argv, environ=None):
    """The command's status and output, both streams joined; 127 where it is missing."""
    try:
        status, out, err = module.run_command(argv, environ_update=environ,
                                              expand_user_and_vars=False,
                                              handle_exceptions=False)
    except OSError as error:
        return 127, str(error)
    return status, (out + err).strip()


def os_release():
    """The words of ID and ID_LIKE in os-release: what the distribution is, and is like."""
    words = []
    for path in ("/etc/os-release", "/usr/lib/os-release"):
        try:
            with open(path) as release:
                for line in release:
                    key, _, value = line.strip().partition("=")
                    if key in ("ID", "ID_LIKE"):
                        words += value.strip("\"'").lower().split()
            return words
        except (OSError, IOError):
            continue
    return words


def package_manager(module):
    """The host's package manager, as its distribution has it: another one's tools that happen to
    be there do not count. Plain rpm only where it is all there is; none where there is none."""
    words = os_release()
    families = (
        (("debian", "ubuntu"), ("apt-get",)),
        (("fedora", "rhel", "centos", "rocky", "almalinux", "ol", "amzn"), ("dnf5", "dnf", "yum")),
        (("opensuse", "opensuse-leap", "opensuse-tumbleweed", "sles", "suse"), ("zypper",)),
    )
    for family, names in families:
        if any(word in family for word in words):
            for name in names:
                if module.get_bin_path(name):
                    return "apt" if name == "apt-get" else name
    for name in ("apt-get", "dnf5", "dnf", "yum", "zypper"):
        if module.get_bin_path(name) and not words:
            return "apt" if name == "apt-get" else name
    return "none"


def installed(module, prefix):
    versions = {"deb": "", "rpm": "", "tar.gz": ""}
    status, out = run(module, ["dpkg-query", "-W", "-f", "${Status} ${Version}", "parmconv"])
    if status == 0 and out.startswith("install ok installed "):
        versions["deb"] = out.rsplit(" ", 1)[1]
    status, out = run(module, ["rpm", "-q", "--queryformat", "%{VERSION}-%{RELEASE}", "parmconv"])
    if status == 0:
        versions["rpm"] = out
    copy = os.path.join(prefix, "bin", "parmconv-all")
    status, out = run(module, [copy, "--version"]) if os.path.isfile(copy) else (1, "")
    if status == 0 and out.startswith("parmconv-all "):
        versions["tar.gz"] = out.split(" ", 1)[1]
    return versions


def missing(paths):
    found = []
    for path in paths:
        if not os.path.exists(path):
            found.append("%s: No such file or directory" % path)
        elif not os.path.isdir(path):
            found.append("%s: Not a directory" % path)
    return found
