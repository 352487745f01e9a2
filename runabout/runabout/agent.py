"""Sessions and turns: the model loop, the tools it may call, permission questions before edits
and commands, delegation to sub-agents and compression of a conversation that grew too long."""

import json
import os
import re
import threading
import time
import uuid

from . import mcp, model, skills, tools
from .jsonrpc import MAX_JSON_DEPTH, PeerGone, RpcError, depth_exceeds, log

MAX_MODEL_CALLS_PER_TURN = 60
MAX_SUBAGENT_MODEL_CALLS = 30
MAX_TOOL_RESULT_CHARS = 60000
# The share of the context the conversation may fill before older turns are condensed; the rest
# is left for the answer.
COMPRESS_AT = 0.75
KEEP_RECENT_MESSAGES = 4

# The application tells the interface language ("zh" or "en") in QUORIX_UI_LANGUAGE; the
# permission options' names and the tool calls' titles are shown to the user as they are.
PERMISSION_OPTION_NAMES = {
    "zh": {"allow_once": "允许一次", "allow_always": "始终允许", "reject_once": "拒绝", "reject_always": "始终拒绝"},
    "en": {"allow_once": "Allow once", "allow_always": "Always allow", "reject_once": "Reject",
           "reject_always": "Always reject"},
}


def interface_language():
    return "en" if os.environ.get("QUORIX_UI_LANGUAGE") == "en" else "zh"


def permission_options():
    names = PERMISSION_OPTION_NAMES[interface_language()]
    return [{"optionId": kind, "name": names[kind], "kind": kind}
            for kind in ("allow_once", "allow_always", "reject_once", "reject_always")]


DELEGATE_TOOL = "delegate_task"
PLAN_TOOL = "update_plan"
SKILL_TOOL = "use_skill"


def estimate_tokens(messages):
    # About four characters a token: close enough to decide when to condense.
    return len(json.dumps(messages, ensure_ascii=False)) // 4 + 1


def _function(name, description, parameters):
    return {"type": "function", "function": {"name": name, "description": description, "parameters": parameters}}


def _mcp_tool_name(server, tool):
    name = re.sub(r"[^A-Za-z0-9_-]", "_", f"mcp__{server}__{tool}")
    return name[:64]


TITLES = {
    "zh": {"read_file": "读取 {}", "write_file": "写入 {}", "edit_file": "编辑 {}", "run_command": "运行 {}",
           "search_files": "搜索 {}", "list_files": "列出 {}", "delegate_task": "委派子任务：{}",
           "use_skill": "使用技能 {}"},
    "en": {"read_file": "Read {}", "write_file": "Write {}", "edit_file": "Edit {}", "run_command": "Run {}",
           "search_files": "Search for {}", "list_files": "List {}", "delegate_task": "Delegate: {}",
           "use_skill": "Use the skill {}"},
}


def _title(name, args, whole=False):
    """The tool call's title as the user sees it, in the interface language. A permission
    question (`whole`) names the whole command: the user decides on all of it."""
    titles = TITLES[interface_language()]
    if name in ("read_file", "write_file", "edit_file") and isinstance(args.get("path"), str):
        return titles[name].format(tools.clean(args["path"]))
    if name == "run_command" and isinstance(args.get("command"), str):
        command = args["command"]
        if not whole and len(command) > 120:
            command = command[:120] + "…"
        return titles[name].format(command)
    if name == "search_files" and isinstance(args.get("pattern"), str):
        return titles[name].format(args["pattern"][:80])
    if name == "list_files":
        return titles[name].format(str(args.get("path") or "."))
    if name == DELEGATE_TOOL:
        return titles[name].format(str(args.get("task", ""))[:100])
    if name == SKILL_TOOL:
        return titles[name].format(str(args.get("name", "")))
    return name


class Session:
    def __init__(self, runtime, session_id, cwd, servers):
        self.runtime = runtime
        self.id = session_id
        self.workspace = tools.Workspace(cwd)
        self.servers = servers
        self.skills = skills.discover(runtime.config.skills_dir)
        self.messages = [{"role": "system", "content": self._system_prompt()}]
        self.lock = threading.Lock()  # one turn at a time
        self.abort = None
        self.always = {}  # tool name -> True (allow) / False (reject), from the "always" answers
        self.mcp_tools = {}  # offered name -> (server, tool)
        for server in servers:
            for tool in server.tools:
                self.mcp_tools[_mcp_tool_name(server.name, tool["name"])] = (server, tool)

    def _system_prompt(self, sub_agent=False):
        lines = [
            "You are a capable assistant that works on the user's computer through tools.",
            f"Your working folder is {self.workspace.root}; file tools work only inside it.",
            "Ask for nothing you can find out with the tools. Be brief in your final answer.",
        ]
        if sub_agent:
            lines.append("You were given one sub-task by another agent: do it and answer with its result.")
        if self.skills:
            lines.append("Skills you can load with use_skill when a request fits one:")
            for s in self.skills:
                lines.append(f"- {s['slug']}: {s['name']} — {s['description']}")
        return "\n".join(lines)

    # ---- the tools offered to the model ---------------------------------------------------

    def tool_specs(self, sub_agent=False):
        specs = [_function(name, desc, params) for name, (_, _, desc, params) in tools.FILE_TOOLS.items()]
        specs.append(_function(PLAN_TOOL, "Show the user your plan for a multi-step task; send the whole list "
                                          "again whenever an entry changes.", {
            "type": "object",
            "properties": {"entries": {"type": "array", "items": {
                "type": "object",
                "properties": {"content": {"type": "string"},
                               "priority": {"type": "string", "enum": ["high", "medium", "low"]},
                               "status": {"type": "string", "enum": ["pending", "in_progress", "completed"]}},
                "required": ["content"]}}},
            "required": ["entries"]}))
        if self.skills:
            specs.append(_function(SKILL_TOOL, "Load the full instructions of a skill by its slug.", {
                "type": "object", "properties": {"name": {"type": "string"}}, "required": ["name"]}))
        if not sub_agent:
            specs.append(_function(DELEGATE_TOOL, "Hand a self-contained sub-task to a helper agent with the same "
                                                  "tools; you get its final answer.", {
                "type": "object", "properties": {"task": {"type": "string"}, "context": {"type": "string"}},
                "required": ["task"]}))
        for name, (server, tool) in self.mcp_tools.items():
            schema = tool.get("inputSchema") if isinstance(tool.get("inputSchema"), dict) else {"type": "object"}
            specs.append(_function(name, str(tool.get("description") or tool["name"])[:1024], schema))
        return specs

    # ---- turns ----------------------------------------------------------------------------

    def prompt(self, blocks):
        if not self.lock.acquire(blocking=False):
            raise RpcError(-32603, "a turn is already running in this session")
        try:
            self.abort = model.Abort()
            text = _prompt_text(blocks)
            self.messages.append({"role": "user", "content": text})
            try:
                return self._run(self.messages, self.abort, task_id="", sub_agent=False,
                                 limit=MAX_MODEL_CALLS_PER_TURN)
            except model.Cancelled:
                return "cancelled"
            except model.ModelError as e:
                # The turn cannot go on without the model; the client gets the reason as an error.
                raise RpcError(-32603, str(e)) from e
        finally:
            self.abort = None
            self.lock.release()

    def cancel(self):
        abort = self.abort
        if abort is not None:
            abort.cancel()

    def _run(self, messages, abort, task_id, sub_agent, limit):
        """The model loop of one turn (or one delegated sub-task). Returns the stop reason."""
        notify = (lambda update: None) if sub_agent else self._update
        for _ in range(limit):
            if abort.is_set():
                return "cancelled"
            self._compress(messages, abort)
            streamed = {"text": False}

            def on_text(t):
                streamed["text"] = True
                notify({"sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": t}})

            def on_thought(t):
                notify({"sessionUpdate": "agent_thought_chunk", "content": {"type": "text", "text": t}})

            result = self.runtime.model.complete(messages, tools=self.tool_specs(sub_agent), abort=abort,
                                                 on_text=on_text, on_thought=on_thought)
            assistant = {"role": "assistant", "content": result.text or None}
            calls = [c for c in result.tool_calls if c["name"]]
            for c in calls:
                c["id"] = c["id"] or "call_" + uuid.uuid4().hex[:12]
            if calls:
                assistant["tool_calls"] = [{"id": c["id"], "type": "function",
                                            "function": {"name": c["name"], "arguments": c["arguments"] or "{}"}}
                                           for c in calls]
            messages.append(assistant)
            if not calls:
                if result.finish_reason == "length":
                    return "max_tokens"
                if result.finish_reason == "content_filter":
                    return "refusal"
                return "end_turn"
            for c in calls:
                if abort.is_set():
                    messages.append({"role": "tool", "tool_call_id": c["id"], "content": "cancelled"})
                    continue
                output = self._call_tool(c, abort, task_id, sub_agent)
                messages.append({"role": "tool", "tool_call_id": c["id"], "content": output})
            if abort.is_set():
                return "cancelled"
        return "max_turn_requests"

    def _update(self, update):
        self.runtime.conn.notify("session/update", {"sessionId": self.id, "update": update})

    # ---- one tool call --------------------------------------------------------------------

    def _kind(self, name):
        if name in tools.FILE_TOOLS:
            return tools.FILE_TOOLS[name][0]
        return {PLAN_TOOL: "think", SKILL_TOOL: "read", DELEGATE_TOOL: "other"}.get(name, "other")

    def _call_tool(self, call, abort, task_id, sub_agent):
        name, call_id = call["name"], call["id"]
        notify = (lambda update: None) if sub_agent else self._update
        try:
            args = json.loads(call["arguments"] or "{}")
            if not isinstance(args, dict):
                raise ValueError("arguments are not an object")
            if depth_exceeds(args, MAX_JSON_DEPTH):
                raise ValueError(f"nested deeper than {MAX_JSON_DEPTH} levels")
        except (ValueError, RecursionError) as e:
            args = None
            bad_args = f"invalid arguments for {name}: {e}"
        kind = self._kind(name)
        title = _title(name, args or {})
        notify({"sessionUpdate": "tool_call", "toolCallId": call_id, "title": title, "kind": kind,
                "status": "pending", "rawInput": args if args is not None else call["arguments"]})
        if args is None:
            return self._finish(notify, call_id, bad_args, False)

        needs_permission = name in tools.FILE_TOOLS and tools.FILE_TOOLS[name][1]
        if needs_permission:
            allowed = self._ask(call_id, _title(name, args, whole=True), kind, args, name, abort)
            if abort.is_set():
                notify({"sessionUpdate": "tool_call_update", "toolCallId": call_id, "status": "failed",
                        "rawOutput": {"error": "cancelled"}})
                return "cancelled"
            if not allowed:
                return self._finish(notify, call_id, "The user refused permission for this action.", False)

        if name not in tools.FILE_TOOLS and name not in (PLAN_TOOL, SKILL_TOOL, DELEGATE_TOOL) \
                and name not in self.mcp_tools:
            return self._finish(notify, call_id, f"unknown tool: {name}", False)

        notify({"sessionUpdate": "tool_call_update", "toolCallId": call_id, "status": "in_progress"})
        self.runtime.plugins.fire("pre_tool_call", tool_name=name, args=args, task_id=task_id, session_id=self.id,
                                  tool_call_id=call_id)
        started = time.monotonic()
        try:
            output, ok = self._execute(name, args, abort, sub_agent)
        except (tools.ToolError, mcp.McpError) as e:
            output, ok = str(e), False
        except OSError as e:
            output, ok = f"{e.strerror or e}", False
        except model.Cancelled:
            output, ok = "cancelled", False
        except model.ModelError as e:
            output, ok = f"sub-agent failed: {e}", False
        except Exception as e:  # a fault in one tool fails that call, never the turn or the session
            log(f"tool {name} failed: {type(e).__name__}: {e}")
            output, ok = f"internal error in {name}: {type(e).__name__}", False
        duration_ms = int((time.monotonic() - started) * 1000)
        self.runtime.plugins.fire("post_tool_call", tool_name=name, args=args, result=output, task_id=task_id,
                                  session_id=self.id, tool_call_id=call_id, duration_ms=duration_ms)
        if abort.is_set():
            ok = False
        return self._finish(notify, call_id, output, ok)

    @staticmethod
    def _finish(notify, call_id, output, ok):
        if len(output) > MAX_TOOL_RESULT_CHARS:
            output = output[:MAX_TOOL_RESULT_CHARS] + "\n[result cut]"
        notify({"sessionUpdate": "tool_call_update", "toolCallId": call_id,
                "status": "completed" if ok else "failed",
                "content": [{"type": "content", "content": {"type": "text", "text": output}}],
                "rawOutput": {"output": output} if ok else {"error": output}})
        return output if ok else "Error: " + output

    def _ask(self, call_id, title, kind, args, name, abort):
        remembered = self.always.get(name)
        if remembered is not None:
            return remembered
        params = {"sessionId": self.id,
                  "toolCall": {"toolCallId": call_id, "title": title, "kind": kind, "status": "pending",
                               "rawInput": args},
                  "options": permission_options()}
        try:
            answer = self.runtime.conn.request("session/request_permission", params, abandon=abort.event)
        except PeerGone:
            return False
        except RpcError as e:
            log(f"permission request refused by the client: {e.message}")
            return False
        outcome = answer.get("outcome") if isinstance(answer, dict) else None
        if not isinstance(outcome, dict) or outcome.get("outcome") != "selected":
            return False
        option = outcome.get("optionId")
        if option == "allow_always":
            self.always[name] = True
        if option == "reject_always":
            self.always[name] = False
        return option in ("allow_once", "allow_always")

    def _execute(self, name, args, abort, sub_agent):
        if name in tools.RUNNERS:
            return tools.RUNNERS[name](self.workspace, args), True
        if name == "run_command":
            return tools.run_command(self.workspace, args, abort)
        if name == "search_files":
            return tools.search_files(self.workspace, args, abort), True
        if name == PLAN_TOOL:
            return self._plan(args, sub_agent)
        if name == SKILL_TOOL:
            text = skills.load(self.runtime.config.skills_dir, str(args.get("name", "")), self.skills)
            if text is None:
                return f"no skill named {args.get('name')!r}", False
            return text, True
        if name == DELEGATE_TOOL:
            return self._delegate(args, abort)
        server, tool = self.mcp_tools[name]
        return server.call(tool["name"], args, abort)

    def _plan(self, args, sub_agent):
        entries = args.get("entries")
        if not isinstance(entries, list):
            return "'entries' must be a list", False
        plan = []
        for e in entries:
            if not isinstance(e, dict) or not isinstance(e.get("content"), str):
                return "every entry needs a 'content' text", False
            priority = e.get("priority") if e.get("priority") in ("high", "medium", "low") else "medium"
            status = e.get("status") if e.get("status") in ("pending", "in_progress", "completed") else "pending"
            plan.append({"content": e["content"], "priority": priority, "status": status})
        if not sub_agent:
            self._update({"sessionUpdate": "plan", "entries": plan})
        return "plan shown", True

    def _delegate(self, args, abort):
        task = args.get("task")
        if not isinstance(task, str) or not task.strip():
            return "'task' must be a non-empty text", False
        task_id = "sa-0-" + uuid.uuid4().hex[:12]
        prompt = task if not isinstance(args.get("context"), str) else f"{args['context']}\n\n{task}"
        messages = [{"role": "system", "content": self._system_prompt(sub_agent=True)},
                    {"role": "user", "content": prompt}]
        log(f"sub-agent {task_id} started")
        reason = self._run(messages, abort, task_id=task_id, sub_agent=True, limit=MAX_SUBAGENT_MODEL_CALLS)
        log(f"sub-agent {task_id} ended: {reason}")
        final = ""
        for m in reversed(messages):
            if m["role"] == "assistant" and m.get("content"):
                final = m["content"]
                break
        if reason == "cancelled":
            raise model.Cancelled()
        return final or f"(the sub-agent ended with {reason} and no answer)", reason == "end_turn"

    # ---- compression ----------------------------------------------------------------------

    def _compress(self, messages, abort):
        budget = int(self.runtime.config.model.context_length * COMPRESS_AT)
        if estimate_tokens(messages) <= budget or len(messages) <= KEEP_RECENT_MESSAGES + 2:
            return
        # Cut before a user message, so no tool result is parted from the call that asked for it.
        cut = len(messages) - KEEP_RECENT_MESSAGES
        while cut > 1 and messages[cut]["role"] != "user":
            cut -= 1
        if cut <= 1:
            return
        old = messages[1:cut]
        transcript = "\n".join(f"{m['role']}: {m.get('content') or json.dumps(m.get('tool_calls'))}" for m in old)
        limit_chars = self.runtime.config.compression_context_length * 3
        summary = model.summarize(self.runtime.model, transcript, limit_chars, abort)
        note = ("Summary of the earlier conversation:\n" + summary) if summary else \
            f"[{len(old)} earlier messages were dropped to fit the model's context]"
        messages[1:cut] = [{"role": "user", "content": note},
                           {"role": "assistant", "content": "Understood."}]
        log(f"conversation compressed: {len(old)} messages condensed")
        # Still too long (one huge message): drop from the oldest kept ones.
        while estimate_tokens(messages) > budget and len(messages) > 4:
            drop = 3
            while drop < len(messages) - 1 and messages[drop]["role"] == "tool":
                drop += 1
            if drop >= len(messages) - 1:
                break
            del messages[3:drop + 1]


def _prompt_text(blocks):
    if not isinstance(blocks, list):
        raise RpcError(-32602, "prompt must be a list of content blocks")
    parts = []
    for b in blocks:
        if not isinstance(b, dict):
            raise RpcError(-32602, "content block must be an object")
        kind = b.get("type")
        if kind == "text" and isinstance(b.get("text"), str):
            parts.append(b["text"])
        elif kind == "resource_link" and isinstance(b.get("uri"), str):
            parts.append(f"[{b.get('name') or 'file'}: {b['uri']}]")
        elif kind == "resource" and isinstance(b.get("resource"), dict):
            r = b["resource"]
            if isinstance(r.get("text"), str):
                parts.append(f"[{r.get('uri', 'resource')}]\n{r['text']}")
    if not parts:
        raise RpcError(-32602, "prompt has no text")
    return "\n".join(parts)


class Runtime:
    def __init__(self, conn, config, plugins):
        self.conn = conn
        self.config = config
        self.plugins = plugins
        self.model = model.ModelClient(config.model)
        self.sessions = {}
        self.lock = threading.Lock()

    def new_session(self, params):
        cwd = params.get("cwd")
        if not isinstance(cwd, str) or not os.path.isabs(cwd) or not os.path.isdir(cwd):
            raise RpcError(-32602, "cwd must be the absolute path of an existing folder")
        specs = list(self.config.mcp_servers)
        extra = params.get("mcpServers") or []
        if not isinstance(extra, list):
            raise RpcError(-32602, "mcpServers must be a list")
        for s in extra:
            # Servers the client names itself; only the HTTP transport is spoken here.
            if isinstance(s, dict) and s.get("type") == "http" and isinstance(s.get("url"), str):
                headers = {h.get("name"): h.get("value") for h in s.get("headers") or []
                           if isinstance(h, dict) and isinstance(h.get("name"), str)}
                specs.append(_Spec(str(s.get("name") or "client"), s["url"], headers))
        servers = mcp.connect_all(specs)
        session_id = "sess_" + uuid.uuid4().hex
        session = Session(self, session_id, cwd, servers)
        with self.lock:
            self.sessions[session_id] = session
        return session_id

    def get(self, session_id):
        with self.lock:
            session = self.sessions.get(session_id)
        if session is None:
            raise RpcError(-32602, f"unknown session: {session_id}")
        return session

    def cancel_all(self):
        with self.lock:
            sessions = list(self.sessions.values())
        for s in sessions:
            s.cancel()


class _Spec:
    def __init__(self, name, url, headers):
        self.name, self.url, self.headers = name, url, headers
