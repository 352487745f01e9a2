// An installed Quorix stands alone: `cmake --install` into a temporary prefix, then the installed
// program started headless in a mount namespace where the build folder and the checkout are
// hidden under empty folders, as if they had been moved away. It must find its sounds and the
// agent runtime's release beside itself and install the runtime from that release. The Debian
// package of the same build must hold the same files, with its library dependencies computed.
// Usage: node e2e/install.e2e.mjs <build folder> <cmake> <cpack>
import { execFileSync } from 'node:child_process'
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { dirname, join, relative, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import assert from 'node:assert/strict'
import WebSocket from 'ws'
import { BridgeClient } from '../src/bridge/client.js'
import { AppProcess } from './app_process.mjs'
import { waiter } from './wait.mjs'

const [buildDir, cmake, cpack] = process.argv.slice(2).map((p) => p && resolve(p))
assert.ok(buildDir && cmake && cpack && existsSync(join(buildDir, 'CPackConfig.cmake')), 'usage: install.e2e.mjs <build folder> <cmake> <cpack>')
const checkout = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..')
const waitFor = waiter(60000)

const work = mkdtempSync(join(tmpdir(), 'quorix-install-'))
const prefix = join(work, 'prefix')
const home = join(work, 'home')
mkdirSync(home)

/** Every file under `root`, as paths relative to it, sorted. */
function filesUnder(root) {
  const out = []
  const walk = (dir) => {
    for (const entry of readdirSync(dir, { withFileTypes: true })) {
      const path = join(dir, entry.name)
      if (entry.isDirectory()) walk(path)
      else out.push(relative(root, path))
    }
  }
  walk(root)
  return out.sort()
}

let app
let peer
try {
  execFileSync(cmake, ['--install', buildDir, '--prefix', prefix], { stdio: ['ignore', 'ignore', 'inherit'] })
  const installed = filesUnder(prefix)
  const releaseManifests = installed.filter((f) => /^share\/quorix\/pelion-release\/[^/]+\/linux-[^/]+\/manifest\.json$/.test(f))
  assert.equal(releaseManifests.length, 1, `one runtime release is installed: ${installed.join(', ')}`)
  const version = releaseManifests[0].split('/')[3]
  for (const expected of ['bin/quorix', 'share/applications/quorix.desktop', 'share/quorix/sounds/start.wav', 'share/quorix/sounds/stop.wav'])
    assert.ok(installed.includes(expected), `${expected} is installed`)
  assert.match(readFileSync(join(prefix, 'share/applications/quorix.desktop'), 'utf8'), /^Exec=quorix %u$/m)
  assert.ok(statSync(join(prefix, 'bin/quorix')).mode & 0o111, 'the program is executable')

  // The installed program, with the build folder and the checkout hidden from it. Each step
  // execs the next, so the program keeps the pid the bridge record is checked against.
  const launcher = join(work, 'launch-hidden')
  writeFileSync(
    launcher,
    `#!/bin/sh\nexec unshare --mount --propagation private sh -c 'mount -t tmpfs none "$1" && mount -t tmpfs none "$2" && shift 2 && exec "$@"' sh "${buildDir}" "${checkout}" "${join(prefix, 'bin/quorix')}" "$@"\n`,
  )
  chmodSync(launcher, 0o755)
  const env = { PATH: process.env.PATH, HOME: home, ASAN_OPTIONS: process.env.ASAN_OPTIONS ?? '', UBSAN_OPTIONS: process.env.UBSAN_OPTIONS ?? '', QUORIX_LOG: 'info' }
  app = new AppProcess(launcher, join(home, '.quorix'), waitFor)
  const bridge = await app.start(env)
  peer = new BridgeClient({ url: `ws://127.0.0.1:${bridge.port}/ipc?label=hub&token=${bridge.token}`, label: 'hub', WebSocketImpl: WebSocket })
  peer.connect()

  assert.equal((await peer.invoke('pelion_install_status', {})).installed, false)
  await peer.invoke('pelion_install_ensure', {})
  const status = await waitFor(async () => {
    const s = await peer.invoke('pelion_install_status', {})
    return s.installed ? s : null
  }, 'the runtime to be installed from the installed release')
  assert.equal(status.active_version, version)
  assert.equal(readFileSync(join(home, '.quorix', 'pelion', version, 'VERSION'), 'utf8').trim(), version)
  assert.ok(existsSync(join(home, '.quorix', 'pelion', version, 'run.sh')))
  peer.close()
  peer = null
  await app.stop()
  app = null

  // The package: the same files under /usr, and the libraries the program links as dependencies.
  const packages = join(work, 'package')
  execFileSync(cpack, ['--config', join(buildDir, 'CPackConfig.cmake'), '-G', 'DEB', '-B', packages], { stdio: ['ignore', 'ignore', 'inherit'] })
  const debs = readdirSync(packages).filter((f) => f.endsWith('.deb'))
  assert.equal(debs.length, 1, `one package: ${debs.join(', ')}`)
  const unpacked = join(work, 'unpacked')
  execFileSync('dpkg-deb', ['-x', join(packages, debs[0]), unpacked])
  assert.deepEqual(filesUnder(join(unpacked, 'usr')), installed)
  const depends = execFileSync('dpkg-deb', ['-f', join(packages, debs[0]), 'Depends'], { encoding: 'utf8' })
  for (const library of ['libwebkit2gtk-4.1-0', 'libgtk-3-0', 'libpulse0', 'python3-yaml'])
    assert.ok(depends.includes(library), `the package depends on ${library}: ${depends}`)
  console.log(`installed ${installed.length} files; the package holds the same; runtime ${version} installed from the installed release`)
} finally {
  if (peer) peer.close()
  if (app?.running) await app.stop().catch(() => {})
  rmSync(work, { recursive: true, force: true })
}
