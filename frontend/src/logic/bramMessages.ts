// The agent workspace's conversation: message records built from the voice assistant's and the
// agent runtime's events, the records stored as the payload of the agent history, and the
// mapping of the runtime's statuses. Pure: time, randomness and storage come from outside.

export type MessageState = 'streaming' | 'done' | 'failed' | 'cancelled'
export type ToolState = 'input-streaming' | 'input-available' | 'output-available' | 'output-error'

export interface TextPart {
  type: 'text'
  id: string
  text: string
  status: 'streaming' | 'done'
}
export interface ReasoningPart {
  type: 'reasoning'
  id: string
  text: string
  status: 'streaming' | 'done'
  open: boolean
  startedAt: number
  durationMs?: number
}
export interface ToolPart {
  type: 'tool'
  id: string
  toolCallId: string
  name: string
  state: ToolState
  input: unknown
  output: unknown
  error: string | null
  startedAt: number
  durationMs?: number
}
export interface QuestionOption {
  id: string
  name: string
  kind: string
}
export interface AskUserPart {
  type: 'ask-user'
  id: string
  questionId: string
  sessionId: string
  question: string
  options: QuestionOption[]
  state: 'open' | 'answered' | 'timeout'
  deadlineMs: number
  answeredOption: string | null
}
export type Part = TextPart | ReasoningPart | ToolPart | AskUserPart

export interface Message {
  id: string
  role: 'user' | 'assistant'
  text: string
  parts: Part[]
  state: MessageState
  createdAt: number
  metadata: { sessionId?: string }
}

/** What `bram_history_append` takes and `bram_history_load` gives back. */
export interface StoredRecord {
  id: number
  session_id: string
  msg_id: string
  role: string
  created_at: number
  state: string
  text: string
  payload: unknown
}

export interface PlanEntry {
  content: string
  status: 'pending' | 'in_progress' | 'completed'
  priority: string
}

export const HISTORY_PAGE = 50
export const QUESTION_TIMEOUT_MS = 60000
export const CLEAR_ARM_MS = 3000

export interface Clock {
  now: () => number
  random: () => number
}

const BASE36 = '0123456789abcdefghijklmnopqrstuvwxyz'

function randomChars(clock: Clock, n: number): string {
  let out = ''
  for (let i = 0; i < n; i++) out += BASE36[Math.floor(clock.random() * 36) % 36]
  return out
}

/** A message or part id: "u", "a" or "p", the time in base 36 and four random characters. */
export function makeId(prefix: 'u' | 'a' | 'p', clock: Clock): string {
  return `${prefix}-${clock.now().toString(36)}-${randomChars(clock, 4)}`
}

export function makeConversationId(clock: Clock): string {
  return `sess-${clock.now().toString(36)}-${randomChars(clock, 6)}`
}

export const agentMessageId = (sessionId: string): string => `sub-${sessionId}`

export function toolStateOf(status: unknown): ToolState {
  switch (status) {
    case 'in_progress':
    case 'running':
      return 'input-available'
    case 'completed':
    case 'success':
      return 'output-available'
    case 'failed':
    case 'error':
      return 'output-error'
    default:
      return 'input-streaming'
  }
}

export function planStatusOf(status: unknown): PlanEntry['status'] {
  // The runtime names the statuses both ways ("InProgress" and "in_progress").
  const s = typeof status === 'string' ? status.replace(/([a-z])([A-Z])/g, '$1_$2').toLowerCase() : ''
  if (s === 'in_progress' || s === 'running') return 'in_progress'
  if (s === 'completed' || s === 'done') return 'completed'
  return 'pending'
}

const TOOL_KIND_NAMES: Record<string, string> = {
  Read: '读取文件',
  Edit: '编辑文件',
  Delete: '删除',
  Move: '移动',
  Search: '搜索',
  Execute: '执行',
  Think: '思考',
  Fetch: '网页访问',
  SwitchMode: '切换模式',
}

const UNNAMED_TOOL = '调用工具'
const UNNAMED_SUBAGENT_TOOL = '子任务工具'

export function toolName(title: unknown, kind: unknown): string {
  if (typeof title === 'string' && title !== '') return title
  if (typeof kind === 'string' && TOOL_KIND_NAMES[kind]) return TOOL_KIND_NAMES[kind]
  return UNNAMED_TOOL
}

/** What a name the chat gave a tool step itself stands for: a tool kind, or no name at all. */
export type ToolStepKind = keyof typeof TOOL_KIND_NAMES | 'Unnamed' | 'UnnamedSubagent'

const OWN_STEP_NAMES = new Map<string, ToolStepKind>([
  ...Object.entries(TOOL_KIND_NAMES).map(([kind, name]) => [name, kind] as [string, ToolStepKind]),
  [UNNAMED_TOOL, 'Unnamed'],
  [UNNAMED_SUBAGENT_TOOL, 'UnnamedSubagent'],
])

/**
 * A tool step's stored name as the page shows it: the names the chat gives steps itself are
 * stored in one language and shown in the page's (by `label`); any other name came from the
 * runtime and is shown as it is.
 */
export function toolStepLabel(name: string, label: (kind: ToolStepKind) => string): string {
  const delegated = name.startsWith('↳ ')
  const bare = delegated ? name.slice(2) : name
  const kind = OWN_STEP_NAMES.get(bare)
  const shown = kind ? label(kind) : bare
  return delegated ? `↳ ${shown}` : shown
}

export type PermissionKind = 'allow_once' | 'allow_always' | 'reject_once' | 'reject_always'

/** The permission kind of an option ("allow_once" or "AllowOnce"), when it is one of the four. */
export function permissionKind(option: QuestionOption): PermissionKind | null {
  const kind = option.kind.replace(/([a-z])([A-Z])/g, '$1_$2').toLowerCase()
  return kind === 'allow_once' || kind === 'allow_always' || kind === 'reject_once' || kind === 'reject_always'
    ? kind
    : null
}

const isOutput = (s: ToolState) => s === 'output-available' || s === 'output-error'

/** The text a stored record carries: a user's trimmed words, or the joined text parts. */
export function messageText(m: Message): string {
  if (m.role === 'user') return m.text.trim()
  return m.parts
    .filter((p): p is TextPart => p.type === 'text')
    .map((p) => p.text)
    .join('')
    .trim()
}

export function toRecord(conversationId: string, m: Message): StoredRecord {
  return {
    id: 0,
    session_id: conversationId,
    msg_id: m.id,
    role: m.role,
    created_at: m.createdAt,
    state: m.state,
    text: messageText(m),
    payload: m,
  }
}

/** Streaming text and reasoning parts become done; reasoning learns how long it took. */
export function closeParts(m: Message, now: number): void {
  for (const p of m.parts) {
    if (p.type === 'text' && p.status === 'streaming') p.status = 'done'
    if (p.type === 'reasoning' && p.status === 'streaming') {
      p.status = 'done'
      p.durationMs = Math.max(0, now - p.startedAt)
    }
  }
}

/** A message read back from the history: nothing streams, no question is still open. */
export function fromRecord(record: StoredRecord, now: number): Message | null {
  const p = record.payload as Partial<Message> | null
  if (!p || typeof p !== 'object' || typeof p.id !== 'string') return null
  const m: Message = {
    id: p.id,
    role: p.role === 'user' ? 'user' : 'assistant',
    text: typeof p.text === 'string' ? p.text : '',
    parts: Array.isArray(p.parts) ? (p.parts as Part[]) : [],
    state: (p.state as MessageState) ?? 'done',
    createdAt: typeof p.createdAt === 'number' ? p.createdAt : record.created_at,
    metadata: p.metadata && typeof p.metadata === 'object' ? p.metadata : {},
  }
  closeParts(m, now)
  for (const part of m.parts) if (part.type === 'ask-user' && part.state === 'open') part.state = 'timeout'
  if (m.state === 'streaming') m.state = 'done'
  return m
}

function lastPart(m: Message): Part | undefined {
  return m.parts[m.parts.length - 1]
}

function closeStreaming(m: Message, type: 'text' | 'reasoning', now: number): void {
  const last = lastPart(m)
  if (!last || last.type !== type || last.status !== 'streaming') return
  last.status = 'done'
  if (last.type === 'reasoning') last.durationMs = Math.max(0, now - last.startedAt)
}

/** Appends a text chunk: to a streaming last text part, else as a new one. */
export function appendText(m: Message, chunk: string, clock: Clock): void {
  const last = lastPart(m)
  if (last?.type === 'text' && last.status === 'streaming') {
    last.text += chunk
    return
  }
  closeStreaming(m, 'reasoning', clock.now())
  m.parts.push({ type: 'text', id: makeId('p', clock), text: chunk, status: 'streaming' })
}

export function appendThought(m: Message, chunk: string, clock: Clock): void {
  const last = lastPart(m)
  if (last?.type === 'reasoning' && last.status === 'streaming') {
    last.text += chunk
    return
  }
  closeStreaming(m, 'text', clock.now())
  m.parts.push({
    type: 'reasoning',
    id: makeId('p', clock),
    text: chunk,
    status: 'streaming',
    open: false,
    startedAt: clock.now(),
  })
}

interface ToolChange {
  toolCallId: string
  name: string
  nameGiven: boolean
  state: ToolState | null
  input?: unknown
  output?: unknown
}

function applyTool(m: Message, c: ToolChange, clock: Clock): void {
  let part: ToolPart | undefined
  for (let i = m.parts.length - 1; i >= 0; i--) {
    const p = m.parts[i]
    if (p?.type === 'tool' && p.toolCallId === c.toolCallId) {
      part = p
      break
    }
  }
  const now = clock.now()
  if (!part) {
    closeStreaming(m, 'reasoning', now)
    closeStreaming(m, 'text', now)
    part = {
      type: 'tool',
      id: makeId('p', clock),
      toolCallId: c.toolCallId,
      name: c.name,
      state: c.state ?? 'input-streaming',
      input: c.input ?? null,
      output: c.output ?? null,
      error: null,
      startedAt: now,
    }
    m.parts.push(part)
  } else {
    if (c.nameGiven) part.name = c.name
    if (c.state) part.state = c.state
    if (c.input !== undefined && c.input !== null) part.input = c.input
    if (c.output !== undefined && c.output !== null) part.output = c.output
  }
  if (part.state === 'output-error' && part.error === null && part.output != null)
    part.error = typeof part.output === 'string' ? part.output : JSON.stringify(part.output)
  if (isOutput(part.state) && part.durationMs === undefined) part.durationMs = Math.max(0, now - part.startedAt)
}

type Payload = Record<string, unknown>
const str = (v: unknown): string => (typeof v === 'string' ? v : '')

/**
 * Applies one `subagent:update` payload to the session's message. Gives the plan entries when
 * the update was a plan, else null.
 */
export function applyAgentUpdate(m: Message, u: Payload, clock: Clock): PlanEntry[] | null {
  switch (u.kind) {
    case 'agent_message_chunk':
      appendText(m, str(u.text), clock)
      return null
    case 'agent_thought_chunk':
      appendThought(m, str(u.text), clock)
      return null
    case 'tool_call':
    case 'tool_call_update': {
      const hasTitle = typeof u.title === 'string' && u.title !== ''
      applyTool(
        m,
        {
          toolCallId: str(u.tool_call_id),
          name: toolName(u.title, u.tool_kind),
          nameGiven: hasTitle,
          state: u.kind === 'tool_call' || u.status != null ? toolStateOf(u.status) : null,
          input: u.raw_input,
          output: u.raw_output,
        },
        clock,
      )
      return null
    }
    case 'subagent_tool': {
      const sub = str(u.subagent_id) || 'sa'
      const key = `${sub}:${str(u.tool_call_id) || str(u.tool_name)}`
      const tool = str(u.tool_name)
      applyTool(
        m,
        {
          toolCallId: key,
          name: `↳ ${tool || UNNAMED_SUBAGENT_TOOL}`,
          nameGiven: true,
          state: u.phase === 'post_tool_call' ? 'output-available' : 'input-available',
        },
        clock,
      )
      return null
    }
    case 'plan':
      return (Array.isArray(u.entries) ? (u.entries as Payload[]) : []).map((e) => ({
        content: str(e.content),
        status: planStatusOf(e.status),
        priority: str(e.priority),
      }))
    default:
      return null
  }
}

export function newAgentMessage(sessionId: string, clock: Clock): Message {
  return {
    id: agentMessageId(sessionId),
    role: 'assistant',
    text: '',
    parts: [],
    state: 'streaming',
    createdAt: clock.now(),
    metadata: { sessionId },
  }
}

/** Settles an agent message: its parts close and, without parts, the text stands alone. */
export function settleAgent(m: Message, state: MessageState, text: string | null, clock: Clock): void {
  closeParts(m, clock.now())
  if (m.parts.length === 0 && text) m.parts.push({ type: 'text', id: makeId('p', clock), text, status: 'done' })
  m.state = state
}

export function addQuestion(m: Message, q: Payload, clock: Clock): AskUserPart {
  const timeout = typeof q.timeout_ms === 'number' ? q.timeout_ms : QUESTION_TIMEOUT_MS
  const options = (Array.isArray(q.options) ? (q.options as Payload[]) : []).map((o) => ({
    id: str(o.option_id),
    name: str(o.name),
    kind: str(o.kind),
  }))
  closeStreaming(m, 'reasoning', clock.now())
  closeStreaming(m, 'text', clock.now())
  const part: AskUserPart = {
    type: 'ask-user',
    id: makeId('p', clock),
    questionId: String(q.question_id ?? ''),
    sessionId: str(q.session_id),
    question: str(q.question),
    options,
    state: 'open',
    deadlineMs: clock.now() + timeout,
    answeredOption: null,
  }
  m.parts.push(part)
  return part
}

export function timeOutQuestion(m: Message, questionId: string): boolean {
  for (const p of m.parts)
    if (p.type === 'ask-user' && p.questionId === questionId && p.state === 'open') {
      p.state = 'timeout'
      return true
    }
  return false
}

/** Text sent for typed words and attached files; null when there is nothing to send. */
export function composeTyped(text: string, attachments: readonly string[]): string | null {
  const words = text.trim()
  if (!words && attachments.length === 0) return null
  const files = attachments.map((a) => `[附件: ${a}]`).join(' ')
  if (!files) return words
  return words ? `${words}\n\n${files}` : files
}

/** Sorts by creation time, keeping the given order for equal times. */
export function byCreation(messages: Message[]): Message[] {
  return messages
    .map((m, i) => [m, i] as const)
    .sort((a, b) => a[0].createdAt - b[0].createdAt || a[1] - b[1])
    .map(([m]) => m)
}
