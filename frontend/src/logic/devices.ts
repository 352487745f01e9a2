// The devices view's bookkeeping: the detected devices, their status, the recent input reports,
// which page shows a device and which tab stays selected when the list changes.

export interface DetectedDevice {
  profile_id: string
  brand: string
  model: string
  ui_component: string
  features: string[]
  link: 'hid' | 'ble' | 'both'
  ble_address: string | null
  hid_path: string | null
  connected: boolean
  ready: boolean | null
  battery_percent: number | null
  firmware: string | null
  sample_16k: boolean | null
}

export interface SupportedDevice {
  id: string
  brand: string
  model: string
  ui_component: string
  features: string[]
}

export interface InputReport {
  profile_id: string
  usage_page: number
  usage: number
  bytes_hex: string
  action: string | null
}

export interface DeviceStatus {
  battery_percent?: number
  model?: string
}

export type StatusByProfile = Record<string, DeviceStatus>

export const MAX_REPORTS = 50
export const LANDING = 'landing'

export type DevicePage = 'tamiro-alder' | 'voice-mouse' | 'generic'

export function pageFor(uiComponent: string): DevicePage {
  return uiComponent === 'tamiro-alder' || uiComponent === 'voice-mouse' ? uiComponent : 'generic'
}

/** A device's tab: one per detected device, even when two share a profile. */
export function deviceKey(d: Pick<DetectedDevice, 'profile_id' | 'hid_path' | 'ble_address'>): string {
  return `${d.profile_id}|${d.hid_path ?? d.ble_address ?? ''}`
}

/** The newest report first, at most MAX_REPORTS kept. */
export function addReport(reports: readonly InputReport[], report: InputReport): InputReport[] {
  return [report, ...reports].slice(0, MAX_REPORTS)
}

/** A `companion-device:status` event applied to the status per profile; other kinds change nothing. */
export function applyStatus(status: StatusByProfile, event: unknown): StatusByProfile {
  if (!event || typeof event !== 'object') return status
  const { profile_id: id, kind, percent, model } = event as Record<string, unknown>
  if (typeof id !== 'string') return status
  const current = status[id] ?? {}
  if (kind === 'battery' && typeof percent === 'number') return { ...status, [id]: { ...current, battery_percent: percent } }
  if (kind === 'model' && typeof model === 'string') return { ...status, [id]: { ...current, model } }
  return status
}

/** The snapshot's entries (battery percent and model per profile). */
export function readSnapshot(snapshot: unknown): StatusByProfile {
  const out: StatusByProfile = {}
  if (!snapshot || typeof snapshot !== 'object') return out
  for (const [id, entry] of Object.entries(snapshot as Record<string, unknown>)) {
    if (!entry || typeof entry !== 'object') continue
    const e = entry as Record<string, unknown>
    const status: DeviceStatus = {}
    if (typeof e.battery_percent === 'number') status.battery_percent = e.battery_percent
    if (typeof e.model === 'string') status.model = e.model
    out[id] = status
  }
  return out
}

/** The tab to show after the device list changed: the same one while its device is still there. */
export function keepSelection(selected: string, devices: readonly DetectedDevice[]): string {
  if (selected === LANDING || devices.some((d) => deviceKey(d) === selected)) return selected
  return devices.length ? deviceKey(devices[0]!) : LANDING
}

/**
 * Counts the openings of the view, so that only the first one reads and listens and only the
 * last one to close stops listening.
 */
export class OpenCount {
  private count = 0

  /** True for the opening that must start things. */
  open(): boolean {
    this.count += 1
    return this.count === 1
  }

  /** True for the closing that must stop things. */
  close(): boolean {
    if (this.count === 0) return false
    this.count -= 1
    return this.count === 0
  }
}
