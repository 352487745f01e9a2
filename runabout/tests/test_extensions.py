"""Skills, plugins, sub-agents and MCP servers, and the protocol's official SDKs as peers."""

import json
import os
import socket
import subprocess
import sys
import time
import unittest

from harness import HERE, PROGRAM, RuntimeTest, write_config
from scripted_model import ScriptedModel

REPO = os.path.dirname(os.path.dirname(HERE))
MCP_SUPPORT = os.path.join(REPO, "tests", "support", "mcp_client")
ACP_SUPPORT = os.path.join(REPO, "tests", "support", "acp_agent")

RECORDING_PLUGIN = '''
import json, os

def register(ctx):
    path = os.path.join(ctx.home, "hooks.jsonl")
    def record(event):
        def hook(**kwargs):
            with open(path, "a") as f:
                f.write(json.dumps(dict(kwargs, event=event)) + "\\n")
        return hook
    ctx.register_hook("pre_tool_call", record("pre_tool_call"))
    ctx.register_hook("post_tool_call", record("post_tool_call"))
'''

RAISING_PLUGIN = '''
def register(ctx):
    def broken(**kwargs):
        raise RuntimeError("plugin fault")
    ctx.register_hook("pre_tool_call", broken)
    ctx.register_hook("post_tool_call", broken)
'''

FAILING_REGISTER = '''
def register(ctx):
    raise ValueError("cannot start")
'''


def node_support(folder):
    if not os.path.isdir(os.path.join(folder, "node_modules")):
        raise AssertionError(f"npm packages missing in {folder}: run scripts/install-deps")


def write_plugin(home, name, code):
    folder = os.path.join(home, "plugins", name)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "plugin.yaml"), "w") as f:
        f.write(f"name: {name}\nversion: 0.1.0\nprovides_hooks:\n  - pre_tool_call\n  - post_tool_call\n")
    with open(os.path.join(folder, "__init__.py"), "w") as f:
        f.write(code)


def offered_tools(request):
    return {t["function"]["name"]: t["function"] for t in request["body"].get("tools", [])}


class Skills(RuntimeTest):
    def test_skills_are_offered_by_name_and_loaded_whole_on_use(self):
        for slug, front in [("demo", "---\nname: Demo Skill\ndescription: \"Use for demos\"\n---\n"),
                            ("team/report", "---\nname: Weekly report\ndescription: Writes the report\n---\n")]:
            folder = os.path.join(self.home, "skills", *slug.split("/"))
            os.makedirs(folder)
            with open(os.path.join(folder, "SKILL.md"), "w") as f:
                f.write(front + f"BODY-OF-{slug.upper()}\n")
        with open(os.path.join(self.home, "skills", "team", "report", "template.md"), "w") as f:
            f.write("x")
        sid = self.run_agent([{"tool_calls": [{"name": "use_skill", "arguments": {"name": "team/report"}},
                                              {"name": "use_skill", "arguments": {"name": "missing"}}]},
                              {"text": ["done"]}])
        self.agent.prompt(sid, "report please")
        system = self.model.requests[0]["body"]["messages"][0]["content"]
        self.assertIn("demo: Demo Skill — Use for demos", system)
        self.assertIn("team/report: Weekly report — Writes the report", system)
        self.assertNotIn("BODY-OF", system)
        self.assertIn("use_skill", offered_tools(self.model.requests[0]))
        results = [m["content"] for m in self.model.requests[1]["body"]["messages"] if m["role"] == "tool"]
        self.assertIn("BODY-OF-TEAM/REPORT", results[0])
        self.assertIn("template.md", results[0])
        self.assertIn("no skill named", results[1])


class PluginsAndSubAgents(RuntimeTest):
    def test_sub_agent_tool_calls_reach_the_hooks_with_their_task_id(self):
        write_plugin(self.home, "recorder", RECORDING_PLUGIN)
        write_plugin(self.home, "raiser", RAISING_PLUGIN)
        write_plugin(self.home, "no-start", FAILING_REGISTER)
        os.makedirs(os.path.join(self.home, "plugins", "no-yaml"))
        steps = [
            {"tool_calls": [{"name": "delegate_task", "arguments": {"task": "SUBTASK write the report"}}]},
            {"match": "SUBTASK", "tool_calls": [{"name": "list_files", "arguments": {}},
                                               {"name": "write_file",
                                                "arguments": {"path": "report.txt", "content": "from the helper"}}]},
            {"text": ["helper finished"]},
            {"text": ["all done"]},
        ]
        sid = self.run_agent(steps, plugins=["recorder", "raiser", "no-start", "no-yaml", "../escape"])
        self.assertEqual(self.agent.prompt(sid, "delegate it")["result"]["stopReason"], "end_turn")
        with open(os.path.join(self.cwd, "report.txt")) as f:
            self.assertEqual(f.read(), "from the helper")

        with open(os.path.join(self.home, "hooks.jsonl")) as f:
            hooks = [json.loads(line) for line in f]
        sub = [h for h in hooks if h["tool_name"] in ("list_files", "write_file")]
        self.assertEqual([(h["event"], h["tool_name"]) for h in sub],
                         [("pre_tool_call", "list_files"), ("post_tool_call", "list_files"),
                          ("pre_tool_call", "write_file"), ("post_tool_call", "write_file")])
        task_ids = {h["task_id"] for h in sub}
        self.assertEqual(len(task_ids), 1)
        self.assertTrue(task_ids.pop().startswith("sa-0-"))
        for h in hooks:
            self.assertEqual(h["session_id"], sid)
            self.assertTrue(h["tool_call_id"])
            if h["event"] == "post_tool_call":
                self.assertIsInstance(h["duration_ms"], int)
                self.assertIsInstance(h["result"], str)
        main = [h for h in hooks if h["tool_name"] == "delegate_task"]
        self.assertEqual([h["task_id"] for h in main], ["", ""])
        self.assertEqual(main[1]["result"], "helper finished")

        # The sub-agent's calls are not protocol tool calls, but its edit still asks permission.
        self.assertEqual([u["title"] for u in self.agent.kinds("tool_call")], ["委派子任务：SUBTASK write the report"])
        self.assertEqual([p["toolCall"]["title"] for p in self.agent.permission_requests], ["写入 report.txt"])
        log = "".join(self.agent.stderr)
        self.assertIn("plugin raiser: pre_tool_call raised RuntimeError", log)
        self.assertIn("plugin no-start not loaded", log)
        self.assertIn("plugin.yaml or __init__.py missing", log)
        self.assertIn("'../escape' refused", log)


class McpServers(RuntimeTest):
    def start_mcp_server(self):
        node_support(MCP_SUPPORT)
        port_file = os.path.join(self.tmp, "mcp.port")
        self.mcp = subprocess.Popen(["node", os.path.join(MCP_SUPPORT, "server.mjs"), port_file])
        self.addCleanup(lambda: (self.mcp.kill(), self.mcp.wait()))
        deadline = time.monotonic() + 15
        while not os.path.exists(port_file):
            self.assertLess(time.monotonic(), deadline, "the MCP server did not start")
            time.sleep(0.05)
        with open(port_file) as f:
            return f"http://127.0.0.1:{f.read().strip()}/mcp"

    def test_mcp_tools_are_offered_and_called(self):
        url = self.start_mcp_server()
        listed = subprocess.run(["node", os.path.join(MCP_SUPPORT, "client.mjs"), url, "list"], capture_output=True,
                                timeout=30, check=True)
        official = {t["name"]: t for t in json.loads(listed.stdout)["tools"]}
        sid = self.run_agent([{"tool_calls": [{"name": "mcp__test-tools__add", "arguments": {"a": 2, "b": 3}},
                                              {"name": "mcp__test-tools__shout", "arguments": {"text": ""}}]},
                              {"text": ["ok"]}], mcp={"test-tools": url})
        self.assertEqual(self.agent.prompt(sid, "add")["result"]["stopReason"], "end_turn")
        offered = offered_tools(self.model.requests[0])
        for name, tool in official.items():
            self.assertEqual(offered[f"mcp__test-tools__{name}"]["parameters"], tool["inputSchema"])
            self.assertEqual(offered[f"mcp__test-tools__{name}"]["description"], tool["description"])
        results = [m["content"] for m in self.model.requests[1]["body"]["messages"] if m["role"] == "tool"]
        self.assertEqual(results, ["5", "Error: nothing to shout"])
        self.assertEqual([u["status"] for u in self.agent.kinds("tool_call_update") if u["status"] != "in_progress"],
                         ["completed", "failed"])

    def test_a_server_that_is_down_leaves_the_session_without_its_tools(self):
        closed = socket.socket()
        closed.bind(("127.0.0.1", 0))
        url = f"http://127.0.0.1:{closed.getsockname()[1]}/mcp"
        closed.close()
        started = time.monotonic()
        sid = self.run_agent([{"text": ["fine"]}], mcp={"gone": url})
        self.assertLess(time.monotonic() - started, 10)
        self.assertEqual(self.agent.prompt(sid, "hi")["result"]["stopReason"], "end_turn")
        self.assertFalse([n for n in offered_tools(self.model.requests[0]) if n.startswith("mcp__")])
        self.assertIn("MCP server gone unavailable", "".join(self.agent.stderr))


class OfficialAcpClient(RuntimeTest):
    def test_the_sdk_client_completes_a_turn_with_a_permission_question(self):
        node_support(ACP_SUPPORT)
        self.model = ScriptedModel([{"tool_calls": [{"name": "write_file",
                                                     "arguments": {"path": "sdk.txt", "content": "via sdk"}}]},
                                    {"plan": True, "text": ["written"]}])
        write_config(self.home, self.model.base_url)
        run = subprocess.run(["node", os.path.join(ACP_SUPPORT, "client.mjs"), self.cwd, "write sdk.txt", PROGRAM,
                              "acp", "--accept-hooks"], capture_output=True, timeout=60,
                             env=dict(os.environ, PELION_HOME=self.home))
        self.assertEqual(run.returncode, 0, run.stdout.decode() + run.stderr.decode())
        out = json.loads(run.stdout)
        self.assertEqual(out["initialize"]["protocolVersion"], 1)
        self.assertEqual(out["stopReason"], "end_turn")
        self.assertEqual([p["toolCall"]["kind"] for p in out["permissions"]], ["edit"])
        kinds = [u["sessionUpdate"] for u in out["updates"]]
        self.assertEqual(kinds, ["tool_call", "tool_call_update", "tool_call_update", "agent_message_chunk"])
        with open(os.path.join(self.cwd, "sdk.txt")) as f:
            self.assertEqual(f.read(), "via sdk")


if __name__ == "__main__":
    unittest.main()
