// The hub's update dialog: an offer announced by the back-end's background check, a check the
// tray asks for (bounded by CHECK_LIMIT_MS), then download with progress and installation.
import { reactive } from 'vue'
import { invoke, listen } from '@/bridge/index.js'
import { shownError } from '@/i18n'
import { CHECK_LIMIT_MS, readOffer, type DownloadedUpdate, type UpdateOffer } from '@/logic/updates'

export type UpdateStage =
  | 'hidden'
  | 'checking'
  | 'latest'
  | 'offer'
  | 'downloading'
  | 'installing'
  | 'restarting'
  | 'downloaded'
  | 'failed'

export const update = reactive({
  stage: 'hidden' as UpdateStage,
  offer: null as UpdateOffer | null,
  downloaded: 0,
  total: null as number | null,
  file: null as DownloadedUpdate | null,
  error: '',
})

const busy = () => ['checking', 'downloading', 'installing', 'restarting'].includes(update.stage)

/** An announced offer opens the dialog, but never replaces what the dialog is showing. */
export function showOffer(value: unknown): void {
  const offer = readOffer(value)
  if (!offer || (update.stage !== 'hidden' && update.stage !== 'latest')) return
  update.offer = offer
  update.error = ''
  update.stage = 'offer'
}

export async function checkForUpdate(): Promise<void> {
  if (busy()) return
  update.stage = 'checking'
  update.error = ''
  try {
    const answer = await invoke('plugin:updater|check', { timeout: CHECK_LIMIT_MS }, { timeoutMs: CHECK_LIMIT_MS })
    const offer = readOffer(answer)
    update.offer = offer
    update.stage = offer ? 'offer' : 'latest'
  } catch (e) {
    update.error = shownError(e, 'updates')
    update.stage = 'failed'
  }
}

export async function downloadAndInstall(): Promise<void> {
  if (busy()) return
  update.stage = 'downloading'
  update.downloaded = 0
  update.total = null
  update.error = ''
  try {
    update.file = (await invoke('plugin:updater|download', { timeout: CHECK_LIMIT_MS })) as DownloadedUpdate
  } catch (e) {
    update.error = shownError(e, 'updates')
    update.stage = 'failed'
    return
  }
  update.stage = 'installing'
  try {
    await invoke('plugin:updater|install', { path: update.file.path })
  } catch (e) {
    // The file is on disk and its signature holds; only the installation is missing.
    update.error = shownError(e, 'updates')
    update.stage = 'downloaded'
    return
  }
  update.stage = 'restarting'
  await invoke('restart_clean', {}).catch((e: unknown) => {
    update.error = shownError(e, 'updates')
    update.stage = 'failed'
  })
}

export function closeUpdate(): void {
  if (!busy()) update.stage = 'hidden'
}

let started = false

/** Once per hub page. */
export function startUpdates(): void {
  if (started) return
  started = true
  listen('update-available', ({ payload }: { payload: unknown }) => showOffer(payload))
  listen('trigger-update-check', () => void checkForUpdate())
  listen('updater:download-progress', ({ payload }: { payload: unknown }) => {
    if (update.stage !== 'downloading' || !payload || typeof payload !== 'object') return
    const p = payload as { downloaded?: unknown; total?: unknown }
    if (typeof p.downloaded === 'number') update.downloaded = p.downloaded
    update.total = typeof p.total === 'number' ? p.total : null
  })
}
