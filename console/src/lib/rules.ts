// The rules the console checks as the operator types, before anything is sent: the
// server receives only a digest of a password, so its length is checked here.

export const PASSWORD_MIN = 12
export const USERNAME_MIN = 5

// Characters as the operator sees them (a pair of UTF-16 halves counts once).
export const charCount = (s: string) => [...s].length

export const passwordLongEnough = (p: string) => charCount(p) >= PASSWORD_MIN

// User names: at least 5 bytes once trimmed, no white space and no punctuation but "_".
export function usernameProblem(name: string): 'short' | 'chars' | '' {
  const n = name.trim()
  if (new TextEncoder().encode(n).length < USERNAME_MIN) return 'short'
  if (/[\s\p{P}]/u.test(n.replace(/_/g, ''))) return 'chars'
  return ''
}
