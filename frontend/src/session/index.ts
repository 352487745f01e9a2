// The page's shared state: the sign-in session, the configuration and the interface language.
import { reactive, ref } from 'vue'
import { currentLabel, invoke, listen } from '@/bridge/index.js'
import { SessionKeeper, type AuthTokens, type AuthUser } from './keeper'
import { setLanguage } from '@/i18n'
import { applyEdits } from '@/logic/configEdits'

export type Config = Record<string, unknown> & {
  primary_language?: string
  onboarding_completed?: boolean
  hotkey?: Record<string, string[]>
  feedback?: Record<string, boolean>
  modes?: { translation_target_language?: string }
  selected_mic?: string | null
}

export const callBackend = (cmd: string, args?: Record<string, unknown>): Promise<unknown> =>
  invoke(cmd, args ?? {}) as Promise<unknown>

export const auth = reactive({ signedIn: false, user: null as AuthUser | null, restored: false })

export const keeper = new SessionKeeper(
  { invoke: callBackend, now: () => Date.now(), log: (m) => console.warn(m) },
  () => {
    auth.signedIn = keeper.signedIn
    auth.user = keeper.user
  },
)

export const config = ref<Config | null>(null)

/** The key that stands for fn on this desktop (PC keyboards have none), once known. */
export const fnKey = ref('')
/** Where the shortcuts come from in this session: "key_listener", "global_shortcuts_portal", "command_line". */
export const shortcutSource = ref('')
let fnKeyLoad: Promise<void> | null = null

export function loadFnKey(): Promise<void> {
  if (!fnKeyLoad)
    fnKeyLoad = callBackend('diagnose_hotkey')
      .then((d) => {
        const diagnosis = d as { fn_key?: unknown; shortcut_source?: unknown } | null
        if (typeof diagnosis?.fn_key === 'string') fnKey.value = diagnosis.fn_key
        if (typeof diagnosis?.shortcut_source === 'string') shortcutSource.value = diagnosis.shortcut_source
      })
      .catch(() => {
        fnKeyLoad = null
      })
  return fnKeyLoad
}
export const configError = ref('')

export async function loadConfig(): Promise<Config | null> {
  try {
    config.value = (await callBackend('get_config')) as Config
    configError.value = ''
    setLanguage(config.value?.primary_language)
  } catch (e) {
    configError.value = String(e)
  }
  return config.value
}

/** Saves the whole configuration now. */
export async function saveConfig(next: Config): Promise<void> {
  await callBackend('save_config', { config: next })
  config.value = next
  setLanguage(next.primary_language)
}

/**
 * Saves what a page changed, from `base` (the configuration it started from) to `edited`, over
 * the configuration as it is now: settings other windows changed meanwhile are kept.
 */
export async function saveConfigEdits(base: Config, edited: Config): Promise<void> {
  const current = (await callBackend('get_config')) as Config
  await saveConfig(applyEdits(current, base, edited))
}

/** Sets `onboarding_completed` the way every writer of the configuration does: read, change, save. */
export async function setOnboardingCompleted(done: boolean): Promise<void> {
  const current = (await callBackend('get_config')) as Config
  await saveConfig({ ...current, onboarding_completed: done })
}

let started: Promise<void> | null = null

/** The shell's start, once per page: platform, configuration and, in the hub, the session. */
export function startShell(): Promise<void> {
  if (!started) started = doStart()
  return started
}

async function doStart(): Promise<void> {
  // A language chosen in any window (or saved by any writer) reaches this one at once.
  listen('config:language-changed', ({ payload }: { payload: unknown }) => {
    if (typeof payload !== 'string') return
    setLanguage(payload)
    if (config.value) config.value = { ...config.value, primary_language: payload }
  })
  await callBackend('get_platform').catch(() => undefined)
  await loadConfig()
  const label = currentLabel()
  if (label === 'hub' || label === null) {
    try {
      await keeper.restore()
    } catch (e) {
      console.warn(`session restore failed: ${String(e)}`)
    }
  }
  auth.restored = true
}

export type { AuthTokens, AuthUser }
