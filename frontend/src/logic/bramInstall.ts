// The agent runtime's installation as the workspace view shows it: phase names, percent and sizes.

const PHASES: Record<string, readonly [string, string]> = {
  manifest: ['连接中', 'Connecting'],
  download: ['下载中', 'Downloading'],
  verify: ['校验中', 'Verifying'],
  extract: ['准备中', 'Unpacking'],
  done: ['已就绪', 'Ready'],
  failed: ['失败', 'Failed'],
  cancelled: ['已取消', 'Cancelled'],
}

/** The phase as the user reads it; a failure carries its reason, else it tells nothing useful. */
export function phaseLabel(phase: string, lang: 'zh' | 'en', message?: string): string {
  const names = PHASES[phase]
  const name = names ? names[lang === 'zh' ? 0 : 1] : phase
  const reason = message?.trim()
  if (phase !== 'failed' || !reason) return name
  return lang === 'zh' ? `${name}：${reason}` : `${name}: ${reason}`
}

/** Whole percent of the bytes done, at most 100; 0 while the total is unknown. */
export function percentOf(done: number, total: number): number {
  if (!(total > 0) || !(done >= 0)) return 0
  return Math.min(100, Math.round((done / total) * 100))
}

export function formatSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`
  if (bytes < 1024 * 1024 * 1024) return `${(bytes / (1024 * 1024)).toFixed(1)} MB`
  return `${(bytes / (1024 * 1024 * 1024)).toFixed(2)} GB`
}

export interface InstallStatus {
  installed?: boolean
  active_version?: string | null
  latest_version?: string
  installed_versions?: string[]
}

export type InstallOffer = { kind: 'install' } | { kind: 'upgrade' } | { kind: 'activate'; version: string }

/** What the view offers: the installation, a quiet upgrade, an activation, or nothing. */
export function installOffer(s: InstallStatus): InstallOffer | null {
  const active = s.active_version
  if (!active) return { kind: 'install' }
  const latest = s.latest_version
  // The active copy of the latest version holds another release of that name: replaced quietly.
  if (latest === active && s.installed === false) return { kind: 'upgrade' }
  if (!latest || latest === active) return null
  if ((s.installed_versions ?? []).includes(latest)) return { kind: 'activate', version: latest }
  return { kind: 'upgrade' }
}
