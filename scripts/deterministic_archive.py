#!/usr/bin/env python3
"""Writes a .tar.gz or .zip of a folder whose bytes depend only on the files' names,
contents and executable bits: entries in sorted order, owner 0/0, modes 0755/0644 and
every time set to SOURCE_DATE_EPOCH, whatever the umask, the user or the clock.

Usage: deterministic_archive.py OUTPUT(.tar.gz|.zip) FOLDER
The archive holds FOLDER's own name as its one top folder."""
import gzip
import io
import os
import sys
import tarfile
import time
import zipfile


def entries(root):
    """(archive name, path, is_dir) for root and everything under it, sorted by name."""
    top = os.path.basename(os.path.normpath(root))
    found = [(top, root, True)]
    for folder, dirs, files in os.walk(root):
        rel = os.path.relpath(folder, root)
        for name in dirs + files:
            path = os.path.join(folder, name)
            arc = "/".join(p for p in (top, rel, name) if p != ".")
            found.append((arc, path, os.path.isdir(path)))
    return sorted(found)


def mode_of(path, is_dir):
    return 0o755 if is_dir or os.stat(path).st_mode & 0o100 else 0o644


def write_tar_gz(out, root, epoch):
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w", format=tarfile.PAX_FORMAT) as tar:
        for arc, path, is_dir in entries(root):
            info = tarfile.TarInfo(arc + ("/" if is_dir else ""))
            info.type = tarfile.DIRTYPE if is_dir else tarfile.REGTYPE
            info.mode = mode_of(path, is_dir)
            info.uid = info.gid = 0
            info.uname = info.gname = "root"
            info.mtime = epoch
            if is_dir:
                tar.addfile(info)
            else:
                info.size = os.path.getsize(path)
                with open(path, "rb") as f:
                    tar.addfile(info, f)
    with open(out, "wb") as f, gzip.GzipFile(filename="", mode="wb", fileobj=f, mtime=epoch, compresslevel=9) as gz:
        gz.write(raw.getvalue())


def write_zip(out, root, epoch):
    stamp = time.gmtime(max(epoch, 315532800))[:6]  # zip times start in 1980
    with zipfile.ZipFile(out, "w") as z:
        for arc, path, is_dir in entries(root):
            info = zipfile.ZipInfo(arc + ("/" if is_dir else ""), date_time=stamp)
            info.create_system = 3  # Unix, so that the modes below are read
            info.external_attr = ((0o040000 if is_dir else 0o100000) | mode_of(path, is_dir)) << 16
            if is_dir:
                info.external_attr |= 0x10  # the MS-DOS folder flag
                z.writestr(info, b"")
            else:
                info.compress_type = zipfile.ZIP_DEFLATED
                with open(path, "rb") as f:
                    z.writestr(info, f.read(), compresslevel=9)


def main():
    out, root = sys.argv[1], sys.argv[2]
    epoch = int(os.environ["SOURCE_DATE_EPOCH"])
    if out.endswith(".tar.gz"):
        write_tar_gz(out, root, epoch)
    elif out.endswith(".zip"):
        write_zip(out, root, epoch)
    else:
        sys.exit("unknown archive kind: " + out)


if __name__ == "__main__":
    main()
