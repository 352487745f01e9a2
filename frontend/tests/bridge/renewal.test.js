import { afterEach, describe, expect, it } from 'vitest'
import { createServer } from 'node:http'
import { webcrypto } from 'node:crypto'
import { Renewal, renewalAnswerProof, renewalProof } from '../../src/bridge/renewal.js'

// A real HTTP server on 127.0.0.1 that plays whoever holds the bridge's port: the Quorix the page
// knew, a stranger that took the port, or the next Quorix. It records every request it gets.
async function portHolder() {
  const holder = { requests: [], answer: () => [404, {}] }
  const server = createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1')
    holder.requests.push({ method: req.method, url })
    Promise.resolve(holder.answer(url)).then(([status, body]) => {
      res.writeHead(status, { 'content-type': 'application/json' })
      res.end(JSON.stringify(body))
    })
  })
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  holder.port = server.address().port
  holder.base = `http://127.0.0.1:${holder.port}`
  holder.close = () => new Promise((resolve) => server.close(resolve))
  return holder
}

const oldKey = 'a'.repeat(64)
const holders = []
afterEach(async () => {
  for (const h of holders.splice(0)) await h.close()
})

describe('renewal', () => {
  it('proves the key with the HMAC the bridge computes', async () => {
    // The same vector is checked on the bridge's side: both must agree byte for byte.
    const key = '0123456789abcdef'.repeat(4)
    await expect(renewalProof(webcrypto.subtle, key, 'challenge-1', 43117)).resolves.toBe(
      '88a56240e8341f6301990115589e3c63b67e4080a6a6746a1965544c1164222a',
    )
  })

  it('takes nothing from a server on its port that cannot prove it knows the key, and keeps the key', async () => {
    const holder = await portHolder()
    holders.push(holder)
    // The Quorix the page was opened by.
    holder.answer = (url) => (url.pathname === '/bridge/renewal-key' ? [200, { key: oldKey }] : [404, {}])
    const renewed = []
    const renewal = new Renewal({
      base: holder.base,
      label: 'hub',
      token: 'opening',
      subtle: webcrypto.subtle,
      onRenewed: (t) => renewed.push(t),
    })
    await renewal.connected()
    expect(renewal.canRenew).toBe(true)

    // Quorix is gone; a stranger took the port. It answers as a bridge would, but cannot make
    // the proof; a stranger that refuses the renewal gets no further either.
    holder.requests.length = 0
    const strangers = [
      (url) => {
        if (url.pathname === '/bridge/challenge') return [200, { nonce: 'stranger-nonce' }]
        return [200, { token: 'stranger-token', key: 'b'.repeat(64), proof: '0'.repeat(64) }]
      },
      (url) => {
        if (url.pathname === '/bridge/challenge') return [200, { nonce: 'stranger-nonce' }]
        return [200, { token: 'stranger-token', key: 'b'.repeat(64) }]
      },
      (url) => (url.pathname === '/bridge/challenge' ? [200, { nonce: 'stranger-nonce' }] : [403, {}]),
    ]
    for (const stranger of strangers) {
      holder.answer = stranger
      await expect(renewal.nextToken()).rejects.toMatch(/renewal refused|malformed/)
      expect(renewal.token).toBe('opening')
      expect(renewal.canRenew).toBe(true)
    }
    expect(renewed).toEqual([])
    // The stranger saw proofs bound to its own challenge, never a token or the key.
    for (const { url } of holder.requests) {
      expect(url.pathname).toMatch(/^\/bridge\/(challenge|renew)$/)
      expect(url.search).not.toContain('opening')
      expect(url.search).not.toContain(oldKey)
    }

    // The next Quorix on the port knows the old key and proves it: now the page renews.
    const newKey = 'c'.repeat(64)
    holder.answer = async (url) => {
      if (url.pathname === '/bridge/challenge') return [200, { nonce: 'real-nonce' }]
      const q = url.searchParams
      if (q.get('proof') !== (await renewalProof(webcrypto.subtle, oldKey, q.get('nonce'), holder.port)))
        return [403, {}]
      const proof = await renewalAnswerProof(webcrypto.subtle, oldKey, q.get('page_nonce'), holder.port, 'fresh', newKey)
      return [200, { token: 'fresh', key: newKey, proof }]
    }
    await expect(renewal.nextToken()).resolves.toBe('fresh')
    expect(renewed).toEqual(['fresh'])
  })

  it('answers the vector the bridge checks for its own proof', async () => {
    // The same vector is checked on the bridge's side.
    const key = '0123456789abcdef'.repeat(4)
    await expect(renewalAnswerProof(webcrypto.subtle, key, 'page-1', 43117, 'token-1', 'key-1')).resolves.toBe(
      '2e692f0007f843b87a5670488cdfdec41192ea60c64368fb3918991bd2430ef5',
    )
  })

  it('never reconnects without a key once it was connected', async () => {
    const asked = []
    const renewal = new Renewal({
      base: 'http://127.0.0.1:43117',
      label: 'hub',
      token: 'opening',
      subtle: webcrypto.subtle,
      fetchImpl: async (url) => {
        asked.push(url)
        return { ok: false, status: 404, json: async () => ({}) }
      },
    })
    await renewal.connected()
    await expect(renewal.nextToken()).rejects.toMatch(/cannot be renewed/)
    expect(asked).toHaveLength(1)
  })

  it('connects with the opening token, asking nothing, until it holds a key', async () => {
    const asked = []
    const renewal = new Renewal({
      base: 'http://127.0.0.1:43117',
      label: 'hub',
      token: 'opening',
      subtle: webcrypto.subtle,
      fetchImpl: async (url) => {
        asked.push(url)
        throw new TypeError('nothing listens')
      },
    })
    await expect(renewal.nextToken()).resolves.toBe('opening')
    expect(asked).toEqual([])
    expect(renewal.canRenew).toBe(false)
  })
})
