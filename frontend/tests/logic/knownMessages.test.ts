import { describe, expect, it } from 'vitest'
import { knownMessage } from '../../src/logic/knownMessages'

describe('stored and back-end messages in the page language', () => {
  it.each([
    ['[storage-put] 存储上传停滞超时（30s 无进展）', '[storage-put] The upload to storage stalled (no progress for 30 s)'],
    ['[presign] 请求超时（15s）：https://backend.example/api/v1/meetings/upload-url', '[presign] The request timed out (15 s): https://backend.example/api/v1/meetings/upload-url'],
    ['[storage-put] 存储 PUT HTTP 403', '[storage-put] The upload to storage was answered with HTTP 403'],
    ['[ensure-token] 未登录，无法上传录音', '[ensure-token] Not signed in, so the recording cannot be uploaded'],
    ['云端 ASR 失败 code=40001 msg=bad audio', 'Cloud transcription failed: code=40001 msg=bad audio'],
    ['停止录音失败: NotReadableError', 'Stopping the recording failed: NotReadableError'],
    ['文件过大（2048 KB），请用系统程序打开', 'The file is too large to preview (2048 KB); open it with another program'],
    ['导入 报告 失败.txt 失败: No such file or directory', 'Importing 报告 失败.txt failed: No such file or directory'],
    ['[run-asr] 音频静音', '[run-asr] The audio is silent'],
    // Unknown texts, the stage tag around one included, are shown as stored.
    ['[run-asr] 后端返回 502', '[run-asr] 后端返回 502'],
    ['socket hang up', 'socket hang up'],
    ['存储上传停滞超时（30s 无进展） 之后', '存储上传停滞超时（30s 无进展） 之后'],
  ])('"%s" reads "%s" in English and stays in Chinese', (stored, english) => {
    expect(knownMessage(stored, 'en')).toBe(english)
    expect(knownMessage(stored, 'zh')).toBe(stored)
  })
})
