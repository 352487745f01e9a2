// How the workspace tabs run what a user asks: a failure is shown on the tab, never thrown, and
// the tab's list is read again after every action.
import type { Ref } from 'vue'

/** Runs `f`, showing its failure in `error`. */
export async function showingFailure(error: Ref<string>, f: () => Promise<void>): Promise<void> {
  try {
    await f()
  } catch (e) {
    error.value = String(e)
  }
}

/** An action runner: clears the shown messages, runs the action, then reloads the list. */
export function reloadingAction(load: () => Promise<void>, error: Ref<string>, note?: Ref<string>) {
  return async (f: () => Promise<unknown>): Promise<void> => {
    error.value = ''
    if (note) note.value = ''
    await showingFailure(error, async () => {
      await f()
    })
    await load()
  }
}
