// After a recording: the upload through the back-end and cloud storage, transcription,
// summary and the cloud copy; the recovery of interrupted uploads and the pull of meetings
// stored with the backend service.
import { reactive } from 'vue'
import { invoke, invokeRaw } from '@/bridge/index.js'
import { contentTypeFor, type NotesMode } from '@/logic/meetingRecorder'
import { accessToken, backendRequest, storagePut, urlOf } from './backend'
import type { MeetingDetail, PendingUpload } from './types'

const PRESIGN_LIMIT_MS = 15_000

/** Upload progress (0 to 1) of each meeting whose pipeline runs. */
export const uploads = reactive<Record<string, number>>({})

export interface UploadJob {
  meetingId: string
  ext: string
  durationMs: number
  audio: Blob
  mode: NotesMode
}

const log = (message: string) => console.warn(`[meeting/upload] ${message}`)

class StageError extends Error {
  constructor(
    readonly stage: string,
    message: string,
  ) {
    super(message)
  }
}

async function stage<T>(name: string, step: () => Promise<T>): Promise<T> {
  try {
    return await step()
  } catch (e) {
    throw new StageError(name, e instanceof Error ? e.message : String(e))
  }
}

export function isUploading(meetingId: string): boolean {
  return meetingId in uploads
}

/** Runs the whole upload of one meeting; resolves when it ended, whatever the outcome. */
export async function runUploadPipeline(job: UploadJob): Promise<void> {
  const { meetingId: id, ext, durationMs, audio, mode } = job
  uploads[id] = 0
  try {
    await invoke('meeting_mark_uploading', { meetingId: id, durationMs, mode }).catch((e: unknown) =>
      log(`init ${id}: ${String(e)}`),
    )
    await invokeRaw('meeting_save_audio', audio, { 'x-meeting-id': id, 'x-ext': ext }).catch((e: unknown) =>
      log(`save-audio ${id}: ${String(e)}`),
    )
    const token = await stage('ensure-token', async () => {
      const t = await accessToken()
      if (!t) throw new Error('未登录，无法上传录音')
      return t
    })
    const putUrl = await stage('presign', async () =>
      urlOf(
        await backendRequest('POST', '/api/v1/meetings/upload-url', {
          body: { meeting_id: id, audio_format: ext },
          limitMs: PRESIGN_LIMIT_MS,
          token,
        }),
        'upload-url',
      ),
    )
    await stage('storage-put', () => storagePut(putUrl, audio, contentTypeFor(ext), (f) => (uploads[id] = f)))
    const asrUrl = await stage('asr-url', async () =>
      urlOf(
        await backendRequest('POST', '/api/v1/meetings/asr-url', {
          body: { meeting_id: id, audio_format: ext },
          limitMs: PRESIGN_LIMIT_MS,
          token,
        }),
        'asr-url',
      ),
    )
    await stage('set-audio-url', () =>
      invoke('meeting_set_audio_url', { input: { meeting_id: id, audio_remote_url: asrUrl, duration_ms: durationMs } }),
    )
    await stage('run-asr', () => invoke('meeting_run_asr', { input: { meeting_id: id, audio_url: asrUrl } }))
    await invoke('meeting_clear_pending_upload', { meetingId: id }).catch((e: unknown) => log(`clear ${id}: ${String(e)}`))
    if (mode !== 'transcript_only') {
      await invoke('meeting_run_summary', { meetingId: id }).catch((e: unknown) => log(`run-summary ${id}: ${String(e)}`))
    }
    const syncToken = await stage('cloud-sync', async () => {
      const t = await accessToken()
      if (!t) throw new Error('未登录')
      return t
    })
    await syncToCloud(id, syncToken).catch((e: unknown) => log(`cloud-sync ${id}: ${String(e)}`))
  } catch (e) {
    const message = e instanceof StageError ? `[${e.stage}] ${e.message}` : String(e)
    log(`${id} failed: ${message}`)
    await invoke('meeting_mark_failed', { meetingId: id, message }).catch((err: unknown) =>
      log(`mark failed ${id}: ${String(err)}`),
    )
  } finally {
    delete uploads[id]
  }
}

/** The meeting record the backend service keeps, from the local store. */
export async function cloudRecord(meetingId: string): Promise<Record<string, unknown>> {
  const detail = (await invoke('meeting_get', { meetingId })) as MeetingDetail | null
  if (!detail) throw new Error('meeting not found')
  const mindmap = (await invoke('meeting_get_mindmap', { meetingId }).catch(() => null)) as { markdown?: string } | null
  const m = detail.meeting
  return {
    meeting: {
      id: m.id,
      title: m.title,
      started_at: m.started_at,
      duration_ms: m.duration_ms,
      status: m.status,
      template: m.template,
      language: m.language,
      audio_format: m.audio_format,
      has_audio: !!m.audio_remote_url,
      error_message: m.error_message,
      tldr: m.summary ? m.summary.tldr : null,
      mindmap_md: mindmap?.markdown ?? null,
    },
    segments: detail.segments.map((s) => ({
      id: String(s.id),
      idx: s.idx,
      start_ms: s.start_ms,
      speaker_id: s.speaker_id,
      speaker_label: s.speaker_label,
      text: s.text,
    })),
    participants: detail.participants.map((p) => ({
      id: String(p.id),
      speaker_id: p.speaker_id,
      label: p.label,
      talk_ratio: p.talk_ratio,
      talk_ms: p.talk_ms,
    })),
    action_items: detail.action_items.map((a) => ({
      id: String(a.id),
      text: a.text,
      assignee: a.assignee,
      due_date: a.due_date,
      source_ts_ms: a.source_ts_ms,
      completed: a.completed,
    })),
    decisions: detail.decisions.map((d) => ({ id: String(d.id), text: d.text, source_ts_ms: d.source_ts_ms })),
    chapters: detail.chapters.map((c) => ({ id: String(c.id), idx: c.idx, title: c.title, start_ms: c.start_ms, summary: c.summary })),
    highlights: detail.highlights.map((h) => ({
      id: String(h.id),
      start_ms: h.start_ms,
      text: h.text,
      note: h.note,
      kind: h.kind,
      image_key: null,
    })),
  }
}

async function syncToCloud(meetingId: string, token: string): Promise<void> {
  const record = await cloudRecord(meetingId)
  const answer = await backendRequest('PUT', `/api/v1/meetings/${encodeURIComponent(meetingId)}`, { body: record, token })
  if (!answer.ok) throw new Error(`HTTP ${answer.status}`)
}

let recovered = false

/** Once per run of the page: uploads a crash or a quit interrupted are taken up again. */
export async function recoverInterruptedUploads(): Promise<void> {
  if (recovered) return
  recovered = true
  let pending: PendingUpload[]
  try {
    pending = (await invoke('meeting_list_orphaned_uploads')) as PendingUpload[]
  } catch (e) {
    log(`list orphaned uploads: ${String(e)}`)
    return
  }
  for (const p of pending) {
    if (isUploading(p.meeting_id)) continue
    const mode: NotesMode = p.summary_mode === 'transcript_only' ? 'transcript_only' : 'auto'
    if (!p.audio_local_path) {
      await invoke('meeting_mark_failed', { meetingId: p.meeting_id, message: '上传中断且音频未落盘，请重新录制' }).catch(() => undefined)
      continue
    }
    let bytes: Uint8Array
    try {
      bytes = (await invoke('meeting_read_audio', { meetingId: p.meeting_id })) as Uint8Array
    } catch (e) {
      log(`read audio ${p.meeting_id}: ${String(e)}`)
      await invoke('meeting_mark_failed', {
        meetingId: p.meeting_id,
        message: '上传中断且本地音频读取失败，请重新录制',
      }).catch(() => undefined)
      continue
    }
    void runUploadPipeline({
      meetingId: p.meeting_id,
      ext: p.audio_format,
      durationMs: p.duration_ms,
      audio: new Blob([bytes as Uint8Array<ArrayBuffer>], { type: contentTypeFor(p.audio_format) }),
      mode,
    })
  }
}

interface CloudListed {
  id: string
  deleted_at?: unknown
}

/** Meetings stored with the backend service that are not here yet; the number added. */
export async function pullFromCloud(): Promise<number> {
  let listed: CloudListed[]
  try {
    const answer = await backendRequest('GET', '/api/v1/meetings')
    if (!answer.ok) return 0
    listed = ((answer.body as { meetings?: CloudListed[] } | null)?.meetings ?? []).filter((m) => m && typeof m.id === 'string')
  } catch (e) {
    log(`cloud list: ${String(e)}`)
    return 0
  }
  // Each meeting is looked up by its id: a list of the local meetings would have to stop
  // somewhere, and a meeting past its end would be pulled again over the local one.
  const isHere = async (id: string) => (await invoke('meeting_get', { meetingId: id })) !== null
  let added = 0
  for (const item of listed) {
    let here: boolean
    try {
      here = await isHere(item.id)
    } catch (e) {
      log(`cloud pull ${item.id}: ${String(e)}`)
      continue
    }
    if (item.deleted_at) {
      if (here) await invoke('meeting_delete', { meetingId: item.id }).catch(() => undefined)
      continue
    }
    if (here) continue
    try {
      const answer = await backendRequest('GET', `/api/v1/meetings/${encodeURIComponent(item.id)}`)
      if (!answer.ok) continue
      const r = answer.body as Record<string, unknown>
      const m = (r.meeting ?? {}) as Record<string, unknown>
      let audioUrl: string | null = null
      if (m.has_audio === true) {
        audioUrl = await backendRequest('POST', '/api/v1/meetings/asr-url', {
          body: { meeting_id: item.id, audio_format: m.audio_format },
          limitMs: PRESIGN_LIMIT_MS,
        })
          .then((a) => urlOf(a, 'asr-url'))
          .catch(() => null)
      }
      const list = (key: string) => (Array.isArray(r[key]) ? r[key] : [])
      await invoke('meeting_upsert_from_cloud', {
        meeting: {
          id: m.id ?? item.id,
          title: m.title ?? '',
          started_at: m.started_at ?? 0,
          duration_ms: m.duration_ms ?? 0,
          status: m.status ?? 'ready',
          template: m.template ?? 'general',
          language: m.language ?? 'auto',
          audio_format: m.audio_format ?? 'webm',
          audio_remote_url: audioUrl,
          error_message: m.error_message ?? null,
          tldr: m.tldr ?? null,
          mindmap_md: m.mindmap_md ?? null,
          segments: list('segments'),
          participants: list('participants'),
          action_items: list('action_items'),
          decisions: list('decisions'),
          chapters: list('chapters'),
          highlights: list('highlights'),
        },
      })
      added += 1
    } catch (e) {
      log(`cloud import ${item.id}: ${String(e)}`)
    }
  }
  return added
}
