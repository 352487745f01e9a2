// A real MCP client for the desktop tool server's tests: the protocol's own SDK over its
// streamable HTTP transport, posting to the address exactly as given.
//
//   node client.mjs <url> session   initialize, list the tools, call write_to_focus with the
//                                   text given as the third argument, ping; prints one JSON line
//   node client.mjs <url> refused   expects the connection to fail; prints the error
//   node client.mjs <url> list      initialize and list the tools; prints them as one JSON line
//
// Exits 0 when the run went as asked, 1 otherwise.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [url, mode, text] = process.argv.slice(2);
const client = new Client({ name: "quorix-test-client", version: "1.0.0" });
const transport = new StreamableHTTPClientTransport(new URL(url));

if (mode === "refused") {
  try {
    await client.connect(transport);
    console.log(JSON.stringify({ connected: true }));
    process.exit(1);
  } catch (e) {
    // The transport's errors carry the HTTP status as their code.
    console.log(JSON.stringify({ error: String(e?.message ?? e), code: e?.code ?? null }));
    process.exit(0);
  }
}

if (mode === "list") {
  try {
    await client.connect(transport);
    const listed = await client.listTools();
    console.log(JSON.stringify({ tools: listed.tools }));
    await client.close();
    process.exit(0);
  } catch (e) {
    console.log(JSON.stringify({ error: String(e?.stack ?? e) }));
    process.exit(1);
  }
}

try {
  await client.connect(transport);
  const server = client.getServerVersion();
  const capabilities = client.getServerCapabilities();
  const listed = await client.listTools();
  const call = await client.callTool({ name: "write_to_focus", arguments: { text } });
  const ping = await client.ping();
  console.log(JSON.stringify({ server, capabilities, tools: listed.tools, call, ping }));
  await client.close();
  process.exit(0);
} catch (e) {
  console.log(JSON.stringify({ error: String(e?.stack ?? e) }));
  process.exit(1);
}
