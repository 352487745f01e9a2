// Reads what a recording file says of itself: an ISO BMFF (MP4) file's boxes, so a test can
// tell that the file parses and how long it plays.

// A file may end inside its last media data box: the bytes read so far are what plays.
function* boxes(buf, start = 0, end = buf.length, cut = null) {
  let at = start
  while (at + 8 <= end) {
    let size = buf.readUInt32BE(at)
    const type = buf.toString('latin1', at + 4, at + 8)
    let header = 8
    if (size === 1) {
      size = Number(buf.readBigUInt64BE(at + 8))
      header = 16
    } else if (size === 0) {
      size = end - at
    }
    if (size < header) throw new Error(`box "${type}" at ${at} is ${size} bytes long`)
    if (at + size > end) {
      if (!cut || type !== 'mdat') throw new Error(`box "${type}" at ${at} runs past the end of the file`)
      cut.bytes = at + size - end
      size = end - at
    }
    yield { type, start: at + header, end: at + size }
    at += size
  }
  if (at !== end) throw new Error(`${end - at} stray bytes at ${at}`)
}

const child = (buf, box, type) => [...boxes(buf, box.start, box.end)].find((b) => b.type === type)

/**
 * Seconds an MP4 file plays: the movie header's duration, or its fragments' samples added up.
 * `cut.bytes` tells how many bytes of a last media data box are missing (0: none).
 */
export function mp4Duration(buf, cut = { bytes: 0 }) {
  if (buf.length < 8 || buf.toString('latin1', 4, 8) !== 'ftyp') throw new Error(`not an MP4 file: it starts with ${buf.subarray(0, 16).toString('hex')}`)
  const top = [...boxes(buf, 0, buf.length, cut)]
  const moov = top.find((b) => b.type === 'moov')
  if (!moov) throw new Error('no moov box')
  const mvhd = child(buf, moov, 'mvhd')
  if (!mvhd) throw new Error('no mvhd box')
  const v1 = buf[mvhd.start] === 1
  const timescale = buf.readUInt32BE(mvhd.start + (v1 ? 20 : 12))
  const duration = v1 ? Number(buf.readBigUInt64BE(mvhd.start + 24)) : buf.readUInt32BE(mvhd.start + 16)
  if (duration > 0 && duration !== 0xffffffff) return duration / timescale

  // Fragmented: the track's own timescale, and each fragment's sample durations.
  const trak = child(buf, moov, 'trak')
  const mdhd = trak && child(buf, child(buf, trak, 'mdia'), 'mdhd')
  if (!mdhd) throw new Error('no track media header')
  const trackScale = buf.readUInt32BE(mdhd.start + (buf[mdhd.start] === 1 ? 20 : 12))
  let ticks = 0
  // A fragment whose media data was cut short plays only in part: it is not counted.
  const whole = top.filter((b, i) => b.type === 'moof' && !(cut.bytes && i === top.length - 2))
  for (const moof of whole) {
    for (const traf of [...boxes(buf, moof.start, moof.end)].filter((b) => b.type === 'traf')) {
      const tfhd = child(buf, traf, 'tfhd')
      const tfhdFlags = buf.readUInt32BE(tfhd.start) & 0xffffff
      let at = tfhd.start + 8 // version/flags, track id
      if (tfhdFlags & 0x01) at += 8
      if (tfhdFlags & 0x02) at += 4
      const fallback = tfhdFlags & 0x08 ? buf.readUInt32BE(at) : 0
      for (const trun of [...boxes(buf, traf.start, traf.end)].filter((b) => b.type === 'trun')) {
        const flags = buf.readUInt32BE(trun.start) & 0xffffff
        const count = buf.readUInt32BE(trun.start + 4)
        let p = trun.start + 8
        if (flags & 0x01) p += 4
        if (flags & 0x04) p += 4
        const each = [0x100, 0x200, 0x400, 0x800].filter((f) => flags & f).length * 4
        for (let i = 0; i < count; i++, p += each) ticks += flags & 0x100 ? buf.readUInt32BE(p) : fallback
      }
    }
  }
  return ticks / trackScale
}
