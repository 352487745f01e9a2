// The colour class of one log line.

export function logLevel(line: string): 'error' | 'warn' | 'debug' | '' {
  if (line.includes(' ERROR ')) return 'error'
  if (line.includes(' WARN ')) return 'warn'
  if (line.includes(' DEBUG ')) return 'debug'
  return ''
}
