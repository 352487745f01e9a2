// The avatar's rendering: a VRM model with its clips in a three scene, driven by the animation
// state machine, the face (emotions, blinking) and the lip-sync schedule. The view owns one
// and forwards the back-end's events to it.
import {
  AmbientLight,
  AnimationMixer,
  Box3,
  DirectionalLight,
  LoopOnce,
  LoopRepeat,
  PerspectiveCamera,
  Scene,
  Timer,
  WebGLRenderer,
  type AnimationAction,
  type AnimationClip,
} from 'three'
import { GLTFLoader, type GLTF } from 'three/examples/jsm/loaders/GLTFLoader.js'
import { VRMLoaderPlugin, VRMUtils, type VRM } from '@pixiv/three-vrm'
import { VRMAnimationLoaderPlugin, createVRMAnimationClip, type VRMAnimation } from '@pixiv/three-vrm-animation'
import { AvatarStateMachine, clipStartOffset, onDialogEvent, type ClipInfo, type ClipPlayer, type PlayOptions, type Timers } from '@/logic/avatarMachine'
import { DEFAULT_CAMERA, EMOTIONS, Face, frameModel, LipSync, MOUTH_SHAPES, parseVisemeFrames, type CameraFrame } from '@/logic/avatarFace'

export interface AvatarAnimation {
  name: string
  type: string
  url: string
}

export interface AvatarConfig {
  vrm_url: string
  animations: AvatarAnimation[]
  action_map: Record<string, string>
}

/** What the view shows about the avatar (and what a test reads back). */
export interface AvatarStatus {
  modelUrl: string
  loaded: boolean
  error: string
  state: string
  clip: string
  clipType: string
  emotion: string
  mouth: string
}

export type FetchAsset = (url: string) => Promise<ArrayBuffer>

const LIP_SYNC_TICK_MS = 20
const FULL_BODY_GESTURE = 'show_full_body'
const FULL_BODY_DELAY_MS = 500

const timers: Timers = {
  set: (fn, ms) => window.setTimeout(fn, ms),
  clear: (h) => window.clearTimeout(h as number),
}

function sameClips(a: AvatarAnimation[], b: AvatarAnimation[]): boolean {
  return a.length === b.length && a.every((x, i) => x.name === b[i]!.name && x.type === b[i]!.type && x.url === b[i]!.url)
}

export class AvatarScene implements ClipPlayer {
  readonly status: AvatarStatus = { modelUrl: '', loaded: false, error: '', state: 'idle', clip: '', clipType: '', emotion: 'neutral', mouth: '' }
  readonly machine = new AvatarStateMachine(this, timers)
  readonly face = new Face(timers)
  readonly lip = new LipSync()

  private readonly renderer: WebGLRenderer
  private readonly scene = new Scene()
  private readonly camera = new PerspectiveCamera(DEFAULT_CAMERA.fov, 1, 0.05, 100)
  // The loaded model's bounds, framed again when the window changes shape.
  private box: Box3 | null = null
  private readonly timer = new Timer()
  private readonly loader = new GLTFLoader()
  private vrm: VRM | null = null
  private mixer: AnimationMixer | null = null
  private readonly clips = new Map<string, AnimationClip>()
  private readonly failed = new Set<string>()
  private active: { name: string; action: AnimationAction } | null = null
  private config: AvatarConfig | null = null
  private load = 0
  private frame = 0
  private lipTimer = 0
  private gestureTimer = 0
  private disposed = false

  constructor(
    canvas: HTMLCanvasElement,
    private readonly fetchAsset: FetchAsset,
    private readonly onStatus: (s: AvatarStatus) => void,
  ) {
    this.renderer = new WebGLRenderer({ canvas, antialias: true, alpha: true })
    this.renderer.setPixelRatio(window.devicePixelRatio)
    this.scene.add(new AmbientLight(0xffffff, 1.8))
    const sun = new DirectionalLight(0xffffff, 1.2)
    sun.position.set(1, 2, 3)
    this.scene.add(sun)
    this.placeCamera(DEFAULT_CAMERA)
    this.loader.register((parser) => new VRMLoaderPlugin(parser))
    this.loader.register((parser) => new VRMAnimationLoaderPlugin(parser))
    this.timer.connect(document)
    this.resize()
    this.resume()
  }

  /**
   * A hidden window draws nothing, so its lip-sync clock and frames stop too: the web engine
   * keeps a hidden page's intervals running, and each of them wakes the machine. The schedule
   * is kept by the clock, so speech that goes on meanwhile is in step again at the next frame.
   */
  pause(): void {
    window.clearInterval(this.lipTimer)
    cancelAnimationFrame(this.frame)
    this.lipTimer = 0
    this.frame = 0
  }

  resume(): void {
    if (this.disposed || this.lipTimer !== 0) return
    this.lipTimer = window.setInterval(() => this.lip.tick(performance.now()), LIP_SYNC_TICK_MS)
    const draw = (t: number) => {
      if (this.disposed || this.lipTimer === 0) return
      this.draw(t)
      this.frame = requestAnimationFrame(draw)
    }
    this.frame = requestAnimationFrame(draw)
  }

  /** The drawing surface takes the window's size. */
  resize(): void {
    const w = Math.max(1, window.innerWidth)
    const h = Math.max(1, window.innerHeight)
    this.renderer.setSize(w, h, false)
    this.camera.aspect = w / h
    this.camera.updateProjectionMatrix()
    // The window's shape decides how far back the whole model fits.
    if (this.box) this.frameBox(this.box)
  }

  /** A configuration from the back-end: a new model address loads it; new clips reload them. */
  apply(config: AvatarConfig): void {
    const previous = this.config
    this.config = config
    if (!config.vrm_url) return
    if (!previous || previous.vrm_url !== config.vrm_url || !this.vrm) {
      void this.loadModel(config)
    } else if (!sameClips(previous.animations, config.animations)) {
      const token = ++this.load
      void this.loadClips(config, token)
    }
  }

  // ---- the back-end's events ----------------------------------------------------------------

  visemes(payload: unknown): void {
    this.lip.push(parseVisemeFrames(payload), performance.now())
  }

  visemeStop(): void {
    this.lip.stop()
  }

  action(payload: unknown): void {
    onDialogEvent(this.machine, (e) => this.face.setEmotion(e), this.config?.action_map ?? {}, 'avatar:action', payload)
  }

  emotion(payload: unknown): void {
    this.face.setEmotion(payload)
  }

  assistantState(payload: unknown): void {
    onDialogEvent(this.machine, (e) => this.face.setEmotion(e), this.config?.action_map ?? {}, 'assistant:state-changed', payload)
  }

  // ---- ClipPlayer ---------------------------------------------------------------------------

  play(name: string, options: PlayOptions): boolean {
    const clip = this.clips.get(name)
    if (!clip || !this.mixer || this.failed.has(name)) return false
    const action = this.mixer.clipAction(clip)
    const before = this.active
    action.reset()
    action.setLoop(options.loop ? LoopRepeat : LoopOnce, Infinity)
    action.clampWhenFinished = !options.loop
    if (!options.loop) action.time = clipStartOffset(clip.duration)
    action.fadeIn(options.fadeIn)
    action.play()
    if (before && before.action !== action) before.action.fadeOut(options.fadeIn)
    this.active = { name, action }
    return true
  }

  stop(name: string, fadeOut: number): void {
    const clip = this.clips.get(name)
    if (!clip || !this.mixer) return
    this.mixer.clipAction(clip).fadeOut(fadeOut)
    if (this.active?.name === name) this.active = null
  }

  duration(name: string): number {
    return this.clips.get(name)?.duration ?? 0
  }

  dispose(): void {
    this.disposed = true
    this.pause()
    window.clearTimeout(this.gestureTimer)
    this.machine.dispose()
    this.face.dispose()
    this.timer.dispose()
    if (this.vrm) VRMUtils.deepDispose(this.vrm.scene)
    this.renderer.dispose()
  }

  // ---- inside -------------------------------------------------------------------------------

  private frameBox(box: Box3): void {
    const halfWidth = Math.max(Math.abs(box.min.x), Math.abs(box.max.x))
    this.placeCamera(frameModel(box.min.y, box.max.y, halfWidth, this.camera.aspect))
  }

  private placeCamera(f: CameraFrame): void {
    this.camera.fov = f.fov
    this.camera.position.set(...f.position)
    this.camera.lookAt(...f.target)
    this.camera.updateProjectionMatrix()
  }

  private async parse(url: string): Promise<GLTF> {
    const bytes = await this.fetchAsset(url)
    return this.loader.parseAsync(bytes, '')
  }

  private async loadModel(config: AvatarConfig): Promise<void> {
    const token = ++this.load
    this.status.loaded = false
    this.status.error = ''
    this.publish()
    let gltf: GLTF
    try {
      gltf = await this.parse(config.vrm_url)
    } catch (e) {
      if (token !== this.load) return
      this.status.error = `model ${config.vrm_url}: ${String(e)}`
      console.warn(`avatar: ${this.status.error}`)
      this.publish()
      return
    }
    const vrm = (gltf.userData as { vrm?: VRM }).vrm
    if (token !== this.load || this.disposed) {
      if (vrm) VRMUtils.deepDispose(vrm.scene)
      return
    }
    if (!vrm) {
      this.status.error = `model ${config.vrm_url}: not a VRM model`
      this.publish()
      return
    }
    VRMUtils.rotateVRM0(vrm)
    if (this.vrm) {
      this.scene.remove(this.vrm.scene)
      this.mixer?.stopAllAction()
      VRMUtils.deepDispose(this.vrm.scene)
    }
    this.vrm = vrm
    this.scene.add(vrm.scene)
    vrm.scene.updateMatrixWorld(true)
    this.box = new Box3().setFromObject(vrm.scene)
    this.frameBox(this.box)
    this.mixer = new AnimationMixer(vrm.scene)
    this.mixer.addEventListener('finished', (e) => {
      const name = e.action.getClip().name
      this.machine.clipEnded(name)
    })
    this.active = null
    this.status.modelUrl = config.vrm_url
    await this.loadClips(config, token)
  }

  private async loadClips(config: AvatarConfig, token: number): Promise<void> {
    const vrm = this.vrm
    if (!vrm) return
    this.clips.clear()
    this.failed.clear()
    await Promise.all(
      config.animations.map(async (a) => {
        try {
          const gltf = await this.parse(a.url)
          const animation = ((gltf.userData as { vrmAnimations?: VRMAnimation[] }).vrmAnimations ?? [])[0]
          if (!animation) throw new Error('no VRM animation in the file')
          const clip = createVRMAnimationClip(animation, vrm)
          clip.name = a.name
          if (token === this.load) this.clips.set(a.name, clip)
        } catch (e) {
          if (token !== this.load) return
          this.failed.add(a.name)
          console.warn(`avatar: clip ${a.name} (${a.url}): ${String(e)}`)
        }
      }),
    )
    if (token !== this.load || this.disposed) return
    const catalog: ClipInfo[] = config.animations.map((a) => ({ name: a.name, type: a.type }))
    this.machine.reset(catalog)
    this.status.loaded = true
    this.publish()
    window.clearTimeout(this.gestureTimer)
    if (this.clips.has(FULL_BODY_GESTURE))
      this.gestureTimer = window.setTimeout(() => this.machine.gesture(FULL_BODY_GESTURE), FULL_BODY_DELAY_MS)
  }

  private draw(t: number): void {
    this.timer.update(t)
    const dt = Math.min(this.timer.getDelta(), 0.1)
    this.mixer?.update(dt)
    this.face.step(dt)
    const vrm = this.vrm
    if (vrm?.expressionManager) {
      const em = vrm.expressionManager
      for (const e of EMOTIONS) em.setValue(e, this.face.applied(e))
      em.setValue('blink', this.face.blink.value)
      for (const m of MOUTH_SHAPES) em.setValue(m, this.lip.weights[m])
    }
    vrm?.update(dt)
    this.renderer.render(this.scene, this.camera)
    this.publish()
  }

  private publish(): void {
    const s = this.status
    const em = this.vrm?.expressionManager
    s.mouth = em ? MOUTH_SHAPES.map((m) => (em.getValue(m) ?? 0).toFixed(3)).join(',') : ''
    s.state = this.machine.current
    s.clip = this.machine.playing?.name ?? this.active?.name ?? ''
    s.clipType = this.machine.playing?.type ?? ''
    s.emotion = this.face.emotion
    this.onStatus(s)
  }
}
