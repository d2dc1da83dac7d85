#!/usr/bin/python3
# Takes parmconv-all out of a parmconv release package on the host, a tarball, a Debian package
# or an RPM, into a directory of its own, and says which architecture the program is for: so
# that the role checks a package against the host before installing it, and previews a run with
# the program a real run would install.

import gzip
import lzma
import os
import stat
import struct
import tarfile

from ansible.module_utils.basic import AnsibleModule

DOCUMENTATION = r"""
module: parmconv_unpack
short_description: Take parmconv-all out of a release package and tell its architecture
description:
  - Reads a parmconv tarball, Debian package or RPM with Python alone, so that no archiver
    need be installed, and writes the C(parmconv-all) it holds into I(dest).
  - Only the one program is taken out; no other name in the package is used.
options:
  package:
    description: The package on the host.
    type: path
    required: true
  dest:
    description: An existing directory of the caller's own, where C(parmconv-all) is written.
    type: path
    required: true
"""

RETURN = r"""
program:
  description: Where the program was written.
  type: str
  returned: success
architecture:
  description: The program's architecture, as Ansible names a host's (x86_64, aarch64).
  type: str
  returned: success
"""

PROGRAM_PATHS = ("usr/bin/parmconv-all",)  # in the Debian package and the RPM
MOST_BYTES = 64 << 20
ELF_MACHINES = {3: "i386", 40: "armv7l", 62: "x86_64", 183: "aarch64", 243: "riscv64"}


class PackageError(Exception):
    pass


def is_program(name):
    name = name[2:] if name.startswith("./") else name
    parts = name.split("/")
    # The tarball holds parmconv-VERSION-linux-ARCH/bin/parmconv-all.
    return name in PROGRAM_PATHS or (len(parts) == 3 and parts[1:] == ["bin", "parmconv-all"])


def read_exactly(stream, size):
    data = stream.read(size)
    if len(data) != size:
        raise PackageError("the package ends too soon")
    return data


def from_tar(stream):
    with tarfile.open(fileobj=stream, mode="r|*") as archive:
        for member in archive:
            if member.isreg() and is_program(member.name) and member.size <= MOST_BYTES:
                return archive.extractfile(member).read()
    return None


def from_deb(stream):
    read_exactly(stream, 8)  # !<arch>\n
    while True:
        header = stream.read(60)
        if len(header) < 60:
            return None
        name = header[:16].decode("ascii", "replace").strip().rstrip("/")
        size = int(header[48:58].decode("ascii").strip() or "0")
        if name.startswith("data.tar"):
            return from_tar(_Window(stream, size))
        stream.seek(size + size % 2, os.SEEK_CUR)


class _Window:
    """The bytes of one member of an ar archive, read as a file."""

    def __init__(self, stream, size):
        self.stream, self.left = stream, size

    def read(self, size=-1):
        size = self.left if size is None or size < 0 else min(size, self.left)
        data = self.stream.read(size)
        self.left -= len(data)
        return data


def skip_rpm_header(stream, aligned):
    magic, _, entries, size = struct.unpack(">4s4sII", read_exactly(stream, 16))
    if magic != b"\x8e\xad\xe8\x01":
        raise PackageError("not an RPM header")
    length = entries * 16 + size
    if aligned:
        length += -(16 + length) % 8
    stream.seek(length, os.SEEK_CUR)


def from_rpm(stream):
    read_exactly(stream, 96)  # the lead
    skip_rpm_header(stream, aligned=True)  # the signature
    skip_rpm_header(stream, aligned=False)
    start = stream.tell()
    magic = stream.read(6)
    stream.seek(start)
    if magic.startswith(b"\x1f\x8b"):
        payload = gzip.GzipFile(fileobj=stream)
    elif magic.startswith(b"\xfd7zXZ"):
        payload = lzma.LZMAFile(stream)
    else:
        raise PackageError("its payload is compressed in a way this module does not read")
    while True:  # a cpio archive, "new ASCII" format
        header = read_exactly(payload, 110)
        if header[:6] not in (b"070701", b"070702"):
            raise PackageError("its payload is not a cpio archive")
        fields = [int(header[6 + 8 * k:14 + 8 * k], 16) for k in range(13)]
        mode, size, name_size = fields[1], fields[6], fields[11]
        name = read_exactly(payload, name_size)[:-1].decode("utf-8", "replace")
        read_exactly(payload, -(110 + name_size) % 4)
        if name == "TRAILER!!!":
            return None
        if stat.S_ISREG(mode) and is_program(name) and size <= MOST_BYTES:
            return read_exactly(payload, size)
        read_exactly(payload, size + -size % 4)


def program_bytes(path):
    with open(path, "rb") as stream:
        magic = stream.read(8)
        stream.seek(0)
        if magic == b"!<arch>\n":
            return from_deb(stream)
        if magic[:4] == b"\xed\xab\xee\xdb":
            return from_rpm(stream)
        if magic[:2] == b"\x1f\x8b":
            return from_tar(stream)
    raise PackageError("it is not a tarball, a Debian package or an RPM")


def architecture(program):
    if program[:4] != b"\x7fELF" or len(program) < 20:
        raise PackageError("its parmconv-all is not an ELF program")
    order = "<" if program[5] == 1 else ">"
    machine = struct.unpack(order + "H", program[18:20])[0]
    return ELF_MACHINES.get(machine, "ELF machine %d" % machine)


def main():
    module = AnsibleModule(
        argument_spec={"package": {"type": "path", "required": True},
                       "dest": {"type": "path", "required": True}},
        supports_check_mode=True,
    )
    package, dest = module.params["package"], module.params["dest"]
    try:
        program = program_bytes(package)
        if program is None:
            raise PackageError("it holds no parmconv-all")
        arch = architecture(program)
    except (PackageError, OSError, EOFError, ValueError, struct.error, tarfile.TarError,
            lzma.LZMAError) as error:
        module.fail_json(msg="%s: not a parmconv package: %s" % (package, error))
    target = os.path.join(dest, "parmconv-all")
    descriptor = os.open(target, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o700)
    with os.fdopen(descriptor, "wb") as out:
        out.write(program)
    module.exit_json(changed=False, program=target, architecture=arch)


if __name__ == "__main__":
    main()
