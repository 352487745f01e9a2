// The application's own WebKit views under WebDriver: Debian's WebKitWebDriver starts the
// quorix executable (the test switch "--automation" lets it accept the session) with the rig's
// environment, and each of the application's windows is one window handle of the session.
import { spawn } from 'node:child_process'
import { existsSync, readFileSync, rmSync } from 'node:fs'
import { createServer } from 'node:net'
import { join } from 'node:path'
import { Builder, By } from 'selenium-webdriver'

export const WEBDRIVER = process.env.QUORIX_WEBKIT_WEBDRIVER ?? '/usr/bin/WebKitWebDriver'

function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer()
    server.once('error', reject)
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address()
      server.close(() => resolve(port))
    })
  })
}

/** WebKitWebDriver on a free loopback port, with `env` for the application it starts. */
export class WebKitDriverServer {
  constructor(env, waitFor) {
    this.env = env
    this.waitFor = waitFor
    this.child = null
    this.port = 0
  }

  async start() {
    this.port = await freePort()
    this.child = spawn(WEBDRIVER, [`--port=${this.port}`, '--host=127.0.0.1'], { env: this.env, stdio: ['ignore', 'ignore', 'inherit'] })
    await this.waitFor(async () => {
      const r = await fetch(`http://127.0.0.1:${this.port}/status`).catch(() => null)
      return r?.ok
    }, 'WebKitWebDriver to answer')
  }

  /** A session whose browser is `binary` started with `args`. */
  session(binary, args) {
    return new Builder()
      .usingServer(`http://127.0.0.1:${this.port}`)
      .withCapabilities({ browserName: 'Quorix', 'webkitgtk:browserOptions': { binary, args } })
      .build()
  }

  async stop() {
    if (!this.child || this.child.exitCode !== null) return
    const ended = new Promise((r) => this.child.once('exit', r))
    this.child.kill('SIGTERM')
    await ended
  }
}

/**
 * The application the driver started, known by the bridge.json it writes. The driver does not
 * end it when the session goes: stop() sends SIGTERM, which must end it with status 0.
 */
export class DrivenApp {
  constructor(dataDir, waitFor) {
    this.dataDir = dataDir
    this.waitFor = waitFor
    this.bridge = null
  }

  get file() {
    return join(this.dataDir, 'bridge.json')
  }

  forget() {
    rmSync(this.file, { force: true })
  }

  async started() {
    this.bridge = await this.waitFor(() => existsSync(this.file) && JSON.parse(readFileSync(this.file, 'utf8')), 'the application to write its bridge.json')
    return this.bridge
  }

  alive() {
    try {
      process.kill(this.bridge.pid, 0)
      return true
    } catch {
      return false
    }
  }

  async stop() {
    if (!this.bridge || !this.alive()) return
    process.kill(this.bridge.pid, 'SIGTERM')
    await this.waitFor(() => !this.alive(), `quorix (pid ${this.bridge.pid}) to end`)
    this.bridge = null
  }
}

/** The session's window handles by the window label in each view's address. */
export async function windowsByLabel(driver) {
  const labels = new Map()
  for (const handle of await driver.getAllWindowHandles()) {
    await driver.switchTo().window(handle)
    const label = new URL(await driver.getCurrentUrl()).searchParams.get('label')
    if (label) labels.set(label, handle)
  }
  return labels
}

/** Small helpers over one session, in the shape the walks use. */
export class WebKitPage {
  constructor(driver, waitFor) {
    this.driver = driver
    this.waitFor = waitFor
  }

  use(handle) {
    return this.driver.switchTo().window(handle)
  }

  async url() {
    return this.driver.getCurrentUrl()
  }

  /** Loads `url` afresh: a change of the hash alone keeps the page and what it read at start. */
  async open(url) {
    await this.driver.get(url)
    await this.driver.navigate().refresh()
  }

  $(selector) {
    return this.driver.findElements(By.css(selector)).then((found) => found[0] ?? null)
  }

  $$(selector) {
    return this.driver.findElements(By.css(selector))
  }

  waitForSelector(selector, what = selector, limitMs) {
    return this.waitFor(async () => {
      const el = await this.$(selector)
      return el && (await el.isDisplayed()) ? el : null
    }, what, limitMs)
  }

  async waitGone(selector, what = `${selector} to go`) {
    await this.waitFor(async () => !(await this.$(selector)), what)
  }

  async click(selector) {
    const el = await this.waitForSelector(selector)
    await el.click()
  }

  async text(selector) {
    const el = await this.waitForSelector(selector)
    return (await this.driver.executeScript('return arguments[0].textContent', el)).trim()
  }

  attribute(selector, name) {
    return this.driver.executeScript('const e = document.querySelector(arguments[0]); return e && e.getAttribute(arguments[1])', selector, name)
  }

  evaluate(fn, ...args) {
    return this.driver.executeScript(fn, ...args)
  }

  title() {
    return this.driver.getTitle()
  }
}
