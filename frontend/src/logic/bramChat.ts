// The agent workspace's conversations: the current conversation's messages, the agent task
// messages of the whole hub, storing through the agent history, paging, sending typed text and
// switching conversations. The back-end is reached only through the injected `invoke`.
import {
  addQuestion,
  agentMessageId,
  applyAgentUpdate,
  appendText,
  byCreation,
  CLEAR_ARM_MS,
  closeParts,
  composeTyped,
  fromRecord,
  HISTORY_PAGE,
  makeConversationId,
  makeId,
  newAgentMessage,
  settleAgent,
  timeOutQuestion,
  toRecord,
  type AskUserPart,
  type Clock,
  type Message,
  type PlanEntry,
  type StoredRecord,
  type TextPart,
} from './bramMessages'

export interface ChatDeps extends Clock {
  invoke: (cmd: string, args?: Record<string, unknown>) => Promise<unknown>
  /** Called after a stored user message and whenever the list of conversations changed. */
  listChanged?: () => void
  log?: (message: string) => void
  /** The failure texts in the page's language; Chinese when absent. */
  say?: (what: ChatNotice, detail: string) => string
}

export type ChatNotice = 'connectFailed' | 'sendFailed' | 'cancelled' | 'exited'

const CHINESE_NOTICES: Record<ChatNotice, (detail: string) => string> = {
  connectFailed: (d) => `无法连接智能体。${d}`,
  sendFailed: (d) => `消息未发出，仍在输入框中。${d}`,
  cancelled: () => '（已取消）',
  exited: (d) => `智能体已停止（退出码 ${d}）`,
}

interface AgentEntry {
  message: Message
  owner: string | null
}

type Payload = Record<string, unknown>
const str = (v: unknown): string => (typeof v === 'string' ? v : '')

export class BramChat {
  conversationId: string | null = null
  persisted = false
  messages: Message[] = []
  plan: PlanEntry[] = []
  attachments: string[] = []
  /** An answer is awaited (shown as a typing hint). */
  awaiting = false
  connected = false
  voiceRunning = false
  hasMore = false
  unread: string[] = []
  activeSession: string | null = null
  error = ''
  clearArmedUntil = 0
  /** Live agent task messages by agent session id. */
  agents: Record<string, AgentEntry> = {}
  private userTurnId: string | null = null
  private firstRecord: StoredRecord | null = null
  private deps: ChatDeps

  constructor(deps: ChatDeps) {
    this.deps = deps
  }

  /** A back-end command, for the view's own calls. */
  call(cmd: string, args?: Record<string, unknown>): Promise<unknown> {
    return this.deps.invoke(cmd, args)
  }

  // ---- storing ------------------------------------------------------------------------------

  private async store(m: Message): Promise<void> {
    if (!this.persisted || !this.conversationId) return
    if (m.metadata.sessionId) return // agent messages are stored by the back-end
    if (m.role === 'user' && !m.text.trim()) return
    const record = toRecord(this.conversationId, m)
    try {
      await this.deps.invoke('bram_history_append', { record })
      if (m.role === 'user') this.deps.listChanged?.()
    } catch (e) {
      this.deps.log?.(`storing a message failed: ${String(e)}`)
    }
  }

  /** From now on the conversation's messages are stored; those already settled go now. */
  private persist(): void {
    if (this.persisted) return
    this.persisted = true
    for (const m of this.messages)
      if (m.role === 'assistant' && m.state !== 'streaming' && !m.metadata.sessionId) void this.store(m)
  }

  private close(m: Message): void {
    closeParts(m, this.deps.now())
    const agent = m.metadata.sessionId
    if (agent && this.agents[agent]) return // its task still runs: only the parts close
    if (m.state !== 'streaming') return
    m.state = 'done'
    void this.store(m)
  }

  private closeAll(role?: 'user' | 'assistant'): void {
    for (const m of this.messages) if (m.state === 'streaming' && (!role || m.role === role)) this.close(m)
  }

  private streamingAssistant(): Message {
    for (let i = this.messages.length - 1; i >= 0; i--) {
      const m = this.messages[i]
      if (m && m.role === 'assistant' && m.state === 'streaming' && !m.metadata.sessionId) return m
    }
    const m: Message = {
      id: makeId('a', this.deps),
      role: 'assistant',
      text: '',
      parts: [],
      state: 'streaming',
      createdAt: this.deps.now(),
      metadata: {},
    }
    this.messages.push(m)
    return m
  }

  // ---- the voice assistant's events -----------------------------------------------------------

  onUserText(text: string): void {
    this.persist()
    const turn = this.userTurnId ? this.messages.find((m) => m.id === this.userTurnId) : undefined
    if (turn && turn.state === 'streaming') {
      turn.text = text
      return
    }
    this.closeAll('assistant')
    const m: Message = {
      id: makeId('u', this.deps),
      role: 'user',
      text,
      parts: [],
      state: 'streaming',
      createdAt: this.deps.now(),
      metadata: {},
    }
    this.messages.push(m)
    this.userTurnId = m.id
  }

  onAssistantText(chunk: string): void {
    this.awaiting = false
    appendText(this.streamingAssistant(), chunk, this.deps)
  }

  onAssistantTextFinal(text: string): void {
    this.awaiting = false
    const m = this.streamingAssistant()
    const last = m.parts[m.parts.length - 1]
    if (last?.type === 'text' && last.status === 'streaming') last.text = text
    else m.parts.push({ type: 'text', id: makeId('p', this.deps), text, status: 'streaming' })
    closeParts(m, this.deps.now())
    m.state = 'done'
    void this.store(m)
  }

  onStateChanged(state: string): void {
    this.connected = state !== 'idle'
    switch (state) {
      case 'user-speaking':
        this.closeAll('assistant')
        this.userTurnId = null
        break
      case 'thinking':
        this.closeAll('user')
        this.awaiting = true
        break
      case 'active':
        this.closeAll('user')
        break
      case 'idle':
        this.closeAll()
        this.awaiting = false
        this.voiceRunning = false
        break
    }
  }

  // ---- agent tasks ------------------------------------------------------------------------------

  private agentFor(sessionId: string): Message {
    const known = this.agents[sessionId]
    if (known) return known.message
    const message = newAgentMessage(sessionId, this.deps)
    this.agents[sessionId] = { message, owner: this.conversationId }
    if (this.conversationId !== null) this.messages.push(message)
    return message
  }

  private settled(sessionId: string): void {
    const owner = this.agents[sessionId]?.owner
    if (owner && owner !== this.conversationId && !this.unread.includes(owner)) this.unread.push(owner)
  }

  onAgentUpdate(u: Payload): void {
    const session = str(u.session_id)
    if (!session) return
    const m = this.agentFor(session)
    if (m.state !== 'streaming' && u.kind !== 'plan') m.state = 'streaming' // a reply continues it
    const plan = applyAgentUpdate(m, u, this.deps)
    if (plan) this.plan = plan
  }

  onAgentDone(p: Payload): void {
    const session = str(p.session_id)
    if (!session) return
    const m = this.agentFor(session)
    if (p.ok === false) settleAgent(m, 'failed', str(p.error), this.deps)
    else settleAgent(m, 'done', str(p.summary), this.deps)
    this.settled(session)
    delete this.agents[session]
    if (this.activeSession === session) this.activeSession = null
    this.awaiting = false
  }

  onAgentTurnEnded(p: Payload): void {
    const session = str(p.session_id)
    if (!session) return
    settleAgent(this.agentFor(session), 'done', str(p.summary), this.deps)
    this.settled(session)
    this.awaiting = false
  }

  onAgentExit(p: Payload): void {
    const session = str(p.session_id)
    const m = this.agents[session]?.message
    if (!m || m.state !== 'streaming') return
    const code = typeof p.code === 'number' ? String(p.code) : '?'
    settleAgent(m, 'failed', this.notice('exited', String(code)), this.deps)
    this.settled(session)
  }

  onAgentQuestion(q: Payload): void {
    const session = str(q.session_id)
    if (!session) return
    addQuestion(this.agentFor(session), q, this.deps)
  }

  onAgentQuestionTimeout(p: Payload): void {
    const m = this.agents[str(p.session_id)]?.message
    if (m) timeOutQuestion(m, String(p.question_id ?? ''))
  }

  onAgentActive(p: Payload): void {
    this.activeSession = str(p.session_id) || null
  }

  onReplyWindowExpired(p: Payload): void {
    const session = str(p.session_id)
    delete this.agents[session]
    if (this.activeSession === session) this.activeSession = null
  }

  /** The agent task that runs now, if any. */
  runningSession(): string | null {
    for (const [id, entry] of Object.entries(this.agents)) if (entry.message.state === 'streaming') return id
    return null
  }

  async answer(part: AskUserPart, optionId: string): Promise<void> {
    if (part.state !== 'open') return
    part.state = 'answered'
    part.answeredOption = optionId
    try {
      await this.deps.invoke('subagent_answer_question', { sessionId: part.sessionId, optionId })
    } catch (e) {
      part.state = 'open'
      part.answeredOption = null
      this.error = String(e)
    }
  }

  /** Escape: the running agent task stops. */
  async cancelTask(): Promise<void> {
    const session = this.runningSession()
    if (!session) return
    try {
      await this.deps.invoke('subagent_cancel_task', { sessionId: session })
    } catch (e) {
      this.error = String(e)
      return
    }
    const m = this.agents[session]?.message
    if (m) settleAgent(m, 'cancelled', this.notice('cancelled', ''), this.deps)
  }

  // ---- sending ----------------------------------------------------------------------------------

  private notice(what: ChatNotice, detail: string): string {
    return this.deps.say ? this.deps.say(what, detail) : CHINESE_NOTICES[what](detail)
  }

  private failWith(text: string): void {
    const m: Message = {
      id: makeId('a', this.deps),
      role: 'assistant',
      text: '',
      parts: [{ type: 'text', id: makeId('p', this.deps), text, status: 'done' } satisfies TextPart],
      state: 'failed',
      createdAt: this.deps.now(),
      metadata: {},
    }
    this.messages.push(m)
    this.awaiting = false
    void this.store(m)
  }

  async sendTyped(text: string): Promise<boolean> {
    const composed = composeTyped(text, this.attachments)
    if (composed === null) return false
    if (!this.conversationId) this.conversationId = makeConversationId(this.deps)
    this.persist()
    this.plan = []
    this.awaiting = true
    this.attachments = []
    if (!this.connected) {
      try {
        await this.deps.invoke('assistant_begin', { greeting: null, sessionId: this.conversationId, mode: 'text' })
        this.connected = true
      } catch (e) {
        this.failWith(this.notice('connectFailed', String(e)))
        return false
      }
    }
    try {
      await this.deps.invoke('assistant_send_text', { text: composed })
    } catch (e) {
      this.failWith(this.notice('sendFailed', String(e)))
      return false
    }
    return true
  }

  /** The last user message's words again, while no agent task runs. */
  async retry(): Promise<boolean> {
    if (this.runningSession()) return false
    const last = [...this.messages].reverse().find((m) => m.role === 'user' && m.text.trim())
    if (!last) return false
    return this.sendTyped(last.text)
  }

  async toggleVoice(): Promise<void> {
    if (this.voiceRunning) {
      await this.deps.invoke('assistant_end').catch((e) => this.deps.log?.(String(e)))
      this.voiceRunning = false
      return
    }
    await this.deps.invoke('assistant_end').catch(() => undefined)
    const empty = this.messages.length === 0
    if (!this.conversationId) this.conversationId = makeConversationId(this.deps)
    this.voiceRunning = true
    try {
      await this.deps.invoke('assistant_begin', {
        greeting: empty ? null : '',
        sessionId: this.conversationId,
        mode: 'voice',
      })
    } catch (e) {
      this.voiceRunning = false
      this.error = String(e)
    }
  }

  // ---- conversations ---------------------------------------------------------------------------

  private liveOf(conversationId: string): Message[] {
    // Tasks that began before any conversation was shown belong to the first one opened.
    for (const e of Object.values(this.agents)) if (e.owner === null) e.owner = conversationId
    return Object.values(this.agents)
      .filter((e) => e.owner === conversationId)
      .map((e) => e.message)
  }

  private adopt(records: StoredRecord[]): Message[] {
    const out: Message[] = []
    for (const r of records) {
      const m = fromRecord(r, this.deps.now())
      if (!m) continue
      const live = m.metadata.sessionId ? this.agents[m.metadata.sessionId] : undefined
      out.push(live ? live.message : m)
    }
    return out
  }

  private async loadPage(conversationId: string, before: StoredRecord | null): Promise<StoredRecord[]> {
    const args: Record<string, unknown> = { sessionId: conversationId, limit: HISTORY_PAGE }
    if (before) {
      args.beforeCreatedAt = before.created_at
      args.beforeId = before.id
    }
    return ((await this.deps.invoke('bram_history_load', args)) as StoredRecord[] | null) ?? []
  }

  /** Shows a stored conversation with its live agent messages. */
  async load(conversationId: string): Promise<void> {
    const page = await this.loadPage(conversationId, null)
    this.conversationId = conversationId
    this.persisted = page.length > 0
    this.userTurnId = null
    this.firstRecord = page[0] ?? null
    this.hasMore = page.length === HISTORY_PAGE
    const shown = this.adopt(page)
    for (const live of this.liveOf(conversationId)) if (!shown.includes(live)) shown.push(live)
    this.messages = byCreation(shown)
    this.unread = this.unread.filter((id) => id !== conversationId)
  }

  async loadEarlier(): Promise<void> {
    if (!this.conversationId || !this.hasMore || !this.firstRecord) return
    const page = await this.loadPage(this.conversationId, this.firstRecord)
    this.hasMore = page.length === HISTORY_PAGE
    if (page.length === 0) return
    this.firstRecord = page[0] ?? null
    const known = new Set(this.messages.map((m) => m.id))
    this.messages = [...this.adopt(page).filter((m) => !known.has(m.id)), ...this.messages]
  }

  private async endAssistant(): Promise<void> {
    await this.deps.invoke('assistant_end').catch((e) => this.deps.log?.(`ending the assistant: ${String(e)}`))
    this.connected = false
  }

  async setCurrent(): Promise<void> {
    if (!this.conversationId) return
    await this.deps
      .invoke('assistant_set_current_session', { sessionId: this.conversationId })
      .catch((e) => this.deps.log?.(String(e)))
  }

  async newConversation(): Promise<void> {
    await this.endAssistant()
    this.voiceRunning = false
    this.conversationId = makeConversationId(this.deps)
    this.persisted = false
    this.messages = []
    this.plan = []
    this.attachments = []
    this.hasMore = false
    this.firstRecord = null
    this.userTurnId = null
    this.awaiting = false
    await this.setCurrent()
  }

  /** The new-task action: a new conversation with a voice dialog. */
  async newTask(): Promise<void> {
    await this.newConversation()
    this.voiceRunning = true
    try {
      await this.deps.invoke('assistant_reconnect', { sessionId: this.conversationId, mode: 'voice', greeting: null })
    } catch (e) {
      this.voiceRunning = false
      this.error = String(e)
    }
  }

  async open(conversationId: string): Promise<void> {
    const voice = this.voiceRunning
    await this.endAssistant()
    await this.load(conversationId)
    await this.setCurrent()
    if (voice) {
      try {
        await this.deps.invoke('assistant_reconnect', { sessionId: conversationId, mode: 'voice', greeting: '' })
      } catch (e) {
        this.voiceRunning = false
        this.error = String(e)
      }
    }
  }

  async deleteConversation(conversationId: string): Promise<void> {
    await this.deps.invoke('bram_session_delete', { sessionId: conversationId })
    this.deps.listChanged?.()
    if (conversationId === this.conversationId) await this.newConversation()
  }

  /** First press arms; a second press within 3 s clears every conversation. */
  async clearAll(): Promise<boolean> {
    const now = this.deps.now()
    if (now > this.clearArmedUntil) {
      this.clearArmedUntil = now + CLEAR_ARM_MS
      return false
    }
    this.clearArmedUntil = 0
    await this.deps.invoke('bram_history_clear')
    this.unread = []
    this.deps.listChanged?.()
    await this.newConversation()
    return true
  }

  isClearArmed(): boolean {
    return this.deps.now() <= this.clearArmedUntil
  }

  async rename(conversationId: string, title: string): Promise<boolean> {
    const t = title.trim()
    if (!t) return false
    await this.deps.invoke('bram_session_rename', { sessionId: conversationId, title: t })
    this.deps.listChanged?.()
    return true
  }

  addAttachments(names: readonly string[]): void {
    for (const n of names) if (!this.attachments.includes(n)) this.attachments.push(n)
  }
}

/** The conversation list: a search with the trimmed text, else every conversation. */
export function listConversations(invoke: ChatDeps['invoke'], search: string): Promise<unknown> {
  const q = search.trim()
  return q ? invoke('bram_session_search', { query: q }) : invoke('bram_session_list')
}

export { agentMessageId }
