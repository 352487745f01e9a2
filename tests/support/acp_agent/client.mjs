// A real client for the agent runtime's tests, built on the protocol's official SDK: it starts
// the agent program, completes one prompt turn and prints what happened as one JSON line.
// The SDK validates every frame the agent sends; a malformed one fails the run.
//
//   node client.mjs CWD PROMPT PROGRAM [ARGS...]
//
// Permission questions are answered with the first "allow_once" option. Prints
// {initialize, sessionId, stopReason, updates: [...], permissions: [...]}; exits 0 when the turn
// ended, 1 otherwise.
import { spawn } from "node:child_process";
import { Readable, Writable } from "node:stream";
import * as acp from "@agentclientprotocol/sdk";

const [cwd, text, program, ...args] = process.argv.slice(2);
const child = spawn(program, args, { cwd, stdio: ["pipe", "pipe", "inherit"] });
const updates = [];
const permissions = [];

const app = acp
  .client({ name: "quorix-test-client" })
  .onNotification(acp.methods.client.session.update, ({ params }) => {
    updates.push(params.update);
  })
  .onRequest(acp.methods.client.session.requestPermission, ({ params }) => {
    permissions.push(params);
    const allow = params.options.find((o) => o.kind === "allow_once");
    return allow ? { outcome: { outcome: "selected", optionId: allow.optionId } } : { outcome: { outcome: "cancelled" } };
  });

const stream = acp.ndJsonStream(Writable.toWeb(child.stdin), Readable.toWeb(child.stdout));
const timer = setTimeout(() => {
  console.log(JSON.stringify({ error: "timed out" }));
  child.kill();
  process.exit(1);
}, 30000);

try {
  const result = await app.connectWith(stream, async (agent) => {
    const initialize = await agent.request(acp.methods.agent.initialize, {
      protocolVersion: acp.PROTOCOL_VERSION,
      clientCapabilities: { fs: { readTextFile: false, writeTextFile: false }, terminal: false },
      clientInfo: { name: "quorix-test-client", version: "1.0.0" },
    });
    const { sessionId } = await agent.request(acp.methods.agent.session.new, { cwd, mcpServers: [] });
    const { stopReason } = await agent.request(acp.methods.agent.session.prompt, {
      sessionId,
      prompt: [{ type: "text", text }],
    });
    return { initialize, sessionId, stopReason };
  });
  clearTimeout(timer);
  child.stdin.end();
  console.log(JSON.stringify({ ...result, updates, permissions }));
  process.exit(0);
} catch (e) {
  clearTimeout(timer);
  console.log(JSON.stringify({ error: String(e?.stack ?? e), updates }));
  child.kill();
  process.exit(1);
}
