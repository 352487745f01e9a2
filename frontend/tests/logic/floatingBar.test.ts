import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { FloatingBarModel, levelBars } from '../../src/logic/floatingBar'
import { AVERAGE_KEY } from '../../src/logic/progress'

// A bar on a fake clock; `calls` lists the back-end commands it sent, `hidden` its self-hides.
function setup(average?: number) {
  const calls: Array<[string, unknown]> = []
  let hidden = 0
  const store = new Map<string, string>()
  if (average !== undefined) store.set(AVERAGE_KEY, String(average))
  const bar = new FloatingBarModel({
    invoke: async (cmd, args) => {
      calls.push([cmd, args])
      if (cmd === 'get_config') return { hotkey: { dictate_keys: ['right_option'] } }
      if (cmd === 'hub_is_visible') return false
      return null
    },
    hide: () => {
      hidden++
    },
    now: () => Date.now(),
    storage: { getItem: (k) => store.get(k) ?? null, setItem: (k, v) => void store.set(k, v) },
  })
  const send = (...events: Array<[string, unknown]>) => events.forEach(([e, p]) => bar.onEvent(e, p))
  const sent = (cmd: string) => calls.filter(([c]) => c === cmd)
  return { bar, s: bar.state, send, sent, store, hiddenCount: () => hidden }
}

describe('floating bar', () => {
  beforeEach(() => {
    vi.useFakeTimers()
  })
  afterEach(() => {
    vi.useRealTimers()
  })

  const dictation: Array<[string, unknown]> = [
    ['session:mode', 'transcript'],
    ['session:state-changed', 'connecting_asr'],
    ['session:state-changed', 'recording'],
    ['session:state-changed', 'finalizing_asr'],
  ]

  it.each([
    { average: 1000, processing: 1000, before: 98 * (1 - Math.exp(-5)), stored: '1000' },
    { average: 1000, processing: 2000, before: 98.5, stored: '1300' },
    { average: 2000, processing: 500, before: 98 * (1 - Math.exp(-1.25)), stored: '1100' },
  ])(
    'a processing step of $processing ms (average $average ms) shows $before % before completion',
    ({ average, processing, before, stored }) => {
      const { s, send, store, hiddenCount } = setup(average)
      send(...dictation)
      expect(s.progress).toBe(0)
      vi.advanceTimersByTime(processing)
      expect(s.progress).toBeCloseTo(before, 0)
      send(['session:state-changed', 'correcting'], ['session:state-changed', 'completed'])
      expect(s.progress).toBe(100)
      expect(s.session).toBe('idle')
      expect(s.mode).toBe('transcript')
      expect(store.get(AVERAGE_KEY)).toBe(stored)
      vi.advanceTimersByTime(1999)
      expect(hiddenCount()).toBe(0)
      vi.advanceTimersByTime(1)
      expect(hiddenCount()).toBe(1)
    },
  )

  it.each([
    { name: 'dictation', start: dictation, limit: 45000, cmd: 'session_cancel' },
    {
      name: 'assistant',
      start: [
        ['assistant:state-changed', 'connecting'],
        ['assistant:state-changed', 'active'],
        ['assistant:state-changed', 'thinking'],
      ] as Array<[string, unknown]>,
      limit: 120000,
      cmd: 'assistant_end',
    },
  ])('a $name processing step that never completes is ended after $limit ms', ({ start, limit, cmd }) => {
    const { s, send, sent, hiddenCount } = setup()
    send(...start)
    vi.advanceTimersByTime(limit - 1)
    expect(sent(cmd)).toHaveLength(0)
    expect(s.session).not.toBe('failed')
    vi.advanceTimersByTime(1)
    expect(sent(cmd)).toHaveLength(1)
    expect(s.session).toBe('failed')
    vi.advanceTimersByTime(1200)
    expect(s.session).toBe('idle')
    expect(s.mode).toBe('transcript')
    vi.advanceTimersByTime(2000)
    expect(hiddenCount()).toBe(1)
  })

  it('a dictation that moves on to pasting is not cancelled by the limit', () => {
    const { send, sent } = setup()
    send(...dictation, ['session:state-changed', 'pasting'])
    vi.advanceTimersByTime(60000)
    expect(sent('session_cancel')).toHaveLength(0)
  })

  it('shows cancelled for 1.5 s even when the back-end reports idle at once', () => {
    const { bar, s, send, sent, hiddenCount } = setup()
    send(['session:mode', 'transcript'], ['session:state-changed', 'recording'])
    bar.cancel()
    send(['session:state-changed', 'idle'])
    expect(sent('session_cancel')).toHaveLength(1)
    expect(s.session).toBe('cancelled')
    vi.advanceTimersByTime(1499)
    expect(s.session).toBe('cancelled')
    vi.advanceTimersByTime(1)
    expect(s.session).toBe('idle')
    vi.advanceTimersByTime(2000)
    expect(hiddenCount()).toBe(1)
  })

  it('stays shown when a new dictation begins within 2 s of idle', () => {
    const { s, send, hiddenCount } = setup()
    send(['session:state-changed', 'idle'])
    vi.advanceTimersByTime(1000)
    send(['session:state-changed', 'connecting_asr'])
    vi.advanceTimersByTime(5000)
    expect(hiddenCount()).toBe(0)
    expect(s.session).toBe('connecting_asr')
  })

  it('failed returns to idle after 1200 ms', () => {
    const { s, send } = setup()
    send(['session:mode', 'translate'], ['session:state-changed', 'recording'], ['session:state-changed', 'failed'])
    expect(s.session).toBe('failed')
    vi.advanceTimersByTime(1200)
    expect(s.session).toBe('idle')
    expect(s.mode).toBe('transcript')
  })

  it.each([
    { when: 'at the start', before: [] as Array<[string, unknown]>, after: [['session:state-changed', 'idle']] },
    {
      when: 'while recording',
      before: [['session:state-changed', 'recording']] as Array<[string, unknown]>,
      after: [['session:state-changed', 'finalizing_asr'], ['session:state-changed', 'failed']],
    },
    {
      when: 'after the text went in',
      before: [['session:state-changed', 'completed']] as Array<[string, unknown]>,
      after: [],
    },
  ])('a failure $when keeps its reason shown for 3.5 s, then hides', ({ before, after }) => {
    const { s, send, hiddenCount } = setup()
    send(['session:mode', 'transcript'], ...before)
    send(['session:failure', { reason: 'relay_lost', message: 'ASR relay connection lost: x' }], ...(after as Array<[string, unknown]>))
    expect([s.session, s.reason, s.reasonMessage]).toEqual(['failed', 'relay_lost', 'ASR relay connection lost: x'])
    vi.advanceTimersByTime(3499)
    expect(s.session).toBe('failed')
    vi.advanceTimersByTime(1)
    expect([s.session, s.reason]).toEqual(['idle', ''])
    vi.advanceTimersByTime(2000)
    expect(hiddenCount()).toBe(1)
  })

  it('an unknown reason is shown as a failure all the same, and a new session ends it', () => {
    const { s, send } = setup()
    send(['session:failure', { reason: 'gremlins' }])
    expect([s.session, s.reason]).toEqual(['failed', 'unknown'])
    send(['session:mode', 'transcript'], ['session:state-changed', 'connecting_asr'])
    expect([s.session, s.reason]).toEqual(['connecting_asr', ''])
  })

  it('a paste that was not taken leaves the copy dialog, sized for its text, over the failure', () => {
    const { bar, s, send, sent, hiddenCount } = setup()
    send(...dictation, ['session:failure', { reason: 'paste_not_taken', message: 'paste failed: x' }])
    send(['session:paste-failed', 'a long text'], ['session:state-changed', 'completed'], ['session:state-changed', 'failed'])
    expect([s.session, s.copyText]).toEqual(['copy_dialog', 'a long text'])
    bar.fitCopyDialog(230.4)
    expect(sent('resize_floating_bar').at(-1)?.[1]).toEqual({ width: 280, height: 243 })
    bar.fitCopyDialog(5000)
    expect(sent('resize_floating_bar').at(-1)?.[1]).toEqual({ width: 280, height: 420 })
    bar.fitCopyDialog(40)
    expect(sent('resize_floating_bar').at(-1)?.[1]).toEqual({ width: 280, height: 150 })
    vi.advanceTimersByTime(60000)
    expect(hiddenCount()).toBe(0)
    expect(s.session).toBe('copy_dialog')
    bar.closeCopyDialog()
    expect(hiddenCount()).toBe(1)
    expect(sent('resize_floating_bar').at(-1)?.[1]).toEqual({ width: 280, height: 90 })
  })

  it('shows cancel and done 250 ms after recording starts, and only while it lasts', () => {
    const { s, send } = setup()
    send(['session:state-changed', 'recording'])
    vi.advanceTimersByTime(249)
    expect(s.buttons).toBe(false)
    vi.advanceTimersByTime(1)
    expect(s.buttons).toBe(true)
    send(['session:state-changed', 'finalizing_asr'])
    expect(s.buttons).toBe(false)
  })

  it('keeps a text that could not be inserted until it is copied', async () => {
    const { bar, s, send, sent, hiddenCount } = setup()
    send(...dictation, ['session:paste-failed', 'hello there'], ['session:state-changed', 'idle'])
    expect(sent('resize_floating_bar').at(-1)?.[1]).toEqual({ width: 280, height: 150 })
    vi.advanceTimersByTime(10000)
    expect(hiddenCount()).toBe(0)
    expect(s.session).toBe('copy_dialog')
    expect(s.copyText).toBe('hello there')
    await bar.copy()
    expect(sent('copy_to_clipboard')).toEqual([['copy_to_clipboard', { text: 'hello there' }]])
    expect(s.copied).toBe(true)
    vi.advanceTimersByTime(600)
    expect(s.copyText).toBeNull()
    expect(hiddenCount()).toBe(1)
    expect(sent('resize_floating_bar').at(-1)?.[1]).toEqual({ width: 280, height: 90 })
  })

  it('a new session closes the copy dialog and clears the texts', () => {
    const { s, send } = setup()
    send(['session:translation-target', 'English'], ['session:interim-text', 'hel'], ['session:paste-failed', 'x'])
    send(['session:mode', 'translate'])
    expect(s.copyText).toBeNull()
    expect(s.interim).toBe('')
    expect(s.target).toBe('')
    expect(s.mode).toBe('translate')
  })

  it('asks for the hint size while warming up, but not in assistant mode or once closed', async () => {
    const { bar, send, sent } = setup()
    await bar.start()
    const lastSize = () => sent('resize_floating_bar').at(-1)?.[1]
    send(['fsm:state-changed', 'prewarming_hint'])
    expect(bar.hintShown).toBe(true)
    expect(lastSize()).toEqual({ width: 280, height: 180 })
    bar.closeHint()
    expect(bar.hintShown).toBe(false)
    expect(lastSize()).toEqual({ width: 280, height: 90 })
    send(['fsm:state-changed', 'idle'], ['assistant:state-changed', 'connecting'], ['fsm:state-changed', 'prewarming_hint'])
    expect(bar.hintShown).toBe(false)
    expect(bar.state.dictateKeys).toEqual(['right_option'])
  })

  it('follows an assistant turn', () => {
    const { bar, s, send } = setup()
    send(['assistant:state-changed', 'connecting'])
    expect([s.mode, s.session, bar.assistantLabel]).toEqual(['assistant', 'connecting_asr', 'connecting'])
    send(['assistant:state-changed', 'user-speaking'], ['assistant:user-text', 'what time is it'])
    expect([s.session, s.userText, bar.assistantLabel]).toEqual(['recording', 'what time is it', 'levels'])
    send(['session:state-changed', 'failed']) // dictation events do not apply to an assistant turn
    expect(s.session).toBe('recording')
    send(['assistant:state-changed', 'thinking'])
    expect(bar.assistantLabel).toBe('thinking')
    send(['assistant:assistant-text', 'It is noon.'])
    expect([s.userText, s.answered]).toEqual(['', true])
    send(['assistant:state-changed', 'idle'])
    expect([s.mode, s.session, s.answered]).toEqual(['transcript', 'idle', false])
  })

  it('in assistant mode the buttons end the turn and open the task', () => {
    const { bar, send, sent } = setup()
    send(['assistant:state-changed', 'connecting'])
    vi.advanceTimersByTime(250)
    expect(bar.state.buttons).toBe(true)
    bar.cancel()
    bar.done()
    bar.pillClicked()
    expect(sent('assistant_end')).toHaveLength(1)
    expect(sent('open_bram_with_active_task')).toHaveLength(2)
    expect(sent('session_cancel')).toHaveLength(0)
  })

  it('tracks an agent task from its updates', () => {
    const { bar, s, send } = setup()
    send(['assistant:state-changed', 'connecting'])
    send(['subagent:update', { kind: 'plan', entries: [
      { content: 'first', status: 'Completed' },
      { content: 'second', status: 'InProgress' },
      { content: 'third', status: 'Pending' },
    ] }])
    expect(s.task?.text).toBe('second')
    send(['subagent:update', { kind: 'tool_call', tool_call_id: 'a', title: '  Web Search  ', status: 'InProgress' }])
    expect(bar.assistantLabel).toBe('searching')
    send(['subagent:update', { kind: 'tool_call_update', tool_call_id: 'a', title: null, status: 'Completed' }])
    send(['subagent:update', { kind: 'tool_call', tool_call_id: 'b', title: 'Read file', status: 'Failed' }])
    expect(s.task?.rounds).toEqual([
      { id: 'a', title: 'Web Search', status: 'success' },
      { id: 'b', title: 'Read file', status: 'failed' },
    ])
    expect(bar.assistantLabel).toBe('task')
    vi.advanceTimersByTime(3000)
    expect(s.task?.seconds).toBe(3)
    send(['subagent:done', { ok: false, summary: 'gave up' }])
    expect([s.task?.state, s.task?.summary]).toEqual(['failed', 'gave up'])
    vi.advanceTimersByTime(3000)
    expect(s.task).toBeNull()
  })

  it('an agent process exit fails only a running task', () => {
    const { s, send } = setup()
    send(['subagent:update', { kind: 'session_info', title: 'Book a table' }])
    expect([s.task?.state, s.task?.text]).toEqual(['running', 'Book a table'])
    send(['subagent:exit', { code: 1, signal: null }])
    expect(s.task?.state).toBe('failed')
  })

  it.each([
    { level: 0, middle: 0.15 },
    { level: 0.02, middle: 1 }, // (50 × 0.02)^0.4 = 1
    { level: 1, middle: 1 },
  ])('level $level lifts the middle bar to $middle', ({ level, middle }) => {
    const bars = levelBars(level, 9)
    expect(bars[4]).toBeCloseTo(middle)
    expect(bars[0]!).toBeLessThanOrEqual(bars[4]!)
  })
})
