import { describe, expect, it } from 'vitest'
import { SessionKeeper, type AuthData } from '../../src/session/keeper'

const user = { id: 'u1', email: 'a@example.com', name: 'A' }
const tokens = (refresh: string, expiresAt: number) => ({ access_token: `acc-${refresh}`, refresh_token: refresh, expires_at: expiresAt })

// A keeper whose back-end answers from `answers` (a function per command) and records the calls.
function keeperWith(answers: Record<string, (args?: Record<string, unknown>) => unknown>, nowSeconds = 1000) {
  const calls: string[] = []
  const keeper = new SessionKeeper({
    invoke: async (cmd, args) => {
      calls.push(cmd)
      const answer = answers[cmd]
      if (!answer) return null
      return answer(args)
    },
    now: () => nowSeconds * 1000,
    log: () => {},
  })
  return { keeper, calls }
}

describe('sign-in session upkeep', () => {
  it('restores a stored session and refreshes at once when it already expired', async () => {
    const { keeper, calls } = keeperWith({
      auth_restore_session: () => ({ tokens: tokens('r1', 900), user }) satisfies AuthData,
      auth_refresh_token: () => tokens('r2', 5000),
    })
    await keeper.restore()
    keeper.stopTimer()
    expect(keeper.signedIn).toBe(true)
    expect(keeper.tokens?.refresh_token).toBe('r2')
    expect(calls).toContain('fetch_remote_service_config')
  })

  it('a signed-out store leaves the keeper signed out', async () => {
    const { keeper, calls } = keeperWith({ auth_restore_session: () => ({ tokens: null, user: null }) })
    await keeper.restore()
    expect(keeper.signedIn).toBe(false)
    expect(calls).not.toContain('auth_refresh_token')
  })

  it.each([
    { error: 'refresh failed: status 401', stored: 'r2', signedIn: true, refresh: 'r2', cleared: false },
    { error: 'refresh failed: status 403', stored: 'r2', signedIn: true, refresh: 'r2', cleared: false },
    { error: 'refresh failed: status 401', stored: 'r1', signedIn: false, refresh: undefined, cleared: true },
    { error: 'connection refused', stored: 'r2', signedIn: true, refresh: 'r1', cleared: false },
    { error: 'refresh failed: status 500', stored: 'r2', signedIn: true, refresh: 'r1', cleared: false },
  ])(
    'a refresh refused with "$error" while the store holds $stored: signed in $signedIn',
    async ({ error, stored, signedIn, refresh, cleared }) => {
      let storedData: AuthData = { tokens: tokens('r1', 2000), user }
      const { keeper, calls } = keeperWith({
        auth_restore_session: () => storedData,
        auth_refresh_token: () => {
          throw error
        },
      })
      await keeper.restore()
      keeper.stopTimer()
      storedData = { tokens: tokens(stored, 3000), user }
      await keeper.refresh()
      keeper.stopTimer()
      expect(keeper.signedIn).toBe(signedIn)
      expect(keeper.tokens?.refresh_token).toBe(refresh)
      expect(calls.includes('auth_clear_session')).toBe(cleared)
    },
  )

  it('refreshes before its own request only when the token runs out within a minute', async () => {
    let refreshed = 0
    const { keeper } = keeperWith({
      auth_restore_session: () => ({ tokens: tokens('r1', 1059), user }),
      auth_refresh_token: () => {
        refreshed++
        return tokens('r2', 5000)
      },
    })
    await keeper.restore()
    keeper.stopTimer()
    await keeper.ensureFresh()
    expect(refreshed).toBe(1)
    await keeper.ensureFresh()
    expect(refreshed).toBe(1)
  })
})
