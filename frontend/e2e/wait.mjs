// The browser tests' one way of waiting for a state: look again every 50 ms until `check`
// gives a truthy value, or throw after the limit with the last error seen.

/** A waitFor(check, what, limitMs) whose limit defaults to `defaultLimitMs`. */
export function waiter(defaultLimitMs) {
  return async function waitFor(check, what, limitMs = defaultLimitMs) {
    const end = Date.now() + limitMs
    let last
    for (;;) {
      try {
        const v = await check()
        if (v) return v
      } catch (e) {
        last = e
      }
      if (Date.now() > end) throw new Error(`gave up waiting for ${what}${last ? `: ${last}` : ''}`)
      await new Promise((r) => setTimeout(r, 50))
    }
  }
}
