// Builds the avatar assets from code: a small VRM 1.0 character (boxes hung on the humanoid
// bones, a face mesh whose morph targets carry the mouth shapes, blinking and the emotions) and
// VRM animation clips made of sine-wave bone rotations. The build ships the built-in avatar
// from here; the browser test serves its own characters and clips from here too.
//
//   import { buildAvatarModel, buildAnimationClip, BUNDLED_ANIMATIONS } from './avatar-assets.mjs'
//   const glb = buildAvatarModel({ name: 'Aria', color: [0.9, 0.5, 0.4] })   // a Buffer
//   const vrma = buildAnimationClip({ seconds: 2, moves: [['head', 'x', 0.2, 1]] })

/** The expressions the avatar view drives, in the order of the face mesh's morph targets. */
export const EXPRESSIONS = ['aa', 'ih', 'ou', 'ee', 'oh', 'blink', 'happy', 'angry', 'sad', 'relaxed', 'surprised', 'neutral']

// Bone, parent, offset from the parent (metres, T-pose, the character faces +Z, its left is +X).
const BONES = [
  ['hips', null, [0, 0.9, 0]],
  ['spine', 'hips', [0, 0.1, 0]],
  ['chest', 'spine', [0, 0.15, 0]],
  ['neck', 'chest', [0, 0.25, 0]],
  ['head', 'neck', [0, 0.1, 0]],
  ['leftUpperArm', 'chest', [0.18, 0.2, 0]],
  ['leftLowerArm', 'leftUpperArm', [0.25, 0, 0]],
  ['leftHand', 'leftLowerArm', [0.22, 0, 0]],
  ['rightUpperArm', 'chest', [-0.18, 0.2, 0]],
  ['rightLowerArm', 'rightUpperArm', [-0.25, 0, 0]],
  ['rightHand', 'rightLowerArm', [-0.22, 0, 0]],
  ['leftUpperLeg', 'hips', [0.09, -0.05, 0]],
  ['leftLowerLeg', 'leftUpperLeg', [0, -0.4, 0]],
  ['leftFoot', 'leftLowerLeg', [0, -0.4, 0]],
  ['rightUpperLeg', 'hips', [-0.09, -0.05, 0]],
  ['rightLowerLeg', 'rightUpperLeg', [0, -0.4, 0]],
  ['rightFoot', 'rightLowerLeg', [0, -0.4, 0]],
]

// Body boxes: bone, size, centre relative to the bone, colour key.
const PARTS = [
  ['hips', [0.3, 0.16, 0.18], [0, 0, 0], 'cloth'],
  ['spine', [0.28, 0.16, 0.17], [0, 0.08, 0], 'cloth'],
  ['chest', [0.34, 0.26, 0.2], [0, 0.12, 0], 'cloth'],
  ['neck', [0.08, 0.1, 0.08], [0, 0.05, 0], 'skin'],
  ['head', [0.22, 0.26, 0.22], [0, 0.13, 0], 'skin'],
  ['leftUpperArm', [0.25, 0.08, 0.08], [0.125, 0, 0], 'cloth'],
  ['leftLowerArm', [0.22, 0.07, 0.07], [0.11, 0, 0], 'skin'],
  ['leftHand', [0.09, 0.05, 0.08], [0.045, 0, 0], 'skin'],
  ['rightUpperArm', [0.25, 0.08, 0.08], [-0.125, 0, 0], 'cloth'],
  ['rightLowerArm', [0.22, 0.07, 0.07], [-0.11, 0, 0], 'skin'],
  ['rightHand', [0.09, 0.05, 0.08], [-0.045, 0, 0], 'skin'],
  ['leftUpperLeg', [0.12, 0.4, 0.12], [0, -0.2, 0], 'legs'],
  ['leftLowerLeg', [0.1, 0.4, 0.1], [0, -0.2, 0], 'legs'],
  ['leftFoot', [0.1, 0.06, 0.2], [0, -0.02, 0.04], 'legs'],
  ['rightUpperLeg', [0.12, 0.4, 0.12], [0, -0.2, 0], 'legs'],
  ['rightLowerLeg', [0.1, 0.4, 0.1], [0, -0.2, 0], 'legs'],
  ['rightFoot', [0.1, 0.06, 0.2], [0, -0.02, 0.04], 'legs'],
]

function boxVertices([w, h, d], [cx, cy, cz]) {
  const out = []
  for (const z of [-d / 2, d / 2]) for (const y of [-h / 2, h / 2]) for (const x of [-w / 2, w / 2]) out.push([cx + x, cy + y, cz + z])
  return out
}
// Twelve triangles over the eight corners above, facing outwards.
const BOX_INDICES = [0, 2, 1, 1, 2, 3, 4, 5, 6, 5, 7, 6, 0, 1, 4, 1, 5, 4, 2, 6, 3, 3, 6, 7, 0, 4, 2, 2, 4, 6, 1, 3, 5, 3, 7, 5]

/** Collects buffer views and accessors into one binary chunk. */
class Bin {
  constructor() {
    this.parts = []
    this.length = 0
    this.bufferViews = []
    this.accessors = []
  }
  add(typed, target) {
    const pad = (4 - (this.length % 4)) % 4
    if (pad) this.parts.push(Buffer.alloc(pad))
    this.length += pad
    const bytes = Buffer.from(typed.buffer, typed.byteOffset, typed.byteLength)
    this.bufferViews.push({ buffer: 0, byteOffset: this.length, byteLength: bytes.length, ...(target ? { target } : {}) })
    this.parts.push(bytes)
    this.length += bytes.length
    return this.bufferViews.length - 1
  }
  vec(points, size, withBounds = true, target = 34962) {
    const view = this.add(new Float32Array(points.flat()), target)
    const accessor = { bufferView: view, componentType: 5126, count: points.length, type: size === 3 ? 'VEC3' : size === 4 ? 'VEC4' : 'SCALAR' }
    if (withBounds) {
      const cols = size === 1 ? points.map((p) => [p]) : points
      accessor.min = cols[0].map((_, i) => Math.min(...cols.map((p) => p[i])))
      accessor.max = cols[0].map((_, i) => Math.max(...cols.map((p) => p[i])))
    }
    this.accessors.push(accessor)
    return this.accessors.length - 1
  }
  indices(list) {
    const view = this.add(new Uint16Array(list), 34963)
    this.accessors.push({ bufferView: view, componentType: 5123, count: list.length, type: 'SCALAR' })
    return this.accessors.length - 1
  }
  buffer() {
    return Buffer.concat(this.parts)
  }
}

function glb(json, bin) {
  const body = bin.buffer()
  json.buffers = [{ byteLength: body.length }]
  json.bufferViews = bin.bufferViews
  json.accessors = bin.accessors
  let text = Buffer.from(JSON.stringify(json), 'utf8')
  text = Buffer.concat([text, Buffer.alloc((4 - (text.length % 4)) % 4, 0x20)])
  const binPadded = Buffer.concat([body, Buffer.alloc((4 - (body.length % 4)) % 4)])
  const header = Buffer.alloc(12)
  header.writeUInt32LE(0x46546c67, 0)
  header.writeUInt32LE(2, 4)
  header.writeUInt32LE(12 + 8 + text.length + 8 + binPadded.length, 8)
  const chunk = (type, data) => {
    const h = Buffer.alloc(8)
    h.writeUInt32LE(data.length, 0)
    h.writeUInt32LE(type, 4)
    return Buffer.concat([h, data])
  }
  return Buffer.concat([header, chunk(0x4e4f534a, text), chunk(0x004e4942, binPadded)])
}

function skeletonNodes(nodes) {
  const index = new Map()
  for (const [name, , offset] of BONES) {
    index.set(name, nodes.length)
    nodes.push({ name, translation: offset, children: [] })
  }
  for (const [name, parent] of BONES) if (parent) nodes[index.get(parent)].children.push(index.get(name))
  return index
}

// Face features (mouth, two eyes) in front of the head, with what each expression moves.
const MOUTH = { size: [0.08, 0.02, 0.01], centre: [0, 0.07, 0.112] }
const EYES = [
  { size: [0.035, 0.03, 0.01], centre: [0.05, 0.15, 0.112] },
  { size: [0.035, 0.03, 0.01], centre: [-0.05, 0.15, 0.112] },
]
// Per expression: [mouth bottom drop, mouth half-width change, eye squeeze, mouth corner lift].
const EXPRESSION_MOVES = {
  aa: [0.04, 0, 0, 0],
  ih: [0.01, 0.02, 0, 0],
  ou: [0.02, -0.025, 0, 0],
  ee: [0.015, 0.03, 0, 0],
  oh: [0.03, -0.015, 0, 0],
  blink: [0, 0, 1, 0],
  happy: [0, 0.01, 0.5, 0.015],
  angry: [0, -0.01, 0.4, -0.01],
  sad: [0, 0, 0.3, -0.015],
  relaxed: [0, 0.005, 0.6, 0.005],
  surprised: [0.03, -0.01, -0.5, 0],
  neutral: [0, 0, 0, 0],
}

function faceGeometry() {
  const positions = [boxVertices(MOUTH.size, MOUTH.centre), ...EYES.map((e) => boxVertices(e.size, e.centre))].flat()
  const indices = [0, 1, 2].flatMap((b) => BOX_INDICES.map((i) => i + 8 * b))
  const targets = EXPRESSIONS.map((name) => {
    const [drop, widen, squeeze, lift] = EXPRESSION_MOVES[name]
    return positions.map(([x, y], i) => {
      if (i < 8) {
        const bottom = y < MOUTH.centre[1]
        const dy = (bottom ? -drop : 0) + lift * Math.abs(x) * 20
        return [Math.sign(x) * widen, dy, 0]
      }
      const eye = EYES[Math.floor((i - 8) / 8)]
      const half = eye.size[1] / 2
      // Squeezing moves the top and bottom edges towards the eye's middle line.
      return [0, (y > eye.centre[1] ? -1 : 1) * half * 0.95 * squeeze, 0]
    })
  })
  return { positions, indices, targets }
}

/**
 * A VRM 1.0 model as GLB bytes. `color`: the clothing colour (RGB 0–1); `scale` sizes the
 * whole character (1: about 1.65 m tall).
 */
export function buildAvatarModel({ name = 'Quorix Avatar', color = [0.25, 0.45, 0.85], scale = 1 } = {}) {
  const bin = new Bin()
  const nodes = [{ name: 'Root', children: [] }]
  const bone = skeletonNodes(nodes)
  nodes[0].children.push(bone.get('hips'))
  if (scale !== 1) nodes[0].scale = [scale, scale, scale]

  const colours = { cloth: [...color, 1], skin: [0.96, 0.8, 0.7, 1], legs: [0.2, 0.2, 0.28, 1], face: [0.25, 0.1, 0.1, 1] }
  const materialKeys = Object.keys(colours)
  const materials = materialKeys.map((k) => ({ name: k, pbrMetallicRoughness: { baseColorFactor: colours[k], metallicFactor: 0, roughnessFactor: 0.9 }, doubleSided: true }))
  const meshes = []
  for (const [boneName, size, centre, colour] of PARTS) {
    const position = bin.vec(boxVertices(size, centre), 3)
    const indices = bin.indices(BOX_INDICES)
    meshes.push({ name: `${boneName}Mesh`, primitives: [{ attributes: { POSITION: position }, indices, material: materialKeys.indexOf(colour) }] })
    nodes.push({ name: `${boneName}Part`, mesh: meshes.length - 1 })
    nodes[bone.get(boneName)].children.push(nodes.length - 1)
  }
  const face = faceGeometry()
  meshes.push({
    name: 'Face',
    primitives: [
      {
        attributes: { POSITION: bin.vec(face.positions, 3) },
        indices: bin.indices(face.indices),
        material: materialKeys.indexOf('face'),
        targets: face.targets.map((t) => ({ POSITION: bin.vec(t, 3) })),
      },
    ],
    weights: EXPRESSIONS.map(() => 0),
    extras: { targetNames: EXPRESSIONS },
  })
  nodes.push({ name: 'Face', mesh: meshes.length - 1 })
  const faceNode = nodes.length - 1
  nodes[bone.get('head')].children.push(faceNode)
  for (const n of nodes) if (n.children && n.children.length === 0) delete n.children

  const humanBones = Object.fromEntries(BONES.map(([b]) => [b, { node: bone.get(b) }]))
  const preset = Object.fromEntries(
    EXPRESSIONS.map((e, index) => [
      e,
      { morphTargetBinds: [{ node: faceNode, index, weight: 1 }], isBinary: false, overrideBlink: 'none', overrideLookAt: 'none', overrideMouth: 'none' },
    ]),
  )
  const json = {
    asset: { version: '2.0', generator: 'quorix avatar-assets' },
    extensionsUsed: ['VRMC_vrm'],
    scene: 0,
    scenes: [{ nodes: [0] }],
    nodes,
    meshes,
    materials,
    extensions: {
      VRMC_vrm: {
        specVersion: '1.0',
        meta: {
          name,
          version: '1',
          authors: ['Quorix'],
          // The licence document the format requires models to name.
          licenseUrl: 'https://vrm.dev/licenses/1.0/',
          avatarPermission: 'everyone',
          commercialUsage: 'corporation',
          allowRedistribution: true,
          modification: 'allowModificationRedistribution',
        },
        humanoid: { humanBones },
        expressions: { preset },
      },
    },
  }
  return glb(json, bin)
}

function quaternion(axis, angle) {
  const s = Math.sin(angle / 2)
  const c = Math.cos(angle / 2)
  return axis === 'x' ? [s, 0, 0, c] : axis === 'y' ? [0, s, 0, c] : [0, 0, s, c]
}

function multiply([ax, ay, az, aw], [bx, by, bz, bw]) {
  return [
    aw * bx + ax * bw + ay * bz - az * by,
    aw * by - ax * bz + ay * bw + az * bx,
    aw * bz + ax * by - ay * bx + az * bw,
    aw * bw - ax * bx - ay * by - az * bz,
  ]
}

/**
 * A VRM animation clip as GLB bytes. `moves`: [bone, axis ("x", "y", "z"), amplitude (radians),
 * cycles over the clip, base angle (radians, default 0)]; moves of one bone are combined.
 */
export function buildAnimationClip({ seconds = 2, moves = [], fps = 15 } = {}) {
  const bin = new Bin()
  const nodes = []
  const bone = skeletonNodes(nodes)
  const frames = Math.max(2, Math.round(seconds * fps) + 1)
  const times = Array.from({ length: frames }, (_, i) => (i * seconds) / (frames - 1))
  const input = bin.vec(times, 1, true, undefined)
  const byBone = new Map()
  for (const m of moves) byBone.set(m[0], [...(byBone.get(m[0]) ?? []), m])
  const channels = []
  const samplers = []
  for (const [boneName, list] of byBone) {
    const rotations = times.map((t) =>
      list.reduce((q, [, axis, amplitude, cycles, base = 0]) => multiply(q, quaternion(axis, base + amplitude * Math.sin((2 * Math.PI * cycles * t) / seconds))), [0, 0, 0, 1]),
    )
    samplers.push({ input, output: bin.vec(rotations, 4, false, undefined), interpolation: 'LINEAR' })
    channels.push({ sampler: samplers.length - 1, target: { node: bone.get(boneName), path: 'rotation' } })
  }
  for (const n of nodes) if (n.children.length === 0) delete n.children
  const json = {
    asset: { version: '2.0', generator: 'quorix avatar-assets' },
    extensionsUsed: ['VRMC_vrm_animation'],
    scene: 0,
    scenes: [{ nodes: [bone.get('hips')] }],
    nodes,
    animations: [{ channels, samplers }],
    extensions: {
      VRMC_vrm_animation: { specVersion: '1.0', humanoid: { humanBones: Object.fromEntries(BONES.map(([b]) => [b, { node: bone.get(b) }])) } },
    },
  }
  return glb(json, bin)
}

// Arms down from the T-pose: rotations about Z (left arm negative, right arm positive).
const ARMS_DOWN = [
  ['leftUpperArm', 'z', 0, 1, -1.2],
  ['rightUpperArm', 'z', 0, 1, 1.2],
]

/** Motions by kind, for clips built without a file of their own. */
export const MOTIONS = {
  idle: [...ARMS_DOWN, ['spine', 'z', 0.03, 1], ['head', 'y', 0.05, 1]],
  idle2: [...ARMS_DOWN, ['chest', 'y', 0.05, 1], ['head', 'x', 0.04, 2]],
  speaking: [...ARMS_DOWN, ['head', 'x', 0.08, 3], ['rightLowerArm', 'y', 0.3, 2]],
  speaking2: [...ARMS_DOWN, ['head', 'y', 0.1, 2], ['leftLowerArm', 'y', -0.3, 2]],
  listening: [...ARMS_DOWN, ['head', 'z', 0.12, 1], ['neck', 'x', 0.05, 1]],
  thinking: [...ARMS_DOWN, ['head', 'x', -0.1, 1], ['rightLowerArm', 'y', 1.2, 0.5]],
  wave: [['leftUpperArm', 'z', 0, 1, -1.2], ['rightUpperArm', 'z', 0.2, 3, -0.9], ['rightLowerArm', 'z', 0.4, 3]],
  spin: [...ARMS_DOWN, ['hips', 'y', Math.PI, 0.5]],
  squat: [...ARMS_DOWN, ['leftUpperLeg', 'x', -0.6, 1], ['rightUpperLeg', 'x', -0.6, 1], ['leftLowerLeg', 'x', 0.9, 1], ['rightLowerLeg', 'x', 0.9, 1]],
  pose: [['leftUpperArm', 'z', 0.1, 1, -0.6], ['rightUpperArm', 'z', 0.1, 1, 0.6], ['spine', 'z', 0.1, 1]],
  point: [['leftUpperArm', 'z', 0, 1, -1.2], ['rightUpperArm', 'y', 0.2, 1, 0.6]],
}

/** The built-in avatar's clips: file name (under /animations/), motion, length in seconds. */
export const BUNDLED_ANIMATIONS = [
  ['catwalk_idle_01.vrma', 'idle', 4],
  ['idle-waiting-I3CZ3FBD.vrma', 'idle2', 5],
  ['talking.vrma', 'speaking', 2.5],
  ['talking_01.vrma', 'speaking2', 2.5],
  ['talking_02.vrma', 'speaking', 3],
  ['listening_to_music.vrma', 'listening', 3],
  ['model_pose.vrma', 'pose', 2],
  ['peace_sign.vrma', 'wave', 2],
  ['shoot.vrma', 'point', 1.5],
  ['show_full_body.vrma', 'spin', 2.5],
  ['spin.vrma', 'spin', 2],
  ['squat.vrma', 'squat', 2],
]

/** The built-in avatar's files by front-end path. */
export function bundledAvatarFiles() {
  const files = new Map([['/models/default_avatar.vrm', buildAvatarModel()]])
  for (const [file, motion, seconds] of BUNDLED_ANIMATIONS)
    files.set(`/animations/${file}`, buildAnimationClip({ seconds, moves: MOTIONS[motion] }))
  return files
}
