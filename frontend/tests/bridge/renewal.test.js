import { describe, expect, it } from 'vitest'
import { webcrypto } from 'node:crypto'
import { Renewal, renewalProof } from '../../src/bridge/renewal.js'

describe('renewal', () => {
  it('proves the key with the HMAC the bridge computes', async () => {
    // The same vector is checked on the bridge's side: both must agree byte for byte.
    const key = '0123456789abcdef'.repeat(4)
    await expect(renewalProof(webcrypto.subtle, key, 'challenge-1', 43117)).resolves.toBe(
      '88a56240e8341f6301990115589e3c63b67e4080a6a6746a1965544c1164222a',
    )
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
