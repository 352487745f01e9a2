import { describe, expect, it } from 'vitest'
import { downloadPercent, readOffer } from '../../src/logic/updates'

describe('update offers', () => {
  it.each([
    { value: { version: '0.4.0', body: 'Fixes', date: '2026-12-01T00:00:00Z' }, want: { version: '0.4.0', body: 'Fixes', date: '2026-12-01T00:00:00Z' } },
    { value: { version: '0.4.0', body: null, date: null }, want: { version: '0.4.0', body: null, date: null } },
    { value: { version: '0.4.0', body: '', date: 7 }, want: { version: '0.4.0', body: null, date: null } },
    { value: { version: '' }, want: null },
    { value: null, want: null },
  ])('$value', ({ value, want }) => {
    expect(readOffer(value)).toEqual(want)
  })
})

describe('download progress', () => {
  it.each([
    { downloaded: 0, total: 1000, want: 0 },
    { downloaded: 999, total: 1000, want: 99 },
    { downloaded: 1000, total: 1000, want: 100 },
    { downloaded: 10, total: null, want: null },
    { downloaded: 10, total: 0, want: null },
  ])('$downloaded of $total', ({ downloaded, total, want }) => {
    expect(downloadPercent(downloaded, total)).toBe(want)
  })
})
