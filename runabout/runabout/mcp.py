"""A Model Context Protocol client over Streamable HTTP: every message is a POST whose answer is
either one JSON object or an event stream that carries it."""

import http.client
import json
import socket
import urllib.parse

from . import version
from .jsonrpc import log

PROTOCOL_VERSION = "2025-06-18"
CONNECT_TIMEOUT = 10.0
CALL_TIMEOUT = 120.0


class McpError(Exception):
    pass


class McpServer:
    def __init__(self, name, url, headers=None):
        self.name = name
        self.url = url
        self.headers = dict(headers or {})
        self.session_id = None
        self.protocol_version = None
        self.tools = []
        self._next_id = 0
        parts = urllib.parse.urlsplit(url)
        if parts.scheme not in ("http", "https") or not parts.hostname:
            raise McpError(f"unsupported MCP address: {url!r}")
        self._parts = parts

    def _post(self, message, timeout, abort=None):
        parts = self._parts
        cls = http.client.HTTPSConnection if parts.scheme == "https" else http.client.HTTPConnection
        conn = cls(parts.hostname, parts.port, timeout=timeout)
        path = (parts.path or "/") + (("?" + parts.query) if parts.query else "")
        headers = {"Content-Type": "application/json", "Accept": "application/json, text/event-stream"}
        headers.update(self.headers)
        if self.session_id:
            headers["Mcp-Session-Id"] = self.session_id
        if self.protocol_version:
            headers["MCP-Protocol-Version"] = self.protocol_version

        held = []

        def close():
            sock = held[0] if held else None
            if sock is not None:
                try:
                    sock.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

        if abort is not None and not abort.add(close):
            raise McpError("cancelled")
        try:
            conn.connect()
            held.append(conn.sock)
            if abort is not None and abort.is_set():
                raise McpError("cancelled")
            conn.request("POST", path, body=json.dumps(message).encode("utf-8"), headers=headers)
            response = conn.getresponse()
            sid = response.getheader("Mcp-Session-Id")
            if sid:
                self.session_id = sid
            if response.status == 202 or "id" not in message:
                response.read()
                return None
            if response.status >= 400:
                raise McpError(f"{self.name}: HTTP {response.status}")
            ctype = (response.getheader("Content-Type") or "").lower()
            if "text/event-stream" in ctype:
                answer = self._from_stream(response, message["id"])
            else:
                try:
                    answer = json.loads(response.read(16 << 20).decode("utf-8"))
                except (UnicodeDecodeError, ValueError) as e:
                    raise McpError(f"{self.name}: answer is not JSON") from e
            if not isinstance(answer, dict):
                raise McpError(f"{self.name}: malformed answer")
            if isinstance(answer.get("error"), dict):
                raise McpError(f"{self.name}: {answer['error'].get('message', 'error')}")
            return answer.get("result")
        except socket.timeout as e:
            raise McpError(f"{self.name}: no answer within {timeout:g}s") from e
        except (OSError, http.client.HTTPException) as e:
            if abort is not None and abort.is_set():
                raise McpError("cancelled") from e
            raise McpError(f"{self.name}: {e}") from e
        finally:
            if abort is not None:
                abort.remove(close)
            conn.close()

    @staticmethod
    def _from_stream(response, request_id):
        data = []
        while True:
            raw = response.readline(16 << 20)
            line = raw.decode("utf-8", "replace").rstrip("\r\n") if raw else ""
            if line.startswith("data:"):
                data.append(line[5:].lstrip(" "))
                continue
            if line == "" and data:
                try:
                    message = json.loads("\n".join(data))
                except ValueError:
                    message = None
                data = []
                if isinstance(message, dict) and message.get("id") == request_id and (
                        "result" in message or "error" in message):
                    return message
            if not raw:
                raise McpError("event stream ended without an answer")

    def _request(self, method, params, timeout, abort=None):
        self._next_id += 1
        return self._post({"jsonrpc": "2.0", "id": self._next_id, "method": method, "params": params}, timeout,
                          abort)

    def connect(self):
        result = self._request("initialize", {
            "protocolVersion": PROTOCOL_VERSION,
            "capabilities": {},
            "clientInfo": {"name": "runabout", "version": version()},
        }, CONNECT_TIMEOUT)
        if not isinstance(result, dict):
            raise McpError(f"{self.name}: malformed initialize answer")
        if isinstance(result.get("protocolVersion"), str):
            self.protocol_version = result["protocolVersion"]
        self._post({"jsonrpc": "2.0", "method": "notifications/initialized"}, CONNECT_TIMEOUT)
        tools, cursor = [], None
        for _ in range(50):
            listed = self._request("tools/list", {"cursor": cursor} if cursor else {}, CONNECT_TIMEOUT)
            if not isinstance(listed, dict):
                raise McpError(f"{self.name}: malformed tools/list answer")
            for tool in listed.get("tools") or []:
                if isinstance(tool, dict) and isinstance(tool.get("name"), str):
                    tools.append(tool)
            cursor = listed.get("nextCursor")
            if not isinstance(cursor, str) or not cursor:
                break
        self.tools = tools
        return tools

    def call(self, tool, arguments, abort=None):
        """Returns (text, ok)."""
        result = self._request("tools/call", {"name": tool, "arguments": arguments}, CALL_TIMEOUT, abort)
        if not isinstance(result, dict):
            raise McpError(f"{self.name}: malformed tools/call answer")
        pieces = []
        for block in result.get("content") or []:
            if isinstance(block, dict):
                if block.get("type") == "text" and isinstance(block.get("text"), str):
                    pieces.append(block["text"])
                else:
                    pieces.append(json.dumps(block, ensure_ascii=False)[:2000])
        if not pieces and "structuredContent" in result:
            pieces.append(json.dumps(result["structuredContent"], ensure_ascii=False))
        return "\n".join(pieces), not bool(result.get("isError"))


def connect_all(servers):
    """Connects every server; one that is down is logged and left out."""
    connected = []
    for spec in servers:
        try:
            server = McpServer(spec.name, spec.url, spec.headers)
            server.connect()
            connected.append(server)
            log(f"MCP server {spec.name}: {len(server.tools)} tool(s)")
        except (McpError, ValueError) as e:
            log(f"MCP server {spec.name} unavailable: {e}")
    return connected
