import { describe, expect, it } from 'vitest'
import { decodeFrame, encodeFrame } from '../../src/bridge/frame.js'
import { buildFrame, parseFrame } from '../support/loopback-bridge.js'

const allBytes = Uint8Array.from({ length: 256 }, (_, i) => i)

describe('binary frames', () => {
  it.each([
    ['an empty body', { id: 1 }, new Uint8Array(0)],
    [
      'every byte value with request headers',
      { id: 7, cmd: 'meeting_save_audio', headers: { 'x-meeting-id': 'm-1', 'x-ext': 'webm' } },
      allBytes,
    ],
    ['a header with non-ASCII text', { id: 2, note: 'réunion 会议 ✓' }, Uint8Array.of(0, 255, 0)],
  ])('round-trip %s, and agree with the back-end reading of the wire form', (_, header, body) => {
    const frame = encodeFrame(header, body)
    expect(decodeFrame(frame)).toEqual({ header, body })
    const seenByPeer = parseFrame(Buffer.from(frame))
    expect(seenByPeer.header).toEqual(header)
    expect(new Uint8Array(seenByPeer.body)).toEqual(body)
    expect(decodeFrame(new Uint8Array(buildFrame(header, body)))).toEqual({ header, body })
  })

  it('prefix the header length in UTF-8 bytes, big-endian', () => {
    // 300+ bytes so that a little-endian or one-byte prefix shows.
    const header = { id: 3, note: 'é'.repeat(150) }
    const json = Buffer.from(JSON.stringify(header), 'utf8')
    const frame = encodeFrame(header, Uint8Array.of(9))
    expect(json.length).toBeGreaterThan(255)
    expect(Array.from(frame.subarray(0, 4))).toEqual([0, 0, json.length >> 8, json.length & 0xff])
    expect(frame.length).toBe(4 + json.length + 1)
  })

  it('accept any view of the data: offset views, other typed arrays and bare buffers', () => {
    const frame = encodeFrame({ id: 4 }, Uint8Array.of(1, 2, 3))
    const padded = new Uint8Array(frame.length + 5)
    padded.set(frame, 3)
    expect(decodeFrame(padded.subarray(3, 3 + frame.length)).body).toEqual(Uint8Array.of(1, 2, 3))
    expect(decodeFrame(frame.buffer).header).toEqual({ id: 4 })

    const body = new Uint16Array([0x0102, 0x0304]).subarray(1)
    expect(decodeFrame(encodeFrame({ id: 5 }, body)).body).toEqual(new Uint8Array(body.buffer, 2, 2))
  })

  it.each([
    ['shorter than the prefix', [0, 0, 1], /shorter than its 4-byte length prefix/],
    ['cut inside the header', [0, 0, 0, 10, 0x7b, 0x7d], /announces a 10-byte header but holds only 2/],
    ['a header that is not JSON', [0, 0, 0, 3, 0x61, 0x62, 0x63], /not valid JSON/],
    ['a header that is invalid UTF-8', [0, 0, 0, 2, 0xc3, 0x28], /not valid JSON/],
    ['a header that is a JSON array', [0, 0, 0, 3, 0x5b, 0x31, 0x5d], /not a JSON object/],
    ['a header that is JSON null', [0, 0, 0, 4, 0x6e, 0x75, 0x6c, 0x6c], /not a JSON object/],
  ])('reject a frame %s', (_, bytes, message) => {
    expect(() => decodeFrame(Uint8Array.from(bytes))).toThrow(message)
  })

  it('refuse to encode a header that is not an object, or a body that is not bytes', () => {
    expect(() => encodeFrame([1], new Uint8Array(0))).toThrow(/header must be a JSON object/)
    expect(() => encodeFrame({ id: 1 }, 'text')).toThrow(/raw body must be/)
  })
})
