// The companion devices as the devices view shows them. The first opening of the view reads
// the supported models, the watcher's state and the status snapshot, listens to the device
// events and starts the watcher; the last one to close stops listening (the watcher runs on).
import { reactive } from 'vue'
import { invoke, listen } from '@/bridge/index.js'
import {
  OpenCount,
  addReport,
  applyStatus,
  readSnapshot,
  type DetectedDevice,
  type InputReport,
  type StatusByProfile,
  type SupportedDevice,
} from '@/logic/devices'

export const devices = reactive({
  supported: [] as SupportedDevice[],
  watching: false,
  list: [] as DetectedDevice[],
  status: {} as StatusByProfile,
  reports: [] as InputReport[],
  loaded: false,
  busy: false,
  error: '',
})

const openings = new OpenCount()
let supportedRead = false
let listening: Array<() => void> = []
// Bumped by every first opening and last closing, so a slow opening does not listen after the
// view has gone.
let generation = 0

interface WatcherState {
  watching: boolean
  devices: DetectedDevice[]
}

async function readState(): Promise<void> {
  const state = (await invoke('companion_device_get_state', {})) as WatcherState
  devices.watching = state.watching
  devices.list = state.devices
}

export async function openDevices(): Promise<void> {
  if (!openings.open()) return
  const mine = ++generation
  devices.error = ''
  try {
    if (!supportedRead) {
      devices.supported = (await invoke('companion_device_list_supported', {})) as SupportedDevice[]
      supportedRead = true
    }
    await readState()
    devices.status = readSnapshot(await invoke('companion_device_get_status_snapshot', {}))
    if (mine !== generation) return
    listening = [
      listen('companion-device:state-changed', ({ payload }: { payload: unknown }) => {
        if (Array.isArray(payload)) devices.list = payload as DetectedDevice[]
      }),
      listen('tamiro:input-report', ({ payload }: { payload: unknown }) => {
        if (payload && typeof payload === 'object') devices.reports = addReport(devices.reports, payload as InputReport)
      }),
      listen('companion-device:status', ({ payload }: { payload: unknown }) => {
        devices.status = applyStatus(devices.status, payload)
      }),
    ]
    await invoke('companion_device_start_watcher', {})
    await readState()
  } catch (e) {
    devices.error = String(e)
  } finally {
    devices.loaded = true
  }
}

export function closeDevices(): void {
  if (!openings.close()) return
  generation += 1
  for (const stop of listening) stop()
  listening = []
}

/** Stops the watcher and starts it again. */
export async function rescan(): Promise<void> {
  devices.busy = true
  devices.error = ''
  try {
    await invoke('companion_device_stop_watcher', {})
    await invoke('companion_device_start_watcher', {})
    await readState()
  } catch (e) {
    devices.error = String(e)
  } finally {
    devices.busy = false
  }
}
