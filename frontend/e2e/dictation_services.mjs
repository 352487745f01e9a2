// The cloud services a dictation talks to, on loopback: the recognition relay answers every
// connection with a partial and a final text once it heard about half a second of audio (it
// does not recognise anything), and the chat service streams the text the test chose as the
// corrected (or translated) result. The backend service hands out both addresses through
// `answer`, with an expired token so that every dictation fetches them again.
import { WebSocketServer } from 'ws'

// Opus frames of 20 ms the relay waits for before it answers.
const HEARD_FRAMES = 25

export async function startDictationServices() {
  const relay = new WebSocketServer({ host: '127.0.0.1', port: 0 })
  await new Promise((r) => relay.once('listening', r))
  const state = { result: 'Hello world.', heard: 0 }
  relay.on('connection', (socket) => {
    let frames = 0
    socket.send(JSON.stringify({ type: 'ready' }))
    socket.on('message', (_data, binary) => {
      if (!binary || ++frames !== HEARD_FRAMES) return
      state.heard++
      socket.send(JSON.stringify({ type: 'partial', text: 'hello wor' }))
      socket.send(JSON.stringify({ type: 'final', text: 'hello world' }))
    })
  })
  const relayUrl = `ws://127.0.0.1:${relay.address().port}/`

  /** Answers the service configuration and the correction; false for any other request. */
  function answer(req, res) {
    const path = new URL(req.url, 'http://x').pathname
    if (path === '/api/v1/config/services') {
      res.writeHead(200, { 'content-type': 'application/json' })
      res.end(
        JSON.stringify({
          asr: { provider: 'relay', base_url: relayUrl, api_key: '', model: '' },
          llm: { provider: 'relay', base_url: `http://${req.headers.host}/v1/llm`, api_key: 'k', model: 'm' },
          pemu_token: { token: 'rt-token', iat: 1, exp: 2 },
        }),
      )
      return true
    }
    if (req.method === 'POST' && path === '/v1/llm/correction/chat/completions') {
      req.resume()
      req.on('end', () => {
        res.writeHead(200, { 'content-type': 'text/event-stream' })
        res.write(`data: ${JSON.stringify({ choices: [{ delta: { content: state.result } }] })}\n\n`)
        res.end('data: [DONE]\n\n')
      })
      return true
    }
    return false
  }

  return {
    answer,
    /** The text the next dictations land as. */
    set result(text) {
      state.result = text
    },
    /** How many dictations the relay answered. */
    get heard() {
      return state.heard
    },
    close: () => new Promise((r) => relay.close(r)),
  }
}
