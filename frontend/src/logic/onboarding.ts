// The first-run guide's steps and what each one asks of the shortcut machine.

export const ALL_STEPS = [
  'PERMISSIONS',
  'PRIVACY',
  'MIC_TEST',
  'DICTATE_SHORTCUT',
  'DICTATE_DEMO',
  'TRANSLATE_SHORTCUT',
  'TRANSLATE_DEMO',
  'ASSISTANT_SHORTCUT',
  'ASSISTANT_DEMO',
  'ASSISTANT_COMMAND',
  'COMPLETION',
] as const
export type Step = (typeof ALL_STEPS)[number]

const TRANSLATION_STEPS: readonly Step[] = ['TRANSLATE_SHORTCUT', 'TRANSLATE_DEMO']
const ASSISTANT_STEPS: readonly Step[] = ['ASSISTANT_SHORTCUT', 'ASSISTANT_DEMO', 'ASSISTANT_COMMAND']
const DEMO_STEPS: readonly Step[] = ['DICTATE_DEMO', 'TRANSLATE_DEMO', 'ASSISTANT_DEMO', 'ASSISTANT_COMMAND']

export interface HotkeyLists {
  dictate_keys?: string[] | null
  translate_keys?: string[] | null
  assistant_keys?: string[] | null
}

export interface GuideKeys {
  dictate: string[]
  translate: string[]
  assistant: string[]
}

/** The keys the guide shows; a list absent from the configuration takes its default. */
export function guideKeys(hotkey: HotkeyLists | null | undefined): GuideKeys {
  return {
    dictate: hotkey?.dictate_keys ?? ['fn'],
    translate: hotkey?.translate_keys ?? ['fn', 'left_shift'],
    assistant: hotkey?.assistant_keys ?? ['fn', 'space'],
  }
}

/** The steps shown: translation and assistant steps only when their keys are configured. */
export function shownSteps(keys: GuideKeys): Step[] {
  return ALL_STEPS.filter((s) => {
    if (TRANSLATION_STEPS.includes(s)) return keys.translate.length > 0
    if (ASSISTANT_STEPS.includes(s)) return keys.assistant.length > 0
    return true
  })
}

/** Progress through the guide, 0 to 1. */
export function stepProgress(index: number, shownCount: number): number {
  if (shownCount <= 1) return 1
  return Math.min(1, Math.max(0, index / (shownCount - 1)))
}

/** Shortcuts are held back on every step but the ones where the user tries them out. */
export function suppressShortcuts(step: Step): boolean {
  return !DEMO_STEPS.includes(step)
}

// What a visibility poll needs of the page's document.
export interface VisibilitySource {
  readonly visibilityState: string
  addEventListener(type: 'visibilitychange', listener: () => void): void
  removeEventListener(type: 'visibilitychange', listener: () => void): void
}

// Runs `tick` every `ms` while the page is visible, and once at once when it starts or becomes
// visible again; a hidden page (a hub window behind others, a minimised one) asks nothing.
// The returned function stops it for good.
export function pollWhileVisible(tick: () => void, ms: number, doc: VisibilitySource): () => void {
  let timer: ReturnType<typeof setInterval> | null = null
  const sync = () => {
    const visible = doc.visibilityState === 'visible'
    if (visible && timer === null) {
      tick()
      timer = setInterval(tick, ms)
    } else if (!visible && timer !== null) {
      clearInterval(timer)
      timer = null
    }
  }
  doc.addEventListener('visibilitychange', sync)
  sync()
  return () => {
    doc.removeEventListener('visibilitychange', sync)
    if (timer !== null) clearInterval(timer)
    timer = null
  }
}
