// A real WebSocket server on 127.0.0.1 that plays the back-end's side of the
// IPC socket, so the bridge is tested over real frames.

import { WebSocketServer } from 'ws'

/** A queue whose next() waits for the next pushed item. */
export class Queue {
  #items = []
  #waiters = []

  push(item) {
    const waiter = this.#waiters.shift()
    if (waiter) waiter(item)
    else this.#items.push(item)
  }

  next() {
    if (this.#items.length > 0) return Promise.resolve(this.#items.shift())
    return new Promise((resolve) => this.#waiters.push(resolve))
  }

  get size() {
    return this.#items.length
  }
}

/** Reads a binary frame the way the back-end does, independently of the page's code. */
export function parseFrame(buffer) {
  const headerLength = buffer.readUInt32BE(0)
  return {
    header: JSON.parse(buffer.subarray(4, 4 + headerLength).toString('utf8')),
    body: buffer.subarray(4 + headerLength),
  }
}

/** Builds a binary frame the way the back-end does. */
export function buildFrame(header, body) {
  const json = Buffer.from(JSON.stringify(header), 'utf8')
  const prefix = Buffer.alloc(4)
  prefix.writeUInt32BE(json.length)
  return Buffer.concat([prefix, json, Buffer.from(body)])
}

class Connection {
  constructor(ws, url) {
    this.ws = ws
    this.url = url
    this.messages = new Queue()
    ws.on('message', (data, isBinary) => this.messages.push({ isBinary, data }))
  }

  /** The next message, which must be a text frame; parsed. */
  async nextJson() {
    const { isBinary, data } = await this.messages.next()
    if (isBinary) throw new Error('expected a text frame, got a binary one')
    return JSON.parse(data.toString('utf8'))
  }

  /** The next message, which must be a binary frame; parsed. */
  async nextFrame() {
    const { isBinary, data } = await this.messages.next()
    if (!isBinary) throw new Error(`expected a binary frame, got text ${data}`)
    return parseFrame(data)
  }

  send(value) {
    this.ws.send(typeof value === 'string' ? value : JSON.stringify(value))
  }

  sendBinary(bytes) {
    this.ws.send(bytes, { binary: true })
  }

  /** Drops the connection the hard way, as a crashed back-end would. */
  drop() {
    this.ws.terminate()
  }
}

/** @param {number} [port] 0 picks a free port; a given one brings a server back where it was */
export async function startBridgeServer(port = 0) {
  const server = new WebSocketServer({ host: '127.0.0.1', port })
  await new Promise((resolve, reject) => {
    server.once('listening', resolve)
    server.once('error', reject)
  })
  const connections = new Queue()
  server.on('connection', (ws, request) => connections.push(new Connection(ws, request.url)))
  const bound = server.address().port
  return {
    port: bound,
    url: (label = 'hub', token = 'test-token') =>
      `ws://127.0.0.1:${bound}/ipc?label=${label}&token=${token}`,
    nextConnection: () => connections.next(),
    close: () =>
      new Promise((resolve) => {
        for (const ws of server.clients) ws.terminate()
        server.close(() => resolve())
      }),
  }
}
