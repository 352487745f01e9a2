import { afterAll, describe, expect, it } from 'vitest'
import { describe as describeTrigger, emptyForm, formOf, triggerOf, type ScheduleForm } from '../../src/logic/bramSchedule'
import { formatSize, installOffer, percentOf, phaseLabel } from '../../src/logic/bramInstall'

const savedTz = process.env.TZ
process.env.TZ = 'Asia/Shanghai'

const form = (over: Partial<ScheduleForm>): ScheduleForm => ({ ...emptyForm(), ...over })
const NOW = Date.UTC(2026, 11, 17, 12, 0, 0)

describe('task schedules', () => {
  afterAll(() => {
    process.env.TZ = savedTz
  })

  // The cron expressions are those the task store reads: seconds first, year last, days by name.
  it.each([
    { f: form({ kind: 'manual' }), trigger: { kind: 'manual' }, text: '手动运行', en: 'Run by hand' },
    { f: form({ kind: 'once', at: '2026-12-18T09:30' }), trigger: { kind: 'once', at: '2026-12-18T01:30:00Z' }, text: '一次：2026-12-18 09:30', en: 'Once: 2026-12-18 09:30' },
    { f: form({ kind: 'daily', time: '07:05' }), trigger: { kind: 'recurring', cron: '0 5 7 * * * *' }, text: '每天 07:05', en: 'Daily at 07:05' },
    { f: form({ kind: 'weekly', time: '18:00', weekdays: [5, 1, 3] }), trigger: { kind: 'recurring', cron: '0 0 18 * * Mon,Wed,Fri *' }, text: '每周一、三、五 18:00', en: 'Mon, Wed, Fri at 18:00' },
    { f: form({ kind: 'interval', minutes: 15 }), trigger: { kind: 'recurring', cron: '0 */15 * * * * *' }, text: '每 15 分钟', en: 'Every 15 min' },
    { f: form({ kind: 'interval', minutes: 120 }), trigger: { kind: 'recurring', cron: '0 0 */2 * * * *' }, text: '每 2 小时', en: 'Every 2 h' },
  ])('$f.kind gives $trigger and reads back as the same form', ({ f, trigger, text, en }) => {
    const got = triggerOf(f, NOW)
    expect(got).toEqual(trigger)
    if ('error' in got) return
    expect(describeTrigger(got)).toBe(text)
    expect(describeTrigger(got, 'en')).toBe(en)
    const back = formOf(got)!
    expect(triggerOf(back, NOW)).toEqual(trigger)
  })

  it.each([
    [form({ kind: 'once', at: '' }), '请选择执行时间'],
    [form({ kind: 'once', at: '2026-12-17T19:59' }), '预约时间必须在未来'], // 11:59 UTC, before now
    [form({ kind: 'daily', time: '25:00' }), '时间格式应为 HH:MM'],
    [form({ kind: 'weekly', weekdays: [] }), '请至少选择一天'],
    [form({ kind: 'interval', minutes: 0 }), '间隔应在 1 到 1440 分钟之间'],
    [form({ kind: 'interval', minutes: 90 }), '超过 59 分钟的间隔须为整小时'],
  ])('refuses %j', (f, error) => expect(triggerOf(f, NOW)).toEqual({ error }))

  it('gives its reasons in English too', () => {
    expect(triggerOf(form({ kind: 'interval', minutes: 90 }), NOW, 'en')).toEqual({ error: 'An interval over 59 minutes must be whole hours' })
  })

  it('shows a cron expression no form writes as it stands', () => {
    const trigger = { kind: 'recurring', cron: '0 30 9 1 * * *' } as const
    expect(formOf(trigger)).toBeNull()
    expect(describeTrigger(trigger)).toBe('cron 0 30 9 1 * * *')
  })
})

describe('runtime installation display', () => {
  it.each([
    [0, 0, 0],
    [1, 3, 33],
    [2, 3, 67],
    [5, 4, 100], // never above 100
  ])('%i of %i bytes is %i %%', (done, total, pct) => expect(percentOf(done, total)).toBe(pct))

  it.each([
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536 * 1024, '1.5 MB'],
    [3 * 1024 ** 3 + 1024 ** 3 / 4, '3.25 GB'],
  ])('%i bytes shows as %s', (bytes, text) => expect(formatSize(bytes)).toBe(text))

  it.each([
    ['download', 'zh', undefined, '下载中'],
    ['download', 'en', 'ignored', 'Downloading'],
    ['failed', 'zh', 'manifest: HTTP 404', '失败：manifest: HTTP 404'],
    ['failed', 'en', 'manifest: HTTP 404', 'Failed: manifest: HTTP 404'],
    ['failed', 'en', '  ', 'Failed'],
    ['unheard-of', 'en', undefined, 'unheard-of'],
  ] as const)('phase %s in %s with %j reads %s', (phase, lang, message, text) =>
    expect(phaseLabel(phase, lang, message)).toBe(text))

  it.each([
    [{ installed: false, active_version: null, latest_version: '1.2.0', installed_versions: [] }, { kind: 'install' }],
    [{ installed: true, active_version: '1.2.0', latest_version: '1.2.0', installed_versions: ['1.2.0'] }, null],
    [{ installed: false, active_version: '1.2.0', latest_version: '1.2.0', installed_versions: ['1.2.0'] }, { kind: 'upgrade' }],
    [{ installed: true, active_version: '1.1.0', latest_version: '1.2.0', installed_versions: ['1.1.0'] }, { kind: 'upgrade' }],
    [{ installed: true, active_version: '1.1.0', latest_version: '1.2.0', installed_versions: ['1.1.0', '1.2.0'] }, { kind: 'activate', version: '1.2.0' }],
  ])('status %j offers %j', (status, offer) => expect(installOffer(status)).toEqual(offer))
})
