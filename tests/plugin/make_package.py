#!/usr/bin/env python3
"""Packs the stand-in plug-in into a gzip-compressed tar package.

    make_package.py OUT.tar.gz [--version V] [--conf TEXT] [--behaviour TEXT]
                    [--no-exe] [--file NAME=TEXT ...]

Prints the package's MD5. Also importable: make_package(path, ...) -> md5.
"""
import argparse
import hashlib
import io
import os
import tarfile

HERE = os.path.dirname(os.path.abspath(__file__))
STAND_IN = os.path.join(HERE, "keloplugin")


def _add(tar, name, data, mode=0o644):
    info = tarfile.TarInfo(name)
    info.size = len(data)
    info.mode = mode
    info.mtime = 0
    tar.addfile(info, io.BytesIO(data))


def make_package(path, version=None, conf=None, behaviour=None, exe=True,
                 files=None, fifos=()):
    """Writes the package to path and returns its MD5 as lower-case hex.
    fifos names named pipes to pack beside the files."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz") as tar:
        if exe:
            with open(STAND_IN, "rb") as f:
                # Packed without the execute bit: the launch must set it.
                _add(tar, "keloplugin", f.read(), 0o644)
        if version is not None:
            _add(tar, "VERSION", version.encode())
        if conf is not None:
            _add(tar, "kelo.conf", conf.encode())
        if behaviour is not None:
            _add(tar, "behaviour", behaviour.encode())
        for name, text in (files or {}).items():
            _add(tar, name, text.encode() if isinstance(text, str) else text)
        for name in fifos:
            info = tarfile.TarInfo(name)
            info.type = tarfile.FIFOTYPE
            info.mode = 0o600
            info.mtime = 0
            tar.addfile(info)
    data = buf.getvalue()
    with open(path, "wb") as f:
        f.write(data)
    return hashlib.md5(data).hexdigest()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("out")
    p.add_argument("--version")
    p.add_argument("--conf")
    p.add_argument("--behaviour")
    p.add_argument("--no-exe", action="store_true")
    p.add_argument("--file", action="append", default=[])
    a = p.parse_args()
    files = dict(f.split("=", 1) for f in a.file)
    print(make_package(a.out, a.version, a.conf, a.behaviour, not a.no_exe,
                       files))


if __name__ == "__main__":
    main()
