import { describe, expect, it, vi } from 'vitest'
import {
  COMMAND_POLL_MS,
  CommandMemory,
  CommandPoll,
  DETECT_REPEAT_MS,
  DetectionMemory,
  ElapsedClock,
  RecorderMachine,
  StallWatch,
  contentTypeFor,
  formatElapsed,
  importTarget,
  pickRecordingFormat,
  readyBody,
} from '../../src/logic/meetingRecorder'
import { layoutMindmap, parseMindmap } from '../../src/logic/mindmap'

describe('elapsed time', () => {
  it.each([
    { ms: 0, want: '00:00:00' },
    { ms: 999, want: '00:00:00' },
    { ms: 1000, want: '00:00:01' },
    { ms: 59_999, want: '00:00:59' },
    { ms: 61_000, want: '00:01:01' },
    { ms: 3_600_000, want: '01:00:00' },
    { ms: 36_000_000 + 3_599_000, want: '10:59:59' },
    { ms: -5, want: '00:00:00' },
  ])('$ms ms reads $want', ({ ms, want }) => {
    expect(formatElapsed(ms)).toBe(want)
  })

  it('does not count paused time, however often it pauses', () => {
    const clock = new ElapsedClock()
    clock.start(1000)
    expect(clock.elapsed(3500)).toBe(2500)
    clock.pause(3500)
    expect(clock.elapsed(10_000)).toBe(2500)
    clock.pause(11_000) // a second pause changes nothing
    clock.resume(12_000)
    expect(clock.elapsed(13_000)).toBe(3500)
    clock.resume(14_000) // resuming while running changes nothing
    clock.pause(15_000)
    clock.resume(20_000)
    expect(clock.elapsed(21_000)).toBe(6500)
  })
})

describe('recorder phases', () => {
  it('runs, asks, finalizes and returns to idle', () => {
    const r = new RecorderMachine()
    r.start('m1', '周会', 0)
    expect(r.phase).toBe('running')
    expect(() => r.start('m2', 'x', 10)).toThrow()
    expect(r.requestStop(5000)).toBe(true)
    expect(r.phase).toBe('asking')
    expect(r.busy).toBe(true)
    expect(r.paused).toBe(true)
    expect(r.requestStop(6000)).toBe(false) // a second stop while asking is ignored
    expect(r.beginFinalize(9000)).toBe(5000)
    expect(r.phase).toBe('finalizing')
    expect(() => r.start('m2', 'x', 10)).toThrow()
    r.reset()
    expect(r.busy).toBe(false)
    r.start('m2', 'x', 20_000)
    expect(r.meetingId).toBe('m2')
  })

  it('locks the duration at the stop request, after a pause, not the time spent on the question', () => {
    const r = new RecorderMachine()
    r.start('m1', 't', 0)
    expect(r.pause(4000)).toBe(true)
    expect(r.resume(10_000)).toBe(true)
    expect(r.requestStop(11_000)).toBe(true) // 4 s + 1 s recorded
    expect(r.elapsed(60_000)).toBe(5000)
    expect(r.beginFinalize(120_000)).toBe(5000)
  })

  it('stopping while paused locks the time before the pause', () => {
    const r = new RecorderMachine()
    r.start('m1', 't', 0)
    r.pause(3000)
    expect(r.requestStop(50_000)).toBe(true)
    expect(r.lockedDurationMs).toBe(3000)
  })

  it('refuses pause, resume, stop and finalize when they do not apply', () => {
    const r = new RecorderMachine()
    expect(r.pause(0)).toBe(false)
    expect(r.resume(0)).toBe(false)
    expect(r.requestStop(0)).toBe(false)
    expect(() => r.beginFinalize(0)).toThrow()
    r.start('m1', 't', 0)
    expect(r.resume(10)).toBe(false)
    expect(() => r.beginFinalize(10)).toThrow()
    r.requestStop(100)
    expect(r.resume(200)).toBe(false) // the question keeps it paused
    expect(r.pause(200)).toBe(false)
  })
})

describe('window commands', () => {
  it('handles a command that arrives twice once', () => {
    const memory = new CommandMemory()
    expect([7, 7, 8, 7, 8].map((id) => memory.accept(id))).toEqual([true, false, true, false, false])
  })

  it('remembers the last 200 ids only', () => {
    const memory = new CommandMemory(200)
    for (let id = 1; id <= 201; id++) expect(memory.accept(id)).toBe(true)
    expect(memory.accept(201)).toBe(false)
    expect(memory.accept(2)).toBe(false)
    expect(memory.accept(1)).toBe(true) // the oldest was forgotten
  })
})

describe('recording format and upload type', () => {
  it.each([
    { supported: ['audio/ogg;codecs=opus', 'audio/webm'], want: { mime: 'audio/ogg;codecs=opus', ext: 'ogg' } },
    { supported: ['audio/webm;codecs=opus', 'audio/webm', 'audio/mp4'], want: { mime: 'audio/webm;codecs=opus', ext: 'webm' } },
    { supported: ['audio/webm'], want: { mime: 'audio/webm', ext: 'webm' } },
    { supported: ['audio/mp4'], want: { mime: 'audio/mp4', ext: 'm4a' } },
    { supported: [], want: { mime: null, ext: 'ogg' } },
  ])('$supported records as $want.ext', ({ supported, want }: { supported: string[]; want: object }) => {
    expect(pickRecordingFormat((m) => supported.includes(m))).toEqual(want)
  })

  it.each([
    ['wav', 'audio/wav'],
    ['mp3', 'audio/mpeg'],
    ['ogg', 'audio/ogg'],
    ['opus', 'audio/ogg'],
    ['webm', 'audio/webm'],
    ['M4A', 'audio/mp4'],
    ['mp4', 'audio/mp4'],
    ['aac', 'audio/aac'],
    ['flac', 'audio/flac'],
    ['exe', 'application/octet-stream'],
    ['', 'application/octet-stream'],
  ])('.%s uploads as %s', (ext, want) => {
    expect(contentTypeFor(ext)).toBe(want)
  })

  it.each([
    { path: '/home/a/周会 录音.MP3', want: { ext: 'mp3', title: '周会 录音' } },
    { path: '/tmp/a.b.flac', want: { ext: 'flac', title: 'a.b' } },
    { path: '/tmp/clip.webm', want: { error: '不支持的格式 .webm。请选 wav / mp3 / opus / ogg / m4a / aac / flac 文件。' } },
    { path: '/tmp/noext', want: { error: '不支持的格式 .。请选 wav / mp3 / opus / ogg / m4a / aac / flac 文件。' } },
  ])('import of $path', ({ path, want }) => {
    expect(importTarget(path)).toEqual(want)
  })
})

describe('meeting-application detection', () => {
  it('reports the same application again only after five minutes, another one at once', () => {
    const d = new DetectionMemory()
    expect(d.report('us.zoom.xos', 0)).toBe(true)
    expect(d.report('us.zoom.xos', DETECT_REPEAT_MS - 1)).toBe(false)
    expect(d.report('com.microsoft.teams', DETECT_REPEAT_MS - 1)).toBe(true)
    expect(d.report('us.zoom.xos', DETECT_REPEAT_MS)).toBe(true)
    expect(d.report('us.zoom.xos', DETECT_REPEAT_MS + 10)).toBe(false)
    d.forget() // another application came to the front meanwhile
    expect(d.report('us.zoom.xos', DETECT_REPEAT_MS + 20)).toBe(true)
  })
})

describe('upload stall', () => {
  it('a slow upload that keeps moving never stalls; a still one does after 30 s', () => {
    const w = new StallWatch(0)
    for (let t = 5000; t <= 120_000; t += 5000) {
      w.progress(t, t) // a little more each check
      expect(w.stalled(t)).toBe(false)
    }
    w.progress(120_000, 125_000) // nothing new
    expect(w.stalled(149_999)).toBe(false)
    expect(w.stalled(150_000)).toBe(true)
  })
})

describe('ready notification', () => {
  it.each([
    { tldr: '结论', ms: 0, want: '结论' },
    { tldr: '字'.repeat(80), ms: 0, want: '字'.repeat(80) },
    { tldr: '字'.repeat(81), ms: 0, want: `${'字'.repeat(80)}…` },
    { tldr: null, ms: 185_000, want: '3 分钟 · 摘要、待办、思维导图已生成' },
    { tldr: '', ms: 59_000, want: '0 分钟 · 摘要、待办、思维导图已生成' },
  ])('tldr $tldr and $ms ms', ({ tldr, ms, want }) => {
    expect(readyBody(tldr, ms)).toBe(want)
  })

  it('tells the minutes in English too', () => expect(readyBody(null, 185_000, 'en')).toBe('3 min · summary, to-dos and mind map are ready'))
})

describe('mind map', () => {
  it('nests headings and list items and centres parents on their children', () => {
    const tree = parseMindmap('```markdown\n# 会议\n## 报价\n- 发报价\n  - 周五前\n- 复核\n## 招聘\n```')
    expect(tree).toEqual({
      text: '会议',
      children: [
        { text: '报价', children: [{ text: '发报价', children: [{ text: '周五前', children: [] }] }, { text: '复核', children: [] }] },
        { text: '招聘', children: [] },
      ],
    })
    const { nodes } = layoutMindmap(tree!, 100, 10)
    const at = (text: string) => nodes.find((n) => n.text === text)!
    expect(nodes).toHaveLength(6)
    expect(at('周五前')).toMatchObject({ depth: 3, x: 300, y: 0 })
    expect(at('复核').y).toBe(10)
    expect(at('招聘').y).toBe(20)
    expect(at('报价').y).toBe(5)
    expect(at('会议').y).toBe(12.5)
    expect(nodes[at('周五前').parent!]?.text).toBe('发报价')
  })

  it('has nothing to draw without headings or items', () => {
    expect(parseMindmap('')).toBeNull()
    expect(parseMindmap('```markdown\n```')).toBeNull()
    expect(parseMindmap('plain text only')).toBeNull()
  })
})

describe('command poll', () => {
  it('asks only while a recording is under way, once per period however often it is told', () => {
    vi.useFakeTimers()
    try {
      let asked = 0
      const poll = new CommandPoll(() => asked++)
      poll.follow(false)
      vi.advanceTimersByTime(10 * COMMAND_POLL_MS)
      expect(asked).toBe(0)

      // The recorder reports its state on every tick of a recording, not only on changes.
      poll.follow(true)
      poll.follow(true)
      vi.advanceTimersByTime(4 * COMMAND_POLL_MS)
      expect(asked).toBe(4)

      poll.follow(false)
      vi.advanceTimersByTime(10 * COMMAND_POLL_MS)
      expect(asked).toBe(4)
      expect(poll.polling).toBe(false)

      poll.follow(true)
      vi.advanceTimersByTime(COMMAND_POLL_MS)
      expect(asked).toBe(5)
      poll.follow(false)
    } finally {
      vi.useRealTimers()
    }
  })
})
