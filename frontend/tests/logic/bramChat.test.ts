import { describe, expect, it } from 'vitest'
import { BramChat } from '../../src/logic/bramChat'
import {
  fromRecord,
  planStatusOf,
  toolStateOf,
  type AskUserPart,
  type Message,
  type StoredRecord,
} from '../../src/logic/bramMessages'

// A clock that moves 10 ms per reading, and a back-end that records every call and answers
// from a table (a function may throw to fail the call).
function setup(answers: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
  let t = 1_700_000_000_000
  const calls: Array<[string, Record<string, unknown>]> = []
  let listChanges = 0
  const chat = new BramChat({
    now: () => (t += 10),
    random: () => 0.5,
    invoke: async (cmd, args = {}) => {
      calls.push([cmd, args])
      const answer = answers[cmd]
      return answer ? answer(args) : null
    },
    listChanged: () => listChanges++,
  })
  const stored = () =>
    calls.filter(([c]) => c === 'bram_history_append').map(([, a]) => a.record as StoredRecord)
  return { chat, calls, stored, listChanges: () => listChanges, advance: (ms: number) => (t += ms) }
}

const flush = () => new Promise((r) => setTimeout(r, 0))

/** A message as the table shows it: role, state and its parts in short form. */
function brief(m: Message): string {
  const parts = m.parts.map((p) => {
    switch (p.type) {
      case 'text':
        return `text(${p.status}):${p.text}`
      case 'reasoning':
        return `reasoning(${p.status}${p.durationMs !== undefined ? ',timed' : ''}):${p.text}`
      case 'tool':
        return `tool(${p.state}${p.durationMs !== undefined ? ',timed' : ''}):${p.name}`
      case 'ask-user':
        return `ask(${p.state}):${p.question}`
    }
  })
  const body = m.role === 'user' ? m.text : parts.join(' | ')
  return `${m.role}/${m.state}${m.metadata.sessionId ? `/${m.metadata.sessionId}` : ''}: ${body}`
}

type Step =
  | ['user' | 'text' | 'final' | 'state', string]
  | ['update' | 'done' | 'turn' | 'exit' | 'question' | 'timeout', Record<string, unknown>]

function apply(chat: BramChat, step: Step) {
  if (typeof step[1] === 'string') {
    const text = step[1]
    const on = { user: chat.onUserText, text: chat.onAssistantText, final: chat.onAssistantTextFinal, state: chat.onStateChanged }
    on[step[0] as keyof typeof on].call(chat, text)
    return
  }
  const p = step[1]
  const on = {
    update: chat.onAgentUpdate,
    done: chat.onAgentDone,
    turn: chat.onAgentTurnEnded,
    exit: chat.onAgentExit,
    question: chat.onAgentQuestion,
    timeout: chat.onAgentQuestionTimeout,
  }
  on[step[0] as keyof typeof on].call(chat, p)
}

const S = 'agent-1'

// A recorded dialog: a spoken turn, the assistant's answer, then an agent task with thoughts, a
// tool call, a question, a plan and its summary. Each row gives the messages after the step.
const RECORDED: Array<{ step: Step; then: string[] }> = [
  { step: ['state', 'user-speaking'], then: [] },
  { step: ['user', '帮我整理'], then: ['user/streaming: 帮我整理'] },
  { step: ['user', '帮我整理桌面'], then: ['user/streaming: 帮我整理桌面'] },
  { step: ['state', 'thinking'], then: ['user/done: 帮我整理桌面'] },
  { step: ['text', '好的，'], then: ['user/done: 帮我整理桌面', 'assistant/streaming: text(streaming):好的，'] },
  {
    step: ['final', '好的，交给智能体。'],
    then: ['user/done: 帮我整理桌面', 'assistant/done: text(done):好的，交给智能体。'],
  },
  {
    step: ['update', { session_id: S, kind: 'agent_thought_chunk', text: '先看' }],
    then: ['user/done: 帮我整理桌面', 'assistant/done: text(done):好的，交给智能体。', `assistant/streaming/${S}: reasoning(streaming):先看`],
  },
  {
    step: ['update', { session_id: S, kind: 'agent_thought_chunk', text: '文件' }],
    then: ['user/done: 帮我整理桌面', 'assistant/done: text(done):好的，交给智能体。', `assistant/streaming/${S}: reasoning(streaming):先看文件`],
  },
  {
    step: ['update', { session_id: S, kind: 'tool_call', tool_call_id: 't1', title: '', tool_kind: 'Delete', status: 'pending', raw_input: { path: '/tmp/a' } }],
    then: ['user/done: 帮我整理桌面', 'assistant/done: text(done):好的，交给智能体。', `assistant/streaming/${S}: reasoning(done,timed):先看文件 | tool(input-streaming):删除`],
  },
  {
    step: ['question', { session_id: S, question_id: 7, question: '删除 a？', options: [{ option_id: 'yes', name: '允许', kind: 'AllowOnce' }] }],
    then: ['user/done: 帮我整理桌面', 'assistant/done: text(done):好的，交给智能体。', `assistant/streaming/${S}: reasoning(done,timed):先看文件 | tool(input-streaming):删除 | ask(open):删除 a？`],
  },
  {
    step: ['update', { session_id: S, kind: 'tool_call_update', tool_call_id: 't1', title: null, status: 'completed', raw_output: { ok: true } }],
    then: ['user/done: 帮我整理桌面', 'assistant/done: text(done):好的，交给智能体。', `assistant/streaming/${S}: reasoning(done,timed):先看文件 | tool(output-available,timed):删除 | ask(open):删除 a？`],
  },
  {
    step: ['update', { session_id: S, kind: 'subagent_tool', subagent_id: null, phase: 'pre_tool_call', tool_name: 'ls', tool_call_id: null }],
    then: ['user/done: 帮我整理桌面', 'assistant/done: text(done):好的，交给智能体。', `assistant/streaming/${S}: reasoning(done,timed):先看文件 | tool(output-available,timed):删除 | ask(open):删除 a？ | tool(input-available):↳ ls`],
  },
  {
    step: ['update', { session_id: S, kind: 'subagent_tool', subagent_id: null, phase: 'post_tool_call', tool_name: 'ls', tool_call_id: null }],
    then: ['user/done: 帮我整理桌面', 'assistant/done: text(done):好的，交给智能体。', `assistant/streaming/${S}: reasoning(done,timed):先看文件 | tool(output-available,timed):删除 | ask(open):删除 a？ | tool(output-available,timed):↳ ls`],
  },
  {
    step: ['timeout', { session_id: S, question_id: 7 }],
    then: ['user/done: 帮我整理桌面', 'assistant/done: text(done):好的，交给智能体。', `assistant/streaming/${S}: reasoning(done,timed):先看文件 | tool(output-available,timed):删除 | ask(timeout):删除 a？ | tool(output-available,timed):↳ ls`],
  },
  {
    step: ['update', { session_id: S, kind: 'agent_message_chunk', text: '整理' }],
    then: ['user/done: 帮我整理桌面', 'assistant/done: text(done):好的，交给智能体。', `assistant/streaming/${S}: reasoning(done,timed):先看文件 | tool(output-available,timed):删除 | ask(timeout):删除 a？ | tool(output-available,timed):↳ ls | text(streaming):整理`],
  },
  {
    step: ['done', { session_id: S, ok: true, summary: '整理完成' }],
    then: ['user/done: 帮我整理桌面', 'assistant/done: text(done):好的，交给智能体。', `assistant/done/${S}: reasoning(done,timed):先看文件 | tool(output-available,timed):删除 | ask(timeout):删除 a？ | tool(output-available,timed):↳ ls | text(done):整理`],
  },
]

describe('messages built from a recorded event sequence', () => {
  it('follows the dialog and the agent task step by step', () => {
    const { chat } = setup()
    chat.conversationId = 'sess-1'
    RECORDED.forEach(({ step, then }, i) => {
      apply(chat, step)
      expect(chat.messages.map(brief), `after step ${i}: ${step[0]}`).toEqual(then)
    })
    expect(chat.agents[S]).toBeUndefined() // done forgets the session
  })

  // Settling an agent message that has no parts: the event's own text stands in for them.
  it.each([
    { step: ['done', { session_id: S, ok: true, summary: '总结' }] as Step, want: `assistant/done/${S}: text(done):总结`, known: false },
    { step: ['done', { session_id: S, ok: false, error: 'prompt failed: x' }] as Step, want: `assistant/failed/${S}: text(done):prompt failed: x`, known: false },
    { step: ['turn', { session_id: S, summary: '等你回复' }] as Step, want: `assistant/done/${S}: text(done):等你回复`, known: true },
    { step: ['exit', { session_id: S, code: 137 }] as Step, want: `assistant/failed/${S}: text(done):智能体已停止（退出码 137）`, known: true },
    { step: ['exit', { session_id: S, code: null }] as Step, want: `assistant/failed/${S}: text(done):智能体已停止（退出码 ?）`, known: true },
  ])('$step.0 without parts gives "$want"', ({ step, want, known }) => {
    const { chat } = setup()
    chat.conversationId = 'sess-1'
    chat.onAgentUpdate({ session_id: S, kind: 'usage', size: 1, used: 1 }) // makes the message, adds nothing
    apply(chat, step)
    expect(chat.messages.map(brief)).toEqual([want])
    expect(S in chat.agents).toBe(known)
  })

  it('a reply after the turn ended streams into the same message again', () => {
    const { chat } = setup()
    chat.conversationId = 'sess-1'
    chat.onAgentUpdate({ session_id: S, kind: 'agent_message_chunk', text: '问题？' })
    chat.onAgentTurnEnded({ session_id: S, summary: '问题？' })
    chat.onAgentUpdate({ session_id: S, kind: 'agent_message_chunk', text: '好的' })
    expect(chat.messages.map(brief)).toEqual([`assistant/streaming/${S}: text(done):问题？ | text(streaming):好的`])
  })

  it('a task settling while another conversation is open marks its own as unread', async () => {
    const { chat } = setup({ bram_history_load: () => [] })
    chat.conversationId = 'sess-a'
    chat.onAgentUpdate({ session_id: S, kind: 'agent_message_chunk', text: 'x' })
    await chat.open('sess-b')
    chat.onAgentDone({ session_id: S, ok: true, summary: 'x' })
    expect(chat.unread).toEqual(['sess-a'])
    await chat.open('sess-a')
    expect(chat.unread).toEqual([])
  })

  it.each([
    ['in_progress', 'input-available'],
    ['running', 'input-available'],
    ['completed', 'output-available'],
    ['success', 'output-available'],
    ['failed', 'output-error'],
    ['error', 'output-error'],
    ['pending', 'input-streaming'],
    [null, 'input-streaming'],
  ])('tool status %s is %s', (status, state) => expect(toolStateOf(status)).toBe(state))

  it.each([
    ['InProgress', 'in_progress'],
    ['running', 'in_progress'],
    ['Completed', 'completed'],
    ['done', 'completed'],
    ['Pending', 'pending'],
    ['whatever', 'pending'],
  ])('plan status %s is %s', (status, want) => expect(planStatusOf(status)).toBe(want))

  it('names tools by title, else by kind, else generically', () => {
    const { chat } = setup()
    chat.conversationId = 'sess-1'
    for (const [id, title, kind] of [['1', '读取 a.txt', 'Read'], ['2', '', 'Fetch'], ['3', null, 'Other'], ['4', null, null]])
      chat.onAgentUpdate({ session_id: S, kind: 'tool_call', tool_call_id: id, title, tool_kind: kind, status: 'pending' })
    const names = chat.messages[0]!.parts.map((p) => (p.type === 'tool' ? p.name : ''))
    expect(names).toEqual(['读取 a.txt', '网页访问', '调用工具', '调用工具'])
  })
})

describe('storing the conversation', () => {
  it('stores nothing before the first user message, then the settled answers and every closed message', async () => {
    const { chat, stored, listChanges } = setup()
    chat.conversationId = 'sess-1'
    chat.onAssistantTextFinal('你好，我是 Bram') // a greeting: shown, not yet stored
    chat.onAssistantText('还在说')
    await flush()
    expect(stored()).toEqual([])
    chat.onUserText('  整理桌面 ')
    await flush()
    // Becoming persisted stores the greeting, the new turn closes the streaming answer; the
    // user's words wait for their turn to close.
    expect(stored().map((r) => [r.role, r.state, r.text])).toEqual([
      ['assistant', 'done', '你好，我是 Bram'],
      ['assistant', 'done', '还在说'],
    ])
    chat.onStateChanged('thinking')
    chat.onAgentUpdate({ session_id: S, kind: 'agent_message_chunk', text: 'agent' })
    chat.onAgentDone({ session_id: S, ok: true, summary: '' })
    chat.onStateChanged('idle')
    await flush()
    const records = stored()
    expect(records.map((r) => [r.role, r.state, r.text])).toEqual([
      ['assistant', 'done', '你好，我是 Bram'],
      ['assistant', 'done', '还在说'],
      ['user', 'done', '整理桌面'],
    ])
    const user = records[2]!
    expect(user).toMatchObject({ id: 0, session_id: 'sess-1', created_at: (user.payload as Message).createdAt })
    expect((user.payload as Message).id).toMatch(/^u-[0-9a-z]+-[0-9a-z]{4}$/)
    expect(listChanges()).toBe(1) // the list is read again after the user message
  })

  it('shows a conversation loaded again as settled', async () => {
    const streaming: Message = {
      id: 'a-1', role: 'assistant', text: '', state: 'streaming', createdAt: 5, metadata: {},
      parts: [
        { type: 'reasoning', id: 'p-1', text: 'hm', status: 'streaming', open: false, startedAt: 1 },
        { type: 'text', id: 'p-2', text: 'half', status: 'streaming' },
        { type: 'ask-user', id: 'p-3', questionId: '1', sessionId: S, question: 'ok?', options: [], state: 'open', deadlineMs: 9, answeredOption: null },
      ],
    }
    const m = fromRecord({ id: 3, session_id: 'c', msg_id: 'a-1', role: 'assistant', created_at: 5, state: 'streaming', text: 'half', payload: streaming }, 100)!
    expect(brief(m)).toBe('assistant/done: reasoning(done,timed):hm | text(done):half | ask(timeout):ok?')
  })

  it('pages by the first record and offers earlier messages only after a full page', async () => {
    const record = (i: number): StoredRecord => ({
      id: i, session_id: 'c', msg_id: `u-${i}`, role: 'user', created_at: 1000 + i, state: 'done', text: `m${i}`,
      payload: { id: `u-${i}`, role: 'user', text: `m${i}`, parts: [], state: 'done', createdAt: 1000 + i, metadata: {} },
    })
    const full = Array.from({ length: 50 }, (_, i) => record(i + 1))
    const { chat, calls } = setup({ bram_history_load: (a) => (a.beforeId === undefined ? full : []) })
    await chat.load('c')
    expect(chat.messages).toHaveLength(50)
    expect(chat.persisted).toBe(true)
    expect(chat.hasMore).toBe(true)
    await chat.loadEarlier()
    expect(calls.filter(([c]) => c === 'bram_history_load').map(([, a]) => a)).toEqual([
      { sessionId: 'c', limit: 50 },
      { sessionId: 'c', limit: 50, beforeCreatedAt: 1001, beforeId: 1 },
    ])
    expect(chat.hasMore).toBe(false)
    expect(chat.messages).toHaveLength(50)
  })

  it('a live agent message replaces its stored copy when the conversation is opened', async () => {
    const storedAgent = { id: 9, session_id: 'c', msg_id: `sub-${S}`, role: 'assistant', created_at: 1, state: 'streaming', text: '',
      payload: { id: `sub-${S}`, role: 'assistant', text: '', parts: [], state: 'streaming', createdAt: 1, metadata: { sessionId: S } } }
    const { chat } = setup({ bram_history_load: () => [storedAgent] })
    chat.conversationId = 'c'
    chat.onAgentUpdate({ session_id: S, kind: 'agent_message_chunk', text: 'live' })
    await chat.open('c')
    expect(chat.messages.map(brief)).toEqual([`assistant/streaming/${S}: text(streaming):live`])
  })
})

describe('sending and conversations', () => {
  it('starts a text dialog first, and a failed start stands in the conversation', async () => {
    const { chat, calls, stored } = setup({
      assistant_begin: () => {
        throw 'no dialog config'
      },
    })
    chat.attachments = ['a.txt', 'b.png']
    expect(await chat.sendTyped('  看看 ')).toBe(false)
    expect(chat.conversationId).toMatch(/^sess-[0-9a-z]+-[0-9a-z]{6}$/)
    expect(calls[0]).toEqual(['assistant_begin', { greeting: null, sessionId: chat.conversationId, mode: 'text' }])
    expect(calls.some(([c]) => c === 'assistant_send_text')).toBe(false)
    await flush()
    expect(chat.messages.map(brief)).toEqual(['assistant/failed: text(done):无法连接智能体。no dialog config'])
    expect(stored().map((r) => r.state)).toEqual(['failed'])
  })

  it.each([
    { text: '  hi ', files: [], sent: 'hi' },
    { text: 'hi', files: ['a.txt', 'b c.png'], sent: 'hi\n\n[附件: a.txt] [附件: b c.png]' },
    { text: '   ', files: ['a.txt'], sent: '[附件: a.txt]' },
    { text: '  ', files: [], sent: null },
  ])('typed "$text" with $files sends $sent', async ({ text, files, sent }) => {
    const { chat, calls } = setup()
    chat.connected = true
    chat.addAttachments([...files, ...files]) // each name joins once
    await chat.sendTyped(text)
    const sends = calls.filter(([c]) => c === 'assistant_send_text').map(([, a]) => a.text)
    expect(sends).toEqual(sent === null ? [] : [sent])
    expect(calls.some(([c]) => c === 'assistant_begin')).toBe(false)
  })

  it('a failed send stands as a failed answer', async () => {
    const { chat } = setup({
      assistant_send_text: () => {
        throw 'socket closed'
      },
    })
    chat.connected = true
    await chat.sendTyped('hi')
    expect(chat.messages.map(brief)).toEqual(['assistant/failed: text(done):消息未发出，仍在输入框中。socket closed'])
  })

  it('a question answered reaches the runtime, and opens again when that fails', async () => {
    let fail = true
    const { chat, calls } = setup({
      subagent_answer_question: () => {
        if (fail) throw 'no pending question'
      },
    })
    chat.conversationId = 'c'
    chat.onAgentQuestion({ session_id: S, question_id: 3, question: 'ok?', options: [{ option_id: 'allow', name: '允许' }] })
    const part = chat.messages[0]!.parts[0] as AskUserPart
    expect(part.deadlineMs - chat.messages[0]!.createdAt).toBeGreaterThanOrEqual(60000)
    await chat.answer(part, 'allow')
    expect(part.state).toBe('open')
    fail = false
    await chat.answer(part, 'allow')
    expect(part).toMatchObject({ state: 'answered', answeredOption: 'allow' })
    expect(calls.filter(([c]) => c === 'subagent_answer_question').at(-1)).toEqual([
      'subagent_answer_question',
      { sessionId: S, optionId: 'allow' },
    ])
  })

  it('clearing everything needs a second press within 3 s', async () => {
    const { chat, calls, advance } = setup()
    expect(await chat.clearAll()).toBe(false)
    advance(3100)
    expect(await chat.clearAll()).toBe(false) // too late: armed again
    advance(1000)
    expect(await chat.clearAll()).toBe(true)
    expect(calls.filter(([c]) => c === 'bram_history_clear')).toHaveLength(1)
    expect(calls.at(-1)![0]).toBe('assistant_set_current_session')
  })

  it('cancelling the running task marks its message cancelled', async () => {
    const { chat, calls } = setup()
    chat.conversationId = 'c'
    chat.onAgentUpdate({ session_id: S, kind: 'usage' })
    await chat.cancelTask()
    expect(calls).toContainEqual(['subagent_cancel_task', { sessionId: S }])
    expect(chat.messages.map(brief)).toEqual([`assistant/cancelled/${S}: text(done):（已取消）`])
  })

  it('retries the last words only while no task runs', async () => {
    const { chat, calls } = setup()
    chat.conversationId = 'c'
    chat.connected = true
    chat.onUserText('第一')
    chat.onStateChanged('active')
    chat.onAgentUpdate({ session_id: S, kind: 'agent_message_chunk', text: '…' })
    expect(await chat.retry()).toBe(false)
    chat.onAgentDone({ session_id: S, ok: true })
    expect(await chat.retry()).toBe(true)
    expect(calls.filter(([c]) => c === 'assistant_send_text')).toEqual([['assistant_send_text', { text: '第一' }]])
  })
})
