// A small private desktop for browser tests whose views ask about the desktop: a session bus
// (which starts the accessibility bus on demand) and a PulseAudio with one microphone, a pipe
// nobody writes to.
// Nothing of the machine's own desktop is touched; stop() ends both.
import { spawn, spawnSync } from 'node:child_process'
import { existsSync, mkdirSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'

export class PrivateDesktop {
  constructor(dir, waitFor) {
    this.dir = dir
    this.waitFor = waitFor
    this.children = []
    this.env = {}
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
    return this.env
  }

  #spawn(program, args, env) {
    const child = spawn(program, args, { env, stdio: 'ignore' })
    this.children.push(child)
  }

  async stop() {
    for (const child of this.children.splice(0).reverse()) {
      if (child.exitCode !== null) continue
      const ended = new Promise((r) => child.once('exit', r))
      child.kill('SIGTERM')
      await ended
    }
  }
}
