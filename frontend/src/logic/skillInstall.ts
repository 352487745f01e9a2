// Installing a skill from a link: the pending request the back-end holds, the question put to
// the user, and the one-at-a-time handling of such requests.
import { reportError } from './userErrors'

export interface SkillRequest {
  slug: string
  version: string
}

/** The request in a `take_pending_skill_install` answer: both fields trimmed, neither empty. */
export function readSkillRequest(pending: unknown): SkillRequest | null {
  if (!pending || typeof pending !== 'object') return null
  const { slug, version } = pending as Record<string, unknown>
  if (typeof slug !== 'string' || typeof version !== 'string') return null
  const request = { slug: slug.trim(), version: version.trim() }
  return request.slug && request.version ? request : null
}

type Lang = 'zh' | 'en'
export const confirmText = (r: SkillRequest, lang: Lang = 'zh'): string =>
  lang === 'zh' ? `安装技能 "${r.slug}" v${r.version}？` : `Install the skill "${r.slug}" v${r.version}?`
export const installedText = (slug: string, lang: Lang = 'zh'): string =>
  lang === 'zh' ? `已安装 "${slug}"` : `Installed "${slug}"`
export const failedText = (error: string, lang: Lang = 'zh'): string =>
  lang === 'zh' ? `技能未能安装。${error}` : `The skill was not installed. ${error}`

export interface SkillInstallSteps {
  take(): Promise<unknown>
  /** The page's interface language; Chinese when absent. */
  language?(): Lang
  /** Shows the request (the hub opens the agent view) and resolves with the user's answer. */
  confirm(request: SkillRequest, text: string): Promise<boolean>
  install(request: SkillRequest): Promise<unknown>
  report(text: string, ok: boolean): void
}

/**
 * Handles the pending requests one at a time. A request that arrives while one is being
 * handled stays pending in the back-end and is taken when the current one is done.
 */
export class SkillInstallFlow {
  private busy = false
  private again = false

  constructor(private readonly steps: SkillInstallSteps) {}

  async check(): Promise<void> {
    if (this.busy) {
      this.again = true
      return
    }
    this.busy = true
    try {
      do {
        this.again = false
        await this.handleOne()
      } while (this.again)
    } finally {
      this.busy = false
    }
  }

  private async handleOne(): Promise<void> {
    let pending: unknown
    try {
      pending = await this.steps.take()
    } catch (e) {
      // Nothing was taken, so nothing is lost: the next request or start takes it.
      console.warn(`taking the pending skill install failed: ${errorText(e)}`)
      return
    }
    const request = readSkillRequest(pending)
    if (!request) return
    const lang = this.steps.language?.() ?? 'zh'
    if (!(await this.steps.confirm(request, confirmText(request, lang)))) return
    try {
      await this.steps.install(request)
      this.steps.report(installedText(request.slug, lang), true)
    } catch (e) {
      this.steps.report(failedText(reportError(e, lang, 'skill install'), lang), false)
    }
  }
}

export function errorText(e: unknown): string {
  if (e instanceof Error) return e.message
  return String(e)
}
