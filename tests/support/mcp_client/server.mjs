// A small MCP server built on the protocol's own SDK, for the agent runtime's tests: streamable
// HTTP on 127.0.0.1 with sessions (the SDK answers tool calls as event streams), two tools.
//
//   node server.mjs PORT_FILE     writes the chosen port to PORT_FILE, serves until killed
//
// Tools: "add" {a, b} -> the sum as text; "shout" {text} -> the text in capitals, and an
// error result for an empty text.
import { randomUUID } from "node:crypto";
import { createServer } from "node:http";
import { renameSync, writeFileSync } from "node:fs";
import { McpServer } from "@modelcontextprotocol/sdk/server/mcp.js";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";
import { isInitializeRequest } from "@modelcontextprotocol/sdk/types.js";
import * as z from "zod";

function makeServer() {
  const server = new McpServer({ name: "quorix-test-tools", version: "1.0.0" });
  server.registerTool(
    "add",
    { description: "Adds two numbers", inputSchema: { a: z.number(), b: z.number() } },
    async ({ a, b }) => ({ content: [{ type: "text", text: String(a + b) }] }),
  );
  server.registerTool(
    "shout",
    { description: "Repeats a text in capitals", inputSchema: { text: z.string() } },
    async ({ text }) =>
      text === ""
        ? { content: [{ type: "text", text: "nothing to shout" }], isError: true }
        : { content: [{ type: "text", text: text.toUpperCase() }] },
  );
  return server;
}

const transports = new Map();

async function readBody(req) {
  const chunks = [];
  for await (const c of req) chunks.push(c);
  const text = Buffer.concat(chunks).toString("utf8");
  return text ? JSON.parse(text) : undefined;
}

const http = createServer(async (req, res) => {
  try {
    const sid = req.headers["mcp-session-id"];
    const body = req.method === "POST" ? await readBody(req) : undefined;
    let transport = sid ? transports.get(sid) : undefined;
    if (!transport) {
      if (req.method !== "POST" || !isInitializeRequest(body)) {
        res.writeHead(400).end(JSON.stringify({ jsonrpc: "2.0", id: null, error: { code: -32000, message: "no session" } }));
        return;
      }
      transport = new StreamableHTTPServerTransport({
        sessionIdGenerator: () => randomUUID(),
        onsessioninitialized: (id) => transports.set(id, transport),
      });
      await makeServer().connect(transport);
    }
    await transport.handleRequest(req, res, body);
  } catch (e) {
    if (!res.headersSent) res.writeHead(500).end(String(e));
  }
});

http.listen(0, "127.0.0.1", () => {
  const file = process.argv[2];
  writeFileSync(file + ".tmp", String(http.address().port));
  renameSync(file + ".tmp", file);
});
