"""Chat-completions client: one streamed request at a time, readable chunk by chunk, and
abortable from another thread (a cancelled turn closes the socket under the reader)."""

import http.client
import json
import socket
import threading
import urllib.parse

from .jsonrpc import clean_tree, encode_json, loads_limited, log

# Longest line of an event stream taken: tool-call arguments may come whole in one line.
MAX_SSE_LINE_BYTES = 16 << 20


class ModelError(Exception):
    pass


class Cancelled(Exception):
    pass


class Abort:
    """Shared between a turn and whoever may cancel it: registered closers run on cancel."""

    def __init__(self):
        self.event = threading.Event()
        self._lock = threading.Lock()
        self._closers = []

    def is_set(self):
        return self.event.is_set()

    def cancel(self):
        with self._lock:
            self.event.set()
            closers, self._closers = self._closers, []
        for close in closers:
            try:
                close()
            except Exception:  # a closer that fails must not stop the others
                pass

    def add(self, close):
        with self._lock:
            if not self.event.is_set():
                self._closers.append(close)
                return True
        close()
        return False

    def remove(self, close):
        with self._lock:
            try:
                self._closers.remove(close)
            except ValueError:
                pass


def _connection(url, timeout):
    parts = urllib.parse.urlsplit(url)
    if parts.scheme not in ("http", "https") or not parts.hostname:
        raise ModelError(f"unsupported model address: {url!r}")
    port = parts.port
    if parts.scheme == "https":
        conn = http.client.HTTPSConnection(parts.hostname, port, timeout=timeout)
    else:
        conn = http.client.HTTPConnection(parts.hostname, port, timeout=timeout)
    path = parts.path or "/"
    if parts.query:
        path += "?" + parts.query
    return conn, path


def _shutdown(sock):
    if sock is not None:
        try:
            sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


class ChatResult:
    def __init__(self):
        self.text = ""
        self.reasoning = ""
        self.tool_calls = []  # [{"id", "name", "arguments"}]
        self.finish_reason = None


class ModelClient:
    def __init__(self, config):
        self.config = config

    def complete(self, messages, tools=None, abort=None, on_text=None, on_thought=None, stream=True):
        """Sends one chat-completions request and returns a ChatResult. Text and reasoning
        deltas go to the callbacks as they arrive. Raises ModelError or Cancelled."""
        cfg = self.config
        if not cfg.base_url:
            raise ModelError("no model configured (model.base_url is empty)")
        body = {"model": cfg.name, "messages": messages, "stream": stream}
        if tools:
            body["tools"] = tools
            body["tool_choice"] = "auto"
        try:
            payload = encode_json(body)
        except (ValueError, RecursionError) as e:
            raise ModelError(f"request could not be encoded: {type(e).__name__}") from e
        conn, path = _connection(cfg.base_url + "/chat/completions", cfg.timeout)
        headers = {
            "Content-Type": "application/json",
            "Accept": "text/event-stream, application/json",
            "User-Agent": "runabout",
        }
        if cfg.api_key:
            headers["Authorization"] = f"Bearer {cfg.api_key}"
        # The socket is held here: the connection forgets it once the answer says "close".
        held = []
        closer = lambda: _shutdown(held[0] if held else None)  # noqa: E731
        if abort is not None and not abort.add(closer):
            raise Cancelled()
        try:
            try:
                conn.connect()
                held.append(conn.sock)
                if abort is not None and abort.is_set():
                    raise Cancelled()
                conn.request("POST", path, body=payload, headers=headers)
                response = conn.getresponse()
            except socket.timeout as e:
                raise ModelError(f"model request timed out after {cfg.timeout:g}s") from e
            except (OSError, http.client.HTTPException) as e:
                if abort is not None and abort.is_set():
                    raise Cancelled() from e
                raise ModelError(f"model request failed: {e}") from e
            if response.status >= 400:
                detail = _read_error(response)
                raise ModelError(f"model answered HTTP {response.status}{detail}")
            ctype = (response.getheader("Content-Type") or "").lower()
            try:
                if "text/event-stream" in ctype:
                    return _read_stream(response, on_text, on_thought)
                return _read_whole(response, on_text, on_thought)
            except socket.timeout as e:
                raise ModelError(f"model stream stalled for {cfg.timeout:g}s") from e
            except (OSError, http.client.HTTPException) as e:
                if abort is not None and abort.is_set():
                    raise Cancelled() from e
                raise ModelError(f"model stream broke: {e}") from e
        finally:
            if abort is not None:
                abort.remove(closer)
            conn.close()
            if abort is not None and abort.is_set():
                raise Cancelled()


def _read_error(response):
    try:
        text = response.read(2000).decode("utf-8", "replace")
    except (OSError, http.client.HTTPException):
        return ""
    try:
        err = json.loads(text).get("error")
        if isinstance(err, dict) and isinstance(err.get("message"), str):
            return ": " + err["message"][:300]
        if isinstance(err, str):
            return ": " + err[:300]
    except (ValueError, AttributeError):
        pass
    return ""


class _ToolCallBuilder:
    def __init__(self):
        self.calls = {}

    def add(self, delta_calls):
        if not isinstance(delta_calls, list):
            raise ModelError("model sent malformed tool_calls")
        for position, d in enumerate(delta_calls):
            if not isinstance(d, dict):
                raise ModelError("model sent a malformed tool call")
            index = d.get("index", position)
            if not isinstance(index, int):
                index = position
            call = self.calls.setdefault(index, {"id": "", "name": "", "arguments": ""})
            if isinstance(d.get("id"), str) and d["id"]:
                call["id"] = d["id"]
            fn = d.get("function") or {}
            if not isinstance(fn, dict):
                raise ModelError("model sent a malformed tool call")
            if isinstance(fn.get("name"), str):
                call["name"] += fn["name"]
            args = fn.get("arguments")
            if isinstance(args, str):
                call["arguments"] += args
            elif isinstance(args, dict):
                call["arguments"] += json.dumps(args)

    def result(self):
        return [self.calls[k] for k in sorted(self.calls)]


def _apply_choice(choice, result, calls, on_text, on_thought, delta_key):
    if not isinstance(choice, dict):
        raise ModelError("model sent a malformed choice")
    delta = choice.get(delta_key) or {}
    if not isinstance(delta, dict):
        raise ModelError("model sent a malformed delta")
    text = delta.get("content")
    if isinstance(text, str) and text:
        text = clean_tree(text)
        result.text += text
        if on_text:
            on_text(text)
    thought = delta.get("reasoning_content") or delta.get("reasoning")
    if isinstance(thought, str) and thought:
        thought = clean_tree(thought)
        result.reasoning += thought
        if on_thought:
            on_thought(thought)
    if delta.get("tool_calls") is not None:
        calls.add(delta["tool_calls"])
    if isinstance(choice.get("finish_reason"), str):
        result.finish_reason = choice["finish_reason"]


def _read_stream(response, on_text, on_thought):
    result = ChatResult()
    calls = _ToolCallBuilder()
    saw_data = False
    done = False
    data_lines = []

    def flush_event():
        nonlocal saw_data, done
        if not data_lines:
            return
        data = "\n".join(data_lines)
        data_lines.clear()
        if data.strip() == "[DONE]":
            done = True
            return
        try:
            chunk = loads_limited(data)
        except ValueError as e:
            raise ModelError(f"model sent malformed data: {data[:80]!r}") from e
        if not isinstance(chunk, dict):
            raise ModelError("model sent malformed data")
        if isinstance(chunk.get("error"), (dict, str)):
            err = chunk["error"]
            message = err.get("message") if isinstance(err, dict) else err
            raise ModelError(f"model reported an error: {str(message)[:300]}")
        saw_data = True
        choices = chunk.get("choices") or []
        if not isinstance(choices, list):
            raise ModelError("model sent malformed choices")
        for choice in choices[:1]:
            _apply_choice(choice, result, calls, on_text, on_thought, "delta")

    while not done:
        raw = response.readline(MAX_SSE_LINE_BYTES + 1)
        if not raw:
            break
        if len(raw) > MAX_SSE_LINE_BYTES and not raw.endswith(b"\n"):
            raise ModelError(f"model sent an event-stream line longer than {MAX_SSE_LINE_BYTES >> 20} MiB")
        line = raw.decode("utf-8", "replace").rstrip("\r\n")
        if line == "":
            flush_event()
        elif line.startswith("data:"):
            data_lines.append(line[5:].lstrip(" "))
        # comments (":"), event names and ids carry nothing for us
    flush_event()
    if not saw_data:
        raise ModelError("model stream ended without any data")
    if not done and result.finish_reason is None:
        raise ModelError("model stream ended early")
    result.tool_calls = calls.result()
    return result


def _read_whole(response, on_text, on_thought):
    raw = response.read(64 << 20)
    try:
        body = loads_limited(raw.decode("utf-8"))
    except (UnicodeDecodeError, ValueError) as e:
        raise ModelError("model answered with something that is not JSON") from e
    if not isinstance(body, dict) or not isinstance(body.get("choices"), list) or not body["choices"]:
        raise ModelError("model answer has no choices")
    result = ChatResult()
    calls = _ToolCallBuilder()
    choice = body["choices"][0]
    if isinstance(choice, dict) and isinstance(choice.get("message"), dict):
        msg = dict(choice["message"])
        tool_calls = msg.pop("tool_calls", None)
        _apply_choice({"message": msg, "finish_reason": choice.get("finish_reason")}, result, calls, on_text,
                      on_thought, "message")
        if tool_calls:
            calls.add([dict(c, index=i) for i, c in enumerate(tool_calls) if isinstance(c, dict)])
    else:
        raise ModelError("model answer has a malformed choice")
    result.tool_calls = calls.result()
    return result


def summarize(client, text, limit_chars, abort=None):
    """One plain request that condenses `text`; used when the conversation outgrows the model."""
    if len(text) > limit_chars:
        text = text[-limit_chars:]
    messages = [
        {"role": "system", "content": "You condense conversations. Keep facts, decisions, file names, open "
                                      "tasks and results; drop chatter. Answer with the summary only."},
        {"role": "user", "content": "Summarize this earlier part of a conversation:\n\n" + text},
    ]
    try:
        result = client.complete(messages, abort=abort)
    except ModelError as e:
        log(f"compression request failed, dropping the oldest turns instead: {e}")
        return None
    return result.text.strip() or None
