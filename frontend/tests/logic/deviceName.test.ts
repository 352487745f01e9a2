import { describe, expect, it } from 'vitest'
import { shortDeviceName } from '../../src/logic/deviceName'

describe('short device name', () => {
  it.each([
    { name: 'MacBook Pro Microphone', want: 'MacBook Pro Micropho...' },
    { name: '12345678901234567890', want: '12345678901234567890' },
    // 20 characters of which some take two UTF-16 units: not cut
    { name: '🎤🎤🎤🎤🎤 USB Microphone', want: '🎤🎤🎤🎤🎤 USB Microphone' },
    // cut after the 20th character, never inside one
    { name: '𠀀'.repeat(21), want: `${'𠀀'.repeat(20)}...` },
    { name: '', want: '' },
  ])('$name shows as $want', ({ name, want }) => {
    expect(shortDeviceName(name)).toBe(want)
  })
})
