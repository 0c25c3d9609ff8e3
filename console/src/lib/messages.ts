// What a failure of the API means for the operator: the server's texts (message and
// details, in Chinese, partly internal) are matched against the ones it is known to send
// and become a message key of the console, its parameters and the form field at fault.
// Earlier entries are more specific and win over later ones.

export interface Meaning {
  key: string // under "err." in the message files
  params?: Record<string, string>
  field?: string // the form field the message is about
  source?: string // the server's text it was read from (none: only the reason is known)
}

type Entry = [RegExp, string, string?, string[]?]

const TEXTS: Entry[] = [
  // login
  [/再错误 (\d+) 次锁定账号/, 'attemptsLeft', 'password', ['n']],
  [/已锁定 (\d+) 分钟/, 'lockedFor', 'password', ['n']],
  [/账号已锁定至 (.+)$/, 'lockedUntil', undefined, ['time']],
  [/开发者账户禁止登录/, 'devLogin', 'username'],
  [/账号已停用|用户已被禁用/, 'accountDisabled'],
  [/(mac|ip) 地址登录限制/, 'addressLimit'],
  [/验证码已过期|验证码不存在|验证码已被使用|验证码不能为空/, 'captchaExpired'],
  [/验证码不匹配|验证码长度不匹配|不支持的验证码|^验证码错误$/, 'captchaWrong'],
  [/请先修改初始账号和密码/, 'resetFirst'],
  [/身份已过期|请重新登录|令牌无效|用户已过期或错误|身份验证失败/, 'loginEnded'],
  // accounts and apps
  [/账号长度不能小于 5 位/, 'usernameShort', 'username'],
  [/名称不能包含特殊字符/, 'nameChars', 'username'],
  [/名称必填/, 'nameRequired', 'username'],
  [/^用户名重复$/, 'usernameTaken', 'username'],
  [/密码过于简单|密码不合法|长度不能小于(8|12)/, 'passwordShort', 'password'],
  [/ip 格式有误/, 'ipFormat', 'ips'],
  [/mac 格式有误/, 'macFormat', 'macs'],
  [/AppID 重复/, 'appTaken', 'app_id'],
  [/AppID 长度不能小于 5/, 'appShort', 'app_id'],
  [/不允许创建，超出最大层级/, 'tooDeep'],
  [/此账号不允许操作/, 'builtinAccount'],
  [/开发者用户不允许操作|只能操作自己创建的应用/, 'notYourApp'],
  [/请输入正确的用户ID/, 'badUserId'],
  [/^用户不存在$|^账号不存在$/, 'noAccount'],
  [/用户组不存在/, 'noGroup'],
  // tunnels, host names, groups
  [/用户名和密码须同时填写或同时留空/, 'loginPair', 'username'],
  [/用户名或密码过长/, 'loginLong', 'username'],
  [/用户名或密码含有不允许的字符/, 'loginChars', 'username'],
  [/账号过多/, 'tooManyLogins', 'username'],
  [/secret 和 p2p 模式须填写密码/, 'keyRequired', 'password'],
  [/密码须为 1 至 64 个可见字符/, 'keyChars', 'password'],
  [/该密码已被其他隧道使用/, 'keyTaken', 'password'],
  [/内网地址填写错误|检查冒号是否存在或过多|IP 填写有误/, 'targetFormat', 'target'],
  [/端口范围应在 1-65535 之间|起始端口应小于结束端口|端口范围有误|端口范围错误|输入范围不规范/, 'portRange', 'target'],
  [/Mode\((\w+)\) Port\((\d+)\) 不可用/i, 'portTaken', 'port', ['mode', 'port']],
  [/端口已用完/, 'portsExhausted', 'port'],
  [/端口错误|建议使用随机端口/, 'portWrong', 'port'],
  [/模式有误/, 'modeWrong', 'mode'],
  [/隧道不存在/, 'noTunnel'],
  [/域名不能为空/, 'hostRequired', 'host'],
  [/域名过长/, 'hostLong', 'host'],
  [/域名格式错误/, 'hostFormat', 'host'],
  [/该域名为设备专用/, 'hostReserved', 'host'],
  [/域名不存在/, 'noHost'],
  [/不能超过 5 个设备/, 'fiveDevices', 'members'],
  [/remark 为必填字段/, 'nameRequired', 'remark'],
  // devices, upgrades
  [/命令执行超时/, 'commandTimeout'],
  [/^网络超时$/, 'deviceUnreachable'],
  [/代理转发失败/, 'pageUnreachable'],
  [/未找到客户端|设备不在线|^设备离线$/, 'deviceOffline'],
  [/已是最新版|已经是最新版本/, 'upToDate'],
  [/正在升级，请稍后/, 'upgradeRunning'],
  [/不支持升级的架构/, 'upgradeArch'],
  [/未配置发布公钥 ReleasePublicKey/, 'noReleaseKey'],
  [/发布公钥 ReleasePublicKey/, 'badReleaseKey'],
  [/升级包签名/, 'badSignature'],
  [/获取最新版本失败|未收到重定向响应|获取目标版本错误/, 'releaseUnknown'],
  [/请求过于频繁|服务繁忙/, 'tooMany'],
  [/用户名或密码错误|账号或密码错误/, 'nameOrPassword', 'password'],
  [/权限不足|没有操作资源的权限|没有该资源的权限|无权访问/, 'permission'],
]

// The reasons' own meanings, for failures whose texts say nothing known.
const REASONS: Record<string, string> = {
  ErrBadRequest: 'badRequest',
  ErrStore: 'store',
  ErrServer: 'server',
  ErrUnauthorizedToken: 'loginEnded',
  ErrJSON: 'badRequest',
  ErrNotFound: 'notFound',
  ErrUsedLogic: 'badRequest',
  ErrLoginLimiter: 'addressLimit',
  ErrPermissionDenied: 'permission',
  ErrTimeout: 'timeout',
  ErrTooManyRequests: 'tooMany',
  ErrRateLimit: 'tooMany',
  ErrServiceUnavailable: 'unavailable',
  ErrNetworkError: 'network',
  ErrContentTooLarge: 'tooLarge',
  ErrFileTooLarge: 'tooLarge',
  ErrNameOrPasswd: 'nameOrPassword',
  ErrCaptchaWrong: 'captchaWrong',
  ErrAccountDisabled: 'accountDisabled',
  ErrDevice: 'device',
  ErrDeviceOffline: 'deviceOffline',
  ErrAddNewDevice: 'addAgain',
}

function build(i: number, text: string): Meaning {
  const [re, key, field, names] = TEXTS[i]
  const m = re.exec(text)!
  const params: Record<string, string> = {}
  names?.forEach((n, j) => (params[n] = m[j + 1]))
  return field ? { key, params, field, source: text } : { key, params, source: text }
}

// The first entry that matches a text, or -1.
const entryOf = (text: string) => TEXTS.findIndex(([re]) => re.test(text))

export function knownText(text: string): Meaning | null {
  const i = entryOf(text)
  return i < 0 ? null : build(i, text)
}

// The meaning of a failure: the most specific known text among its message and details,
// else its reason's, else "unknown".
export function meaningOf(reason: string, texts: string[]): Meaning {
  let best = -1
  let from = ''
  for (const text of texts) {
    const i = entryOf(text)
    if (i >= 0 && (best < 0 || i < best)) {
      best = i
      from = text
    }
  }
  if (best >= 0) return build(best, from)
  return { key: REASONS[reason] ?? 'unknown', params: {} }
}
