import { describe, expect, it } from 'vitest'
import { ipcUrl, pageParams } from '../../src/bridge/page.js'
import { firstRoute } from '../../src/windows'

describe('page address', () => {
  it.each([
    ['?label=floating-bar&token=ab12', { label: 'floating-bar', token: 'ab12' }],
    ['?token=ab12&label=hub&x=1', { label: 'hub', token: 'ab12' }],
    ['?label=hub', { label: 'hub', token: null }],
    ['?label=&token=', { label: null, token: null }],
    ['', { label: null, token: null }],
  ])('reads label and token from the query %j', (search, expected) => {
    expect(pageParams({ search })).toEqual(expected)
  })

  it('builds the IPC address on the page host with the query escaped', () => {
    expect(ipcUrl({ protocol: 'http:', host: '127.0.0.1:4711' }, 'hub', 'a&b=c')).toBe(
      'ws://127.0.0.1:4711/ipc?label=hub&token=a%26b%3Dc',
    )
    expect(ipcUrl({ protocol: 'https:', host: 'localhost:9' }, 'card-window', 't')).toBe(
      'wss://localhost:9/ipc?label=card-window&token=t',
    )
  })
})

describe('first route of a window', () => {
  it.each([
    ['floating-bar', '', '/floating-bar'],
    ['floating-bar', '#/home', '/floating-bar'],
    ['card-window', '#/', '/card'],
    ['avatar-window', '#/settings', '/avatar'],
    ['meeting-mini', '', '/meetings/mini'],
    ['meeting-highlight', '#/meetings/mini', '/meetings/highlight'],
    ['meeting-live-caption', '', '/meetings/live-caption'],
    ['meeting-detect-tip', '', '/meetings/detect-tip'],
    ['hub', '', '/'],
    ['hub', '#/bridge-test', '/bridge-test'],
    ['hub', '#/meetings/42?tab=summary', '/meetings/42?tab=summary'],
    [null, '#/logs', '/logs'],
    ['no-such-window', '#', '/'],
  ])('%s with the address hash %j opens %s', (label, hash, route) => {
    expect(firstRoute(label, hash)).toBe(route)
  })
})
