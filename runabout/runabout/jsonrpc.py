"""JSON-RPC 2.0 over stdin/stdout, one JSON object per line, in both directions: the client's
requests are handed to a dispatcher, our own requests to the client wait for their answers."""

import json
import re
import sys
import threading

PARSE_ERROR = -32700
INVALID_REQUEST = -32600
METHOD_NOT_FOUND = -32601
INVALID_PARAMS = -32602
INTERNAL_ERROR = -32603
# Longest message taken; a longer line is answered with a parse error and skipped.
MAX_LINE_BYTES = 64 << 20
# Deepest nesting of arrays and objects taken in a message; deeper ones are refused whole.
MAX_JSON_DEPTH = 64

_SURROGATES = re.compile("[\ud800-\udfff]")


def depth_exceeds(value, limit=MAX_JSON_DEPTH):
    """Whether a parsed JSON value nests arrays and objects deeper than `limit`."""
    stack = [(value, 1)]
    while stack:
        item, depth = stack.pop()
        if isinstance(item, dict):
            item = item.values()
        elif not isinstance(item, list):
            continue
        if depth > limit:
            return True
        stack.extend((child, depth + 1) for child in item if isinstance(child, (dict, list)))
    return False


def loads_limited(text, limit=MAX_JSON_DEPTH):
    """json.loads that raises ValueError for nesting deeper than `limit`, at any depth."""
    try:
        value = json.loads(text)
    except RecursionError as e:
        raise TooDeep(f"nested deeper than {limit} levels") from e
    if depth_exceeds(value, limit):
        raise TooDeep(f"nested deeper than {limit} levels")
    return value


class TooDeep(ValueError):
    pass


def clean_tree(value):
    """A copy of a JSON value with every lone surrogate (a broken character, or a byte that is
    not UTF-8 from a file name) replaced, so it can be sent as UTF-8."""
    if isinstance(value, str):
        return _SURROGATES.sub("\ufffd", value)
    if isinstance(value, list):
        return [clean_tree(v) for v in value]
    if isinstance(value, dict):
        return {clean_tree(k): clean_tree(v) for k, v in value.items()}
    return value


def encode_json(value):
    """UTF-8 JSON text of `value`; text that cannot be encoded is cleaned first."""
    try:
        return json.dumps(value, ensure_ascii=False, separators=(",", ":")).encode("utf-8")
    except UnicodeEncodeError:
        return json.dumps(clean_tree(value), ensure_ascii=False, separators=(",", ":")).encode("utf-8")


class RpcError(Exception):
    def __init__(self, code, message, data=None):
        super().__init__(message)
        self.code = code
        self.message = message
        self.data = data


class PeerGone(Exception):
    """The client closed its end, or the request was abandoned."""


def log(message):
    try:
        sys.stderr.write(f"[runabout] {message}\n")
        sys.stderr.flush()
    except (OSError, ValueError):
        pass


class _Pending:
    def __init__(self):
        self.event = threading.Event()
        self.result = None
        self.error = None


class Connection:
    def __init__(self, reader, writer):
        self._reader = reader
        self._writer = writer
        self._write_lock = threading.Lock()
        self._pending = {}
        self._pending_lock = threading.Lock()
        self._next_id = 0
        self.closed = threading.Event()

    # ---- sending ------------------------------------------------------------------------

    def _send(self, message):
        try:
            line = encode_json(message) + b"\n"
        except (ValueError, RecursionError) as e:
            log(f"message not sent: {type(e).__name__}")
            raise PeerGone(str(e)) from e
        with self._write_lock:
            try:
                self._writer.write(line)
                self._writer.flush()
            except (OSError, ValueError) as e:
                raise PeerGone(str(e)) from e

    def notify(self, method, params):
        try:
            self._send({"jsonrpc": "2.0", "method": method, "params": params})
        except PeerGone:
            pass

    def respond(self, request_id, result):
        try:
            self._send({"jsonrpc": "2.0", "id": request_id, "result": result})
        except PeerGone:
            pass

    def respond_error(self, request_id, code, message, data=None):
        error = {"code": code, "message": message}
        if data is not None:
            error["data"] = data
        try:
            self._send({"jsonrpc": "2.0", "id": request_id, "error": error})
        except PeerGone:
            pass

    def request(self, method, params, abandon=None, timeout=None):
        """Sends a request to the client and waits for its answer. `abandon` is an Event that
        ends the wait early (a cancelled turn); both it and the end of input raise PeerGone."""
        with self._pending_lock:
            self._next_id += 1
            request_id = self._next_id
            pending = _Pending()
            self._pending[request_id] = pending
        try:
            self._send({"jsonrpc": "2.0", "id": request_id, "method": method, "params": params})
            waited = 0.0
            while not pending.event.wait(0.05):
                if self.closed.is_set():
                    raise PeerGone("input closed")
                if abandon is not None and abandon.is_set():
                    raise PeerGone("abandoned")
                waited += 0.05
                if timeout is not None and waited >= timeout:
                    raise PeerGone("no answer in time")
            if pending.error is not None:
                err = pending.error if isinstance(pending.error, dict) else {}
                raise RpcError(err.get("code", INTERNAL_ERROR), str(err.get("message", "error")))
            return pending.result
        finally:
            with self._pending_lock:
                self._pending.pop(request_id, None)

    # ---- receiving ----------------------------------------------------------------------

    def serve(self, dispatch):
        """Reads until end of input. `dispatch(method, params, request_id)` is called for every
        well-formed request (request_id not None) and notification (None)."""
        while True:
            try:
                raw = self._reader.readline(MAX_LINE_BYTES + 1)
            except (OSError, ValueError):
                break
            if not raw:
                break
            if len(raw) > MAX_LINE_BYTES and not raw.endswith(b"\n"):
                if not self._skip_rest_of_line():
                    break
                self.respond_error(None, PARSE_ERROR, "parse error: message too long")
                continue
            if not raw.strip():
                continue
            self._handle_line(raw, dispatch)
        self.closed.set()

    def _skip_rest_of_line(self):
        while True:
            try:
                part = self._reader.readline(1 << 20)
            except (OSError, ValueError):
                return False
            if not part:
                return False
            if part.endswith(b"\n"):
                return True

    def _handle_line(self, raw, dispatch):
        try:
            message = loads_limited(raw.decode("utf-8"))
        except TooDeep as e:
            self.respond_error(None, INVALID_REQUEST, f"invalid request: {e}")
            return
        except (UnicodeDecodeError, ValueError) as e:
            self.respond_error(None, PARSE_ERROR, f"parse error: {e}")
            return
        if not isinstance(message, dict):
            # Batches are not part of the protocol this runtime speaks.
            self.respond_error(None, INVALID_REQUEST, "invalid request: expected a JSON object")
            return
        has_id = "id" in message
        request_id = message.get("id")
        if has_id and not (request_id is None or isinstance(request_id, (str, int))) or isinstance(request_id, bool):
            self.respond_error(None, INVALID_REQUEST, "invalid request: bad id")
            return
        method = message.get("method")
        if method is None and has_id and ("result" in message or "error" in message):
            self._answer(request_id, message)
            return
        if not isinstance(method, str) or message.get("jsonrpc") != "2.0":
            if has_id:
                self.respond_error(request_id, INVALID_REQUEST, "invalid request")
            return
        params = message.get("params", {})
        if params is None:
            params = {}
        if not isinstance(params, dict):
            if has_id:
                self.respond_error(request_id, INVALID_PARAMS, "params must be an object")
            return
        dispatch(method, params, request_id if has_id else None, has_id)

    def _answer(self, request_id, message):
        with self._pending_lock:
            pending = self._pending.get(request_id)
        if pending is None:
            return
        pending.result = message.get("result")
        pending.error = message.get("error")
        pending.event.set()
