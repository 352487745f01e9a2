"""The file tools and the protocol readers against hostile input: links out of the working folder,
special files, runaway patterns, bytes that are not UTF-8, writes that fail half-way, deep JSON
and very long event-stream lines."""

import json
import os
import resource
import signal
import stat
import time
import unittest

from harness import WAIT, RuntimeTest

# How long a cancel may take to end a running tool and free the session.
CANCEL_LIMIT = 1.0
RUNAWAY_PATTERN = "(a+)+$"


def tool_results(request):
    return [m["content"] for m in request["body"]["messages"] if m["role"] == "tool"]


def calls(*pairs):
    return {"tool_calls": [{"name": name, "arguments": args} for name, args in pairs]}


def wait_gone(pid, limit=WAIT):
    """Waits until no process has this id (a zombie counts as gone)."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        try:
            with open(f"/proc/{pid}/stat") as f:
                if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                    return True
        except FileNotFoundError:
            return True
        time.sleep(0.02)
    return False


def wait_file(path, limit=WAIT):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        try:
            with open(path) as f:
                text = f.read()
            if text.endswith("\n"):
                return text.strip()
        except FileNotFoundError:
            pass
        time.sleep(0.02)
    raise AssertionError(f"{path} never appeared")


class Confinement(RuntimeTest):
    def test_reads_and_searches_never_follow_a_link_out_of_the_folder(self):
        outside = os.path.join(self.tmp, "outside")
        os.makedirs(outside)
        with open(os.path.join(outside, "id_rsa"), "w") as f:
            f.write("PRIVATE-KEY\n")
        with open(os.path.join(self.cwd, "notes.txt"), "w") as f:
            f.write("PUBLIC note\n")
        os.symlink(os.path.join(outside, "id_rsa"), os.path.join(self.cwd, "key"))
        os.symlink(outside, os.path.join(self.cwd, "ssh"))
        os.symlink("notes.txt", os.path.join(self.cwd, "inner"))
        cases = [
            (("search_files", {"pattern": "PRIVATE"}), "no matches"),
            (("search_files", {"pattern": "PRIVATE", "path": "ssh"}), "outside the working folder"),
            (("read_file", {"path": "key"}), "outside the working folder"),
            (("read_file", {"path": "ssh/id_rsa"}), "outside the working folder"),
            (("list_files", {"path": "ssh"}), "outside the working folder"),
            # Links that stay inside keep working.
            (("read_file", {"path": "inner"}), "PUBLIC note"),
            (("search_files", {"pattern": "PUBLIC"}), "notes.txt:1: PUBLIC note"),
        ]
        sid = self.run_agent([calls(*[c for c, _ in cases]), {"text": ["ok"]}])
        self.assertEqual(self.agent.prompt(sid, "look")["result"]["stopReason"], "end_turn")
        results = tool_results(self.model.requests[1])
        for (call, expected), result in zip(cases, results):
            with self.subTest(call=call):
                self.assertIn(expected, result)
                self.assertNotIn("PRIVATE-KEY", result)


class SpecialFilesAndLimits(RuntimeTest):
    def test_only_regular_files_are_read_and_searches_are_bounded(self):
        os.mkfifo(os.path.join(self.cwd, "pipe"))
        os.symlink("/dev/zero", os.path.join(self.cwd, "zero"))
        with open(os.path.join(self.cwd, "ok.txt"), "w") as f:
            f.write("needle here\n")
        # A sparse file far over the per-file cap: searched only up to the cap.
        with open(os.path.join(self.cwd, "huge.log"), "wb") as f:
            f.truncate(64 << 20)
        with open(os.path.join(self.cwd, "many.txt"), "w") as f:
            f.write("needle\n" * 2000)
        cases = [
            (("read_file", {"path": "pipe"}), "not a regular file"),
            (("read_file", {"path": "zero"}), "outside the working folder"),
            (("search_files", {"pattern": "needle", "glob": "ok.txt"}), "ok.txt:1: needle here"),
            (("search_files", {"pattern": "needle", "glob": "*.log"}), "only its first"),
            (("search_files", {"pattern": "needle", "glob": "many.txt"}), "search cut at 500 matches"),
            (("search_files", {"pattern": "x", "glob": "pipe"}), "no matches"),
        ]
        sid = self.run_agent([calls(*[c for c, _ in cases]), {"text": ["ok"]}])
        self.assertEqual(self.agent.prompt(sid, "look")["result"]["stopReason"], "end_turn")
        for (call, expected), result in zip(cases, tool_results(self.model.requests[1])):
            with self.subTest(call=call):
                self.assertIn(expected, result)
                self.assertLess(len(result), 70000)

    def test_a_runaway_pattern_stops_at_its_time_limit(self):
        with open(os.path.join(self.cwd, "a.txt"), "w") as f:
            f.write("a" * 40 + "b\n")
        sid = self.run_agent([calls(("search_files", {"pattern": RUNAWAY_PATTERN, "timeout_seconds": 1})),
                              {"text": ["ok"]}])
        self.assertEqual(self.agent.prompt(sid, "look")["result"]["stopReason"], "end_turn")
        [result] = tool_results(self.model.requests[1])
        self.assertIn("search stopped after 1s", result)
        self.assertIn("a.txt", result)

    def test_cancel_ends_a_running_search_and_the_next_task_is_accepted(self):
        with open(os.path.join(self.cwd, "a.txt"), "w") as f:
            f.write("a" * 40 + "b\n")
        os.mkfifo(os.path.join(self.cwd, "pipe"))
        for label, args in [("runaway pattern", {"pattern": RUNAWAY_PATTERN}),
                            ("fifo", {"pattern": "x", "glob": "pipe"})]:
            with self.subTest(blocker=label):
                sid = self.run_agent([calls(("search_files", args)), {"match": "again", "text": ["again"]}])
                prompt_id = self.agent.start_prompt(sid, "look")
                self.agent.wait_for(lambda m: m.get("params", {}).get("update", {}).get("status") == "in_progress")
                self.agent.send({"jsonrpc": "2.0", "method": "session/cancel", "params": {"sessionId": sid}})
                answer = self.agent.wait_for(lambda m: m.get("id") == prompt_id, timeout=CANCEL_LIMIT)
                self.assertIn(answer["result"]["stopReason"], ("cancelled", "end_turn"))
                self.assertEqual(self.agent.prompt(sid, "again")["result"]["stopReason"], "end_turn")
                self.agent.close()
                self.model.close()

    def test_end_of_input_ends_the_whole_process_group_and_every_command(self):
        with open(os.path.join(self.cwd, "a.txt"), "w") as f:
            f.write("a" * 40 + "b\n")
        command = ("run_command", {"command": "echo $$ > cmd.pid; exec sleep 60"})
        for label, call, end in [("search", ("search_files", {"pattern": RUNAWAY_PATTERN}), "input closed"),
                                 ("command", command, "input closed"),
                                 ("command", command, "SIGTERM")]:
            with self.subTest(running=label, ended_by=end):
                if os.path.exists(os.path.join(self.cwd, "cmd.pid")):
                    os.remove(os.path.join(self.cwd, "cmd.pid"))
                sid = self.run_agent([calls(call)], own_group=True)
                self.agent.start_prompt(sid, "look")
                self.agent.wait_for(lambda m: m.get("params", {}).get("update", {}).get("status") == "in_progress")
                command = int(wait_file(os.path.join(self.cwd, "cmd.pid"))) if label == "command" else None
                group = self.agent.proc.pid
                if end == "SIGTERM":
                    os.kill(group, signal.SIGTERM)
                else:
                    self.agent.proc.stdin.close()
                self.assertEqual(self.agent.proc.wait(WAIT), 0)
                deadline = time.monotonic() + WAIT
                while time.monotonic() < deadline:
                    try:
                        os.killpg(group, 0)
                    except ProcessLookupError:
                        break
                    time.sleep(0.02)
                else:
                    self.fail("processes of the runtime's group outlived it")
                if command is not None:
                    self.assertTrue(wait_gone(command), "the command outlived the runtime")
                self.agent.close()
                self.model.close()


class NotUtf8(RuntimeTest):
    def test_foreign_names_contents_and_broken_characters_keep_the_session(self):
        latin1, gbk = b"caf\xe9.txt", "你好.txt".encode("gbk")
        for name in (latin1, gbk):
            with open(os.path.join(os.fsencode(self.cwd), name), "wb") as f:
                f.write(b"hello \xff world\n")
        big = os.path.join(self.cwd, "big.txt")
        original = ("line of text " * 4530)[:58893]
        with open(big, "w") as f:
            f.write(original)
        cases = [
            (("list_files", {"recursive": True}), "caf\\xe9.txt"),
            (("search_files", {"pattern": "hello"}), "caf\\xe9.txt:1: hello \\xff world"),
            (("read_file", {"path": "caf\\xe9.txt"}), "hello \\xff world"),
            (("read_file", {"path": "\\xc4\\xe3\\xba\\xc3.txt"}), "hello \\xff world"),
            (("write_file", {"path": "big.txt", "content": "new \ud800 text"}), "not valid Unicode"),
            (("edit_file", {"path": "big.txt", "old_text": "line", "new_text": "\udcff"}), "not valid Unicode"),
            (("write_file", {"path": "bad\udc80name.txt", "content": "x"}), "not valid Unicode"),
        ]
        sid = self.run_agent([calls(*[c for c, _ in cases]), {"text": ["broken \ud83d here"]},
                              {"text": ["still alive"]}])
        self.agent.permission = lambda params: {"outcome": "selected", "optionId": "allow_always"}
        self.assertEqual(self.agent.prompt(sid, "look")["result"]["stopReason"], "end_turn")
        for (call, expected), result in zip(cases, tool_results(self.model.requests[1])):
            with self.subTest(call=call):
                self.assertIn(expected, result)
        with open(big) as f:
            self.assertEqual(f.read(), original)
        self.assertIn("broken \ufffd here", "".join(u["content"]["text"] for u in self.agent.kinds("agent_message_chunk")))
        self.assertEqual(self.agent.prompt(sid, "again")["result"]["stopReason"], "end_turn")
        self.assertIn("broken \ufffd here", json.dumps(self.model.requests[2]["body"], ensure_ascii=False))


class Writes(RuntimeTest):
    def test_writes_replace_the_file_whole_and_keep_its_mode(self):
        kept = os.path.join(self.cwd, "script.sh")
        with open(kept, "w") as f:
            f.write("old content\n" * 100)
        os.chmod(kept, 0o751)
        big = "new content\n" * 20000  # past the file-size limit below
        cases = [
            (("write_file", {"path": "script.sh", "content": big}), "Error"),
            (("edit_file", {"path": "script.sh", "old_text": "old", "new_text": "x" * 200000,
                            "replace_all": True}), "Error"),
            (("write_file", {"path": "script.sh", "content": "#!/bin/sh\necho small\n"}), "wrote 21 bytes"),
        ]
        limit = 64 * 1024

        def small_files():
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

        sid = self.run_agent([calls(*[c for c, _ in cases[:2]]), {"text": ["failed"]},
                              calls(cases[2][0]), {"text": ["ok"]}], preexec=small_files)
        self.agent.permission = lambda params: {"outcome": "selected", "optionId": "allow_always"}
        self.assertEqual(self.agent.prompt(sid, "write")["result"]["stopReason"], "end_turn")
        # The failed writes left the old file as it was.
        with open(kept) as f:
            self.assertEqual(f.read(), "old content\n" * 100)
        self.assertEqual(self.agent.prompt(sid, "again")["result"]["stopReason"], "end_turn")
        results = tool_results(self.model.requests[1]) + tool_results(self.model.requests[3])[-1:]
        for (call, expected), result in zip(cases, results):
            with self.subTest(call=call[0]):
                self.assertIn(expected, result)
        with open(kept) as f:
            self.assertEqual(f.read(), "#!/bin/sh\necho small\n")
        self.assertEqual(stat.S_IMODE(os.stat(kept).st_mode), 0o751)
        self.assertEqual(sorted(os.listdir(self.cwd)), ["script.sh"])


class PermissionText(RuntimeTest):
    def test_questions_carry_the_whole_command_for_sub_agents_too(self):
        command = "echo " + " ".join(f"word{i}" for i in range(200)) + " > out.txt"
        sid = self.run_agent([
            calls(("run_command", {"command": command})),
            calls(("delegate_task", {"task": "SUBTASK run it"})),
            {"match": "SUBTASK", "tool_calls": [{"name": "run_command", "arguments": {"command": command + "2"}}]},
            {"text": ["sub done"]},
            {"text": ["done"]},
        ], env={"QUORIX_UI_LANGUAGE": "en"})
        self.agent.prompt(sid, "go")
        titles = [p["toolCall"]["title"] for p in self.agent.permission_requests]
        self.assertEqual(titles, ["Run " + command, "Run " + command + "2"])


class ProtocolReaders(RuntimeTest):
    def test_deep_json_is_refused_and_the_runtime_goes_on(self):
        sid = self.run_agent([{"text": ["still here"]}])
        for depth in (1000, 100000):
            with self.subTest(depth=depth):
                line = b'{"jsonrpc":"2.0","id":5,"method":"x","params":{"a":' + b"[" * depth + b"]" * depth + b"}}\n"
                self.agent.send(line)
                answer = self.agent.wait_for(lambda m: "error" in m)
                self.assertEqual(answer["error"]["code"], -32600)
                self.assertIn("nested deeper than", answer["error"]["message"])
        self.assertEqual(self.agent.prompt(sid, "hi")["result"]["stopReason"], "end_turn")

    def test_long_event_stream_lines_up_to_the_cap(self):
        content = "y" * (3 << 20)  # arrives in two lines of about 1.5 MiB
        sid = self.run_agent([calls(("write_file", {"path": "long.txt", "content": content})),
                              {"text": ["written"]},
                              {"long_line": 17 << 20},
                              {"text": ["recovered"]}])
        self.assertEqual(self.agent.prompt(sid, "write")["result"]["stopReason"], "end_turn")
        with open(os.path.join(self.cwd, "long.txt")) as f:
            self.assertEqual(len(f.read()), len(content))
        answer = self.agent.prompt(sid, "longer")
        self.assertIn("longer than 16 MiB", answer["error"]["message"])
        self.assertEqual(self.agent.prompt(sid, "again")["result"]["stopReason"], "end_turn")


def parent_and_session(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[1]), int(fields[3])
    except (FileNotFoundError, IndexError, ValueError):
        return None


class CommandGroups(RuntimeTest):
    def test_cancel_ends_the_command_and_what_left_its_group(self):
        # Each child leaves the command's group before the cancel: a child cancelled before it
        # left would end with the group and test nothing.
        cases = [
            # setsid: a session of its own, the command's environment kept.
            ("setsid sleep 300 & echo $! > escaped.pid; sleep 60",
             lambda pid, shell, state: state[1] == pid),
            # A double fork into a new session with the environment cleared: once the shell
            # between them has ended, nothing of the command's leads to it.
            ("env -i /usr/bin/setsid /bin/sh -c '/usr/bin/sleep 300 & echo $! $$ > escaped.pid'; sleep 60",
             lambda pid, shell, state: state[0] != shell),
        ]
        for command, escaped_yet in cases:
            with self.subTest(command=command):
                sid = self.run_agent([calls(("run_command", {"command": command}))])
                pid_file = os.path.join(self.cwd, "escaped.pid")
                prompt_id = self.agent.start_prompt(sid, "run")
                escaped = None
                try:
                    escaped, *shell = map(int, wait_file(pid_file).split())
                    shell = shell[0] if shell else None
                    deadline = time.monotonic() + WAIT
                    while not ((state := parent_and_session(escaped)) and escaped_yet(escaped, shell, state)):
                        self.assertLess(time.monotonic(), deadline, "the child never left the command")
                        time.sleep(0.01)
                    self.agent.send({"jsonrpc": "2.0", "method": "session/cancel", "params": {"sessionId": sid}})
                    answer = self.agent.wait_for(lambda m: m.get("id") == prompt_id)
                    self.assertEqual(answer["result"]["stopReason"], "cancelled")
                    self.assertTrue(wait_gone(escaped), "the child that left the command survived the cancel")
                    final = self.agent.kinds("tool_call_update")[-1]
                    self.assertIn("left the command's process group", final["rawOutput"]["error"])
                finally:
                    if escaped is not None:
                        try:
                            os.kill(escaped, signal.SIGKILL)
                        except ProcessLookupError:
                            pass
                    self.agent.close()
                    self.model.close()
                    if os.path.exists(pid_file):
                        os.unlink(pid_file)


if __name__ == "__main__":
    unittest.main()
