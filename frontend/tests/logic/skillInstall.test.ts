import { describe, expect, it } from 'vitest'
import { SkillInstallFlow, confirmText, readSkillRequest, type SkillRequest } from '../../src/logic/skillInstall'

describe('the pending skill request', () => {
  it.each([
    { pending: { slug: 'notes', version: '1.2.0' }, want: { slug: 'notes', version: '1.2.0' } },
    { pending: { slug: '  notes ', version: ' 1.2.0\n' }, want: { slug: 'notes', version: '1.2.0' } },
    { pending: { slug: 'notes' }, want: null },
    { pending: { slug: 'notes', version: '   ' }, want: null },
    { pending: { slug: '', version: '1' }, want: null },
    { pending: { slug: 'notes', version: 3 }, want: null },
    { pending: null, want: null },
    { pending: 'notes', want: null },
  ])('$pending', ({ pending, want }) => {
    expect(readSkillRequest(pending)).toEqual(want)
  })

  it('asks with the slug quoted and the version after a v', () => {
    expect(confirmText({ slug: 'team/notes', version: '2.0' })).toBe('安装技能 "team/notes" v2.0？')
  })
})

// The back-end's pending slot and a user whose answers the test releases one by one.
function rig(answers: { confirm?: boolean; installError?: string } = {}) {
  const pending: unknown[] = []
  const asked: string[] = []
  const installed: SkillRequest[] = []
  const reports: Array<[string, boolean]> = []
  let release: ((yes: boolean) => void) | null = null
  const flow = new SkillInstallFlow({
    take: async () => pending.shift() ?? null,
    confirm: (_request, text) => {
      asked.push(text)
      if (answers.confirm !== undefined) return Promise.resolve(answers.confirm)
      return new Promise((resolve) => (release = resolve))
    },
    install: async (request) => {
      installed.push(request)
      if (answers.installError) throw answers.installError
      return request.slug
    },
    report: (text, ok) => reports.push([text, ok]),
  })
  const answer = async (yes: boolean) => {
    const r = release
    release = null
    r?.(yes)
    await new Promise((resolve) => setTimeout(resolve, 0))
  }
  return { flow, pending, asked, installed, reports, answer }
}

describe('handling skill requests', () => {
  it.each([
    { name: 'confirmed and installed', answers: { confirm: true }, installs: 1, report: [['已安装 "notes"', true]] },
    {
      name: 'confirmed, the install fails',
      answers: { confirm: true, installError: 'download notes v1: HTTP 404 Not Found' },
      installs: 1,
      report: [['技能未能安装。服务上找不到所需的内容。请稍后再试。', false]],
    },
    { name: 'declined', answers: { confirm: false }, installs: 0, report: [] },
  ])('$name', async ({ answers, installs, report }) => {
    const r = rig(answers)
    r.pending.push({ slug: 'notes', version: '1' })
    await r.flow.check()
    expect(r.asked).toEqual(['安装技能 "notes" v1？'])
    expect(r.installed).toHaveLength(installs)
    expect(r.reports).toEqual(report)
  })

  it('does nothing for a request without a version or without any request', async () => {
    const r = rig({ confirm: true })
    r.pending.push({ slug: 'notes', version: ' ' })
    await r.flow.check()
    await r.flow.check()
    expect(r.asked).toEqual([])
    expect(r.installed).toEqual([])
  })

  it('takes a request that came during another only after that one is done', async () => {
    const r = rig()
    r.pending.push({ slug: 'first', version: '1' })
    const running = r.flow.check()
    await new Promise((resolve) => setTimeout(resolve, 0))
    expect(r.asked).toEqual(['安装技能 "first" v1？'])

    // A second link while the first question is open: it stays pending.
    r.pending.push({ slug: 'second', version: '2' })
    await r.flow.check()
    expect(r.pending).toHaveLength(1)
    expect(r.asked).toHaveLength(1)

    await r.answer(true)
    expect(r.asked).toEqual(['安装技能 "first" v1？', '安装技能 "second" v2？'])
    await r.answer(false)
    await running
    expect(r.installed.map((i) => i.slug)).toEqual(['first'])
    expect(r.pending).toEqual([])
  })
})
