// The hub's handling of skill links: takes the back-end's pending request at start and on every
// `skill:install-request`, opens the agent view, asks, installs and tells the outcome.
import { reactive } from 'vue'
import type { Router } from 'vue-router'
import { invoke, listen } from '@/bridge/index.js'
import { lang } from '@/i18n'
import { SkillInstallFlow, type SkillRequest } from '@/logic/skillInstall'

export const skillDialog = reactive({
  question: '',
  installing: false,
  result: '',
  ok: false,
})

let answer: ((yes: boolean) => void) | null = null

export function answerSkillQuestion(yes: boolean): void {
  const settle = answer
  answer = null
  skillDialog.question = ''
  settle?.(yes)
}

export function dismissSkillResult(): void {
  skillDialog.result = ''
}

let started = false

/** Once per hub page. */
export function startSkillInstall(router: Router): void {
  if (started) return
  started = true
  const flow = new SkillInstallFlow({
    take: () => invoke('take_pending_skill_install', {}) as Promise<unknown>,
    language: () => lang.value,
    confirm: async (_request: SkillRequest, text: string) => {
      await router.push('/bram')
      skillDialog.result = ''
      skillDialog.question = text
      return new Promise<boolean>((resolve) => (answer = resolve))
    },
    install: async (request: SkillRequest) => {
      skillDialog.installing = true
      try {
        return await invoke('subagent_install_skill_by_slug', { slug: request.slug, version: request.version })
      } finally {
        skillDialog.installing = false
      }
    },
    report: (text: string, ok: boolean) => {
      skillDialog.result = text
      skillDialog.ok = ok
    },
  })
  listen('skill:install-request', () => void flow.check())
  void flow.check()
}
