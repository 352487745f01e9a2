import { describe, expect, it } from 'vitest'
import {
  LANDING,
  OpenCount,
  addReport,
  applyStatus,
  deviceKey,
  keepSelection,
  pageFor,
  readSnapshot,
  type DetectedDevice,
  type InputReport,
} from '../../src/logic/devices'

const device = (profile_id: string, hid_path: string | null = null, ble_address: string | null = null): DetectedDevice => ({
  profile_id,
  brand: 'B',
  model: profile_id.toUpperCase(),
  ui_component: 'tamiro-alder',
  features: ['dictation'],
  link: hid_path ? 'hid' : 'ble',
  ble_address,
  hid_path,
  connected: true,
  ready: null,
  battery_percent: null,
  firmware: null,
  sample_16k: null,
})

describe('device pages', () => {
  it.each([
    ['tamiro-alder', 'tamiro-alder'],
    ['voice-mouse', 'voice-mouse'],
    ['', 'generic'],
    ['Tamiro-Alder', 'generic'],
    ['something-new', 'generic'],
  ])('%s shows the %s page', (component, page) => {
    expect(pageFor(component)).toBe(page)
  })

  it('gives two devices of one profile a tab each', () => {
    expect(deviceKey(device('a', '/dev/hidraw1'))).not.toBe(deviceKey(device('a', null, 'AA:BB')))
  })
})

describe('the selected tab after the device list changed', () => {
  const a = device('a', '/dev/hidraw1')
  const b = device('b', null, 'AA:BB')
  it.each([
    { name: 'the landing tab stays', selected: LANDING, list: [a, b], want: LANDING },
    { name: 'a device still there stays', selected: deviceKey(b), list: [a, b], want: deviceKey(b) },
    { name: 'a gone device gives way to the first one left', selected: deviceKey(b), list: [a], want: deviceKey(a) },
    { name: 'with none left the landing tab', selected: deviceKey(a), list: [], want: LANDING },
  ])('$name', ({ selected, list, want }) => {
    expect(keepSelection(selected, list)).toBe(want)
  })
})

describe('device status', () => {
  it.each([
    { name: 'battery', event: { profile_id: 'a', kind: 'battery', percent: 40, sub: 1 }, want: { a: { battery_percent: 40, model: 'ALDER' } } },
    { name: 'model', event: { profile_id: 'a', kind: 'model', model: 'ALDER-2' }, want: { a: { battery_percent: 80, model: 'ALDER-2' } } },
    { name: 'a new device', event: { profile_id: 'b', kind: 'battery', percent: 5 }, want: { a: { battery_percent: 80, model: 'ALDER' }, b: { battery_percent: 5 } } },
    { name: 'another kind', event: { profile_id: 'a', kind: 'charging' }, want: { a: { battery_percent: 80, model: 'ALDER' } } },
    { name: 'battery without a percent', event: { profile_id: 'a', kind: 'battery' }, want: { a: { battery_percent: 80, model: 'ALDER' } } },
    { name: 'no profile', event: { kind: 'battery', percent: 1 }, want: { a: { battery_percent: 80, model: 'ALDER' } } },
  ])('$name', ({ event, want }) => {
    const before = readSnapshot({ a: { battery_percent: 80, battery_sub: 0, model: 'ALDER' } })
    expect(applyStatus(before, event)).toEqual(want)
  })
})

describe('input reports', () => {
  it('keeps the 50 newest, newest first', () => {
    let reports: InputReport[] = []
    for (let i = 1; i <= 60; i++) {
      reports = addReport(reports, { profile_id: 'a', usage_page: 1, usage: 6, bytes_hex: `#${i}`, action: null })
    }
    expect(reports).toHaveLength(50)
    expect(reports[0]!.bytes_hex).toBe('#60')
    expect(reports[49]!.bytes_hex).toBe('#11')
  })
})

describe('openings of the view', () => {
  it('starts on the first and stops on the last, nested ones change nothing', () => {
    const count = new OpenCount()
    expect([count.open(), count.open(), count.close(), count.close(), count.close(), count.open()]).toEqual([
      true,
      false,
      false,
      true,
      false,
      true,
    ])
  })
})
