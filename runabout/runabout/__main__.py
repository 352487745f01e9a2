"""Command line: "acp [--accept-hooks]" speaks the Agent Client Protocol on stdin/stdout until
the client closes its end."""

import os
import signal
import sys
import threading
import time

from . import agent, config, plugins, tools, version
from .jsonrpc import INTERNAL_ERROR, INVALID_PARAMS, METHOD_NOT_FOUND, Connection, RpcError, log

PROTOCOL_VERSION = 1


def serve_acp(stdin, stdout):
    conn = Connection(stdin, stdout)
    try:
        cfg = config.load()
    except config.ConfigError as e:
        log(str(e))
        cfg = None
    loaded = plugins.load(cfg.plugins_dir, cfg.plugins, cfg.home) if cfg else plugins.Plugins()
    runtime = agent.Runtime(conn, cfg, loaded) if cfg else None

    def handle(method, params, request_id):
        if method == "initialize":
            return {
                "protocolVersion": PROTOCOL_VERSION,
                "agentCapabilities": {
                    "loadSession": False,
                    "promptCapabilities": {"image": False, "audio": False, "embeddedContext": True},
                    "mcpCapabilities": {"http": True, "sse": False},
                },
                "agentInfo": {"name": "runabout", "title": "runabout", "version": version()},
                "authMethods": [],
            }
        if runtime is None:
            raise RpcError(INTERNAL_ERROR, "configuration unreadable; see the runtime's log")
        if method == "session/new":
            return {"sessionId": runtime.new_session(params)}
        if method == "session/prompt":
            session = runtime.get(params.get("sessionId"))
            return {"stopReason": session.prompt(params.get("prompt"))}
        if method == "session/cancel":
            sid = params.get("sessionId")
            if isinstance(sid, str):
                with runtime.lock:
                    session = runtime.sessions.get(sid)
                if session is not None:
                    session.cancel()
            return None
        raise RpcError(METHOD_NOT_FOUND, f"method not found: {method}")

    def run(method, params, request_id, has_id):
        try:
            result = handle(method, params, request_id)
            if has_id:
                conn.respond(request_id, result)
        except RpcError as e:
            if has_id:
                conn.respond_error(request_id, e.code, e.message)
        except Exception as e:  # a fault of ours answers this request and leaves the rest running
            log(f"{method} failed: {type(e).__name__}: {e}")
            if has_id:
                conn.respond_error(request_id, INTERNAL_ERROR, f"internal error: {type(e).__name__}")

    workers = []

    def dispatch(method, params, request_id, has_id):
        if method == "session/prompt":
            # A turn runs for long and must not hold up cancel notifications or permission answers.
            worker = threading.Thread(target=run, args=(method, params, request_id, has_id), daemon=True)
            worker.start()
            workers.append(worker)
        else:
            if not has_id and method not in ("session/cancel",):
                return  # notifications we do not know are ignored, as the protocol asks
            run(method, params, request_id, has_id)

    def leave():
        # Asked to end (the application is quitting): stop every turn, and with them every
        # command, which runs in a session of its own that the end of this group would miss.
        try:
            if runtime is not None:
                runtime.cancel_all()
            # A turn may be starting a command right now: it ends it once it sees the cancel.
            deadline = time.monotonic() + 1.0
            for w in list(workers):
                w.join(max(0.0, deadline - time.monotonic()))
            end_own_group()
            try:
                sys.stderr.flush()
            except (OSError, ValueError):
                pass
        finally:
            os._exit(0)

    watch_for_term(leave)
    conn.serve(dispatch)
    # End of input: stop every running turn and leave.
    if runtime is not None:
        runtime.cancel_all()
    for w in workers:
        w.join(2.0)


def watch_for_term(leave):
    """Runs `leave` on a thread of its own once SIGTERM comes. The kernel may hand the signal to
    any thread, and Python runs a signal's handler only in the main thread, which may then stay
    blocked reading its input: the byte the interpreter writes to its wakeup pipe, from whichever
    thread took the signal, is read here instead."""
    wake_read, wake_write = os.pipe()
    os.set_blocking(wake_write, False)
    signal.set_wakeup_fd(wake_write, warn_on_full_buffer=False)
    signal.signal(signal.SIGTERM, lambda *_: None)  # the wakeup byte needs a handler of Python's

    def watch():
        while True:
            try:
                got = os.read(wake_read, 64)
            except InterruptedError:
                continue
            if not got:
                return
            if signal.SIGTERM in got:
                leave()

    threading.Thread(target=watch, daemon=True, name="sigterm").start()


def end_own_group():
    """When the runtime leads its process group (the application starts it so), whatever it
    left running in that group ends with it. Commands run in sessions of their own and were
    ended by the cancel of their turns."""
    me = os.getpid()
    if os.getpgrp() != me:
        return
    for pid, _, _, group, _, _ in tools.process_table() or []:
        if group == me:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass


def main(argv):
    if len(argv) < 1 or argv[0] != "acp":
        sys.stderr.write("usage: run.sh acp [--accept-hooks]\n")
        return 2
    log(f"runabout {version()} speaking the agent protocol")
    if not tools.adopt_orphans():
        log("processes that leave a command's session and clear its environment cannot be followed here")
    serve_acp(sys.stdin.buffer, sys.stdout.buffer)
    end_own_group()
    return 0


if __name__ == "__main__":
    code = main(sys.argv[1:])
    # Leave at once: a thread still stuck in a tool must not keep the process alive.
    try:
        sys.stdout.flush()
        sys.stderr.flush()
    except (OSError, ValueError):
        pass
    os._exit(code)
