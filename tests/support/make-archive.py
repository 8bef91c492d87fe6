#!/usr/bin/env python3
"""Writes a zip package of the tests with the real tool that makes its kind.

    make-archive.py KIND ARCHIVE

The package holds bin/run (a program that starts bin/helper, another program
of the package), bin/helper, data.txt (text that compresses well) and, for the
Info-ZIP kinds and py-zip64, the link cur -> bin. Exits 77 when the tool is not
installed.
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zipfile

RUN = '#!/bin/sh\necho "run $*"\n"$(dirname "$0")/helper"\nexec sleep 20\n'
HELPER = '#!/bin/sh\necho helper\n'
DATA = ''.join('line %d of the data that every kind compresses\n' % i for i in range(200))


def tree(folder):
    os.makedirs(os.path.join(folder, 'bin'))
    for name, text, mode in (('bin/run', RUN, 0o755), ('bin/helper', HELPER, 0o755), ('data.txt', DATA, 0o644)):
        path = os.path.join(folder, name)
        with open(path, 'w') as f:
            f.write(text)
        os.chmod(path, mode)
    os.symlink('bin', os.path.join(folder, 'cur'))


def run(tool, *arguments, cwd):
    if shutil.which(tool) is None:
        sys.exit(77)
    subprocess.run([tool, *arguments], cwd=cwd, check=True, stdout=subprocess.DEVNULL)


def python_zip(archive, folder, compression):
    with zipfile.ZipFile(archive, 'w', compression) as z:
        for name in ('bin/run', 'bin/helper', 'data.txt'):
            z.write(os.path.join(folder, name), name)


def python_zip64(archive, folder):
    """Every size and every local header offset but the first deferred to
    the Zip64 extra field, as in an archive past 4 GiB, and the last entry's
    data within the archive's last 16 KiB."""
    limit = zipfile.ZIP64_LIMIT
    zipfile.ZIP64_LIMIT = 0
    try:
        with zipfile.ZipFile(archive, 'w', zipfile.ZIP_DEFLATED) as z:
            link = zipfile.ZipInfo('cur')
            link.external_attr = 0o120777 << 16
            z.writestr(link, 'bin')
            for name in ('bin/run', 'bin/helper', 'data.txt'):
                z.write(os.path.join(folder, name), name)
    finally:
        zipfile.ZIP64_LIMIT = limit


def patch_data_entry(archive, patch):
    """Calls patch(bytes, local header offset, central record offset) for
    data.txt and writes the result back."""
    with zipfile.ZipFile(archive) as z:
        local = z.getinfo('data.txt').header_offset
    with open(archive, 'rb') as f:
        data = bytearray(f.read())
    central = data.index(b'PK\x01\x02', data.index(b'PK\x01\x02'))
    while data[central + 46:central + 46 + 8] != b'data.txt':
        central = data.index(b'PK\x01\x02', central + 4)
    patch(data, local, central)
    with open(archive, 'wb') as f:
        f.write(data)


def flip_first_data_byte(data, local, central):
    name_length, extra_length = struct.unpack_from('<HH', data, local + 26)
    data[local + 30 + name_length + extra_length] ^= 0x20


def declare_one_byte_more(data, local, central):
    # The uncompressed size, in the local header and the central record.
    for offset in (local + 22, central + 24):
        struct.pack_into('<I', data, offset, struct.unpack_from('<I', data, offset)[0] + 1)


def main(kind, archive):
    archive = os.path.abspath(archive)
    with tempfile.TemporaryDirectory() as folder:
        tree(folder)
        if kind in ('zip', 'zip-fz', 'zip-P'):
            options = {'zip': [], 'zip-fz': ['-fz'], 'zip-P': ['-P', 'secret']}[kind]
            run('zip', '-q', '-r', '-y', *options, archive, 'bin', 'data.txt', 'cur', cwd=folder)
        elif kind in ('7z-deflate64', '7z-ppmd', '7z-aes'):
            options = {'7z-deflate64': ['-mm=Deflate64'], '7z-ppmd': ['-mm=PPMd'],
                       '7z-aes': ['-psecret', '-mem=AES256']}[kind]
            run('7z', 'a', '-tzip', *options, archive, 'bin', 'data.txt', cwd=folder)
        elif kind == 'py-zip64':
            python_zip64(archive, folder)
        elif kind == 'py-bzip2':
            python_zip(archive, folder, zipfile.ZIP_BZIP2)
        elif kind == 'py-lzma':
            python_zip(archive, folder, zipfile.ZIP_LZMA)
        elif kind == 'crc':
            python_zip(archive, folder, zipfile.ZIP_STORED)
            patch_data_entry(archive, flip_first_data_byte)
        elif kind == 'size':
            python_zip(archive, folder, zipfile.ZIP_DEFLATED)
            patch_data_entry(archive, declare_one_byte_more)
        else:
            sys.exit('unknown kind ' + kind)


if __name__ == '__main__':
    main(*sys.argv[1:])
