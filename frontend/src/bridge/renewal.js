// How a page that outlived its Quorix reaches the next one. The token in the page's address
// works for one run of Quorix only. While connected, the page reads the run's renewal key and
// keeps it in memory (never in its address or storage, so a reloaded page has lost it). After
// the connection is lost it asks the bridge on the same port for a challenge, answers it with an
// HMAC of the challenge and the port, and sends a nonce of its own. The Quorix that listens there
// now answers its token and key with an HMAC of that nonce under the key the page holds; the page
// takes nothing from a server that cannot prove it knows the key, and sends it nothing further.
//
// Whatever else listens on the port (a program that took it while Quorix was gone) could also
// have served this origin's pages before, and written to its storage: nothing here is ever read
// from storage.

const encoder = new TextEncoder()

/**
 * Lower-case hex of HMAC-SHA256 over "quorix-bridge-renewal\n<nonce>\n<port>", keyed with the
 * key's text; the bridge computes the same.
 * @param {SubtleCrypto} subtle
 * @param {string} key
 * @param {string} nonce
 * @param {number} port
 */
export async function renewalProof(subtle, key, nonce, port) {
  return hmacHex(subtle, key, `quorix-bridge-renewal\n${nonce}\n${port}`)
}

/**
 * The bridge's proof that it knows the key: lower-case hex of HMAC-SHA256 over
 * "quorix-bridge-renewed\n<page nonce>\n<port>\n<token>\n<new key>", keyed with the key's text.
 * @param {SubtleCrypto} subtle
 */
export async function renewalAnswerProof(subtle, key, pageNonce, port, token, newKey) {
  return hmacHex(subtle, key, `quorix-bridge-renewed\n${pageNonce}\n${port}\n${token}\n${newKey}`)
}

async function hmacHex(subtle, key, message) {
  const hmacKey = await subtle.importKey('raw', encoder.encode(key), { name: 'HMAC', hash: 'SHA-256' }, false, [
    'sign',
  ])
  const mac = await subtle.sign('HMAC', hmacKey, encoder.encode(message))
  return Array.from(new Uint8Array(mac), (b) => b.toString(16).padStart(2, '0')).join('')
}

/** Whether two texts are equal, looking at every character whatever the first difference. */
function sameText(a, b) {
  if (typeof a !== 'string' || typeof b !== 'string' || a.length !== b.length) return false
  let diff = 0
  for (let i = 0; i < a.length; i++) diff |= a.charCodeAt(i) ^ b.charCodeAt(i)
  return diff === 0
}

/** @param {(bytes: Uint8Array) => Uint8Array} fill */
function randomHex(fill) {
  return Array.from(fill(new Uint8Array(32)), (b) => b.toString(16).padStart(2, '0')).join('')
}

/**
 * @typedef {object} RenewalOptions
 * @property {string} base         the page's own origin, "http://127.0.0.1:P"
 * @property {string} label        this window's label
 * @property {string} token        the token the page was opened with
 * @property {typeof fetch} [fetchImpl]
 * @property {SubtleCrypto | undefined} [subtle]  without it (an insecure context) no renewal
 * @property {(bytes: Uint8Array) => Uint8Array} [getRandomValues]  fills the page's nonce
 * @property {(token: string) => void} [onRenewed] told when a renewal brought a new token
 */

export class Renewal {
  #base
  #port
  #label
  #token
  #key = null
  #fetch
  #subtle
  #random
  #onRenewed
  #wasOpen = false

  /** @param {RenewalOptions} options */
  constructor(options) {
    this.#base = options.base
    this.#port = Number(new URL(options.base).port) || 80
    this.#label = options.label
    this.#token = options.token
    this.#fetch = options.fetchImpl ?? globalThis.fetch.bind(globalThis)
    this.#subtle = options.subtle
    this.#random = options.getRandomValues ?? ((bytes) => globalThis.crypto.getRandomValues(bytes))
    this.#onRenewed = options.onRenewed ?? (() => {})
  }

  /** The token to connect with now. */
  get token() {
    return this.#token
  }

  /** Whether a lost connection can be renewed. */
  get canRenew() {
    return this.#key !== null && this.#subtle !== undefined
  }

  /** Told that a connection with the token is open: reads this run's renewal key. */
  async connected() {
    this.#wasOpen = true
    await this.learnKey()
  }

  /** Reads this run's renewal key from the Quorix the page is connected to. */
  async learnKey() {
    const query = new URLSearchParams({ token: this.#token })
    const answer = await this.#fetch(`${this.#base}/bridge/renewal-key?${query}`, { cache: 'no-store' })
    if (!answer.ok) return
    const { key } = await answer.json()
    if (typeof key === 'string' && key !== '') this.#key = key
  }

  /**
   * The token for the next connection attempt. Before the page was ever connected it is the
   * token it was opened with (whoever served the page saw that one already); after that only a
   * renewal with a server that proved it knows the key gives one. Rejects with a string when
   * no Quorix answers, when the one there does not know the key (a Quorix that had to take
   * another port, or a page older than the last run), or when the server there is not Quorix.
   * A refused renewal keeps the key for the next try.
   * @returns {Promise<string>}
   */
  async nextToken() {
    if (!this.#wasOpen) return this.#token
    if (!this.canRenew) throw 'the connection was lost and cannot be renewed: open this window again from Quorix'
    const challenge = await this.#fetch(`${this.#base}/bridge/challenge`, { cache: 'no-store' })
    if (!challenge.ok) throw `no renewal challenge (HTTP ${challenge.status})`
    const { nonce } = await challenge.json()
    if (typeof nonce !== 'string') throw 'no renewal challenge'
    const held = this.#key
    const proof = await renewalProof(this.#subtle, held, nonce, this.#port)
    const pageNonce = randomHex(this.#random)
    const query = new URLSearchParams({ label: this.#label, nonce, proof, page_nonce: pageNonce })
    const answer = await this.#fetch(`${this.#base}/bridge/renew?${query}`, { method: 'POST', cache: 'no-store' })
    if (answer.status === 403) throw 'renewal refused: this Quorix does not know the page'
    if (!answer.ok) throw `renewal failed (HTTP ${answer.status})`
    const { token, key, proof: serverProof } = await answer.json()
    if (typeof token !== 'string' || typeof key !== 'string' || typeof serverProof !== 'string')
      throw 'malformed renewal answer'
    const expected = await renewalAnswerProof(this.#subtle, held, pageNonce, this.#port, token, key)
    if (!sameText(expected, serverProof)) throw 'renewal refused: the server on this port is not the Quorix the page knew'
    this.#key = key
    if (token !== this.#token) {
      this.#token = token
      this.#onRenewed(token)
    }
    return token
  }
}
