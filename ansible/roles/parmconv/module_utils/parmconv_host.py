# -*- coding: utf-8 -*-
# What the parmconv role looks at on a host: its architecture, its package manager, as its
# distribution has it, the parmconv it has installed (by package and by tarball), and which of
# the directories to convert are missing. The look is one POSIX shell command, so that the role
# can send it over a bare connection, with no Python run on the host; a module runs the same
# command. What it prints is read here, with no I/O, so that the tests can give it any text.
# Also the commands the modules run, names never expanded.

import os

# The look. Its arguments are the tarball's prefix, then the directories to check; it prints a
# line per fact, each output cut at its first line, and ends with status 0.
LOOK = r"""
PATH=$PATH:/sbin:/usr/sbin:/usr/local/sbin
nl='
'
prefix=$1
shift
printf 'architecture %s\n' "$(uname -m)"
for release in /etc/os-release /usr/lib/os-release; do
    if [ -e "$release" ]; then
        grep -E '^(ID|ID_LIKE)=' "$release" | sed 's/^/release /'
        break
    fi
done
for name in apt-get dnf5 dnf yum zypper; do
    if command -v "$name" >/dev/null 2>&1; then
        printf 'bin %s\n' "$name"
    fi
done
i=0
for path in "$@"; do
    if [ -d "$path" ]; then
        kind=directory
    elif [ -e "$path" ]; then
        kind=other
    else
        kind=missing
    fi
    printf 'path %d %s\n' "$i" "$kind"
    i=$((i + 1))
done
out=$(dpkg-query -W -f '${Status} ${Version}' parmconv 2>/dev/null)
printf 'deb %d %s\n' "$?" "${out%%"$nl"*}"
out=$(rpm -q --queryformat '%{VERSION}-%{RELEASE}' parmconv 2>/dev/null)
printf 'rpm %d %s\n' "$?" "${out%%"$nl"*}"
if [ -f "$prefix/bin/parmconv-all" ]; then
    out=$("$prefix/bin/parmconv-all" --version 2>/dev/null)
    printf 'tar.gz %d %s\n' "$?" "${out%%"$nl"*}"
fi
exit 0
"""

# The package managers of each family of distributions, in the order they are preferred.
FAMILIES = (
    (("debian", "ubuntu"), ("apt-get",)),
    (("fedora", "rhel", "centos", "rocky", "almalinux", "ol", "amzn"), ("dnf5", "dnf", "yum")),
    (("opensuse", "opensuse-leap", "opensuse-tumbleweed", "sles", "suse"), ("zypper",)),
)


def look_argv(prefix, paths):
    """The look, as the command to run."""
    return ["/bin/sh", "-c", LOOK, "parmconv-look", prefix] + list(paths)


def package_manager(words, found):
    """The host's package manager, as its distribution (the words of ID and ID_LIKE) has it:
    another one's tools that happen to be there do not count. Plain rpm only where it is all
    there is; none where there is none."""
    for family, names in FAMILIES:
        if any(word in family for word in words):
            for name in names:
                if name in found:
                    return "apt" if name == "apt-get" else name
    for name in ("apt-get", "dnf5", "dnf", "yum", "zypper"):
        if name in found and not words:
            return "apt" if name == "apt-get" else name
    return "none"


def read_look(text, paths):
    """The host as the look's output tells it: architecture, package manager, the parmconv
    versions installed by kind (empty where none), and each of the paths missing or no
    directory, with why."""
    facts = {"architecture": "", "release": [], "bin": set(), "path": {}, "status": {}}
    for line in text.splitlines():
        key, _, value = line.partition(" ")
        if key == "architecture":
            facts["architecture"] = value.strip()
        elif key == "release":
            facts["release"] += value.partition("=")[2].strip().strip("\"'").lower().split()
        elif key == "bin":
            facts["bin"].add(value.strip())
        elif key == "path":
            index, _, kind = value.partition(" ")
            facts["path"][index] = kind
        elif key in ("deb", "rpm", "tar.gz"):
            status, _, out = value.partition(" ")
            facts["status"][key] = (status, out.strip())
    versions = {"deb": "", "rpm": "", "tar.gz": ""}
    status, out = facts["status"].get("deb", ("", ""))
    if status == "0" and out.startswith("install ok installed "):
        versions["deb"] = out.rsplit(" ", 1)[1]
    status, out = facts["status"].get("rpm", ("", ""))
    if status == "0":
        versions["rpm"] = out
    status, out = facts["status"].get("tar.gz", ("", ""))
    if status == "0" and out.startswith("parmconv-all "):
        versions["tar.gz"] = out.split(" ", 1)[1]
    why = {"missing": "No such file or directory", "other": "Not a directory"}
    missing = ["%s: %s" % (path, why.get(facts["path"].get(str(k)), "not looked at"))
               for k, path in enumerate(paths)
               if facts["path"].get(str(k)) != "directory"]
    return {"architecture": facts["architecture"],
            "package_manager": package_manager(facts["release"], facts["bin"]),
            "installed": versions, "missing": missing}


def installed_program(installed, prefix):
    """The parmconv a host has, as the install leaves it, (kind, version, program): a package's
    first, in /usr, else a tarball's below the prefix; None where it has none."""
    for kind, program in (("deb", "/usr/bin/parmconv-all"), ("rpm", "/usr/bin/parmconv-all"),
                          ("tar.gz", os.path.join(prefix, "bin", "parmconv-all"))):
        if installed[kind]:
            return kind, installed[kind], program
    return None


def run(module, argv, environ=None):
    """The command's status and output, both streams joined; 127 where it is missing."""
    try:
        status, out, err = module.run_command(argv, environ_update=environ,
                                              expand_user_and_vars=False,
                                              handle_exceptions=False)
    except OSError as error:
        return 127, str(error)
    return status, (out + err).strip()


def installed(module, prefix):
    """The parmconv versions the host has installed, by kind, looked at from a module."""
    status, out, err = module.run_command(look_argv(prefix, []), expand_user_and_vars=False)
    if status != 0:
        module.fail_json(msg="cannot look at the host: %s" % (out + err).strip())
    return read_look(out, [])["installed"]
