"""The runtime alone, driven over stdin/stdout against a scripted chat-completions peer."""

import json
import os
import socket
import subprocess
import time
import unittest

from harness import WAIT, Agent, RuntimeTest, write_config

ALLOW_KINDS = ["allow_once", "allow_always", "reject_once", "reject_always"]


def write_call(path, content, name="write_file"):
    return {"tool_calls": [{"name": name, "arguments": {"path": path, "content": content}}]}


class Turns(RuntimeTest):
    def test_turn_streams_text_and_thoughts_to_the_model_it_is_configured_for(self):
        sid = self.run_agent([{"thought": ["think"], "text": ["Hel", "lo"]}])
        answer = self.agent.prompt(sid, "say hello")
        self.assertEqual(answer["result"], {"stopReason": "end_turn"})
        chunks = [u["content"]["text"] for u in self.agent.kinds("agent_message_chunk")]
        self.assertEqual(chunks, ["Hel", "lo"])
        self.assertEqual([u["content"]["text"] for u in self.agent.kinds("agent_thought_chunk")], ["think"])
        request = self.model.requests[0]
        self.assertEqual(request["path"], "/v1/chat/completions")
        self.assertEqual(request["auth"], "Bearer test-key")
        self.assertEqual(request["body"]["model"], "scripted-model")
        self.assertTrue(request["body"]["stream"])
        self.assertEqual(request["body"]["messages"][-1], {"role": "user", "content": "say hello"})

    def test_second_turn_carries_the_first(self):
        sid = self.run_agent([{"text": ["one"]}, {"text": ["two"]}])
        self.agent.prompt(sid, "first")
        self.agent.prompt(sid, "second")
        roles = [(m["role"], m.get("content")) for m in self.model.requests[1]["body"]["messages"][1:]]
        self.assertEqual(roles, [("user", "first"), ("assistant", "one"), ("user", "second")])

    def test_finish_reasons_become_stop_reasons(self):
        for finish, reason in [("length", "max_tokens"), ("content_filter", "refusal")]:
            with self.subTest(finish=finish):
                sid = self.run_agent([{"text": ["cut"], "finish": finish}])
                self.assertEqual(self.agent.prompt(sid, "go")["result"]["stopReason"], reason)
                self.agent.close()
                self.model.close()

    def test_a_plain_json_answer_is_accepted_like_a_stream(self):
        sid = self.run_agent([{"plain": True, "tool_calls": [{"name": "list_files", "arguments": {}}]},
                              {"plain": True, "text": ["listed"]}])
        self.assertEqual(self.agent.prompt(sid, "list")["result"]["stopReason"], "end_turn")
        self.assertEqual(self.agent.kinds("agent_message_chunk")[-1]["content"]["text"], "listed")

    def test_plan_reaches_the_client(self):
        plan = [{"content": "look", "priority": "high", "status": "in_progress"}, {"content": "write"}]
        sid = self.run_agent([{"tool_calls": [{"name": "update_plan", "arguments": {"entries": plan}}]},
                              {"text": ["ok"]}])
        self.agent.prompt(sid, "plan it")
        self.assertEqual(self.agent.kinds("plan")[0]["entries"],
                         [{"content": "look", "priority": "high", "status": "in_progress"},
                          {"content": "write", "priority": "medium", "status": "pending"}])


class Permissions(RuntimeTest):
    def test_write_after_allow_once(self):
        sid = self.run_agent([write_call("notes/hello.txt", "hi there"), {"text": ["written"]}])
        answer = self.agent.prompt(sid, "write it")
        self.assertEqual(answer["result"]["stopReason"], "end_turn")
        with open(os.path.join(self.cwd, "notes", "hello.txt")) as f:
            self.assertEqual(f.read(), "hi there")
        [asked] = self.agent.permission_requests
        self.assertEqual(asked["sessionId"], sid)
        self.assertEqual(sorted(o["kind"] for o in asked["options"]), sorted(ALLOW_KINDS))
        self.assertEqual(asked["toolCall"]["kind"], "edit")
        call = self.agent.kinds("tool_call")[0]
        self.assertEqual(call["toolCallId"], asked["toolCall"]["toolCallId"])
        statuses = [u["status"] for u in self.agent.kinds("tool_call_update")]
        self.assertEqual(statuses, ["in_progress", "completed"])
        # The model sees the tool's result in the next request.
        tool_message = self.model.requests[1]["body"]["messages"][-1]
        self.assertEqual(tool_message["role"], "tool")
        self.assertIn("wrote 8 bytes", tool_message["content"])

    def test_option_names_and_titles_follow_the_interface_language(self):
        expected = {
            None: (["允许一次", "始终允许", "拒绝", "始终拒绝"], "写入 a.txt"),
            "en": (["Allow once", "Always allow", "Reject", "Always reject"], "Write a.txt"),
        }
        for language, (names, title) in expected.items():
            with self.subTest(language=language):
                env = {"QUORIX_UI_LANGUAGE": language} if language else None
                sid = self.run_agent([write_call("a.txt", "1"), {"text": ["ok"]}], env=env)
                self.agent.prompt(sid, "write it")
                [asked] = self.agent.permission_requests
                self.assertEqual([o["name"] for o in asked["options"]], names)
                self.assertEqual([o["optionId"] for o in asked["options"]], ALLOW_KINDS)
                self.assertEqual(asked["toolCall"]["title"], title)
                self.assertEqual(self.agent.kinds("tool_call")[0]["title"], title)
                self.agent.close()
                self.model.close()

    def test_refusals_leave_the_file_untouched(self):
        answers = {
            "reject_once": {"outcome": "selected", "optionId": "reject_once"},
            "reject_always": {"outcome": "selected", "optionId": "reject_always"},
            "cancelled": {"outcome": "cancelled"},
            "unknown option": {"outcome": "selected", "optionId": "no-such-option"},
        }
        for label, outcome in answers.items():
            with self.subTest(answer=label):
                with open(os.path.join(self.cwd, "keep.txt"), "w") as f:
                    f.write("original")
                sid = self.run_agent([write_call("keep.txt", "overwritten"), {"text": ["ok"]}])
                self.agent.permission = lambda params, o=outcome: o
                self.assertEqual(self.agent.prompt(sid, "overwrite")["result"]["stopReason"], "end_turn")
                with open(os.path.join(self.cwd, "keep.txt")) as f:
                    self.assertEqual(f.read(), "original")
                self.assertEqual(self.agent.kinds("tool_call_update")[-1]["status"], "failed")
                self.assertIn("refused", self.model.requests[1]["body"]["messages"][-1]["content"])
                self.agent.close()
                self.model.close()

    def test_always_answers_are_remembered_for_the_session(self):
        for option, expect_file in [("allow_always", True), ("reject_always", False)]:
            with self.subTest(option=option):
                sid = self.run_agent([write_call("a.txt", "1"), write_call("b.txt", "2"), {"text": ["ok"]}])
                self.agent.permission = lambda params, o=option: {"outcome": "selected", "optionId": o}
                self.agent.prompt(sid, "two files")
                self.assertEqual(len(self.agent.permission_requests), 1)
                self.assertEqual(os.path.exists(os.path.join(self.cwd, "b.txt")), expect_file)
                self.agent.close()
                self.model.close()
                for f in ("a.txt", "b.txt"):
                    if os.path.exists(os.path.join(self.cwd, f)):
                        os.remove(os.path.join(self.cwd, f))

    def test_commands_ask_and_reads_do_not(self):
        with open(os.path.join(self.cwd, "in.txt"), "w") as f:
            f.write("line one\nline two\n")
        sid = self.run_agent([
            {"tool_calls": [{"name": "read_file", "arguments": {"path": "in.txt"}},
                            {"name": "search_files", "arguments": {"pattern": "two"}},
                            {"name": "run_command", "arguments": {"command": "echo ran > out.txt"}}]},
            {"text": ["done"]}])
        self.agent.prompt(sid, "go")
        self.assertEqual([p["toolCall"]["kind"] for p in self.agent.permission_requests], ["execute"])
        with open(os.path.join(self.cwd, "out.txt")) as f:
            self.assertEqual(f.read(), "ran\n")
        tool_results = [m["content"] for m in self.model.requests[1]["body"]["messages"] if m["role"] == "tool"]
        self.assertIn("line two", tool_results[0])
        self.assertIn("in.txt:2: line two", tool_results[1])


class FileConfinement(RuntimeTest):
    def test_paths_outside_the_working_folder_are_refused(self):
        outside = os.path.join(self.tmp, "outside.txt")
        with open(outside, "w") as f:
            f.write("secret")
        os.symlink(self.tmp, os.path.join(self.cwd, "escape"))
        attempts = [
            {"name": "read_file", "arguments": {"path": "../outside.txt"}},
            {"name": "read_file", "arguments": {"path": outside}},
            {"name": "read_file", "arguments": {"path": "escape/outside.txt"}},
            {"name": "write_file", "arguments": {"path": "../outside.txt", "content": "x"}},
            {"name": "write_file", "arguments": {"path": "escape/outside.txt", "content": "x"}},
            {"name": "edit_file", "arguments": {"path": outside, "old_text": "secret", "new_text": "x"}},
            {"name": "list_files", "arguments": {"path": ".."}},
            {"name": "search_files", "arguments": {"pattern": "secret", "path": "escape"}},
        ]
        sid = self.run_agent([{"tool_calls": attempts}, {"text": ["ok"]}])
        self.agent.prompt(sid, "try")
        with open(outside) as f:
            self.assertEqual(f.read(), "secret")
        results = [m["content"] for m in self.model.requests[1]["body"]["messages"] if m["role"] == "tool"]
        self.assertEqual(len(results), len(attempts))
        for r in results:
            self.assertIn("outside the working folder", r)
            self.assertNotIn("secret\n", r)
        self.assertEqual({u["status"] for u in self.agent.kinds("tool_call_update") if u["status"] != "in_progress"},
                         {"failed"})

    def test_failing_tools_are_failed_tool_calls(self):
        with open(os.path.join(self.cwd, "twice.txt"), "w") as f:
            f.write("a a")
        calls = [
            ({"name": "read_file", "arguments": {"path": "missing.txt"}}, "no such file"),
            ({"name": "edit_file", "arguments": {"path": "twice.txt", "old_text": "a", "new_text": "b"}}, "2 times"),
            ({"name": "search_files", "arguments": {"pattern": "("}}, "bad pattern"),
            ({"name": "no_such_tool", "arguments": {}}, "unknown tool"),
            ({"name": "read_file", "arguments": {"path": 5}}, "must be a text"),
            ({"name": "read_file", "raw_arguments": "{broken"}, "invalid arguments"),
        ]
        sid = self.run_agent([{"tool_calls": [c for c, _ in calls]}, {"text": ["ok"]}])
        self.assertEqual(self.agent.prompt(sid, "go")["result"]["stopReason"], "end_turn")
        results = [m["content"] for m in self.model.requests[1]["body"]["messages"] if m["role"] == "tool"]
        for (call, expected), result in zip(calls, results):
            with self.subTest(tool=call["name"], expected=expected):
                self.assertTrue(result.startswith("Error: "), result)
                self.assertIn(expected, result)
        with open(os.path.join(self.cwd, "twice.txt")) as f:
            self.assertEqual(f.read(), "a a")


class Commands(RuntimeTest):
    def test_time_limit_and_output_cap(self):
        cases = [
            ({"command": "sleep 30", "timeout_seconds": 1}, "stopped after 1s", 10.0),
            ({"command": "head -c 300000 /dev/zero | tr '\\0' x; echo END"}, "bytes cut", 10.0),
            ({"command": "echo out; echo err >&2; exit 3"}, "exit status 3\nout\nerr", 10.0),
            # A background child that keeps the output open must not hold the call.
            ({"command": "sleep 30 & echo started"}, "started", 10.0),
        ]
        for args, expected, bound in cases:
            with self.subTest(command=args["command"]):
                sid = self.run_agent([{"tool_calls": [{"name": "run_command", "arguments": args}]},
                                      {"text": ["ok"]}])
                started = time.monotonic()
                self.agent.prompt(sid, "run")
                self.assertLess(time.monotonic() - started, bound)
                result = self.model.requests[1]["body"]["messages"][-1]["content"]
                self.assertTrue(expected in result, result[:300])
                self.assertLess(len(result), 70000)
                if "bytes cut" in expected:
                    self.assertTrue(result.rstrip().endswith("END"))
                self.agent.close()
                self.model.close()


class Cancel(RuntimeTest):
    def test_cancel_in_the_middle_of_a_stream(self):
        sid = self.run_agent([{"text": ["a"] * 200, "delay": 0.05}])
        self.agent.next_id += 1
        prompt_id = self.agent.next_id
        self.agent.send({"jsonrpc": "2.0", "id": prompt_id, "method": "session/prompt",
                         "params": {"sessionId": sid, "prompt": [{"type": "text", "text": "long"}]}})
        self.agent.wait_for(lambda m: m.get("method") == "session/update")
        sent = time.monotonic()
        self.agent.send({"jsonrpc": "2.0", "method": "session/cancel", "params": {"sessionId": sid}})
        answer = self.agent.wait_for(lambda m: m.get("id") == prompt_id)
        self.assertEqual(answer["result"], {"stopReason": "cancelled"})
        self.assertLess(time.monotonic() - sent, 5.0)
        self.assertLess(len(self.agent.kinds("agent_message_chunk")), 150)
        # The session stays usable.
        self.model.steps.append({"text": ["again"]})
        self.assertEqual(self.agent.prompt(sid, "again")["result"]["stopReason"], "end_turn")

    def test_cancel_stops_a_running_command_and_a_waiting_question(self):
        for label, step, permission in [
            ("command", {"tool_calls": [{"name": "run_command", "arguments": {"command": "sleep 30; touch late"}}]},
             lambda p: {"outcome": "selected", "optionId": "allow_once"}),
            ("question", write_call("late", "x"), lambda p: None),  # never answered
        ]:
            with self.subTest(waiting_on=label):
                sid = self.run_agent([step, {"text": ["after"]}])
                self.agent.permission = permission
                self.agent.next_id += 1
                prompt_id = self.agent.next_id
                self.agent.send({"jsonrpc": "2.0", "id": prompt_id, "method": "session/prompt",
                                 "params": {"sessionId": sid, "prompt": [{"type": "text", "text": "go"}]}})
                if label == "command":
                    self.agent.wait_for(lambda m: m.get("params", {}).get("update", {}).get("status") == "in_progress")
                else:
                    self.agent.wait_for(lambda m: m.get("method") == "session/request_permission")
                sent = time.monotonic()
                self.agent.send({"jsonrpc": "2.0", "method": "session/cancel", "params": {"sessionId": sid}})
                answer = self.agent.wait_for(lambda m: m.get("id") == prompt_id)
                self.assertEqual(answer["result"], {"stopReason": "cancelled"})
                self.assertLess(time.monotonic() - sent, 5.0)
                self.assertFalse(os.path.exists(os.path.join(self.cwd, "late")))
                self.assertEqual(len(self.model.requests), 1)
                self.agent.close()
                self.model.close()


class BadInput(RuntimeTest):
    def test_malformed_messages_get_errors_and_the_runtime_goes_on(self):
        sid = self.run_agent([{"text": ["still here"]}])
        cases = [
            (b"{not json\n", None, -32700),
            (b"[1, 2]\n", None, -32600),
            (b"\xff\xfe\n", None, -32700),
            (json.dumps({"jsonrpc": "2.0", "id": 7, "method": "no/such"}).encode() + b"\n", 7, -32601),
            (json.dumps({"jsonrpc": "2.0", "id": 8, "method": "session/new", "params": [1]}).encode() + b"\n", 8,
             -32602),
            (json.dumps({"jsonrpc": "2.0", "id": 9, "method": "session/new",
                         "params": {"cwd": "relative", "mcpServers": []}}).encode() + b"\n", 9, -32602),
            (json.dumps({"jsonrpc": "2.0", "id": 10, "method": "session/prompt",
                         "params": {"sessionId": "nope", "prompt": []}}).encode() + b"\n", 10, -32602),
            (json.dumps({"jsonrpc": "2.0", "id": 11, "method": "session/prompt",
                         "params": {"sessionId": sid, "prompt": "text"}}).encode() + b"\n", 11, -32602),
            (json.dumps({"jsonrpc": "2.0", "id": 12, "method": "session/prompt",
                         "params": {"sessionId": sid, "prompt": [{"type": "image", "data": ""}]}}).encode() + b"\n",
             12, -32602),
        ]
        for raw, expected_id, code in cases:
            with self.subTest(raw=raw[:60]):
                self.agent.send(raw)
                answer = self.agent.wait_for(lambda m: "error" in m)
                self.assertEqual(answer["id"], expected_id)
                self.assertEqual(answer["error"]["code"], code)
        # An unknown notification is ignored, not answered.
        self.agent.send({"jsonrpc": "2.0", "method": "no/such/notification", "params": {}})
        self.assertEqual(self.agent.prompt(sid, "hi")["result"]["stopReason"], "end_turn")

    def test_a_failing_model_is_an_error_answer(self):
        closed = socket.socket()
        closed.bind(("127.0.0.1", 0))
        dead_url = f"http://127.0.0.1:{closed.getsockname()[1]}/v1"
        closed.close()
        cases = [
            ("http error", [{"status": 500}], {}, "HTTP 500"),
            ("garbage", [{"garbage": True}], {}, "malformed"),
            ("stalls", [{"hang": True}], {"timeout": 1}, "stalled for 1s"),
            ("unreachable", [], {"base_url": dead_url}, "model request failed"),
            ("no model", [], {"base_url": ""}, "no model configured"),
        ]
        for label, steps, config, expected in cases:
            with self.subTest(model=label):
                sid = self.run_agent(steps + [{"text": ["recovered"]}], **config)
                started = time.monotonic()
                answer = self.agent.prompt(sid, "hi")
                self.assertLess(time.monotonic() - started, 10)
                self.assertEqual(answer["error"]["code"], -32603)
                self.assertIn(expected, answer["error"]["message"])
                self.assertNotIn("test-key", "".join(self.agent.stderr))
                if label in ("http error", "garbage"):
                    self.assertEqual(self.agent.prompt(sid, "again")["result"]["stopReason"], "end_turn")
                self.agent.close()
                self.model.close()

    def test_unreadable_config_still_answers_initialize_and_errors_sessions(self):
        with open(os.path.join(self.home, "config.yaml"), "w") as f:
            f.write("model: [unclosed\n")
        agent = self.agent = Agent(self.home, self.cwd)
        init = agent.request("initialize", {"protocolVersion": 1})
        self.assertEqual(init["result"]["protocolVersion"], 1)
        created = agent.request("session/new", {"cwd": self.cwd, "mcpServers": []})
        self.assertIn("configuration", created["error"]["message"])

    def test_exit_on_end_of_input_even_during_a_turn(self):
        sid = self.run_agent([{"hang": True}])
        self.agent.send({"jsonrpc": "2.0", "id": 1, "method": "session/prompt",
                         "params": {"sessionId": sid, "prompt": [{"type": "text", "text": "x"}]}})
        deadline = time.monotonic() + WAIT
        while not self.model.requests:  # the turn has reached the model
            self.assertLess(time.monotonic(), deadline, "the turn never reached the model")
            time.sleep(0.01)
        self.agent.proc.stdin.close()
        self.assertEqual(self.agent.proc.wait(5), 0)


class Compression(RuntimeTest):
    def test_older_turns_are_condensed_when_the_context_fills(self):
        filler = "word " * 400  # about 500 tokens a turn
        steps = [{"text": [f"answer {i}"]} for i in range(4)]
        steps.insert(3, {"match": "Summarize this earlier part", "text": ["SUMMARY-OF-EARLY-TURNS"]})
        steps.append({"match": "Summarize this earlier part", "text": ["SUMMARY-AGAIN"], "repeat": True})
        sid = self.run_agent(steps, context_length=2000)
        for i in range(4):
            self.assertEqual(self.agent.prompt(sid, f"turn {i} {filler}")["result"]["stopReason"], "end_turn")
        summaries = [r for r in self.model.requests if "Summarize this earlier part" in json.dumps(r["body"])]
        self.assertTrue(summaries, "no compression request was made")
        self.assertIn("turn 0", json.dumps(summaries[0]["body"]))
        last = json.dumps(self.model.requests[-1]["body"]["messages"])
        self.assertIn("SUMMARY-", last)
        self.assertNotIn("turn 0 word", last)
        self.assertIn("turn 3", last)


if __name__ == "__main__":
    unittest.main()
