"""A chat-completions peer on 127.0.0.1 that answers from a script, for the runtime's tests, the
application's end-to-end test and the benchmark.

A script is a list of steps. Each request takes the first unused step whose "match" (a text
that must occur in the newest message of the request) fits, or that has none; a step with
"repeat": true is never used up. A step is one of:
  {"text": ["Hel", "lo"]}                          streamed text chunks
  {"thought": ["..."], "text": [...]}              reasoning chunks first
  {"tool_calls": [{"name": ..., "arguments": {...}}]}  ("raw_arguments": text sent as it is)
  {"status": 500}                                  an HTTP error
  {"garbage": true}                                an event stream of non-JSON data
  {"long_line": 1000}                              one data line of that many bytes
  {"hang": true}                                   headers, then nothing until the client leaves
  {"delay": 0.2}                                   pause between chunks (with "text")
  {"finish": "length"}                             the finish reason of the last chunk
  {"plain": true}                                  one JSON completion instead of a stream
Every request body is kept in `requests`.

Run alone: python3 scripted_model.py SCRIPT.json PORT_FILE [REQUEST_LOG]
  serves until killed; with REQUEST_LOG every request is appended to it as one JSON line
"""

import json
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class ScriptedModel:
    def __init__(self, steps, request_log=None):
        self.steps = [dict(s) for s in steps]
        self.requests = []
        self.request_log = request_log
        self.lock = threading.Lock()
        self.closing = threading.Event()
        model = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                try:
                    body = json.loads(self.rfile.read(length))
                except ValueError:
                    body = None
                with model.lock:
                    record = {"path": self.path, "auth": self.headers.get("Authorization"), "body": body}
                    model.requests.append(record)
                    if model.request_log:
                        with open(model.request_log, "a", encoding="utf-8") as f:
                            f.write(json.dumps(record, ensure_ascii=False) + "\n")
                    step = model._take(body)
                model._answer(self, step)

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.base_url = f"http://127.0.0.1:{self.port}/v1"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.closing.set()
        self.server.shutdown()
        self.server.server_close()

    def _take(self, body):
        newest = ""
        if isinstance(body, dict) and isinstance(body.get("messages"), list) and body["messages"]:
            newest = json.dumps(body["messages"][-1], ensure_ascii=False)
        for step in self.steps:
            if step.get("used"):
                continue
            if "match" in step and step["match"] not in newest:
                continue
            if not step.get("repeat"):
                step["used"] = True
            return step
        return {"text": ["(script exhausted)"]}

    def _answer(self, h, step):
        if "status" in step:
            body = json.dumps({"error": {"message": "scripted failure"}}).encode()
            h.send_response(step["status"])
            h.send_header("Content-Type", "application/json")
            h.send_header("Content-Length", str(len(body)))
            h.end_headers()
            h.wfile.write(body)
            return
        if step.get("plain"):
            message = {"role": "assistant", "content": "".join(step.get("text", []))}
            if step.get("tool_calls"):
                message["tool_calls"] = [{"id": f"call_{i}", "type": "function",
                                          "function": {"name": c["name"], "arguments": json.dumps(c["arguments"])}}
                                         for i, c in enumerate(step["tool_calls"])]
            body = json.dumps({"choices": [{"index": 0, "message": message,
                                            "finish_reason": step.get("finish", "stop")}]}).encode()
            h.send_response(200)
            h.send_header("Content-Type", "application/json")
            h.send_header("Content-Length", str(len(body)))
            h.end_headers()
            h.wfile.write(body)
            return
        h.send_response(200)
        h.send_header("Content-Type", "text/event-stream")
        h.send_header("Connection", "close")
        h.end_headers()
        h.close_connection = True
        try:
            if step.get("hang"):
                h.wfile.flush()
                while not self.closing.wait(0.05):
                    # A client that left shows as a readable, closed socket.
                    h.connection.settimeout(0)
                    try:
                        if h.connection.recv(1) == b"":
                            return
                    except BlockingIOError:
                        pass
                    except OSError:
                        return
                return
            if step.get("long_line"):
                h.wfile.write(b"data: " + b"x" * step["long_line"] + b"\n\n")
                h.wfile.flush()
                return
            if step.get("garbage"):
                h.wfile.write(b"data: {not json\n\n")
                h.wfile.flush()
                return
            delay = step.get("delay", 0)

            def send(delta, finish=None):
                chunk = {"choices": [{"index": 0, "delta": delta, "finish_reason": finish}]}
                h.wfile.write(b"data: " + json.dumps(chunk).encode() + b"\n\n")
                h.wfile.flush()
                if delay:
                    time.sleep(delay)

            send({"role": "assistant"})
            for t in step.get("thought", []):
                send({"reasoning_content": t})
            for t in step.get("text", []):
                send({"content": t})
            for i, call in enumerate(step.get("tool_calls", [])):
                args = call["raw_arguments"] if "raw_arguments" in call else json.dumps(call.get("arguments", {}))
                half = len(args) // 2
                # Arguments arrive in two pieces, as real endpoints split them.
                send({"tool_calls": [{"index": i, "id": call.get("id", f"call_{i}_{time.monotonic_ns()}"),
                                      "type": "function", "function": {"name": call["name"], "arguments": args[:half]}}]})
                send({"tool_calls": [{"index": i, "function": {"arguments": args[half:]}}]})
            finish = step.get("finish") or ("tool_calls" if step.get("tool_calls") else "stop")
            send({}, finish)
            h.wfile.write(b"data: [DONE]\n\n")
            h.wfile.flush()
        except (BrokenPipeError, ConnectionResetError):
            pass


def main(argv):
    with open(argv[0], encoding="utf-8") as f:
        steps = json.load(f)
    server = ScriptedModel(steps, argv[2] if len(argv) > 2 else None)
    with open(argv[1] + ".tmp", "w") as f:
        f.write(str(server.port))
    import os
    os.replace(argv[1] + ".tmp", argv[1])
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main(sys.argv[1:])
