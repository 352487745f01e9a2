// One page's connection to the back-end over the loopback IPC socket.
//
// Text frames are JSON: invokes go out as {id, cmd, args}, answers come back
// as {id, ok} or {id, err} in any order, events arrive as {event, payload},
// and {emit, payload} asks the back-end to pass an event on to every window.
// Binary frames (see frame.js) carry raw bodies both ways.
//
// The socket can drop at any time (the back-end restarts, the machine sleeps).
// Calls already sent then can never be answered, so they fail at once with a
// clear message; calls made while disconnected wait for the next connection
// for a bounded time; listeners stay registered across reconnects.

import { asBytes, decodeFrame, encodeFrame } from './frame.js'

const OPEN = 1

/**
 * idle: nothing asked for the bridge yet; connecting: an attempt is under
 * way; open: connected; reconnecting: the last attempt failed or the socket
 * dropped, the next attempt waits for its back-off; closed: for good.
 * @typedef {'idle'|'connecting'|'open'|'reconnecting'|'closed'} BridgeState
 */

/**
 * @typedef {object} BridgeOptions
 * @property {string | null} url           ws:// address of the IPC endpoint; null when the page cannot reach the back-end
 * @property {string | null} [label]       this window's label
 * @property {string} [unavailableReason]  why url is null, given as every call's error
 * @property {() => Promise<string>} [resolveUrl]  gives the address of each attempt instead of url;
 *   a rejection counts as a failed attempt
 * @property {typeof WebSocket} [WebSocketImpl]
 * @property {number} [initialBackoffMs]   first reconnect delay, doubled per failed attempt
 * @property {number} [maxBackoffMs]
 * @property {number} [connectWaitMs]      how long a call waits for a connection before it fails
 * @property {number} [attemptLimitMs]     how long one attempt (its address and its handshake) may
 *   take before it counts as failed
 * @property {Pick<Console, 'warn'|'error'>} [logger]
 */

export class BridgeClient {
  #url
  #resolveUrl
  #attempt = 0
  #label
  #unavailableReason
  #WebSocketImpl
  #initialBackoffMs
  #maxBackoffMs
  #connectWaitMs
  #attemptLimitMs
  #attemptTimer = null
  #logger

  /** @type {BridgeState} */
  #state = 'idle'
  #socket = null
  #backoffMs
  #reconnectTimer = null
  #nextId = 1
  /** id -> { cmd, resolve, reject, sent, waitTimer, answerTimer } */
  #pending = new Map()
  /** frames waiting for the socket to open, in call order */
  #outbox = []
  /** event name -> Set of handlers */
  #listeners = new Map()
  #anyListeners = new Set()
  #stateListeners = new Set()

  /** @param {BridgeOptions} options */
  constructor(options) {
    this.#url = options.url ?? null
    this.#resolveUrl = options.resolveUrl ?? null
    this.#label = options.label ?? null
    this.#unavailableReason = options.unavailableReason ?? 'bridge unavailable: no IPC address'
    this.#WebSocketImpl = options.WebSocketImpl ?? globalThis.WebSocket
    this.#initialBackoffMs = options.initialBackoffMs ?? 250
    this.#maxBackoffMs = options.maxBackoffMs ?? 5000
    this.#connectWaitMs = options.connectWaitMs ?? 15000
    this.#attemptLimitMs = options.attemptLimitMs ?? 10000
    this.#logger = options.logger ?? console
    this.#backoffMs = this.#initialBackoffMs
    if (this.#url === null) this.#state = 'closed'
  }

  /** @returns {string | null} */
  get label() {
    return this.#label
  }

  /** @returns {BridgeState} */
  get state() {
    return this.#state
  }

  /**
   * Calls a back-end command.
   * @param {string} cmd
   * @param {object | unknown[]} [args]
   * @param {{ timeoutMs?: number }} [options] timeoutMs bounds the wait for the answer once sent
   * @returns {Promise<any>} the command's result (a Uint8Array for commands that answer with raw bytes);
   *   rejects with the error string
   */
  invoke(cmd, args = {}, options = {}) {
    if (typeof cmd !== 'string' || cmd === '') {
      return Promise.reject('invoke needs a command name')
    }
    if (args === null || typeof args !== 'object') {
      return Promise.reject(`arguments of \`${cmd}\` must be an object or an array`)
    }
    return this.#call(cmd, options, (id) => JSON.stringify({ id, cmd, args }))
  }

  /**
   * Calls a back-end command that takes a raw byte body and request headers.
   * @param {string} cmd
   * @param {ArrayBuffer | ArrayBufferView | Blob} body
   * @param {Record<string, string>} [headers]
   * @param {{ timeoutMs?: number }} [options]
   * @returns {Promise<any>} as invoke
   */
  async invokeRaw(cmd, body, headers = {}, options = {}) {
    if (typeof cmd !== 'string' || cmd === '') throw 'invokeRaw needs a command name'
    if (headers === null || typeof headers !== 'object' || Array.isArray(headers)) {
      throw `headers of \`${cmd}\` must be an object of strings`
    }
    for (const [name, value] of Object.entries(headers)) {
      if (typeof value !== 'string') throw `header \`${name}\` of \`${cmd}\` must be a string`
    }
    let bytes
    try {
      bytes = typeof Blob !== 'undefined' && body instanceof Blob
        ? new Uint8Array(await body.arrayBuffer())
        : asBytes(body)
    } catch (e) {
      throw `raw body of \`${cmd}\` cannot be read: ${e.message ?? e}`
    }
    return this.#call(cmd, options, (id) => encodeFrame({ id, cmd, headers }, bytes))
  }

  /**
   * Listens to one event name.
   * @param {string} event
   * @param {(e: { event: string, payload: any }) => void} handler
   * @returns {() => void} unlisten; calling it more than once is harmless
   */
  listen(event, handler) {
    if (typeof event !== 'string' || event === '') throw new TypeError('listen needs an event name')
    if (typeof handler !== 'function') throw new TypeError('listen needs a handler function')
    this.#start()
    let set = this.#listeners.get(event)
    if (!set) this.#listeners.set(event, (set = new Set()))
    // A wrapper makes every registration distinct, so the same function
    // listened twice is also unlistened one registration at a time.
    const entry = (e) => handler(e)
    set.add(entry)
    return () => {
      set.delete(entry)
      if (set.size === 0 && this.#listeners.get(event) === set) this.#listeners.delete(event)
    }
  }

  /**
   * Listens to every event; for diagnostics and test pages.
   * @param {(e: { event: string, payload: any }) => void} handler
   * @returns {() => void} unlisten
   */
  listenAll(handler) {
    if (typeof handler !== 'function') throw new TypeError('listenAll needs a handler function')
    this.#start()
    const entry = (e) => handler(e)
    this.#anyListeners.add(entry)
    return () => this.#anyListeners.delete(entry)
  }

  /**
   * Sends an event to every window through the back-end.
   * @param {string} event
   * @param {any} [payload]
   * @returns {Promise<void>} settles once the event is handed to the socket; rejects with a string
   */
  emit(event, payload = null) {
    if (typeof event !== 'string' || event === '') return Promise.reject('emit needs an event name')
    let text
    try {
      text = JSON.stringify({ emit: event, payload: payload === undefined ? null : payload })
    } catch (e) {
      return Promise.reject(`payload of event \`${event}\` cannot be sent as JSON: ${e.message}`)
    }
    if (this.#url === null) return Promise.reject(this.#unavailableReason)
    if (this.#state === 'closed') return Promise.reject('bridge closed')
    this.#start()
    return new Promise((resolve, reject) => {
      const item = {
        data: text,
        onSent: resolve,
        onExpired: (why) => reject(why ?? `bridge not connected: event \`${event}\` was not sent`),
      }
      this.#enqueue(item)
    })
  }

  /**
   * @param {(state: BridgeState) => void} handler
   * @returns {() => void} unlisten
   */
  onStateChange(handler) {
    const entry = (s) => handler(s)
    this.#stateListeners.add(entry)
    return () => this.#stateListeners.delete(entry)
  }

  /** Starts connecting; calls and listeners do this on their own. */
  connect() {
    this.#start()
  }

  /** Closes the socket for good: everything waiting fails, nothing reconnects. */
  close() {
    if (this.#state === 'closed') return
    this.#setState('closed')
    clearTimeout(this.#reconnectTimer)
    clearTimeout(this.#attemptTimer)
    this.#reconnectTimer = null
    const socket = this.#socket
    this.#socket = null
    if (socket) {
      detach(socket)
      try {
        socket.close()
      } catch {
        // already closing
      }
    }
    for (const item of this.#outbox.splice(0)) {
      clearTimeout(item.waitTimer)
      item.onExpired('bridge closed')
    }
    for (const [id, call] of this.#pending) {
      this.#pending.delete(id)
      clearTimeout(call.waitTimer)
      clearTimeout(call.answerTimer)
      call.reject('bridge closed')
    }
  }

  // -- calls -----------------------------------------------------------------

  #call(cmd, options, makeFrame) {
    if (this.#url === null) return Promise.reject(this.#unavailableReason)
    if (this.#state === 'closed') return Promise.reject('bridge closed')
    this.#start()
    const id = this.#nextId++
    let data
    try {
      data = makeFrame(id)
    } catch (e) {
      return Promise.reject(`arguments of \`${cmd}\` cannot be sent: ${e.message ?? e}`)
    }
    return new Promise((resolve, reject) => {
      const call = { cmd, resolve, reject, sent: false, answerTimer: null }
      this.#pending.set(id, call)
      const finish = () => {
        clearTimeout(call.answerTimer)
        this.#pending.delete(id)
      }
      call.resolve = (v) => { finish(); resolve(v) }
      call.reject = (e) => { finish(); reject(e) }
      const timeoutMs = options?.timeoutMs
      this.#enqueue({
        data,
        onSent: () => {
          call.sent = true
          if (Number.isFinite(timeoutMs) && timeoutMs >= 0) {
            call.answerTimer = setTimeout(
              () => call.reject(`\`${cmd}\` got no answer within ${timeoutMs} ms`),
              timeoutMs,
            )
          }
        },
        onExpired: (why) =>
          call.reject(why ?? `bridge not connected: \`${cmd}\` was not sent`),
      })
    })
  }

  #enqueue(item) {
    if (this.#state === 'open' && this.#trySend(item)) return
    item.waitTimer = setTimeout(() => {
      const i = this.#outbox.indexOf(item)
      if (i >= 0) this.#outbox.splice(i, 1)
      item.onExpired()
    }, this.#connectWaitMs)
    this.#outbox.push(item)
  }

  #trySend(item) {
    const socket = this.#socket
    if (!socket || socket.readyState !== OPEN) return false
    try {
      socket.send(item.data)
    } catch (e) {
      this.#logger.warn(`[bridge] send failed: ${e.message ?? e}`)
      return false
    }
    item.onSent()
    return true
  }

  #flushOutbox() {
    while (this.#outbox.length > 0 && this.#state === 'open') {
      const item = this.#outbox[0]
      if (!this.#trySend(item)) return
      this.#outbox.shift()
      clearTimeout(item.waitTimer)
    }
  }

  // -- connection ------------------------------------------------------------

  #setState(state) {
    if (this.#state === state) return
    this.#state = state
    for (const handler of [...this.#stateListeners]) {
      try {
        handler(state)
      } catch (e) {
        this.#logger.error('[bridge] state listener failed:', e)
      }
    }
  }

  #start() {
    if (this.#state === 'idle') this.#open()
  }

  #open() {
    this.#reconnectTimer = null
    this.#setState('connecting')
    const attempt = ++this.#attempt
    const current = () => this.#state === 'connecting' && attempt === this.#attempt
    // An attempt that hangs (an address nobody answers, a handshake that never completes) is
    // given up after its limit, so that the page always tries again.
    clearTimeout(this.#attemptTimer)
    this.#attemptTimer = setTimeout(() => {
      if (!current()) return
      this.#logger.warn(`[bridge] no connection within ${this.#attemptLimitMs} ms; trying again`)
      this.#attempt++
      const socket = this.#socket
      if (socket) {
        this.#socket = null
        detach(socket)
        socket.close()
      }
      this.#scheduleReconnect()
    }, this.#attemptLimitMs)
    if (!this.#resolveUrl) {
      this.#connectTo(this.#url, current)
      return
    }
    Promise.resolve()
      .then(() => this.#resolveUrl())
      .then(
        (url) => {
          if (current()) this.#connectTo(url, current)
        },
        (e) => {
          if (!current()) return
          this.#logger.warn(`[bridge] no address to connect to: ${e?.message ?? e}`)
          this.#scheduleReconnect()
        },
      )
  }

  #connectTo(url, current) {
    let socket
    try {
      socket = new this.#WebSocketImpl(url)
    } catch (e) {
      this.#logger.warn(`[bridge] cannot open ${redact(url)}: ${e.message ?? e}`)
      this.#scheduleReconnect()
      return
    }
    socket.binaryType = 'arraybuffer'
    this.#socket = socket
    socket.onopen = () => {
      if (this.#socket !== socket || !current()) return
      clearTimeout(this.#attemptTimer)
      this.#backoffMs = this.#initialBackoffMs
      this.#setState('open')
      this.#flushOutbox()
    }
    socket.onmessage = (e) => {
      if (this.#socket === socket) this.#receive(e.data)
    }
    // Every failure ends in a close event; reacting there alone keeps one path.
    socket.onerror = () => {}
    socket.onclose = () => {
      if (this.#socket !== socket) return
      this.#socket = null
      detach(socket)
      this.#connectionLost()
    }
  }

  #connectionLost() {
    for (const [, call] of this.#pending) {
      if (call.sent) call.reject(`bridge connection lost before \`${call.cmd}\` was answered`)
    }
    this.#scheduleReconnect()
  }

  #scheduleReconnect() {
    clearTimeout(this.#attemptTimer)
    if (this.#state === 'closed') return
    this.#setState('reconnecting')
    const delay = this.#backoffMs
    this.#backoffMs = Math.min(this.#backoffMs * 2, this.#maxBackoffMs)
    this.#reconnectTimer = setTimeout(() => this.#open(), delay)
  }

  // -- incoming --------------------------------------------------------------

  #receive(data) {
    if (typeof data === 'string') this.#receiveText(data)
    else if (data instanceof ArrayBuffer || ArrayBuffer.isView(data)) this.#receiveBinary(data)
    else this.#logger.warn('[bridge] ignoring a message of unknown kind')
  }

  #receiveText(text) {
    let msg
    try {
      msg = JSON.parse(text)
    } catch {
      this.#logger.warn('[bridge] ignoring a text frame that is not JSON')
      return
    }
    if (msg === null || typeof msg !== 'object' || Array.isArray(msg)) {
      this.#logger.warn('[bridge] ignoring a text frame that is not a JSON object')
      return
    }
    if (typeof msg.event === 'string') {
      this.#dispatch(msg.event, msg.payload === undefined ? null : msg.payload)
      return
    }
    const call = this.#answered(msg.id)
    if (!call) return
    if ('err' in msg) call.reject(typeof msg.err === 'string' ? msg.err : JSON.stringify(msg.err))
    else if ('ok' in msg) call.resolve(msg.ok)
    else call.reject(`malformed answer to \`${call.cmd}\`: it has neither "ok" nor "err"`)
  }

  #receiveBinary(data) {
    let frame
    try {
      frame = decodeFrame(data)
    } catch (e) {
      this.#logger.warn(`[bridge] ignoring a binary frame: ${e.message}`)
      return
    }
    const call = this.#answered(frame.header.id)
    if (!call) return
    if ('err' in frame.header) {
      const err = frame.header.err
      call.reject(typeof err === 'string' ? err : JSON.stringify(err))
    } else {
      call.resolve(frame.body)
    }
  }

  #answered(id) {
    if (!Number.isInteger(id)) {
      this.#logger.warn('[bridge] ignoring a frame that is neither an event nor an answer')
      return null
    }
    const call = this.#pending.get(id)
    if (!call || !call.sent) {
      // A call that timed out or was failed by a reconnect may still be
      // answered late; there is nobody left to tell.
      this.#logger.warn(`[bridge] ignoring an answer to unknown call ${id}`)
      return null
    }
    return call
  }

  #dispatch(event, payload) {
    const e = { event, payload }
    const handlers = [...(this.#listeners.get(event) ?? []), ...this.#anyListeners]
    for (const handler of handlers) {
      try {
        handler(e)
      } catch (err) {
        this.#logger.error(`[bridge] listener of ${event} failed:`, err)
      }
    }
  }
}

function detach(socket) {
  socket.onopen = socket.onmessage = socket.onclose = null
  // Closing a socket that is still connecting reports an error; with no handler at all some
  // WebSocket implementations raise it as an uncaught exception.
  socket.onerror = () => {}
}

function redact(url) {
  return String(url).replace(/token=[^&]*/, 'token=…')
}
