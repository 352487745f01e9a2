// Schedules of the agent's scheduled tasks: the form the view shows and the trigger the task
// store keeps (manual, once at an instant, or a seven-field cron expression read in local time).

export type ScheduleKind = 'manual' | 'once' | 'daily' | 'weekly' | 'interval'

export interface ScheduleForm {
  kind: ScheduleKind
  /** once: local date and time "YYYY-MM-DDTHH:MM" (a datetime-local input's value) */
  at: string
  /** daily and weekly: "HH:MM" */
  time: string
  /** weekly: 1 Monday … 7 Sunday */
  weekdays: number[]
  /** interval: minutes, 1 to 59 or whole hours up to 24 */
  minutes: number
}

export type Trigger = { kind: 'manual' } | { kind: 'once'; at: string } | { kind: 'recurring'; cron: string }

const DAY_NAMES = ['Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat', 'Sun']
const DAY_LABELS = ['一', '二', '三', '四', '五', '六', '日']

type Lang = 'zh' | 'en'
const ERRORS = {
  noTime: ['请选择执行时间', 'Choose when to run it'],
  past: ['预约时间必须在未来', 'The time must lie in the future'],
  badTime: ['时间格式应为 HH:MM', 'Write the time as HH:MM'],
  noDay: ['请至少选择一天', 'Choose at least one day'],
  badInterval: ['间隔应在 1 到 1440 分钟之间', 'The interval must be 1 to 1440 minutes'],
  wholeHours: ['超过 59 分钟的间隔须为整小时', 'An interval over 59 minutes must be whole hours'],
} as const
const fail = (key: keyof typeof ERRORS, lang: Lang) => ({ error: ERRORS[key][lang === 'zh' ? 0 : 1] })

export function emptyForm(): ScheduleForm {
  return { kind: 'manual', at: '', time: '09:00', weekdays: [1, 2, 3, 4, 5], minutes: 30 }
}

function hhmm(text: string): [number, number] | null {
  const m = /^(\d{1,2}):(\d{2})$/.exec(text.trim())
  if (!m) return null
  const h = Number(m[1])
  const min = Number(m[2])
  return h < 24 && min < 60 ? [h, min] : null
}

/** The trigger for a form, or the reason the form cannot be saved. */
export function triggerOf(form: ScheduleForm, now: number, lang: Lang = 'zh'): Trigger | { error: string } {
  switch (form.kind) {
    case 'manual':
      return { kind: 'manual' }
    case 'once': {
      const at = new Date(form.at)
      if (!form.at || Number.isNaN(at.getTime())) return fail('noTime', lang)
      if (at.getTime() <= now) return fail('past', lang)
      return { kind: 'once', at: at.toISOString().replace(/\.\d{3}Z$/, 'Z') }
    }
    case 'daily':
    case 'weekly': {
      const t = hhmm(form.time)
      if (!t) return fail('badTime', lang)
      if (form.kind === 'daily') return { kind: 'recurring', cron: `0 ${t[1]} ${t[0]} * * * *` }
      const days = [...new Set(form.weekdays)].filter((d) => d >= 1 && d <= 7).sort((a, b) => a - b)
      if (days.length === 0) return fail('noDay', lang)
      return { kind: 'recurring', cron: `0 ${t[1]} ${t[0]} * * ${days.map((d) => DAY_NAMES[d - 1]).join(',')} *` }
    }
    case 'interval': {
      const n = Math.floor(form.minutes)
      if (!(n >= 1 && n <= 1440)) return fail('badInterval', lang)
      if (n < 60) return { kind: 'recurring', cron: `0 */${n} * * * * *` }
      if (n % 60 !== 0) return fail('wholeHours', lang)
      return { kind: 'recurring', cron: `0 0 */${n / 60} * * * *` }
    }
  }
}

const pad = (n: number) => String(n).padStart(2, '0')

function localInput(iso: string): string {
  const d = new Date(iso)
  if (Number.isNaN(d.getTime())) return ''
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(d.getHours())}:${pad(d.getMinutes())}`
}

/** The form for a stored trigger; null for a cron expression no form writes. */
export function formOf(trigger: Trigger): ScheduleForm | null {
  const form = emptyForm()
  if (trigger.kind === 'manual') return form
  if (trigger.kind === 'once') return { ...form, kind: 'once', at: localInput(trigger.at) }
  const parts = trigger.cron.trim().split(/\s+/)
  if (parts.length !== 7) return null
  const f = parts as [string, string, string, string, string, string, string]
  if (f[0] !== '0' || f[3] !== '*' || f[4] !== '*' || f[6] !== '*') return null
  const num = (s: string) => (/^\d+$/.test(s) ? Number(s) : NaN)
  const step = (s: string) => (/^\*\/\d+$/.test(s) ? Number(s.slice(2)) : NaN)
  if (f[5] === '*' && f[2] === '*' && step(f[1]) >= 1) return { ...form, kind: 'interval', minutes: step(f[1]) }
  if (f[5] === '*' && f[1] === '0' && step(f[2]) >= 1) return { ...form, kind: 'interval', minutes: step(f[2]) * 60 }
  const h = num(f[2])
  const m = num(f[1])
  if (!(h >= 0 && h < 24 && m >= 0 && m < 60)) return null
  const time = `${pad(h)}:${pad(m)}`
  if (f[5] === '*') return { ...form, kind: 'daily', time }
  const days = f[5].split(',').map((d) => DAY_NAMES.findIndex((n) => n.toLowerCase() === d.toLowerCase()) + 1)
  if (days.some((d) => d === 0)) return null
  return { ...form, kind: 'weekly', time, weekdays: days }
}

/** How the view shows a schedule. */
export function describe(trigger: Trigger, lang: Lang = 'zh'): string {
  const form = formOf(trigger)
  if (!form) return trigger.kind === 'recurring' ? `cron ${trigger.cron}` : ''
  if (lang === 'en') return describeEn(form)
  switch (form.kind) {
    case 'manual':
      return '手动运行'
    case 'once':
      return `一次：${form.at.replace('T', ' ')}`
    case 'daily':
      return `每天 ${form.time}`
    case 'weekly':
      return `每周${form.weekdays.map((d) => DAY_LABELS[d - 1]).join('、')} ${form.time}`
    case 'interval':
      return form.minutes % 60 === 0 ? `每 ${form.minutes / 60} 小时` : `每 ${form.minutes} 分钟`
  }
}

function describeEn(form: ScheduleForm): string {
  switch (form.kind) {
    case 'manual':
      return 'Run by hand'
    case 'once':
      return `Once: ${form.at.replace('T', ' ')}`
    case 'daily':
      return `Daily at ${form.time}`
    case 'weekly':
      return `${form.weekdays.map((d) => DAY_NAMES[d - 1]).join(', ')} at ${form.time}`
    case 'interval':
      return form.minutes % 60 === 0 ? `Every ${form.minutes / 60} h` : `Every ${form.minutes} min`
  }
}
