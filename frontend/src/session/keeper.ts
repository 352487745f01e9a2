// The sign-in session a window holds: restored at start, refreshed before it runs out, and
// taken over from another window that refreshed first.

export interface AuthTokens {
  access_token: string
  refresh_token: string
  expires_at: number // Unix seconds
}

export interface AuthUser {
  id: string
  email: string
  name: string
  avatar?: string | null
}

export interface AuthData {
  tokens: AuthTokens | null
  user: AuthUser | null
}

export type Invoke = (cmd: string, args?: Record<string, unknown>) => Promise<unknown>

export interface KeeperDeps {
  invoke: Invoke
  /** Milliseconds since the epoch. */
  now: () => number
  log: (message: string) => void
}

export const EXPIRY_CHECK_MS = 60000
export const REFRESH_MARGIN_S = 60

export class SessionKeeper {
  tokens: AuthTokens | null = null
  user: AuthUser | null = null
  private timer: ReturnType<typeof setInterval> | null = null
  private refreshing: Promise<void> | null = null

  constructor(
    private readonly deps: KeeperDeps,
    private readonly changed: () => void = () => {},
  ) {}

  get signedIn(): boolean {
    return this.tokens !== null && this.user !== null
  }

  private nowSeconds(): number {
    return this.deps.now() / 1000
  }

  /** Reads the stored session; with one, keeps it fresh. */
  async restore(): Promise<void> {
    const data = (await this.deps.invoke('auth_restore_session')) as AuthData | null
    if (!data?.tokens || !data.user) {
      this.set(null, null)
      return
    }
    this.set(data.tokens, data.user)
    this.startTimer()
    this.fetchServiceConfig()
    if (data.tokens.expires_at < this.nowSeconds()) await this.refresh()
  }

  async signIn(tokens: AuthTokens, user: AuthUser): Promise<void> {
    await this.deps.invoke('auth_store_session', { tokens, user })
    this.set(tokens, user)
    this.startTimer()
    this.fetchServiceConfig()
  }

  async signOut(): Promise<void> {
    this.stopTimer()
    this.set(null, null)
    await this.deps.invoke('auth_clear_session')
  }

  /** Before a request of the page's own: refresh when the token runs out within a minute. */
  async ensureFresh(): Promise<void> {
    if (this.tokens && this.tokens.expires_at - this.nowSeconds() < REFRESH_MARGIN_S) await this.refresh()
  }

  /** One refresh at a time; callers during one wait for it. */
  refresh(): Promise<void> {
    if (!this.refreshing) {
      this.refreshing = this.doRefresh().finally(() => (this.refreshing = null))
    }
    return this.refreshing
  }

  private async doRefresh(): Promise<void> {
    const inHand = this.tokens?.refresh_token
    try {
      const tokens = (await this.deps.invoke('auth_refresh_token')) as AuthTokens
      if (this.user) this.set(tokens, this.user)
      return
    } catch (e) {
      const text = String(e)
      if (!text.includes('status 401') && !text.includes('status 403')) {
        this.deps.log(`token refresh failed: ${text}`)
        return
      }
    }
    // Refused: another window may have refreshed meanwhile and stored new tokens.
    const stored = (await this.deps.invoke('auth_restore_session')) as AuthData | null
    if (stored?.tokens && stored.user && stored.tokens.refresh_token !== inHand) {
      this.set(stored.tokens, stored.user)
      return
    }
    await this.signOut()
  }

  startTimer(): void {
    this.stopTimer()
    this.timer = setInterval(() => {
      if (this.tokens && this.tokens.expires_at < this.nowSeconds()) void this.refresh()
    }, EXPIRY_CHECK_MS)
  }

  stopTimer(): void {
    if (this.timer) clearInterval(this.timer)
    this.timer = null
  }

  private fetchServiceConfig(): void {
    this.deps.invoke('fetch_remote_service_config').catch((e) => this.deps.log(`service configuration: ${String(e)}`))
  }

  private set(tokens: AuthTokens | null, user: AuthUser | null): void {
    this.tokens = tokens
    this.user = user
    this.changed()
  }
}
