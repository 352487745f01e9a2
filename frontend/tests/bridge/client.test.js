import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { createServer } from 'node:net'
import { WebSocket } from 'ws'
import { BridgeClient } from '../../src/bridge/client.js'
import { Queue, buildFrame, startBridgeServer } from '../support/loopback-bridge.js'

/** Collects what the client would have logged, so tests can see ignored frames. */
function recordingLogger() {
  const lines = []
  return { lines, warn: (...a) => lines.push(a.join(' ')), error: (...a) => lines.push(a.join(' ')) }
}

let server
let client
let logger

function makeClient(options = {}) {
  logger = recordingLogger()
  client = new BridgeClient({
    url: server.url(),
    label: 'hub',
    WebSocketImpl: WebSocket,
    initialBackoffMs: 5,
    maxBackoffMs: 20,
    logger,
    ...options,
  })
  return client
}

beforeEach(async () => {
  server = await startBridgeServer()
})

afterEach(async () => {
  client?.close()
  client = undefined
  await server.close()
})

describe('invoke', () => {
  it('connects with the label and token and sends {id, cmd, args}', async () => {
    const c = makeClient()
    const answer = c.invoke('get_platform')
    const conn = await server.nextConnection()
    expect(conn.url).toBe('/ipc?label=hub&token=test-token')
    const msg = await conn.nextJson()
    expect(msg).toEqual({ id: expect.any(Number), cmd: 'get_platform', args: {} })
    expect(Number.isInteger(msg.id)).toBe(true)
    conn.send({ id: msg.id, ok: 'macos' })
    await expect(answer).resolves.toBe('macos')
  })

  it('matches answers that come back in any order to their own calls', async () => {
    const c = makeClient()
    const calls = [
      ['query_history', { offset: 0, limit: 30 }, [{ id: 'a' }]],
      ['get_config', {}, null],
      ['hub_is_visible', [], false],
      ['count_history', { app: null }, 0],
    ]
    const answers = calls.map(([cmd, args]) => c.invoke(cmd, args))
    const conn = await server.nextConnection()
    const sent = []
    for (let i = 0; i < calls.length; i++) sent.push(await conn.nextJson())
    expect(sent.map((m) => [m.cmd, m.args])).toEqual(calls.map(([cmd, args]) => [cmd, args]))
    expect(new Set(sent.map((m) => m.id)).size).toBe(calls.length)

    for (const i of [2, 0, 3, 1]) conn.send({ id: sent[i].id, ok: calls[i][2] })
    expect(await Promise.all(answers)).toEqual(calls.map((call) => call[2]))
  })

  it.each([
    ['an error answer', (id) => ({ id, err: 'Command get_platfrom not found' }), 'Command get_platfrom not found'],
    ['an error answer that is not a string', (id) => ({ id, err: { code: 5 } }), '{"code":5}'],
    ['an answer with neither ok nor err', (id) => ({ id }), 'malformed answer to `get_platfrom`: it has neither "ok" nor "err"'],
  ])('rejects with the error string on %s', async (_, answerFor, expected) => {
    const c = makeClient()
    const answer = c.invoke('get_platfrom')
    const conn = await server.nextConnection()
    const { id } = await conn.nextJson()
    conn.send(answerFor(id))
    await expect(answer).rejects.toBe(expected)
  })

  it('resolves a call answered with a binary frame to its raw bytes, and rejects on an error header', async () => {
    const c = makeClient()
    const audio = c.invoke('meeting_read_audio', { meetingId: 'm1' })
    const missing = c.invoke('read_avatar_file', { path: 'nope.vrm' })
    const conn = await server.nextConnection()
    const first = await conn.nextJson()
    const second = await conn.nextJson()
    conn.sendBinary(buildFrame({ id: second.id, err: 'file not found' }, []))
    conn.sendBinary(buildFrame({ id: first.id }, [0, 1, 2, 253, 254, 255]))
    const bytes = await audio
    expect(bytes).toBeInstanceOf(Uint8Array)
    expect(Array.from(bytes)).toEqual([0, 1, 2, 253, 254, 255])
    await expect(missing).rejects.toBe('file not found')
  })

  it('refuses arguments it cannot send and stays usable', async () => {
    const c = makeClient()
    const cyclic = {}
    cyclic.self = cyclic
    await expect(c.invoke('save_config', cyclic)).rejects.toMatch(/^arguments of `save_config` cannot be sent: /)
    await expect(c.invoke('get_config', 'text')).rejects.toBe('arguments of `get_config` must be an object or an array')
    await expect(c.invoke('')).rejects.toBe('invoke needs a command name')

    const answer = c.invoke('get_config')
    const conn = await server.nextConnection()
    const msg = await conn.nextJson()
    expect(msg.cmd).toBe('get_config')
    conn.send({ id: msg.id, ok: {} })
    await expect(answer).resolves.toEqual({})
  })

  it('gives up on a call after its time limit and ignores the late answer', async () => {
    const c = makeClient()
    const slow = c.invoke('test_llm', {}, { timeoutMs: 30 })
    const conn = await server.nextConnection()
    const late = await conn.nextJson()
    await expect(slow).rejects.toBe('`test_llm` got no answer within 30 ms')

    conn.send({ id: late.id, ok: 'too late' })
    const next = c.invoke('get_platform')
    const msg = await conn.nextJson()
    conn.send({ id: msg.id, ok: 'macos' })
    await expect(next).resolves.toBe('macos')
    expect(logger.lines.some((l) => l.includes(`unknown call ${late.id}`))).toBe(true)
  })

  it('skips frames it cannot use and keeps serving the calls', async () => {
    const c = makeClient()
    const answer = c.invoke('get_platform')
    const conn = await server.nextConnection()
    const { id } = await conn.nextJson()
    conn.send('not json at all')
    conn.send('[1, 2]')
    conn.send({ id: id + 1000, ok: 'for nobody' })
    conn.send({ hello: 'world' })
    conn.sendBinary(Buffer.from([0, 0]))
    conn.sendBinary(buildFrame({ note: 'no id' }, [1]))
    conn.send({ id, ok: 'macos' })
    await expect(answer).resolves.toBe('macos')
    expect(logger.lines).toHaveLength(6)
  })
})

describe('invokeRaw', () => {
  it('sends the body as a binary frame with the request headers, byte for byte', async () => {
    const c = makeClient()
    const body = Uint8Array.from({ length: 70000 }, (_, i) => (i * 7) & 0xff)
    const answer = c.invokeRaw('meeting_save_audio', body.subarray(1), { 'x-meeting-id': 'm-9', 'x-ext': 'webm' })
    const conn = await server.nextConnection()
    const frame = await conn.nextFrame()
    expect(frame.header).toEqual({
      id: expect.any(Number),
      cmd: 'meeting_save_audio',
      headers: { 'x-meeting-id': 'm-9', 'x-ext': 'webm' },
    })
    expect(Buffer.compare(frame.body, Buffer.from(body.subarray(1)))).toBe(0)
    conn.send({ id: frame.header.id, ok: '/home/u/.quorix/meetings/m-9/audio.webm' })
    await expect(answer).resolves.toBe('/home/u/.quorix/meetings/m-9/audio.webm')
  })

  it('reads a Blob body', async () => {
    const c = makeClient()
    const answer = c.invokeRaw('meeting_save_audio', new Blob([Uint8Array.of(5, 6, 7)]), { 'x-ext': 'm4a' })
    const conn = await server.nextConnection()
    const frame = await conn.nextFrame()
    expect(Array.from(frame.body)).toEqual([5, 6, 7])
    conn.send({ id: frame.header.id, err: 'meeting not found' })
    await expect(answer).rejects.toBe('meeting not found')
  })

  it.each([
    ['a header value that is not a string', 'x', { 'x-ext': 3 }, 'header `x-ext` of `meeting_save_audio` must be a string'],
    ['a body that is not bytes', 'text', {}, /^raw body of `meeting_save_audio` cannot be read: /],
  ])('rejects %s', async (_, body, headers, expected) => {
    const c = makeClient()
    const result = c.invokeRaw('meeting_save_audio', body, headers)
    if (expected instanceof RegExp) await expect(result).rejects.toMatch(expected)
    else await expect(result).rejects.toBe(expected)
  })
})

describe('events', () => {
  it('reach the listeners of their name, window state included, until unlistened', async () => {
    const c = makeClient()
    const states = new Queue()
    const windowStates = new Queue()
    const also = new Queue()
    const everything = new Queue()
    const stopState = c.listen('session:state-changed', (e) => states.push(e))
    c.listen('session:state-changed', (e) => also.push(e))
    c.listen('window:state', (e) => windowStates.push(e))
    c.listenAll((e) => everything.push(e.event))
    const conn = await server.nextConnection()

    conn.send({ event: 'session:state-changed', payload: { state: 'recording' } })
    conn.send({ event: 'window:state', payload: { label: 'hub', visible: true, focused: false } })
    conn.send({ event: 'hub:visibility' })
    expect(await states.next()).toEqual({ event: 'session:state-changed', payload: { state: 'recording' } })
    expect(await also.next()).toEqual({ event: 'session:state-changed', payload: { state: 'recording' } })
    expect(await windowStates.next()).toEqual({
      event: 'window:state',
      payload: { label: 'hub', visible: true, focused: false },
    })
    expect([await everything.next(), await everything.next(), await everything.next()]).toEqual([
      'session:state-changed',
      'window:state',
      'hub:visibility',
    ])

    stopState()
    stopState()
    conn.send({ event: 'session:state-changed', payload: { state: 'idle' } })
    conn.send({ event: 'window:state', payload: { label: 'hub', visible: false } })
    // Frames are handled in order, so once the later event is in, the earlier
    // one has been dispatched too.
    await windowStates.next()
    expect((await also.next()).payload).toEqual({ state: 'idle' })
    expect(states.size).toBe(0)
  })

  it('keep reaching the other listeners when one of them throws', async () => {
    const c = makeClient()
    const got = new Queue()
    c.listen('meeting:caption', () => {
      throw new Error('view bug')
    })
    c.listen('meeting:caption', (e) => got.push(e.payload))
    const conn = await server.nextConnection()
    conn.send({ event: 'meeting:caption', payload: 'hello' })
    expect(await got.next()).toBe('hello')
    expect(logger.lines.some((l) => l.includes('listener of meeting:caption failed'))).toBe(true)
  })

  it('are emitted as {emit, payload}', async () => {
    const c = makeClient()
    const sent = c.emit('meeting-recorder:state', { recording: true, seconds: 12 })
    const bare = c.emit('meeting:detect-action')
    const conn = await server.nextConnection()
    expect(await conn.nextJson()).toEqual({ emit: 'meeting-recorder:state', payload: { recording: true, seconds: 12 } })
    expect(await conn.nextJson()).toEqual({ emit: 'meeting:detect-action', payload: null })
    await expect(sent).resolves.toBeUndefined()
    await expect(bare).resolves.toBeUndefined()
  })
})

describe('connection loss', () => {
  it('fails the calls in flight, reconnects, and keeps listeners and later calls working', async () => {
    const c = makeClient()
    const seen = []
    c.onStateChange((s) => seen.push(s))
    const events = new Queue()
    c.listen('hotkey:recording', (e) => events.push(e.payload))
    const inFlight = c.invoke('meeting_run_summary', { meetingId: 'm1' })
    const first = await server.nextConnection()
    await first.nextJson()

    first.drop()
    await expect(inFlight).rejects.toBe('bridge connection lost before `meeting_run_summary` was answered')

    // Made while the socket is down: waits for the new connection.
    const queued = c.invoke('get_platform')
    const second = await server.nextConnection()
    expect(second.url).toBe('/ipc?label=hub&token=test-token')
    const msg = await second.nextJson()
    expect(msg.cmd).toBe('get_platform')
    second.send({ id: msg.id, ok: 'macos' })
    await expect(queued).resolves.toBe('macos')

    second.send({ event: 'hotkey:recording', payload: 3 })
    expect(await events.next()).toBe(3)
    expect(seen).toEqual(['connecting', 'open', 'reconnecting', 'connecting', 'open'])
  })

  it('keeps retrying while the back-end is away and connects once it is back', async () => {
    const port = server.port
    await server.close()
    const c = makeClient({ url: `ws://127.0.0.1:${port}/ipc?label=hub&token=t` })
    const answer = c.invoke('get_platform')
    let failures = 0
    await new Promise((resolve) => {
      const stop = c.onStateChange((s) => {
        if (s === 'reconnecting' && ++failures === 3) {
          stop()
          resolve()
        }
      })
    })
    server = await startBridgeServer(port)
    const conn = await server.nextConnection()
    const msg = await conn.nextJson()
    conn.send({ id: msg.id, ok: 'macos' })
    await expect(answer).resolves.toBe('macos')
  })

  /** Connects through `attempts`, the addresses of successive attempts (the last is the server's), and makes one call. */
  async function connectThrough(attempts, options = {}) {
    let asked = 0
    const c = makeClient({ resolveUrl: () => attempts[Math.min(asked++, attempts.length - 1)](), ...options })
    const answer = c.invoke('get_platform')
    const conn = await server.nextConnection()
    const msg = await conn.nextJson()
    conn.send({ id: msg.id, ok: 'macos' })
    await expect(answer).resolves.toBe('macos')
    return { url: conn.url, asked }
  }

  it('asks for the address of every attempt and counts a refused one as a failed attempt', async () => {
    const attempts = [
      () => Promise.reject('no challenge'),
      () => Promise.reject(new Error('refused')),
      () => Promise.resolve(server.url('hub', 'renewed')),
    ]
    const { url, asked } = await connectThrough(attempts, { url: server.url('hub', 'opening') })
    expect(url).toBe('/ipc?label=hub&token=renewed')
    expect(asked).toBe(3)
    expect(logger.lines.filter((l) => l.includes('no address to connect to'))).toHaveLength(2)
  })

  it('fails calls and emits that find no connection within the wait', async () => {
    const port = server.port
    await server.close()
    const c = makeClient({ url: `ws://127.0.0.1:${port}/ipc?label=hub&token=t`, connectWaitMs: 40 })
    await expect(c.invoke('get_platform')).rejects.toBe('bridge not connected: `get_platform` was not sent')
    await expect(c.emit('meeting:detect-action', {})).rejects.toBe(
      'bridge not connected: event `meeting:detect-action` was not sent',
    )
    server = await startBridgeServer()
  })

  it('gives up an attempt that hangs, in its address or its handshake, and connects on the next', async () => {
    // A peer that reads the handshake and never answers keeps the second socket connecting.
    const silent = createServer((socket) => socket.resume())
    await new Promise((resolve) => silent.listen(0, '127.0.0.1', resolve))
    const attempts = [
      () => new Promise(() => {}), // an address that never comes
      () => Promise.resolve(`ws://127.0.0.1:${silent.address().port}/ipc?label=hub&token=t`),
      () => Promise.resolve(server.url('hub', 'later')),
    ]
    const { url, asked } = await connectThrough(attempts, { attemptLimitMs: 100 })
    expect(url).toBe('/ipc?label=hub&token=later')
    expect(asked).toBe(3)
    expect(logger.lines.filter((l) => l.includes('no connection within 100 ms'))).toHaveLength(2)
    await new Promise((resolve) => silent.close(resolve))
  })

  it('closing while the handshake is still pending raises no uncaught error', async () => {
    // A peer that accepts the connection and never answers keeps the socket connecting.
    const silent = createServer(() => {})
    await new Promise((resolve) => silent.listen(0, '127.0.0.1', resolve))
    const accepted = new Promise((resolve) => silent.once('connection', resolve))
    const c = makeClient({ url: `ws://127.0.0.1:${silent.address().port}/ipc?label=hub&token=t` })
    const pending = c.invoke('get_platform')
    await accepted
    expect(c.state).toBe('connecting')
    c.close()
    await expect(pending).rejects.toBe('bridge closed')
    // An uncaught error from the socket would surface on the next turns of the event loop.
    await new Promise((resolve) => setTimeout(resolve, 50))
    await new Promise((resolve) => silent.close(resolve))
  })

  it('close fails everything waiting and refuses later calls', async () => {
    const c = makeClient()
    const inFlight = c.invoke('get_config')
    const conn = await server.nextConnection()
    await conn.nextJson()
    c.close()
    await expect(inFlight).rejects.toBe('bridge closed')
    await expect(c.invoke('get_config')).rejects.toBe('bridge closed')
    await expect(c.emit('a:b')).rejects.toBe('bridge closed')
    expect(c.state).toBe('closed')
  })

  it('a page without an IPC address fails every call with the reason', async () => {
    const c = new BridgeClient({ url: null, unavailableReason: 'bridge unavailable: the page address has no token' })
    await expect(c.invoke('get_platform')).rejects.toBe('bridge unavailable: the page address has no token')
    await expect(c.invokeRaw('meeting_save_audio', new Uint8Array(1))).rejects.toBe(
      'bridge unavailable: the page address has no token',
    )
    await expect(c.emit('a:b')).rejects.toBe('bridge unavailable: the page address has no token')
  })
})
