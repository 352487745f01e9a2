"""The built-in tools: files inside the session's working folder, and shell commands run there
with a time limit and a cap on what they print."""

import fnmatch
import os
import re
import signal
import subprocess
import threading
import time

MAX_READ_BYTES = 256 * 1024
MAX_OUTPUT_BYTES = 48 * 1024
DEFAULT_COMMAND_SECONDS = 120
MAX_COMMAND_SECONDS = 600
MAX_LIST_ENTRIES = 2000
MAX_SEARCH_MATCHES = 500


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
                     "Search the files of the working folder for a regular expression; optional glob on file names.",
                     _schema({"pattern": {"type": "string"}, "path": {"type": "string"}, "glob": {"type": "string"}},
                             ["pattern"])),
    "run_command": ("execute", True,
                    "Run a shell command in the working folder. It is stopped after timeout_seconds (default 120, "
                    "at most 600); long output is cut.",
                    _schema({"command": {"type": "string"}, "timeout_seconds": {"type": "integer"}}, ["command"])),
}


class Workspace:
    """Resolves paths the model names, refusing anything that leaves the working folder
    (through "..", an absolute path or a symbolic link)."""

    def __init__(self, cwd):
        self.root = os.path.realpath(cwd)

    def resolve(self, path):
        if not isinstance(path, str) or "\0" in path:
            raise ToolError("path must be a text")
        candidate = os.path.realpath(os.path.join(self.root, path or "."))
        if candidate != self.root and not candidate.startswith(self.root + os.sep):
            raise ToolError(f"path is outside the working folder: {path}")
        return candidate

    def relative(self, path):
        rel = os.path.relpath(path, self.root)
        return "." if rel == "." else rel


def _text(args, key, required=True):
    value = args.get(key)
    if value is None and not required:
        return None
    if not isinstance(value, str):
        raise ToolError(f"'{key}' must be a text")
    return value


def read_file(ws, args):
    path = ws.resolve(_text(args, "path"))
    if not os.path.isfile(path):
        raise ToolError(f"no such file: {ws.relative(path)}")
    with open(path, "rb") as f:
        data = f.read(MAX_READ_BYTES + 1)
    truncated = len(data) > MAX_READ_BYTES
    text = data[:MAX_READ_BYTES].decode("utf-8", "replace")
    offset, limit = args.get("offset"), args.get("limit")
    if isinstance(offset, int) or isinstance(limit, int):
        lines = text.splitlines(keepends=True)
        start = max((offset or 1) - 1, 0)
        end = start + limit if isinstance(limit, int) and limit > 0 else len(lines)
        text = "".join(lines[start:end])
    if truncated:
        text += f"\n[file cut at {MAX_READ_BYTES} bytes]"
    return text


def _open_for_write(path):
    # O_NOFOLLOW: a link planted at the last component after the check must not be followed.
    flags = os.O_WRONLY | os.O_CREAT | os.O_TRUNC | getattr(os, "O_NOFOLLOW", 0) | getattr(os, "O_CLOEXEC", 0)
    return os.fdopen(os.open(path, flags, 0o644), "w", encoding="utf-8", newline="")


def write_file(ws, args):
    path = ws.resolve(_text(args, "path"))
    content = _text(args, "content")
    if os.path.isdir(path):
        raise ToolError(f"is a folder: {ws.relative(path)}")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with _open_for_write(path) as f:
        f.write(content)
    return f"wrote {len(content.encode('utf-8'))} bytes to {ws.relative(path)}"


def edit_file(ws, args):
    path = ws.resolve(_text(args, "path"))
    old, new = _text(args, "old_text"), _text(args, "new_text")
    if not old:
        raise ToolError("'old_text' is empty")
    if not os.path.isfile(path):
        raise ToolError(f"no such file: {ws.relative(path)}")
    with open(path, encoding="utf-8", newline="") as f:
        text = f.read()
    count = text.count(old)
    if count == 0:
        raise ToolError("old_text not found")
    if count > 1 and not args.get("replace_all"):
        raise ToolError(f"old_text occurs {count} times; give more context or set replace_all")
    text = text.replace(old, new) if args.get("replace_all") else text.replace(old, new, 1)
    with _open_for_write(path) as f:
        f.write(text)
    return f"replaced {count if args.get('replace_all') else 1} occurrence(s) in {ws.relative(path)}"


def list_files(ws, args):
    path = ws.resolve(_text(args, "path", required=False) or ".")
    if not os.path.isdir(path):
        raise ToolError(f"not a folder: {ws.relative(path)}")
    entries = []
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
    else:
        for name in sorted(os.listdir(path))[:MAX_LIST_ENTRIES]:
            entries.append(name + ("/" if os.path.isdir(os.path.join(path, name)) else ""))
    return "\n".join(entries) if entries else "(empty)"


def search_files(ws, args):
    try:
        pattern = re.compile(_text(args, "pattern"))
    except re.error as e:
        raise ToolError(f"bad pattern: {e}") from e
    base = ws.resolve(_text(args, "path", required=False) or ".")
    glob = _text(args, "glob", required=False)
    matches = []
    for folder, dirs, files in os.walk(base):
        dirs[:] = sorted(d for d in dirs if not d.startswith("."))
        for name in sorted(files):
            if glob and not fnmatch.fnmatch(name, glob):
                continue
            full = os.path.join(folder, name)
            try:
                with open(full, encoding="utf-8") as f:
                    for number, line in enumerate(f, 1):
                        if pattern.search(line):
                            matches.append(f"{ws.relative(full)}:{number}: {line.rstrip()[:300]}")
                            if len(matches) >= MAX_SEARCH_MATCHES:
                                return "\n".join(matches) + f"\n[search cut at {MAX_SEARCH_MATCHES} matches]"
            except (OSError, UnicodeDecodeError):
                continue
    return "\n".join(matches) if matches else "no matches"


def run_command(ws, args, abort=None):
    command = _text(args, "command")
    seconds = args.get("timeout_seconds")
    if not isinstance(seconds, int) or isinstance(seconds, bool) or seconds <= 0:
        seconds = DEFAULT_COMMAND_SECONDS
    seconds = min(seconds, MAX_COMMAND_SECONDS)
    proc = subprocess.Popen(["/bin/sh", "-c", command], cwd=ws.root, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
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

    def kill():
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except OSError:
            pass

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
        proc.wait()
        # A background child may keep the pipe open: stop it and read no longer than a moment.
        reader.join(1.0)
        if reader.is_alive():
            kill()
            reader.join(1.0)
    finally:
        if abort is not None:
            abort.remove(kill)
        proc.stdout.close() if not reader.is_alive() else None
    data = bytes(head) + bytes(tail)
    if total > len(data):
        output = (head.decode("utf-8", "replace") + f"\n[... {total - len(data)} bytes cut ...]\n" +
                  tail.decode("utf-8", "replace"))
    else:
        output = data.decode("utf-8", "replace")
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
    "search_files": search_files,
}
