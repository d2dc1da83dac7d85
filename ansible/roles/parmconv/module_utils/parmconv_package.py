# -*- coding: utf-8 -*-
# What the parmconv role's modules read of a release package on the host, with Python alone so
# that no archiver need be installed there: a tarball, a Debian package (an ar archive holding
# tarballs) or an RPM (headers, then a cpio archive), each read as a stream. Written for every
# Python the role runs on, from 3.6; it parses on 2.7 too, so that a module can say why it will
# not run there.

import gzip
import io
import os
import re
import stat
import struct
import tarfile

PROGRAM = "parmconv-all"
MOST_BYTES = 64 << 20
ELF_MACHINES = {3: "i386", 40: "armv7l", 62: "x86_64", 183: "aarch64", 243: "riscv64"}


class PackageError(Exception):
    pass


class Package(object):
    """What a package holds: its kind, version, and its files by their paths below the prefix
    (bin/parmconv-all, share/man/man1/parmconv.1, ...), with their modes."""

    def __init__(self, kind):
        self.kind = kind
        self.version = None
        self.files = {}  # path below the prefix -> (mode, bytes)

    @property
    def program(self):
        entry = self.files.get("bin/" + PROGRAM)
        if entry is None:
            raise PackageError("it holds no " + PROGRAM)
        return entry[1]

    @property
    def architecture(self):
        program = self.program
        if program[:4] != b"\x7fELF" or len(program) < 20:
            raise PackageError("its %s is not an ELF program" % PROGRAM)
        order = "<" if bytearray(program)[5] == 1 else ">"
        machine = struct.unpack(order + "H", program[18:20])[0]
        return ELF_MACHINES.get(machine, "ELF machine %d" % machine)


def read_exactly(stream, size):
    data = stream.read(size)
    if len(data) != size:
        raise PackageError("the package ends too soon")
    return data


def below_prefix(name, top):
    """The path of an archive member below the prefix, or None for what the role never takes:
    anything outside the top directory, or with a part that climbs."""
    name = name[2:] if name.startswith("./") else name
    parts = [part for part in name.split("/") if part]
    if top is not None:
        if not parts or parts[0] != top:
            return None
        parts = parts[1:]
    elif parts[:1] == ["usr"]:
        parts = parts[1:]
    else:
        return None
    if not parts or any(part in (".", "..") for part in parts):
        return None
    return "/".join(parts)


def take_tar(stream, package, top=None, tar_top=False):
    with tarfile.open(fileobj=stream, mode="r|*") as archive:
        for member in archive:
            if tar_top and package.version is None:
                found = re.match(r"\.?/?parmconv-([0-9][^/]*)-linux-[^/]+/", member.name + "/")
                if found is None:
                    raise PackageError("it is not a parmconv tarball")
                package.version = found.group(1)
                top = found.group(0).strip("./").rstrip("/")
            path = below_prefix(member.name, top)
            if path is not None and member.isreg() and member.size <= MOST_BYTES:
                package.files[path] = (member.mode & 0o7777, archive.extractfile(member).read())


class _Window(object):
    """The bytes of one member of an ar archive, read as a file."""

    def __init__(self, stream, size):
        self.stream, self.left = stream, size

    def read(self, size=-1):
        size = self.left if size is None or size < 0 else min(size, self.left)
        data = self.stream.read(size)
        self.left -= len(data)
        return data


def take_deb(stream, package):
    read_exactly(stream, 8)  # !<arch>\n
    while True:
        header = stream.read(60)
        if len(header) < 60:
            return
        name = header[:16].decode("ascii", "replace").strip().rstrip("/")
        size = int(header[48:58].decode("ascii").strip() or "0")
        member = io.BytesIO(read_exactly(stream, size))
        stream.read(size % 2)
        if name.startswith("control.tar"):
            with tarfile.open(fileobj=member, mode="r|*") as archive:
                for entry in archive:
                    if entry.isreg() and entry.name.lstrip("./") == "control":
                        text = archive.extractfile(entry).read().decode("utf-8", "replace")
                        for line in text.splitlines():
                            if line.startswith("Version:"):
                                package.version = line.split(":", 1)[1].strip()
        elif name.startswith("data.tar"):
            take_tar(member, package)


def rpm_header(stream, aligned):
    """The tags of an RPM header that hold strings, by their numbers."""
    magic, _, entries, size = struct.unpack(">4s4sII", read_exactly(stream, 16))
    if magic != b"\x8e\xad\xe8\x01":
        raise PackageError("not an RPM header")
    index = read_exactly(stream, entries * 16)
    store = read_exactly(stream, size)
    if aligned:
        read_exactly(stream, -(16 + entries * 16 + size) % 8)
    strings = {}
    for k in range(entries):
        tag, kind, offset, _ = struct.unpack(">IIII", index[16 * k:16 * k + 16])
        if kind == 6:  # a string
            strings[tag] = store[offset:store.index(b"\0", offset)].decode("utf-8", "replace")
    return strings


def take_rpm(stream, package):
    read_exactly(stream, 96)  # the lead
    rpm_header(stream, aligned=True)  # the signature
    tags = rpm_header(stream, aligned=False)
    package.version = "%s-%s" % (tags.get(1001, "?"), tags.get(1002, "?"))  # version, release
    magic = stream.read(6)
    payload = io.BytesIO(magic + stream.read())
    if magic.startswith(b"\x1f\x8b"):
        payload = gzip.GzipFile(fileobj=payload)
    elif magic.startswith(b"\xfd7zXZ"):
        import lzma  # Python 3 only, as the role is
        payload = lzma.LZMAFile(payload)
    else:
        raise PackageError("its payload is compressed in a way the role does not read")
    while True:  # a cpio archive, "new ASCII" format
        header = read_exactly(payload, 110)
        if header[:6] not in (b"070701", b"070702"):
            raise PackageError("its payload is not a cpio archive")
        fields = [int(header[6 + 8 * k:14 + 8 * k], 16) for k in range(13)]
        mode, size, name_size = fields[1], fields[6], fields[11]
        name = read_exactly(payload, name_size)[:-1].decode("utf-8", "replace")
        read_exactly(payload, -(110 + name_size) % 4)
        if name == "TRAILER!!!":
            return
        data = read_exactly(payload, size)
        read_exactly(payload, -size % 4)
        path = below_prefix(name, None)
        if path is not None and stat.S_ISREG(mode) and size <= MOST_BYTES:
            package.files[path] = (mode & 0o7777, data)


def read_package(path):
    """The package at the path, read whole; PackageError when it is no parmconv package."""
    with open(path, "rb") as stream:
        magic = stream.read(8)
        stream.seek(0)
        if magic == b"!<arch>\n":
            package = Package("deb")
            take_deb(stream, package)
        elif magic[:4] == b"\xed\xab\xee\xdb":
            package = Package("rpm")
            take_rpm(stream, package)
        elif magic[:2] == b"\x1f\x8b":
            package = Package("tar.gz")
            take_tar(stream, package, tar_top=True)
        else:
            raise PackageError("it is not a tarball, a Debian package or an RPM")
    if package.version is None:
        raise PackageError("it tells no version")
    package.program  # it must hold the program
    return package


def _is_digit(character):
    """An ASCII digit: the only ones a version's numbers are made of."""
    return character != "" and character in "0123456789"


def _character_order(character):
    """Where a character of a version's non-digit run sorts: ~ before anything, the end of the
    run next, then letters, then every other character."""
    if character == "~":
        return -1
    if character == "" or _is_digit(character):
        return 0
    return ord(character) + (0 if character.isalpha() else 256)


def _compare_runs(a, b):
    """Compares two upstream versions or two revisions as Debian does: non-digit runs by their
    characters, digit runs as numbers."""
    i = j = 0
    while i < len(a) or j < len(b):
        while (i < len(a) and not _is_digit(a[i])) or (j < len(b) and not _is_digit(b[j])):
            ac = _character_order(a[i] if i < len(a) else "")
            bc = _character_order(b[j] if j < len(b) else "")
            if ac != bc:
                return -1 if ac < bc else 1
            i, j = i + 1, j + 1
        start_i, start_j = i, j
        while i < len(a) and _is_digit(a[i]):
            i += 1
        while j < len(b) and _is_digit(b[j]):
            j += 1
        number_a, number_b = int(a[start_i:i] or "0"), int(b[start_j:j] or "0")
        if number_a != number_b:
            return -1 if number_a < number_b else 1
    return 0


def _parts(version):
    """A version's epoch, upstream version and revision: EPOCH:UPSTREAM-REVISION, the epoch and
    the revision optional."""
    epoch, colon, rest = version.partition(":")
    if not colon:
        epoch, rest = "0", version
    upstream, hyphen, revision = rest.rpartition("-")
    if not hyphen:
        upstream, revision = rest, ""
    return int(epoch) if epoch != "" and all(_is_digit(c) for c in epoch) else 0, upstream, revision


def upstream_version(version):
    """A version without its revision, as packages of every kind share it: 1.0.0 of 1.0.0-1."""
    return _parts(version)[1]


def compare_versions(a, b):
    """-1, 0 or 1 as version a comes before, is, or comes after version b, as Debian and RPM
    order them: numbers as numbers (1.0.10 after 1.0.9), ~ before anything (1.0.0~rc1 before
    1.0.0), the revision last (1.0.0-2 after 1.0.0-1). Any text is a version: never an error."""
    epoch_a, upstream_a, revision_a = _parts(a)
    epoch_b, upstream_b, revision_b = _parts(b)
    if epoch_a != epoch_b:
        return -1 if epoch_a < epoch_b else 1
    return _compare_runs(upstream_a, upstream_b) or _compare_runs(revision_a, revision_b)


READ_ERRORS = (PackageError, OSError, IOError, EOFError, ValueError, struct.error,
               tarfile.TarError)


KIND_NAMES = {"deb": "Debian package", "rpm": "RPM", "tar.gz": "tarball"}


def way(installed_version, version):
    """What installing a version does where one (or none) is installed: install, upgrade,
    downgrade, or none."""
    if not installed_version:
        return "install"
    order = compare_versions(installed_version, version)
    return "none" if order == 0 else "upgrade" if order < 0 else "downgrade"


def newer_elsewhere(installed, kind, version):
    """A parmconv of another kind on the host, newer than the package, as its version and kind,
    or None. Kinds compare by their upstream versions: a revision is its own kind's."""
    for other in sorted(installed):
        have = installed[other]
        if other != kind and have and compare_versions(
                upstream_version(have), upstream_version(version)) > 0:
            return have, other
    return None


def refusal(installed, kind, version, allow_downgrade):
    """Why a package of that kind and version is not installed on a host that has the versions
    installed (by kind), or None: one rule of downgrades whatever the kinds."""
    if allow_downgrade:
        return None
    have = installed[kind]
    if way(have, version) == "downgrade":
        return "the host has parmconv %s, newer than the package's %s: nothing was installed " \
            "(set parmconv_allow_downgrade to install it all the same)" % (have, version)
    elsewhere = newer_elsewhere(installed, kind, version)
    if elsewhere:
        return "the host has parmconv %s from its %s, newer than the package's %s: nothing " \
            "was installed (set parmconv_allow_downgrade to install it all the same)" % (
                elsewhere[0], KIND_NAMES[elsewhere[1]], version)
    return None


# What a tarball puts below its prefix, and a package below /usr.
COPY_FILES = ("bin/parmconv", "bin/parmconv-all", "share/man/man1/parmconv.1",
              "share/man/man1/parmconv-all.1", "share/doc/parmconv/README.md")


def other_copy(installed, kind, prefix):
    """The other kind's copy that stays beside a package of this kind, as (what it is, where
    its files are), or None: a tarball's below the prefix beside a package, a package's below
    /usr beside a tarball."""
    if kind != "tar.gz" and installed["tar.gz"]:
        return "parmconv %s from a tarball" % installed["tar.gz"], prefix
    for other in ("deb", "rpm"):
        if kind == "tar.gz" and installed[other]:
            return "parmconv %s from its %s" % (installed[other], KIND_NAMES[other]), "/usr"
    return None


def other_copy_text(other, kind):
    """The warning for a copy of the other kind that stays."""
    return "%s stays beside this %s, in %s (%s): set parmconv_remove_other_copy to remove it" % (
        other[0], "tarball" if kind == "tar.gz" else "package", other[1],
        ", ".join(os.path.join(other[1], name) for name in COPY_FILES))


def architecture_refusal(package, name, host_architecture):
    """Why the package, by that name, is not for a host of that architecture, or None."""
    if package.architecture != host_architecture:
        return "%s is for %s, and the host is %s: nothing was installed" % (
            name, package.architecture, host_architecture)
    return None
