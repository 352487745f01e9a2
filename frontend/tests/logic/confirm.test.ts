import { describe, expect, it } from 'vitest'
import { answer, askConfirm, askText, dialogState } from '../../src/logic/confirm'

describe('in-page questions', () => {
  it('a confirmation resolves with the button the user chose and closes the dialog', async () => {
    const yes = askConfirm('Delete the whole history?', { danger: true })
    expect(dialogState.open?.text).toBe('Delete the whole history?')
    expect(dialogState.open?.danger).toBe(true)
    answer(true)
    await expect(yes).resolves.toBe(true)
    expect(dialogState.open).toBeNull()

    const no = askConfirm('Delete this meeting for good?')
    answer(false)
    await expect(no).resolves.toBe(false)
    expect(dialogState.open).toBeNull()
  })

  it('a text question gives the entered line, or null when cancelled', async () => {
    const named = askText('New name for Speaker 1:', 'Speaker 1')
    expect(dialogState.open?.value).toBe('Speaker 1')
    answer(true, 'Ada')
    await expect(named).resolves.toBe('Ada')

    const cancelled = askText('New name for Speaker 2:', 'Speaker 2')
    answer(false, 'ignored')
    await expect(cancelled).resolves.toBeNull()
  })

  it('a new question declines the one still open, so no caller waits for ever', async () => {
    const first = askConfirm('first')
    const second = askConfirm('second')
    await expect(first).resolves.toBe(false)
    expect(dialogState.open?.text).toBe('second')
    answer(true)
    await expect(second).resolves.toBe(true)
    answer(true) // nothing open: no effect
    expect(dialogState.open).toBeNull()
  })
})
