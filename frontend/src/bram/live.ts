// The hub's one agent workspace conversation state. Agent task messages are followed for the
// whole hub page (also while the workspace view is closed); the voice assistant's events only
// while the view is open.
import { reactive } from 'vue'
import { invoke, listen } from '@/bridge/index.js'
import { BramChat, type ChatNotice } from '@/logic/bramChat'
import { bt, errorText, type BramTextKey } from './texts'

type Handler = (e: { payload: unknown }) => void
type Payload = Record<string, unknown>

const NOTICE_TEXTS: Record<ChatNotice, BramTextKey> = {
  connectFailed: 'connectFailed',
  sendFailed: 'sendFailed',
  cancelled: 'cancelledNote',
  exited: 'exited',
}

export const conversationsChanged = { handlers: new Set<() => void>() }

export const chat: BramChat = reactive(
  new BramChat({
    invoke: (cmd, args) => invoke(cmd, args ?? {}) as Promise<unknown>,
    now: () => Date.now(),
    random: () => Math.random(),
    listChanged: () => conversationsChanged.handlers.forEach((h) => h()),
    log: (m) => console.warn(m),
    say: (what: ChatNotice, detail: string) => bt(NOTICE_TEXTS[what], { d: errorText(detail) }),
  }),
) as BramChat

let started = false

// A task's run that stopped for a permission nobody gave: the user hears of it with a
// notification, as no one watched the run.
async function notifyPermissionNeeded(p: Payload): Promise<void> {
  if (typeof Notification === 'undefined') return
  if (Notification.permission !== 'granted') {
    if ((await Notification.requestPermission()) !== 'granted') return
  }
  new Notification(bt('permissionNeeded', { n: String(p.name ?? '') }), { body: String(p.error ?? '') })
}

/** Starts following the agent runtime's events, once per page. */
export function startAgentFeed(): void {
  if (started) return
  started = true
  const on = (event: string, f: (p: Payload) => void) =>
    listen(event, (({ payload }) => f((payload ?? {}) as Payload)) as Handler)
  on('subagent:update', (p) => chat.onAgentUpdate(p))
  on('subagent:done', (p) => chat.onAgentDone(p))
  on('subagent:turn-ended', (p) => chat.onAgentTurnEnded(p))
  on('subagent:exit', (p) => chat.onAgentExit(p))
  on('subagent:question', (p) => chat.onAgentQuestion(p))
  on('subagent:question-timeout', (p) => chat.onAgentQuestionTimeout(p))
  on('subagent:active', (p) => chat.onAgentActive(p))
  on('subagent:reply-window-expired', (p) => chat.onReplyWindowExpired(p))
  on('bram_tasks:permission-needed', (p) => void notifyPermissionNeeded(p).catch(() => undefined))
}

/** The voice assistant's events for the open view; gives the function that stops them. */
export function followAssistant(): () => void {
  const offs = [
    listen('assistant:user-text', (({ payload }) => chat.onUserText(String(payload ?? ''))) as Handler),
    listen('assistant:assistant-text', (({ payload }) => chat.onAssistantText(String(payload ?? ''))) as Handler),
    listen('assistant:assistant-text-final', (({ payload }) =>
      chat.onAssistantTextFinal(String(payload ?? ''))) as Handler),
    listen('assistant:state-changed', (({ payload }) => chat.onStateChanged(String(payload ?? ''))) as Handler),
  ]
  return () => offs.forEach((off) => (typeof off === 'function' ? off() : undefined))
}
