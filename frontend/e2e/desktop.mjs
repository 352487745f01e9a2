// A small private desktop for browser tests whose views ask about the desktop: a session bus
// (which starts the accessibility bus on demand) and a PulseAudio with one microphone, a pipe
// nobody writes to unless the test feeds it (feedMicrophone). With `{ display: true }` also an
// X server (Xvfb), for the application's own windows.
// Nothing of the machine's own desktop is touched; stop() ends both.
import { spawn, spawnSync } from 'node:child_process'
import { existsSync, mkdirSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'

// The microphone's writer, a process of its own so the test's waits never starve it: it plays
// what comes on its standard input in order, at real-time pace, and silence while it has none.
const FEEDER = `
const fs = require('node:fs')
const piece = 640
const silence = Buffer.alloc(piece)
let queued = Buffer.alloc(0)
process.stdin.on('data', (c) => (queued = Buffer.concat([queued, c])))
const fd = fs.openSync(process.argv[1], 'w')
const start = Date.now()
let sent = 0
const tick = () => {
  const due = Math.floor((Date.now() - start) / 20) + 1
  while (sent < due) {
    if (queued.length >= piece) {
      fs.writeSync(fd, queued.subarray(0, piece))
      queued = queued.subarray(piece)
    } else {
      fs.writeSync(fd, silence)
    }
    sent++
  }
  setTimeout(tick, 10)
}
tick()
`

export class PrivateDesktop {
  constructor(dir, waitFor, { display = false } = {}) {
    this.dir = dir
    this.waitFor = waitFor
    this.display = display
    this.children = []
    this.env = {}
    this.feeder = null
  }

  get microphone() {
    return join(this.dir, 'mic.fifo')
  }

  async start() {
    mkdirSync(join(this.dir, 'runtime'), { recursive: true, mode: 0o700 })
    const base = { ...process.env, HOME: this.dir, XDG_RUNTIME_DIR: join(this.dir, 'runtime') }
    delete base.DBUS_SESSION_BUS_ADDRESS
    delete base.PULSE_SERVER
    delete base.DISPLAY

    const busPath = join(this.dir, 'bus')
    this.#spawn('dbus-daemon', ['--session', '--nofork', '--nopidfile', `--address=unix:path=${busPath}`], base)
    await this.waitFor(() => existsSync(busPath), 'the session bus')

    const socket = join(this.dir, 'pulse-native')
    writeFileSync(
      join(this.dir, 'default.pa'),
      `load-module module-native-protocol-unix auth-anonymous=1 socket=${socket}\n` +
        'load-module module-null-sink sink_name=speaker sink_properties=device.description=Speaker\n' +
        `load-module module-pipe-source source_name=microphone file=${join(this.dir, 'mic.fifo')} format=s16le rate=16000 channels=1 source_properties=device.description=Microphone\n` +
        'set-default-source microphone\n',
    )
    this.#spawn('pulseaudio', ['-n', '-F', join(this.dir, 'default.pa'), '--daemonize=no', '--exit-idle-time=-1', '--use-pid-file=no'], base)
    const pulse = `unix:${socket}`
    await this.waitFor(() => spawnSync('pactl', ['info'], { env: { ...base, PULSE_SERVER: pulse } }).status === 0, 'the sound server')

    this.env = { DBUS_SESSION_BUS_ADDRESS: `unix:path=${busPath}`, PULSE_SERVER: pulse, XDG_RUNTIME_DIR: base.XDG_RUNTIME_DIR }
    if (this.display) this.env.DISPLAY = await this.#startX(base)
    return this.env
  }

  // Xvfb picks a free display and writes its number once it takes clients.
  async #startX(env) {
    const child = spawn('Xvfb', ['-screen', '0', '1920x1080x24', '-nolisten', 'tcp', '-displayfd', '3'], {
      env,
      stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
    })
    this.children.push(child)
    let written = ''
    child.stdio[3].on('data', (d) => (written += d.toString()))
    await this.waitFor(() => written.includes('\n') || child.exitCode !== null, 'the X server')
    if (!/^\d+\n/.test(written)) throw new Error(`Xvfb did not start (exit ${child.exitCode})`)
    return `:${written.trim()}`
  }

  /**
   * Plays raw 16 kHz mono s16le audio into the microphone at real-time pace, in 20 ms pieces,
   * after what earlier calls gave, then silence until stop(): a recording never waits on a pipe
   * with no writer.
   */
  feedMicrophone(raw) {
    if (!this.feeder) {
      this.feeder = spawn(process.execPath, ['-e', FEEDER, this.microphone], { stdio: ['pipe', 'ignore', 'inherit'] })
      this.children.push(this.feeder)
    }
    this.feeder.stdin.write(raw)
  }

  #spawn(program, args, env) {
    const child = spawn(program, args, { env, stdio: 'ignore' })
    this.children.push(child)
  }

  async stop() {
    this.feeder?.stdin.destroy()
    this.feeder = null
    for (const child of this.children.splice(0).reverse()) {
      if (child.exitCode !== null) continue
      const ended = new Promise((r) => child.once('exit', r))
      child.kill('SIGTERM')
      await ended
    }
  }
}
