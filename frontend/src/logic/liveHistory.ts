// Views that show the history read it again when a dictation has been written to it
// ("history:changed", sent once the row is stored). Refreshes do not pile up: one that arrives
// while another runs is folded into a single further run.
import { onMounted, onUnmounted } from 'vue'
import { listen } from '@/bridge/index.js'

export function coalesced(run: () => Promise<void>): () => Promise<void> {
  let running: Promise<void> | null = null
  let again = false
  const step = async (): Promise<void> => {
    try {
      await run()
    } finally {
      if (again) {
        again = false
        running = step()
      } else {
        running = null
      }
    }
  }
  return () => {
    if (running) {
      again = true
      return running
    }
    running = step()
    return running
  }
}

export function refreshOnHistoryChange(refresh: () => Promise<void>): void {
  const once = coalesced(refresh)
  let unlisten: (() => void) | null = null
  onMounted(() => {
    unlisten = listen('history:changed', () => void once())
  })
  onUnmounted(() => unlisten?.())
}
