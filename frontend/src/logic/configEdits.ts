// A page's edits to the configuration laid over the configuration as it is now, so that two
// windows editing different settings never undo each other's changes.

type Obj = Record<string, unknown>

const isObject = (v: unknown): v is Obj => typeof v === 'object' && v !== null && !Array.isArray(v)

function sameValue(a: unknown, b: unknown): boolean {
  if (a === b) return true
  if (Array.isArray(a) && Array.isArray(b)) return a.length === b.length && a.every((x, i) => sameValue(x, b[i]))
  if (isObject(a) && isObject(b)) {
    const keys = new Set([...Object.keys(a), ...Object.keys(b)])
    for (const k of keys) if (!(k in a) || !(k in b) || !sameValue(a[k], b[k])) return false
    return true
  }
  return false
}

const copy = <T>(v: T): T => (v === undefined ? v : (JSON.parse(JSON.stringify(v)) as T))

/**
 * `current` with every change from `base` to `edited` applied: a value the page changed is
 * taken from `edited`, a key it removed is removed, nested sections are compared key by key,
 * and everything the page left alone keeps the value `current` has.
 */
export function applyEdits<T extends Obj>(current: T, base: Obj, edited: Obj): T {
  const out: Obj = copy(current)
  const keys = new Set([...Object.keys(base), ...Object.keys(edited)])
  for (const k of keys) {
    const before = base[k]
    const after = edited[k]
    if ((k in base) === (k in edited) && sameValue(before, after)) continue
    if (!(k in edited)) delete out[k]
    else if (isObject(before) && isObject(after) && isObject(out[k])) out[k] = applyEdits(out[k] as Obj, before, after)
    else out[k] = copy(after)
  }
  return out as T
}
