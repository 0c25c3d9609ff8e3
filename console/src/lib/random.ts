// Random text from the browser's cryptographic source: letters and digits, each equally
// likely (bytes that would favour some are drawn again).
const ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789'
const LIMIT = 256 - (256 % ALPHABET.length)

export function randomText(length: number): string {
  let out = ''
  while (out.length < length) {
    for (const b of crypto.getRandomValues(new Uint8Array(length))) {
      if (b >= LIMIT) continue
      out += ALPHABET[b % ALPHABET.length]
      if (out.length === length) break
    }
  }
  return out
}

// A login for a new proxy-mode tunnel, offered in its form (the operator may clear it).
export function proxyLogin(): { username: string; password: string } {
  return { username: `u${randomText(7).toLowerCase()}`, password: randomText(20) }
}
