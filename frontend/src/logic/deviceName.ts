// How a device name is shown where space is short.

export const SHOWN_NAME_CHARS = 20

/** The name cut to its first 20 characters followed by "...", whole when it is not longer. */
export function shortDeviceName(name: string): string {
  // Characters, not UTF-16 units: an emoji or a rare CJK character is never split in half.
  const chars = Array.from(name)
  return chars.length > SHOWN_NAME_CHARS ? `${chars.slice(0, SHOWN_NAME_CHARS).join('')}...` : name
}
