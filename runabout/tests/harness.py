"""Drives the runtime as its client does: run.sh started as a child, JSON-RPC lines on its
stdin and stdout, a temporary PELION_HOME and working folder."""

import json
import os
import queue
import shutil
import subprocess
import tempfile
import threading
import time
import unittest

from scripted_model import ScriptedModel

HERE = os.path.dirname(os.path.abspath(__file__))
PROGRAM = os.path.join(os.path.dirname(HERE), "run.sh")
WAIT = 30.0


class Agent:
    def __init__(self, home, cwd, env=None, own_group=False, preexec=None):
        environ = dict(os.environ, PELION_HOME=home, OPENAI_API_KEY="test-key")
        environ.update(env or {})
        # own_group: started as the application starts it, as the leader of a process group.
        self.proc = subprocess.Popen([PROGRAM, "acp", "--accept-hooks"], cwd=cwd, env=environ, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     process_group=0 if own_group else None, preexec_fn=preexec)
        self.messages = queue.Queue()
        self.updates = []
        self.stderr = []
        self.next_id = 100
        # What to answer to a permission request: a function of its params giving the outcome.
        self.permission = lambda params: {"outcome": "selected", "optionId": "allow_once"}
        self.permission_requests = []
        threading.Thread(target=self._read, daemon=True).start()
        threading.Thread(target=self._read_err, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            try:
                message = json.loads(line)
            except ValueError:
                message = {"unparsable": line.decode("utf-8", "replace")}
            if message.get("method") == "session/update":
                self.updates.append(message["params"])
            elif message.get("method") == "session/request_permission":
                self.permission_requests.append(message["params"])
                outcome = self.permission(message["params"])
                if outcome is not None:
                    self.send({"jsonrpc": "2.0", "id": message["id"], "result": {"outcome": outcome}})
            self.messages.put(message)
        self.messages.put(None)

    def _read_err(self):
        for line in self.proc.stderr:
            self.stderr.append(line.decode("utf-8", "replace"))

    def send(self, message):
        data = message if isinstance(message, bytes) else (json.dumps(message) + "\n").encode()
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def request(self, method, params, timeout=WAIT):
        self.next_id += 1
        request_id = self.next_id
        self.send({"jsonrpc": "2.0", "id": request_id, "method": method, "params": params})
        return self.wait_for(lambda m: m.get("id") == request_id and "method" not in m, timeout)

    def wait_for(self, predicate, timeout=WAIT):
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no such message from the runtime in time; its log:\n" + "".join(self.stderr))
            try:
                message = self.messages.get(timeout=left)
            except queue.Empty:
                continue
            if message is None:
                raise AssertionError("the runtime closed its output; its log:\n" + "".join(self.stderr))
            if predicate(message):
                return message

    def start(self, cwd):
        init = self.request("initialize", {"protocolVersion": 1, "clientCapabilities": {
            "fs": {"readTextFile": False, "writeTextFile": False}, "terminal": False},
            "clientInfo": {"name": "test", "version": "1"}})
        assert init["result"]["protocolVersion"] == 1, init
        created = self.request("session/new", {"cwd": cwd, "mcpServers": []})
        return created["result"]["sessionId"]

    def prompt(self, session_id, text, timeout=WAIT):
        return self.request("session/prompt", {"sessionId": session_id, "prompt": [{"type": "text", "text": text}]},
                            timeout)

    def start_prompt(self, session_id, text):
        """Sends a prompt without waiting for its answer; returns its request id."""
        self.next_id += 1
        self.send({"jsonrpc": "2.0", "id": self.next_id, "method": "session/prompt",
                   "params": {"sessionId": session_id, "prompt": [{"type": "text", "text": text}]}})
        return self.next_id

    def kinds(self, kind):
        return [u["update"] for u in self.updates if u["update"]["sessionUpdate"] == kind]

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
            except OSError:
                pass
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for stream in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            try:
                stream.close()
            except (OSError, ValueError):
                pass


def write_config(home, base_url, context_length=256000, mcp=None, plugins=(), timeout=None):
    lines = ["model:", "  default: scripted-model", "  provider: custom", f"  base_url: {base_url}",
             "  api_key: test-key", f"  context_length: {context_length}"]
    if timeout is not None:
        lines.append(f"  timeout: {timeout}")
    if mcp:
        lines.append("mcp_servers:")
        for name, url in mcp.items():
            lines += [f"  {name}:", f'    url: "{url}"']
    lines += ["plugins:", "  enabled:"] + [f"    - {p}" for p in plugins]
    lines += ["auxiliary:", f"  compression: {{ provider: custom, context_length: {context_length} }}"]
    with open(os.path.join(home, "config.yaml"), "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")


class RuntimeTest(unittest.TestCase):
    """A fresh home, working folder and scripted model per test."""

    steps = []

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="runabout-test-")
        self.home = os.path.join(self.tmp, "home")
        self.cwd = os.path.join(self.tmp, "workspace")
        os.makedirs(self.home)
        os.makedirs(self.cwd)
        self.model = None
        self.agent = None

    def tearDown(self):
        if self.agent:
            self.agent.close()
        if self.model:
            self.model.close()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def run_agent(self, steps, env=None, own_group=False, preexec=None, **config):
        self.model = ScriptedModel(steps)
        write_config(self.home, config.pop("base_url", self.model.base_url), **config)
        self.agent = Agent(self.home, self.cwd, env, own_group=own_group, preexec=preexec)
        return self.agent.start(self.cwd)
