"""The file search, run as a process of its own: Python's regular expressions can backtrack for
ever on a hostile pattern and hold the interpreter while they do, so the runtime runs the search
here and kills this process at the search's time limit or on cancel.

Reads one JSON job on stdin and writes JSON lines on stdout:
  {"file": name}    before each file is searched (the runtime names it when time runs out)
  {"match": text}   one matching line, "name:number: line"
  {"cut": name}     a file searched only up to the per-file cap
  {"end": reason}   "done", "matches" (match cap reached), "bytes" or "files" (search cap reached)
Self-contained (standard library only), so it starts without the runtime's modules.
"""

import fnmatch
import json
import os
import re
import stat
import sys

_SURROGATES = re.compile("[\ud800-\udfff]")


def shown(text):
    """Text from the file system made valid Unicode: bytes that are not UTF-8 (carried as
    surrogate escapes) become "\\xNN"."""
    if not _SURROGATES.search(text):
        return text
    return _SURROGATES.sub(
        lambda m: f"\\x{ord(m.group()) - 0xdc00:02x}" if 0xdc80 <= ord(m.group()) <= 0xdcff else "\ufffd", text)


def inside(root, path):
    return path == root or path.startswith(root + os.sep)


def open_regular(root, path):
    """Opens a file for reading only if it resolves inside `root` and is a regular file; None
    otherwise. Never blocks: a FIFO is opened without waiting for a writer and then refused."""
    real = os.path.realpath(path)
    if not inside(root, real):
        return None
    try:
        fd = os.open(real, os.O_RDONLY | os.O_NONBLOCK | os.O_NOFOLLOW | os.O_CLOEXEC)
    except OSError:
        return None
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            os.close(fd)
            return None
        try:
            opened = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            opened = real
        if not inside(root, opened):
            os.close(fd)
            return None
    except OSError:
        os.close(fd)
        return None
    return fd


def read_at_most(fd, limit):
    chunks, total = [], 0
    while total < limit:
        block = os.read(fd, min(1 << 20, limit - total))
        if not block:
            break
        chunks.append(block)
        total += len(block)
    return b"".join(chunks)


def search(job, emit):
    root, base = job["root"], job["base"]
    pattern = re.compile(job["pattern"])
    glob = job.get("glob")
    file_bytes, total_left = job["file_bytes"], job["total_bytes"]
    files_left, matches_left = job["max_files"], job["max_matches"]
    for folder, dirs, files in os.walk(base):
        dirs[:] = sorted(d for d in dirs if not d.startswith("."))
        for name in sorted(files):
            if glob and not fnmatch.fnmatch(name, glob):
                continue
            full = os.path.join(folder, name)
            rel = shown(os.path.relpath(full, root))
            fd = open_regular(root, full)
            if fd is None:
                continue
            if files_left <= 0:
                os.close(fd)
                return "files"
            if total_left <= 0:
                os.close(fd)
                return "bytes"
            files_left -= 1
            try:
                data = read_at_most(fd, min(file_bytes, total_left) + 1)
            except OSError:
                continue
            finally:
                os.close(fd)
            if len(data) > min(file_bytes, total_left):
                data = data[:min(file_bytes, total_left)]
                emit({"cut": rel})
            total_left -= len(data)
            emit({"file": rel})
            text = data.decode("utf-8", "surrogateescape")
            for number, line in enumerate(text.splitlines(), 1):
                if pattern.search(line):
                    emit({"match": f"{rel}:{number}: {shown(line.rstrip()[:300])}"})
                    matches_left -= 1
                    if matches_left <= 0:
                        return "matches"
    return "done"


def main():
    job = json.loads(sys.stdin.buffer.read().decode("utf-8", "surrogateescape"))
    out = sys.stdout

    def emit(record):
        out.write(json.dumps(record) + "\n")
        out.flush()

    emit({"end": search(job, emit)})


if __name__ == "__main__":
    try:
        main()
    except (BrokenPipeError, KeyboardInterrupt):
        pass
