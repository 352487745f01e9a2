// How a page that outlived its Quorix reaches the next one. The token in the page's address
// works for one run of Quorix only. While connected, the page reads the run's renewal key and
// keeps it in memory (never in its address or storage, so a reloaded page has lost it). After
// the connection is lost it asks the bridge on the same port for a one-time challenge, answers
// it with an HMAC of the challenge and the port, and gets back the token and key of the Quorix
// that listens there now.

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
  const hmacKey = await subtle.importKey('raw', encoder.encode(key), { name: 'HMAC', hash: 'SHA-256' }, false, [
    'sign',
  ])
  const mac = await subtle.sign('HMAC', hmacKey, encoder.encode(`quorix-bridge-renewal\n${nonce}\n${port}`))
  return Array.from(new Uint8Array(mac), (b) => b.toString(16).padStart(2, '0')).join('')
}

/**
 * @typedef {object} RenewalOptions
 * @property {string} base         the page's own origin, "http://127.0.0.1:P"
 * @property {string} label        this window's label
 * @property {string} token        the token the page was opened with
 * @property {typeof fetch} [fetchImpl]
 * @property {SubtleCrypto | undefined} [subtle]  without it (an insecure context) no renewal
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
  #onRenewed

  /** @param {RenewalOptions} options */
  constructor(options) {
    this.#base = options.base
    this.#port = Number(new URL(options.base).port) || 80
    this.#label = options.label
    this.#token = options.token
    this.#fetch = options.fetchImpl ?? globalThis.fetch.bind(globalThis)
    this.#subtle = options.subtle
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

  /** Reads this run's renewal key; called once a connection with the token is open. */
  async learnKey() {
    const query = new URLSearchParams({ token: this.#token })
    const answer = await this.#fetch(`${this.#base}/bridge/renewal-key?${query}`, { cache: 'no-store' })
    if (!answer.ok) return
    const { key } = await answer.json()
    if (typeof key === 'string' && key !== '') this.#key = key
  }

  /**
   * The token for the next connection attempt: renewed when the page holds a key. Rejects with
   * a string when no Quorix answers, or when the one there does not know the key (a Quorix that
   * had to take another port, or a page older than the last run).
   * @returns {Promise<string>}
   */
  async nextToken() {
    if (!this.canRenew) return this.#token
    const challenge = await this.#fetch(`${this.#base}/bridge/challenge`, { cache: 'no-store' })
    if (!challenge.ok) throw `no renewal challenge (HTTP ${challenge.status})`
    const { nonce } = await challenge.json()
    if (typeof nonce !== 'string') throw 'no renewal challenge'
    const proof = await renewalProof(this.#subtle, this.#key, nonce, this.#port)
    const query = new URLSearchParams({ label: this.#label, nonce, proof })
    const answer = await this.#fetch(`${this.#base}/bridge/renew?${query}`, { method: 'POST', cache: 'no-store' })
    if (answer.status === 403) {
      // A key this Quorix does not know never becomes known: stop asking.
      this.#key = null
      throw 'renewal refused: this Quorix does not know the page'
    }
    if (!answer.ok) throw `renewal failed (HTTP ${answer.status})`
    const { token, key } = await answer.json()
    if (typeof token !== 'string' || typeof key !== 'string') throw 'malformed renewal answer'
    this.#key = key
    if (token !== this.#token) {
      this.#token = token
      this.#onRenewed(token)
    }
    return token
  }
}
