#!/usr/bin/env python3
"""The time the agent runtime (runabout/) adds to a turn and to a tool call, against the scripted
chat-completions model on 127.0.0.1.

A turn's added time is its wall time at the client (prompt sent to stop reason read) less the
time the model spent answering (request received to last byte sent, measured by the model).
A tool call's added time is, in a turn with one cheap tool call (list_files), the gap the model
sees between the end of its answer that asked for the tool and the arrival of the next request:
reading the call, the session updates, the hooks, the tool itself and the next request.
Prints min and median of each over RUNS turns.

    python3 bench/runtime_overhead.py [RUNS]
"""

import json
import os
import shutil
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "runabout", "tests"))

from harness import Agent, write_config  # noqa: E402
from scripted_model import ScriptedModel  # noqa: E402


class TimedModel(ScriptedModel):
    """Adds up the time spent answering requests."""

    def __init__(self, steps):
        super().__init__(steps)
        self.busy = 0.0
        self.spans = []  # (received, answered) per request

    def _answer(self, h, step):
        started = time.perf_counter()
        super()._answer(h, step)
        ended = time.perf_counter()
        self.busy += ended - started
        self.spans.append((started, ended))


def main(runs):
    tmp = tempfile.mkdtemp(prefix="runabout-bench-")
    home, cwd = os.path.join(tmp, "home"), os.path.join(tmp, "workspace")
    os.makedirs(home)
    os.makedirs(cwd)
    after_tool = {"match": '"role": "tool"', "text": ["done"], "repeat": True}
    plain = {"match": "PLAIN-TURN", "text": ["Hel", "lo"], "repeat": True}
    tool = {"match": "TOOL-TURN", "tool_calls": [{"name": "list_files", "arguments": {}}], "repeat": True}
    model = TimedModel([after_tool, plain, tool])
    write_config(home, model.base_url)
    agent = Agent(home, cwd)
    try:
        sid = agent.start(cwd)

        def added(text):
            before = model.busy
            started = time.perf_counter()
            answer = agent.prompt(sid, text)
            wall = time.perf_counter() - started
            assert answer["result"]["stopReason"] == "end_turn", answer
            return wall - (model.busy - before)

        # Every turn starts a fresh session so the conversation (and its size) stays the same.
        turn, with_tool = [], []
        for i in range(runs + 3):
            sid = agent.request("session/new", {"cwd": cwd, "mcpServers": []})["result"]["sessionId"]
            a = added("PLAIN-TURN")
            sid = agent.request("session/new", {"cwd": cwd, "mcpServers": []})["result"]["sessionId"]
            added("TOOL-TURN")
            (_, asked), (next_request, _) = model.spans[-2:]
            if i >= 3:  # the first turns warm up the interpreter's caches
                turn.append(a)
                with_tool.append(next_request - asked)
        report = {
            "runs": runs,
            "turn_added_ms": {"min": round(min(turn) * 1000, 2), "median": round(statistics.median(turn) * 1000, 2)},
            "tool_call_added_ms": {"min": round(min(with_tool) * 1000, 2),
                                   "median": round(statistics.median(with_tool) * 1000, 2)},
        }
        print(json.dumps(report))
    finally:
        agent.close()
        model.close()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 30)
