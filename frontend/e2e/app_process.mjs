// The application under test: started headless with the environment a test gives, found
// through the bridge.json it writes (its own pid, not a killed one's leftover), and stopped with
// SIGTERM, which must end it with status 0.
import { spawn } from 'node:child_process'
import { existsSync, readFileSync, rmSync } from 'node:fs'
import { join } from 'node:path'
import assert from 'node:assert/strict'

export class AppProcess {
  // A first start takes its language from the locale: the suites start on a Chinese desktop
  // unless they name another locale. Headless, the application never sets its C library's
  // locale from these variables, so the locale need not be installed.
  constructor(quorix, dataDir, waitFor, { locale = 'zh_CN.UTF-8' } = {}) {
    this.locale = locale
    this.quorix = quorix
    this.dataDir = dataDir
    this.waitFor = waitFor
    this.child = null
    this.exited = null
  }

  get running() {
    return this.child !== null
  }

  /** Starts the application and gives its bridge record once it is up. */
  start(env) {
    const file = join(this.dataDir, 'bridge.json')
    rmSync(file, { force: true })
    const localeEnv = { ...env, LC_ALL: '', LC_MESSAGES: '', LANG: this.locale }
    const child = spawn(this.quorix, ['--headless'], { env: localeEnv, stdio: ['ignore', 'ignore', 'inherit'] })
    this.child = child
    this.exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })))
    return this.waitFor(() => {
      if (!existsSync(file)) return null
      const d = JSON.parse(readFileSync(file, 'utf8'))
      return d.pid === child.pid ? d : null
    }, 'the application to write its bridge.json')
  }

  async stop() {
    this.child.kill('SIGTERM')
    const { code } = await this.exited
    assert.equal(code, 0, `quorix exited with ${code}`)
    this.child = null
  }
}
