// Binary frames carry raw bodies over the IPC socket in both directions:
// a 4-byte big-endian header length N, N bytes of a UTF-8 JSON header, then
// the body bytes untouched.

const encoder = new TextEncoder()
const decoder = new TextDecoder('utf-8', { fatal: true })

/**
 * Turns a body given as ArrayBuffer or any ArrayBuffer view into a byte view
 * of exactly its bytes (a view's offset and length are honoured).
 * @param {ArrayBuffer | ArrayBufferView} body
 * @returns {Uint8Array}
 */
export function asBytes(body) {
  if (body instanceof Uint8Array) return body
  if (body instanceof ArrayBuffer) return new Uint8Array(body)
  if (ArrayBuffer.isView(body)) return new Uint8Array(body.buffer, body.byteOffset, body.byteLength)
  throw new TypeError('raw body must be an ArrayBuffer or a typed array')
}

/**
 * @param {object} header JSON-serialisable object
 * @param {ArrayBuffer | ArrayBufferView} body
 * @returns {Uint8Array} the whole frame
 */
export function encodeFrame(header, body) {
  if (header === null || typeof header !== 'object' || Array.isArray(header)) {
    throw new TypeError('frame header must be a JSON object')
  }
  const headerBytes = encoder.encode(JSON.stringify(header))
  const bodyBytes = asBytes(body)
  const frame = new Uint8Array(4 + headerBytes.length + bodyBytes.length)
  new DataView(frame.buffer).setUint32(0, headerBytes.length, false)
  frame.set(headerBytes, 4)
  frame.set(bodyBytes, 4 + headerBytes.length)
  return frame
}

/**
 * @param {ArrayBuffer | ArrayBufferView} data one whole binary message
 * @returns {{ header: object, body: Uint8Array }} body is a view into data, not a copy
 * @throws {Error} when the frame is cut short or its header is not a JSON object
 */
export function decodeFrame(data) {
  const bytes = asBytes(data)
  if (bytes.length < 4) {
    throw new Error(`binary frame of ${bytes.length} bytes is shorter than its 4-byte length prefix`)
  }
  const headerLength = new DataView(bytes.buffer, bytes.byteOffset, 4).getUint32(0, false)
  if (headerLength > bytes.length - 4) {
    throw new Error(`binary frame announces a ${headerLength}-byte header but holds only ${bytes.length - 4} bytes after the prefix`)
  }
  let header
  try {
    header = JSON.parse(decoder.decode(bytes.subarray(4, 4 + headerLength)))
  } catch (e) {
    throw new Error(`binary frame header is not valid JSON: ${e.message}`, { cause: e })
  }
  if (header === null || typeof header !== 'object' || Array.isArray(header)) {
    throw new Error('binary frame header is not a JSON object')
  }
  return { header, body: bytes.subarray(4 + headerLength) }
}
