// A scripted stand-in for the voice assistant's dialog service on 127.0.0.1: it answers the
// client's readiness, and answers every typed text with a short reply followed by the function
// call that hands the text to the agent as a task. It records what it was sent, so a test can
// check the connections, their authorisation and the texts.
import { WebSocketServer } from 'ws'

export const DIALOG_REPLY = '好的，交给智能体处理。'

/**
 * @returns {Promise<{ url: string, connections: number, auth: (string|undefined)[], texts: string[],
 *   close: () => void }>}
 */
export async function startTaskDialogService() {
  const server = new WebSocketServer({ host: '127.0.0.1', port: 0 })
  await new Promise((resolve) => server.on('listening', resolve))
  const service = {
    url: `ws://127.0.0.1:${server.address().port}/ws`,
    connections: 0,
    auth: [],
    texts: [],
    close: () => server.close(),
  }
  const rtvi = (type, data = {}) => JSON.stringify({ label: 'rtvi-ai', type, data })
  server.on('connection', (ws, req) => {
    service.connections++
    service.auth.push(req.headers.authorization)
    // Each connection numbers its own calls, as the service does per session.
    let calls = 0
    ws.on('message', (raw, binary) => {
      if (binary) return
      const msg = JSON.parse(raw.toString('utf8'))
      if (msg.type === 'client-ready') ws.send(rtvi('bot-ready'))
      if (msg.type === 'send-text') {
        service.texts.push(msg.data.content)
        ws.send(rtvi('bot-llm-started'))
        ws.send(rtvi('bot-llm-text', { text: '好的，' }))
        ws.send(rtvi('bot-output', { text: DIALOG_REPLY }))
        ws.send(rtvi('bot-llm-stopped'))
        ws.send(
          rtvi('llm-function-call-in-progress', {
            tool_call_id: `spawn-${++calls}`,
            function_name: 'spawn_local_agent',
            arguments: { task: msg.data.content },
          }),
        )
      }
    })
  })
  return service
}
