import { describe, expect, it } from 'vitest'
import { sha256Hex } from './sha256'
import { md5Hex } from './md5'
import { captchaAnswer, clampOffset, maxOffset } from './captcha'
import {
  PLATFORMS, bridgeAddress, isOutdated, isFinalProgress, packageKey, packageLink, prefilledAccounts, progressPercent,
  shellWord, targetRange, updateErrorText, visitorCommand, visitorLocalPort,
} from './format'
import { proxyLogin, randomText } from './random'
import { formatRuntime, formatServerTime, parseServerTime } from './time'
import { meaningOf } from './messages'
import { passwordLongEnough, usernameProblem } from './rules'

describe('sha256Hex', () => {
  it.each([
    ['', 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855'],
    ['abc', 'ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad'],
    // two blocks: the length lands in the second one
    ['abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq',
      '248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1'],
    // 55 and 56 bytes: the last lengths that fit one block and the first that does not
    ['a'.repeat(55), '9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318'],
    ['a'.repeat(56), 'b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a'],
    // the administrator's shipped password
    ['quxol', '8d6f69181d35a49373fb797aab94fe4f51227645fe491a418b92d2dbad37bd4d'],
    // UTF-8
    ['密码', 'a621ab606db2a11f63edc576a729843b8269250dc324206871d90635ac5e531c'],
  ])('%j', (text, want) => {
    expect(sha256Hex(text)).toBe(want)
  })
})

describe('md5Hex', () => {
  it.each([
    ['', 'd41d8cd98f00b204e9800998ecf8427e'],
    ['The quick brown fox jumps over the lazy dog', '9e107d9d372bb6826bd81d3542a419d6'],
    ['a'.repeat(64), '014842d480b571495a4a0363793f7367'],
  ])('%j', (text, want) => {
    expect(md5Hex(text)).toBe(want)
  })

  it('makes the package key of a device for a day', () => {
    // id 7, key k1x9c2m0q8w7e6r5, 5 March 2024: md5 of "7-k1x9c2m0q8w7e6r5-2024/03/05"
    expect(packageKey(7, 'k1x9c2m0q8w7e6r5', new Date(2024, 2, 5, 23, 59))).toBe('8eb0eadc40cded67afb8d48c535eadf0')
  })

  it('links a package with the ticket of its web password, when there is one', () => {
    const linux = PLATFORMS[0]
    expect(packageLink('http://gw', 7, 'k', linux, 'ab12')).toBe('http://gw/v1/client/7/zip?key=k&system=linux&arch=amd64&ticket=ab12')
    expect(packageLink('http://gw', 7, 'k', linux)).toBe('http://gw/v1/client/7/zip?key=k&system=linux&arch=amd64')
  })
})

describe('captcha drag', () => {
  const natural = { displayWidth: 320, naturalWidth: 320, pieceWidth: 60 }
  const half = { displayWidth: 160, naturalWidth: 320, pieceWidth: 60 }
  it.each([
    ['at natural size', natural, 137, 42, '137,42'],
    ['shown at half size', half, 50, 9, '100,9'],
    ['rounded to the nearest pixel', half, 50.3, 9, '101,9'],
    ['dragged left of the start', natural, -30, 5, '0,5'],
    ['dragged past the end', natural, 999, 5, '260,5'],
    ['past the end at half size', half, 999, 5, '260,5'],
  ])('%s', (_name, g, dx, y, want) => {
    expect(captchaAnswer(dx as number, y as number, g)).toBe(want)
  })

  it('keeps the piece inside the picture', () => {
    expect(maxOffset(half)).toBe(130)
    expect(clampOffset(NaN, half)).toBe(0)
    expect(clampOffset(200, half)).toBe(130)
  })
})

describe('isOutdated', () => {
  it.each([
    ['v3.0.2', 'v3.0.3', true],
    ['v3.0.3', 'v3.0.3', false],
    ['v3.0.10', 'v3.0.9', false], // piece by piece, not as text
    ['3.0', 'v3.0.3', true], // different shapes never count as current
    ['', 'v3.0.3', false], // unknown: a device that never reported
  ])('%s against %s', (device, server, want) => {
    expect(isOutdated(device, server)).toBe(want)
  })
})

describe('progressPercent', () => {
  it.each([
    ['current=0&total=100', 0],
    ['current=1000&total=1011', 98],
    ['current=1011&total=1011', 100],
    ['current=5&total=0', 0],
    ['garbage', 0],
  ])('%s', (data, want) => {
    expect(progressPercent(data)).toBe(want)
  })
})

describe('the update stream', () => {
  it.each([
    ['current=0&total=100', false], // the first report, before the download
    ['current=8000000&total=8088000', false], // the download's last report
    ['current=8000000&total=8000000', true], // the restart is asked for
    ['current=50&total=50', false], // a download of under 91 bytes shows no extra
    ['total=500', false],
    ['', false],
  ])('%s is the last report: %s', (data, want) => {
    expect(isFinalProgress(data)).toBe(want)
  })

  it.each([
    ['err=未配置发布公钥 ReleasePublicKey，拒绝升级', '未配置发布公钥 ReleasePublicKey，拒绝升级'],
    // the text is taken as sent: "&", "+", "%" and "=" in it stay
    ['err=Get "http://h/a?x=1&y=2+3%20": EOF', 'Get "http://h/a?x=1&y=2+3%20": EOF'],
    ['plain text', 'plain text'],
  ])('error %s', (data, want) => {
    expect(updateErrorText(data)).toBe(want)
  })
})

describe('random logins', () => {
  it('draws letters and digits, a new text every time', () => {
    const seen = new Set(Array.from({ length: 50 }, () => randomText(20)))
    expect(seen.size).toBe(50)
    for (const t of seen) expect(t).toMatch(/^[A-Za-z0-9]{20}$/)
  })

  it('offers a proxy login the server takes (no colon in the user name)', () => {
    const { username, password } = proxyLogin()
    expect(username).toMatch(/^u[a-z0-9]{7}$/)
    expect(password).toMatch(/^[A-Za-z0-9]{20}$/)
  })
})

describe('server times in the chosen language', () => {
  const now = new Date(2027, 2, 10, 15, 20)
  it.each([
    ['今天 12:11', '今天 12:11', 'today 12:11'],
    ['昨天 08:05', '昨天 08:05', 'yesterday 08:05'],
    ['前天 23:59', '前天 23:59', '2 days ago 23:59'],
    // the short form is this year's; the full form keeps its year
    ['01-01 09:07', '01-01 09:07', 'Jan 1, 09:07'],
    ['2023-04-05 09:07', '2023-04-05 09:07', 'Apr 5, 2023, 09:07'],
    // a record time (seconds) and an RFC 3339 one in the browser's zone
    ['2027-03-10 10:30:59', '今天 10:30', 'today 10:30'],
    ['2026-12-31 23:00:00', '2026-12-31 23:00', 'Dec 31, 2026, 23:00'],
    // a day without its time (a last login) stays a day
    ['2027-03-09', '昨天', 'yesterday'],
    ['2026-11-02', '2026-11-02', 'Nov 2, 2026'],
    // nothing to show, or nothing known: left as it is
    ['', '', ''],
    ['未运行', '未运行', '未运行'],
  ])('%j', (text, zh, en) => {
    expect(formatServerTime(text, 'zh-CN', now)).toBe(zh)
    expect(formatServerTime(text, 'en', now)).toBe(en)
  })

  it('reads a relative day back across a month, and RFC 3339 with its zone', () => {
    const first = new Date(2027, 2, 1, 9, 0)
    expect(parseServerTime('前天 10:00', first)).toEqual(new Date(2027, 1, 27, 10, 0))
    expect(parseServerTime('2027-03-07T10:30:00Z', first)).toEqual(new Date(Date.UTC(2027, 2, 7, 10, 30)))
    // the zero time of a record that was never set
    expect(parseServerTime('0001-01-01T00:00:00Z', first)).toBeNull()
    expect(parseServerTime('0001-01-01 00:00:00', first)).toBeNull()
  })

  it.each([
    ['未运行', '未运行', 'not running'],
    ['1h5m', '1 小时 5 分钟', '1 h 5 min'],
    ['5m', '5 分钟', '5 min'],
    ['0s', '0 秒', '0 s'],
  ])('run time %j', (text, zh, en) => {
    expect(formatRuntime(text, 'zh-CN')).toBe(zh)
    expect(formatRuntime(text, 'en')).toBe(en)
  })
})

describe('what a failure means', () => {
  it.each([
    // the most specific text wins, wherever it is
    ['ErrNameOrPasswd', ['用户名或密码错误', '再错误 2 次锁定账号'], { key: 'attemptsLeft', params: { n: '2' }, field: 'password' }],
    ['ErrAccountDisabled', ['账号或密码错误，已锁定 10 分钟', '输入错误密码超过次数'], { key: 'lockedFor', params: { n: '10' }, field: 'password' }],
    ['ErrAccountDisabled', ['账号已锁定至 2027-01-03 10:31:00'], { key: 'lockedUntil', params: { time: '2027-01-03 10:31:00' } }],
    ['ErrBadRequest', ['密码过于简单，不能小于 12 位'], { key: 'passwordShort', params: {}, field: 'password' }],
    ['ErrBadRequest', ['用户名重复', 'username[lab01]'], { key: 'usernameTaken', params: {}, field: 'username' }],
    ['ErrBadRequest', ['Mode(tcp) Port(8080) 不可用'], { key: 'portTaken', params: { mode: 'tcp', port: '8080' }, field: 'port' }],
    // a command the device took but did not answer in time, and a device out of reach
    ['', ['命令执行超时'], { key: 'commandTimeout', params: {} }],
    ['', ['网络超时'], { key: 'deviceUnreachable', params: {} }],
    // only the reason is known: the internal details say nothing to the operator
    ['ErrStore', ['数据发生错误', 'err[disk I/O error] := c.Store.InsertOne(&v)'], { key: 'store', params: {} }],
    ['ErrSomethingNew', ['新的错误'], { key: 'unknown', params: {} }],
  ])('%s %j', (reason, texts, want) => {
    const { source, ...meaning } = meaningOf(reason, texts)
    expect(meaning).toEqual(want)
    // the text it came from, to be shown as the server wrote it where that is the language
    expect(source === undefined || texts.includes(source)).toBe(true)
  })
})

describe('typed rules', () => {
  it.each([
    ['a'.repeat(11), false],
    ['a'.repeat(12), true],
    // characters, not UTF-16 halves or bytes
    ['😀'.repeat(11), false],
    ['密码'.repeat(6), true],
  ])('password %j long enough: %s', (p, ok) => {
    expect(passwordLongEnough(p)).toBe(ok)
  })

  it.each([
    ['abcd', 'short'],
    ['  abcd  ', 'short'],
    // the server counts bytes: one Han character is 3, two are enough
    ['用', 'short'],
    ['用户', ''],
    ['lab 01', 'chars'],
    ['lab-01', 'chars'],
    ['lab_01', ''],
    ['操作员一号', ''],
  ])('user name %j: %j', (name, want) => {
    expect(usernameProblem(name)).toBe(want)
  })
})

describe('tunnel forms', () => {
  it.each([
    ['Zq7kR2', 'Zq7kR2'],
    ['a-b_c.d/e:f,g@h%i+j=k', 'a-b_c.d/e:f,g@h%i+j=k'],
    ['pa$$word', "'pa$$word'"],
    ["it's", "'it'\\''s'"],
    ['a;b', "'a;b'"],
    ['', "''"],
  ])('shell word of %j', (s, want) => {
    expect(shellWord(s)).toBe(want)
  })

  it.each([
    ['127.0.0.1:8080', 8080],
    ['127.0.0.1:1024', 1024],
    ['127.0.0.1:22', 10022],
    [':3389', 3389],
    ['127.0.0.1:8000-8010', 10000],
    ['127.0.0.1:0', 10000],
    ['nonsense', 10000],
  ])('a visitor of %j listens on %i', (target, port) => {
    expect(visitorLocalPort(target)).toBe(port)
  })

  it('writes the visitor command line to paste on a second machine', () => {
    const bridge = bridgeAddress('gw.example.org', 8024)
    expect(visitorCommand('secret', bridge, 'Zq7kR2', '127.0.0.1:22')).toBe(
      'tuvarid visit -mode secret -server gw.example.org:8024 -password Zq7kR2 -local 127.0.0.1:10022')
    expect(visitorCommand('p2p', bridgeAddress('[::1]', 8024), 'a b', '10.0.0.5:3389')).toBe(
      "tuvarid visit -mode p2p -server [::1]:8024 -password 'a b' -local 127.0.0.1:3389")
  })

  it.each([
    ['socks5', { user: 'dev', password: 'pw' }, [{ user: 'dev', password: 'pw' }]],
    ['socks5', { user: 'dev', password: '' }, [{ user: 'fresh', password: 'f' }]],  // half a login is none
    ['socks5', null, [{ user: 'fresh', password: 'f' }]],
    ['httpProxy', { user: 'dev', password: 'pw' }, [{ user: 'fresh', password: 'f' }]],  // asks for its own
  ])('a new %s tunnel offers its accounts (device login %j)', (mode, device, want) => {
    expect(prefilledAccounts(mode, device, { user: 'fresh', password: 'f' })).toEqual(want)
  })

  it.each([
    ['127.0.0.1:8000-8010', { ip: '127.0.0.1', first: 8000, last: 8010 }],
    [' :5000-5002 ', { ip: '', first: 5000, last: 5002 }],
    ['127.0.0.1:22', null],
    ['127.0.0.1:a-b', null],
  ])('range of %j', (target, want) => {
    expect(targetRange(target)).toEqual(want)
  })
})
