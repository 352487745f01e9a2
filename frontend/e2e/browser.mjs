// What the browser tests share: the headless Chromium they drive, and a bridge peer that signs
// the test user in and finishes the first-run guide so the hub's views open.
import { chromium } from 'playwright-core'

// Flags every test wants: no sandbox (tests run as root in CI), nothing fetched behind the test's
// back. A test adds its own (GPU, fake media devices, background throttling).
const baseArgs = ['--no-sandbox', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync']

export function launchChromium(extraArgs = []) {
  return chromium.launch({
    executablePath: process.env.QUORIX_CHROMIUM ?? '/usr/bin/chromium',
    args: [...baseArgs, ...extraArgs],
  })
}

export const testUser = { id: 'user-1', email: 'ada@example.com', name: 'Ada' }

/** Stores a signed-in session for the test user and marks the first-run guide finished. */
export async function signIn(peer) {
  const tokens = { access_token: 'access-1', refresh_token: 'refresh-1', expires_at: Math.floor(Date.now() / 1000) + 3600 }
  await peer.invoke('auth_store_session', { tokens, user: testUser })
  const config = await peer.invoke('get_config')
  await peer.invoke('save_config', { config: { ...config, onboarding_completed: true } })
}
