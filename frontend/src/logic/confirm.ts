// The one question a page may put to the user at a time, answered in an in-page dialog. The
// web engine's own dialogs (alert, confirm, prompt) are never used: their title is the page's
// address, and a window title has no place for a language or a choice of buttons.
import { reactive } from 'vue'

export interface Question {
  text: string
  // Set for a question answered with a line of text (the dialog shows a field holding it).
  value?: string
  confirmLabel?: string
  danger?: boolean
}

interface Open extends Question {
  id: number
  answer: (value: string | null) => void
}

export const dialogState = reactive<{ open: Open | null }>({ open: null })
let next = 1

function ask(question: Question): Promise<string | null> {
  // A new question replaces one still open, which counts as declined: nothing waits for ever.
  dialogState.open?.answer(null)
  return new Promise((resolve) => {
    const id = next++
    dialogState.open = {
      ...question,
      id,
      answer: (value) => {
        if (dialogState.open?.id === id) dialogState.open = null
        resolve(value)
      },
    }
  })
}

/** True once the user confirms; false when they cancel, press Escape or another question comes. */
export async function askConfirm(text: string, options: { confirmLabel?: string; danger?: boolean } = {}) {
  return (await ask({ text, ...options })) !== null
}

/** The line the user entered; null when they cancel. */
export function askText(text: string, value: string, options: { confirmLabel?: string } = {}) {
  return ask({ text, value, ...options })
}

export function answer(confirmed: boolean, value = ''): void {
  const open = dialogState.open
  if (!open) return
  open.answer(confirmed ? (open.value !== undefined ? value : '') : null)
}
