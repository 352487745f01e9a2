"""The built-in tools: files inside the session's working folder, and shell commands run there
with a time limit and a cap on what they print."""

import ctypes
import json
import os
import re
import select
import signal
import stat
import subprocess
import sys
import threading
import time
import uuid

from . import model, search_worker

_WORKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "search_worker.py")

MAX_READ_BYTES = 256 * 1024
MAX_OUTPUT_BYTES = 48 * 1024
DEFAULT_COMMAND_SECONDS = 120
MAX_COMMAND_SECONDS = 600
MAX_LIST_ENTRIES = 2000
MAX_SEARCH_MATCHES = 500
MAX_EDIT_BYTES = 16 << 20
# A search reads at most this much of each file and of all files together, and this many files.
SEARCH_FILE_BYTES = 4 << 20
SEARCH_TOTAL_BYTES = 256 << 20
MAX_SEARCH_FILES = 50000
DEFAULT_SEARCH_SECONDS = 20
MAX_SEARCH_SECONDS = 120
LIST_SECONDS = 10


class ToolError(Exception):
    pass


def _schema(properties, required):
    return {"type": "object", "properties": properties, "required": required, "additionalProperties": False}


# name -> (ACP tool kind, needs permission, description, parameters)
FILE_TOOLS = {
    "read_file": ("read", False, "Read a text file in the working folder. Optional 1-based line offset and limit.",
                  _schema({"path": {"type": "string"}, "offset": {"type": "integer"}, "limit": {"type": "integer"}},
                          ["path"])),
    "write_file": ("edit", True, "Create or overwrite a text file in the working folder.",
                   _schema({"path": {"type": "string"}, "content": {"type": "string"}}, ["path", "content"])),
    "edit_file": ("edit", True,
                  "Replace old_text by new_text in a file of the working folder. old_text must occur exactly once "
                  "unless replace_all is true.",
                  _schema({"path": {"type": "string"}, "old_text": {"type": "string"}, "new_text": {"type": "string"},
                           "replace_all": {"type": "boolean"}}, ["path", "old_text", "new_text"])),
    "list_files": ("read", False, "List a folder of the working folder (recursively when asked).",
                   _schema({"path": {"type": "string"}, "recursive": {"type": "boolean"}}, [])),
    "search_files": ("search", False,
                     "Search the files of the working folder for a regular expression; optional glob on file names. "
                     "It is stopped after timeout_seconds (default 20, at most 120).",
                     _schema({"pattern": {"type": "string"}, "path": {"type": "string"}, "glob": {"type": "string"},
                              "timeout_seconds": {"type": "integer"}}, ["pattern"])),
    "run_command": ("execute", True,
                    "Run a shell command in the working folder. It is stopped after timeout_seconds (default 120, "
                    "at most 600); long output is cut.",
                    _schema({"command": {"type": "string"}, "timeout_seconds": {"type": "integer"}}, ["command"])),
}


class Workspace:
    """Resolves paths the model names, refusing anything that leaves the working folder
    (through "..", an absolute path or a symbolic link, at any component)."""

    def __init__(self, cwd):
        self.root = os.path.realpath(cwd)

    def resolve(self, path):
        if not isinstance(path, str) or "\0" in path:
            raise ToolError("path must be a text")
        _check_text(path, "path")
        candidate = os.path.realpath(os.path.join(self.root, path or "."))
        if not os.path.lexists(candidate) and _BYTE_ESCAPE.search(path):
            # A name shown with "\xNN" for bytes that are not UTF-8 names that file.
            raw = os.path.realpath(os.path.join(self.root, _unescape_bytes(path)))
            if os.path.lexists(raw):
                candidate = raw
        if not _inside(self.root, candidate):
            raise ToolError(f"path is outside the working folder: {path}")
        return candidate

    def relative(self, path):
        rel = os.path.relpath(path, self.root)
        return "." if rel == "." else shown(rel)


def _inside(root, path):
    return path == root or path.startswith(root + os.sep)


_SURROGATES = re.compile("[\ud800-\udfff]")
_BYTE_ESCAPE = re.compile(r"\\x([89a-fA-F][0-9a-fA-F])")


def shown(text):
    """Text from the file system made valid Unicode: bytes that are not UTF-8 (which Python
    carries as surrogate escapes) become "\\xNN", which the path resolver reads back."""
    return search_worker.shown(text)


def clean(text):
    """Lone surrogates (a broken character) become U+FFFD."""
    return _SURROGATES.sub("\ufffd", text) if _SURROGATES.search(text) else text


def _unescape_bytes(path):
    return _BYTE_ESCAPE.sub(lambda m: chr(0xdc00 + int(m.group(1), 16)), path)


def _check_text(value, key):
    found = _SURROGATES.search(value)
    if found:
        raise ToolError(f"'{key}' holds U+{ord(found.group()):04X}, which is not valid Unicode; nothing was "
                        "changed")


def _text(args, key, required=True):
    value = args.get(key)
    if value is None and not required:
        return None
    if not isinstance(value, str):
        raise ToolError(f"'{key}' must be a text")
    _check_text(value, key)
    return value


def _open_regular(ws, path):
    """A file descriptor for reading `path` (already resolved), refusing what is not a regular
    file: a FIFO, a device or a socket could block the tool or feed it without end."""
    if not os.path.lexists(path):
        raise ToolError(f"no such file: {ws.relative(path)}")
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOFOLLOW | os.O_CLOEXEC)
    except OSError as e:
        raise ToolError(f"cannot open {ws.relative(path)}: {e.strerror}") from e
    try:
        st = os.fstat(fd)
        if stat.S_ISDIR(st.st_mode):
            raise ToolError(f"is a folder: {ws.relative(path)}")
        if not stat.S_ISREG(st.st_mode):
            raise ToolError(f"not a regular file: {ws.relative(path)}")
        # The path was checked before it was opened; what was opened must still be inside.
        try:
            opened = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            opened = path
        if not _inside(ws.root, opened):
            raise ToolError(f"path is outside the working folder: {ws.relative(path)}")
    except BaseException:
        os.close(fd)
        raise
    return fd, st


def _read_fd(fd, limit):
    return search_worker.read_at_most(fd, limit)


def read_file(ws, args):
    path = ws.resolve(_text(args, "path"))
    fd, _ = _open_regular(ws, path)
    try:
        data = _read_fd(fd, MAX_READ_BYTES + 1)
    finally:
        os.close(fd)
    truncated = len(data) > MAX_READ_BYTES
    text = shown(data[:MAX_READ_BYTES].decode("utf-8", "surrogateescape"))
    offset, limit = args.get("offset"), args.get("limit")
    if isinstance(offset, int) or isinstance(limit, int):
        lines = text.splitlines(keepends=True)
        start = max((offset or 1) - 1, 0)
        end = start + limit if isinstance(limit, int) and limit > 0 else len(lines)
        text = "".join(lines[start:end])
    if truncated:
        text += f"\n[file cut at {MAX_READ_BYTES} bytes]"
    return text


def _replace_file(ws, path, data):
    """Writes `data` to a new file in the same folder and renames it over `path`, so the file
    is at every moment either its old content or the new one; a new file keeps the old one's
    mode (and owner, where allowed)."""
    folder, previous = os.path.dirname(path), None
    try:
        previous = os.stat(path, follow_symlinks=False)
    except FileNotFoundError:
        pass
    if previous is not None and not stat.S_ISREG(previous.st_mode):
        raise ToolError(f"not a regular file: {ws.relative(path)}")
    temporary = os.path.join(folder, f".runabout-{uuid.uuid4().hex[:12]}.tmp")
    fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o666)
    try:
        try:
            if previous is not None:
                os.fchmod(fd, stat.S_IMODE(previous.st_mode))
                try:
                    os.fchown(fd, previous.st_uid, previous.st_gid)
                except OSError:
                    pass
            view = memoryview(data)
            while view:
                view = view[os.write(fd, view):]
            os.fsync(fd)
        finally:
            os.close(fd)
        os.rename(temporary, path)
    except BaseException:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise
    try:
        dir_fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        try:
            os.fsync(dir_fd)
        finally:
            os.close(dir_fd)
    except OSError:
        pass


def _write_error(ws, path, e):
    return ToolError(f"could not write {ws.relative(path)}: {e.strerror or e}; the file was left as it was")


def write_file(ws, args):
    path = ws.resolve(_text(args, "path"))
    data = _text(args, "content").encode("utf-8")
    if os.path.isdir(path):
        raise ToolError(f"is a folder: {ws.relative(path)}")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    try:
        _replace_file(ws, path, data)
    except OSError as e:
        raise _write_error(ws, path, e) from e
    return f"wrote {len(data)} bytes to {ws.relative(path)}"


def edit_file(ws, args):
    path = ws.resolve(_text(args, "path"))
    old, new = _text(args, "old_text"), _text(args, "new_text")
    if not old:
        raise ToolError("'old_text' is empty")
    fd, _ = _open_regular(ws, path)
    try:
        data = _read_fd(fd, MAX_EDIT_BYTES + 1)
    finally:
        os.close(fd)
    if len(data) > MAX_EDIT_BYTES:
        raise ToolError(f"file is larger than {MAX_EDIT_BYTES} bytes; edit it with a command")
    # Bytes that are not UTF-8 are carried through untouched.
    text = data.decode("utf-8", "surrogateescape")
    count = text.count(old)
    if count == 0:
        raise ToolError("old_text not found")
    if count > 1 and not args.get("replace_all"):
        raise ToolError(f"old_text occurs {count} times; give more context or set replace_all")
    text = text.replace(old, new) if args.get("replace_all") else text.replace(old, new, 1)
    try:
        _replace_file(ws, path, text.encode("utf-8", "surrogateescape"))
    except OSError as e:
        raise _write_error(ws, path, e) from e
    return f"replaced {count if args.get('replace_all') else 1} occurrence(s) in {ws.relative(path)}"


def list_files(ws, args):
    path = ws.resolve(_text(args, "path", required=False) or ".")
    if not os.path.isdir(path):
        raise ToolError(f"not a folder: {ws.relative(path)}")
    entries = []
    deadline = time.monotonic() + LIST_SECONDS
    if args.get("recursive"):
        for folder, dirs, files in os.walk(path):
            dirs[:] = sorted(d for d in dirs if not d.startswith("."))
            for name in sorted(files):
                entries.append(ws.relative(os.path.join(folder, name)))
                if len(entries) >= MAX_LIST_ENTRIES:
                    break
            if len(entries) >= MAX_LIST_ENTRIES:
                entries.append(f"[listing cut at {MAX_LIST_ENTRIES} entries]")
                break
            if time.monotonic() > deadline:
                entries.append(f"[listing stopped after {LIST_SECONDS}s]")
                break
    else:
        for name in sorted(os.listdir(path))[:MAX_LIST_ENTRIES]:
            entries.append(shown(name) + ("/" if os.path.isdir(os.path.join(path, name)) else ""))
    return "\n".join(entries) if entries else "(empty)"


def _limit_seconds(args, default, most):
    seconds = args.get("timeout_seconds")
    if not isinstance(seconds, int) or isinstance(seconds, bool) or seconds <= 0:
        seconds = default
    return min(seconds, most)


def search_files(ws, args, abort=None):
    pattern = _text(args, "pattern")
    try:
        re.compile(pattern)
    except (re.error, RecursionError, OverflowError) as e:
        raise ToolError(f"bad pattern: {e}") from e
    base = ws.resolve(_text(args, "path", required=False) or ".")
    glob = _text(args, "glob", required=False)
    seconds = _limit_seconds(args, DEFAULT_SEARCH_SECONDS, MAX_SEARCH_SECONDS)
    job = {"root": ws.root, "base": base, "pattern": pattern, "glob": glob, "file_bytes": SEARCH_FILE_BYTES,
           "total_bytes": SEARCH_TOTAL_BYTES, "max_files": MAX_SEARCH_FILES, "max_matches": MAX_SEARCH_MATCHES}
    # The worker stays in the runtime's process group, so ending the group ends it too.
    proc = _spawn([sys.executable, "-S", "-E", _WORKER], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                  stderr=subprocess.DEVNULL, cwd=ws.root, close_fds=True)

    def kill():
        try:
            proc.kill()
        except OSError:
            pass

    if abort is not None:
        abort.add(kill)
    matches, cut, current, end = [], [], None, None
    timed_out = False
    try:
        try:
            proc.stdin.write(json.dumps(job).encode("ascii"))
            proc.stdin.close()
        except OSError:
            pass
        deadline = time.monotonic() + seconds
        buffer = b""
        fd = proc.stdout.fileno()
        while end is None:
            if abort is not None and abort.is_set():
                break
            left = deadline - time.monotonic()
            if left <= 0:
                timed_out = True
                break
            ready, _, _ = select.select([fd], [], [], min(left, 0.05))
            if not ready:
                continue
            block = os.read(fd, 1 << 16)
            if not block:
                break
            buffer += block
            *lines, buffer = buffer.split(b"\n")
            for line in lines:
                try:
                    record = json.loads(line)
                except ValueError:
                    continue
                if "match" in record:
                    matches.append(record["match"])
                elif "file" in record:
                    current = record["file"]
                elif "cut" in record:
                    cut.append(record["cut"])
                elif "end" in record:
                    end = record["end"]
    finally:
        if abort is not None:
            abort.remove(kill)
        kill()
        _wait(proc)
        proc.stdout.close()
    if abort is not None and abort.is_set():
        raise model.Cancelled()
    notes = [f"[{name}: only its first {SEARCH_FILE_BYTES >> 20} MiB were searched]" for name in cut[:20]]
    if end == "matches":
        notes.append(f"[search cut at {MAX_SEARCH_MATCHES} matches]")
    elif end == "bytes":
        notes.append(f"[search cut after {SEARCH_TOTAL_BYTES >> 20} MiB of files]")
    elif end == "files":
        notes.append(f"[search cut after {MAX_SEARCH_FILES} files]")
    elif timed_out:
        where = f" while searching {current}" if current else ""
        notes.append(f"[search stopped after {seconds}s{where}; the pattern may be too slow: the matches found "
                     "until then are above]")
    elif end is None:
        notes.append("[search failed part-way; the matches found until then are above]")
    body = "\n".join(matches) if matches else "no matches"
    return body + ("\n" + "\n".join(notes) if notes else "")


# Every command and what it starts carry this variable, so that processes which left the
# command's session (setsid, a double fork) can still be found and ended with it.
COMMAND_MARK = "RUNABOUT_COMMAND"

# A process that leaves the command's session, clears its environment and loses its parent is
# handed to the runtime instead of to init (the runtime is its subreaper): such a process is a
# child of the runtime that the runtime did not start.
PR_SET_CHILD_SUBREAPER = 36
_spawn_lock = threading.Lock()
_spawned = set()  # the children the runtime started itself and has not waited for yet


def adopt_orphans():
    """Makes the runtime the subreaper of everything its commands start. False where the
    kernel refuses."""
    try:
        return ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0
    except (OSError, AttributeError):
        return False


def _spawn(argv, **kwargs):
    with _spawn_lock:
        proc = subprocess.Popen(argv, **kwargs)
        _spawned.add(proc.pid)
    return proc


def _wait(proc):
    proc.wait()
    with _spawn_lock:
        _spawned.discard(proc.pid)


def _stat(pid):
    """(pid, state, parent, group, session, start tick) of one process; None when it is gone."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            fields = f.read().rsplit(b")", 1)[1].split()
        return int(pid), fields[0], int(fields[1]), int(fields[2]), int(fields[3]), int(fields[19])
    except (OSError, IndexError, ValueError):
        return None


def process_table():
    """`_stat` of every process but this one; None when the process table cannot be read here."""
    try:
        names = os.listdir("/proc")
    except OSError:
        return None
    me = str(os.getpid())
    return [entry for name in names if name.isdigit() and name != me and (entry := _stat(name))]


def _reap_adopted():
    """Adopted processes that ended are waited for here: nobody else will. The runtime's own
    children are left to the code that started them."""
    me = os.getpid()
    with _spawn_lock:
        for pid, state, parent, _, _, _ in process_table() or []:
            if parent == me and state == b"Z" and pid not in _spawned:
                try:
                    os.waitpid(pid, os.WNOHANG)
                except ChildProcessError:
                    pass


def _command_processes(proc, mark, since):
    """(pid, process group) of every live process the command started: those in its session,
    those that carry its mark, and adopted ones that started after it; None when the process
    table cannot be read here. A command that runs beside it and loses a child in that time
    loses that child too: adopted processes do not say whose they were."""
    needle = f"{COMMAND_MARK}={mark}".encode() + b"\0"
    me = os.getpid()
    with _spawn_lock:
        table = process_table()
        if table is None:
            return None
        found = []
        for pid, state, parent, group, session, start in table:
            if state == b"Z":
                continue
            if session == proc.pid or (parent == me and pid not in _spawned and start >= since):
                found.append((pid, group))
                continue
            try:
                with open(f"/proc/{pid}/environ", "rb") as f:
                    environ = f.read(1 << 20)
            except OSError:
                continue
            if needle in environ + b"\0":
                found.append((pid, group))
    return found


def _end_command(proc, mark, since):
    """Ends the command's process group, then whatever it started that left the group. Returns
    a note for the tool's result when such processes were found, or could not be looked for."""
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except OSError:
        pass
    own_group = os.getpgrp()
    stopped, escaped, failed = set(), set(), {}
    for _ in range(5):
        found = _command_processes(proc, mark, since)
        if found is None:
            return "[processes that left the command's process group cannot be looked for here and may still run]"
        found = [(pid, group) for pid, group in found if pid not in stopped]
        if not found:
            break
        for pid, group in found:
            if group != proc.pid:
                escaped.add(pid)
            try:
                if group not in (own_group, proc.pid):
                    os.killpg(group, signal.SIGKILL)
                os.kill(pid, signal.SIGKILL)
                stopped.add(pid)
                failed.pop(pid, None)
            except ProcessLookupError:
                stopped.add(pid)
            except OSError as e:
                failed[pid] = e.strerror
        time.sleep(0.01)
    notes = []
    if escaped - set(failed):
        notes.append(f"[{len(escaped - set(failed))} process(es) that left the command's process group were "
                     "stopped too]")
    for pid, reason in failed.items():
        notes.append(f"[process {pid} left the command's process group and could not be stopped: {reason}]")
    return "\n".join(notes)


def run_command(ws, args, abort=None):
    command = _text(args, "command")
    seconds = _limit_seconds(args, DEFAULT_COMMAND_SECONDS, MAX_COMMAND_SECONDS)
    mark = uuid.uuid4().hex
    # A session of its own: the command and its children form one group that a cancel ends.
    proc = _spawn(["/bin/sh", "-c", command], cwd=ws.root, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                  stderr=subprocess.STDOUT, start_new_session=True, env=dict(os.environ, **{COMMAND_MARK: mark}))
    started = _stat(proc.pid)
    since = started[5] if started else 0  # unreadable: every adopted process counts as the command's
    # Only the head and the tail of a long output are kept, so a chatty command cannot fill memory.
    head, tail, total = bytearray(), bytearray(), 0

    def drain():
        nonlocal total
        while True:
            block = proc.stdout.read1(65536) if hasattr(proc.stdout, "read1") else proc.stdout.read(65536)
            if not block:
                return
            total += len(block)
            room = MAX_OUTPUT_BYTES // 2 - len(head)
            if room > 0:
                head.extend(block[:room])
                block = block[room:]
            if block:
                tail.extend(block)
                del tail[:-(MAX_OUTPUT_BYTES // 2)]

    reader = threading.Thread(target=drain, daemon=True)
    reader.start()
    ended, kill_lock = [], threading.Lock()
    note = []

    def kill():
        with kill_lock:
            if not ended:
                ended.append(True)
                text = _end_command(proc, mark, since)
                if text:
                    note.append(text)

    if abort is not None:
        abort.add(kill)
    deadline = time.monotonic() + seconds
    timed_out = False
    try:
        while proc.poll() is None:
            if time.monotonic() >= deadline:
                timed_out = True
                kill()
                break
            if abort is not None and abort.is_set():
                kill()
                break
            time.sleep(0.02)
        _wait(proc)
        # A background child may keep the pipe open: stop it and read no longer than a moment.
        reader.join(1.0)
        if reader.is_alive():
            kill()
            reader.join(1.0)
    finally:
        if abort is not None:
            abort.remove(kill)
        proc.stdout.close() if not reader.is_alive() else None
    with kill_lock:  # a cancel from another thread finishes its note first
        pass
    _reap_adopted()
    data = bytes(head) + bytes(tail)
    if total > len(data):
        output = (head.decode("utf-8", "replace") + f"\n[... {total - len(data)} bytes cut ...]\n" +
                  tail.decode("utf-8", "replace"))
    else:
        output = data.decode("utf-8", "replace")
    if note:
        output = (output + "\n" if output else "") + "\n".join(note)
    if timed_out:
        raise ToolError(f"command stopped after {seconds}s\n{output}")
    status = proc.returncode
    if status != 0:
        return f"exit status {status}\n{output}", False
    return output if output else "(no output)", True


RUNNERS = {
    "read_file": read_file,
    "write_file": write_file,
    "edit_file": edit_file,
    "list_files": list_files,
}
