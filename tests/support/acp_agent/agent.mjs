// A real agent for the protocol client's tests, built on the protocol's official SDK: the SDK
// validates every frame the client sends (a malformed one is answered with an error) and
// writes every frame the client reads.
//
//   node agent.mjs SCENARIO.json
//
// The scenario file says what a turn streams:
//   { "chunks": ["Hel", "lo"],                 agent message chunks, in order
//     "toolCall": {"toolCallId": ..., "title": ..., "kind": ...},
//     "plan": [{"content": ..., "priority": ..., "status": ...}],
//     "permission": [{"optionId": ..., "name": ..., "kind": ...}],   asked after the tool call
//     "holdText": "hold",                      a prompt with this text waits for session/cancel
//     "holdStopReason": "end_turn",            what a held turn answers (default "cancelled")
//     "echoPrompt": true }                     the prompt's text is streamed back first
// A turn ends with "end_turn"; after a permission answer the tool call is updated with
// rawOutput {"outcome": <the answer>}, so the test sees what the agent received.
import { readFileSync } from "node:fs";
import { Readable, Writable } from "node:stream";
import * as acp from "@agentclientprotocol/sdk";

const scenario = JSON.parse(readFileSync(process.argv[2], "utf8"));
const held = new Map(); // session id -> resolve of the held turn
let nextSession = 1;

const app = acp
  .agent({ name: "quorix-test-agent" })
  .onRequest(acp.methods.agent.initialize, ({ params }) => ({
    protocolVersion: params.protocolVersion,
    agentCapabilities: { loadSession: false },
    agentInfo: { name: "quorix-test-agent", version: "1.0.0" },
    authMethods: [],
  }))
  .onRequest(acp.methods.agent.session.new, ({ params }) => {
    process.stderr.write(`session/new cwd=${params.cwd}\n`);
    return { sessionId: `sess-${nextSession++}` };
  })
  .onNotification(acp.methods.agent.session.cancel, ({ params }) => {
    const release = held.get(params.sessionId);
    if (release) release();
  })
  .onRequest(acp.methods.agent.session.prompt, async ({ params, client }) => {
    const sessionId = params.sessionId;
    const text = params.prompt.map((b) => (b.type === "text" ? b.text : "")).join("");
    const update = (u) => client.notify(acp.methods.client.session.update, { sessionId, update: u });
    if (scenario.holdText !== undefined && text === scenario.holdText) {
      await update({ sessionUpdate: "agent_message_chunk", content: { type: "text", text: "holding" } });
      await new Promise((resolve) => held.set(sessionId, resolve));
      held.delete(sessionId);
      return { stopReason: scenario.holdStopReason ?? "cancelled" };
    }
    if (scenario.echoPrompt)
      await update({ sessionUpdate: "agent_message_chunk", content: { type: "text", text } });
    for (const chunk of scenario.chunks ?? [])
      await update({ sessionUpdate: "agent_message_chunk", content: { type: "text", text: chunk } });
    if (scenario.toolCall) {
      await update({ sessionUpdate: "tool_call", status: "pending", ...scenario.toolCall });
      if (scenario.permission) {
        const answer = await client.request(acp.methods.client.session.requestPermission, {
          sessionId,
          toolCall: {
            toolCallId: scenario.toolCall.toolCallId,
            title: scenario.toolCall.title,
            ...(scenario.toolCall.kind ? { kind: scenario.toolCall.kind } : {}),
          },
          options: scenario.permission,
        });
        await update({
          sessionUpdate: "tool_call_update",
          toolCallId: scenario.toolCall.toolCallId,
          status: "completed",
          rawOutput: { outcome: answer.outcome },
        });
      }
    }
    if (scenario.plan) await update({ sessionUpdate: "plan", entries: scenario.plan });
    return { stopReason: "end_turn" };
  });

const stream = acp.ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin));
const connection = app.connect(stream);
await connection.closed;
