// Simplified Chinese by default, English on request; the choice is remembered.
import { createI18n } from 'vue-i18n'

const zh = {
  app: { title: 'Tuvaris 控制台', lang: 'English', langName: '中文' },
  common: {
    ok: '确定', cancel: '取消', save: '保存', add: '添加', edit: '编辑', delete: '删除', refresh: '刷新',
    search: '搜索', actions: '操作', remark: '备注', copy: '复制', copied: '已复制', close: '关闭',
    confirmDelete: '确定删除 {name} 吗？', deleted: '已删除', saved: '已保存', yes: '是', no: '否',
    loading: '加载中…', required: '必填', networkError: '网络连接错误，请检查服务器是否在运行',
    pageError: '页面加载失败，请刷新重试', none: '无', id: 'ID', createdAt: '创建时间', time: '时间', menu: '菜单',
  },
  login: {
    title: '登录', username: '用户名', password: '密码', submit: '登录', captchaTitle: '安全验证',
    slide: '向右拖动滑块，使拼图与缺口对齐', refreshCaptcha: '换一张', welcome: '欢迎回来',
    loggingIn: '正在登录…',
  },
  reset: {
    title: '首次登录：请设置新的用户名和密码', hint: '初始账号只能使用一次。设置后请用新的用户名和密码重新登录。',
    username: '新用户名', password: '新密码', confirm: '确认密码', submit: '设置并重新登录',
    nameShort: '用户名不能少于 5 位', passShort: '密码不能少于 12 位', mismatch: '两次输入的密码不一致',
    done: '账号已更新，请重新登录',
  },
  menu: { dashboard: '仪表盘', devices: '设备', groups: '私有网络', users: '用户', audit: '审计日志', settings: '设置', logout: '退出登录' },
  dash: {
    devices: '设备总数', online: '在线设备', tunnels: '隧道', connections: '当前连接', inlet: '入口流量',
    export: '出口流量', cpu: 'CPU', memory: '内存', network: '实时网络', sent: '发送', recv: '接收',
    events: '最新事件', version: '服务器版本', bridgePort: '设备连接端口', event: '事件', kinds: { online: '设备上线', offline: '设备离线', enabled: '设备已启用', disabled: '设备已停用', deleted: '设备已删除' },
  },
  dev: {
    title: '设备', add: '添加设备', searchHint: '备注、ID 或密钥', name: '名称', key: '密钥', online: '在线',
    offline: '离线', state: '状态', enabled: '启用', disabled: '停用', version: '版本', system: '系统/架构',
    traffic: '流量（入/出）', lastSeen: '最近在线', runtime: '运行时长', tunnels: '隧道与域名', terminal: '终端',
    webPage: '设备网页', packages: '安装包', rename: '重命名', upgrade: '升级', upgraded: '更新成功',
    upgradeConfirm: '将设备 {name} 升级到服务器携带的版本？', keyHint: '留空则自动生成',
    created: '设备已添加', packagesTitle: '设备 {name} 的安装包', packageHint: '下载链接当天有效；在设备上运行一行命令即可安装并启动。',
    download: '下载', command: '安装命令', copyKey: '复制密钥', copyPassword: '复制密码', copyLink: '复制链接', copyCommand: '复制命令', newName: '新名称', disableConfirm: '停用设备 {name}？设备会被断开。',
    ssh: 'SSH', telnet: 'Telnet', cmd: '命令行', ip: '地址',
    webPassword: '设备网页密码', webPasswordHint: '用户名 tuvarid。密码只显示这一次，并写入这些链接下载的安装包（configs/tvd.toml）；重新打开此窗口会生成新密码。',
  },
  tun: {
    tunnels: '隧道', hosts: '域名映射', add: '添加隧道', mode: '模式', port: '公网端口', target: '内网目标',
    check: '检查端口', public: '公网地址', free: '可用', used: '占用',
    targetHint: 'IP:端口，或 IP:起始端口-结束端口（端口段）', modes: {
      tcp: 'TCP', udp: 'UDP', httpProxy: 'HTTP 代理', socks5: 'SOCKS5', secret: '私密', p2p: 'P2P',
      tcpTrans: '透明 TCP', file: '文件',
    },
    portKept: '修改时公网端口保持不变', addHost: '添加域名', host: '域名', location: '路径前缀',
    back: '返回设备列表', device: '设备', traffic: '流量（入/出）',
    ports: '端口', single: '单个端口', range: '端口段', ip: '内网 IP', first: '起始端口', last: '结束端口',
    rangeHint: '服务器在同样的端口上监听', portAuto: '留空则自动分配', portBad: '端口须为 1 至 65535 之间的整数',
    visitorTargetHint: '访问端连接到的内网地址，IP:端口',
    key: '密码', keyHint: '访问端凭此密码连接（已随机生成，可修改）；列表中给出访问命令。',
    accounts: '账号', user: '用户名', password: '密码', addAccount: '添加账号',
    accountsHint: '新隧道已填好账号（SOCKS5 用设备的代理登录，没有时随机生成），请在保存前记下。清空全部则使用设备的登录；设备也没有登录时，任何人都可使用此代理。',
    deviceLogin: '设备的登录', access: '访问方式', state: '状态', running: '运行中', stopped: '已停止',
    start: '启动', stop: '停止', startedOk: '已启动', stoppedOk: '已停止',
  },
  aud: {
    account: '账号', route: '路径', range: '时间范围', start: '开始', end: '结束', method: '方法', target: '对象',
    ip: '来源地址', status: '状态码', duration: '耗时', ms: '{n} 毫秒', body: '请求内容', error: '错误',
    trace: '追踪 ID', unknown: '未知',
  },
  grp: {
    add: '新建网络', name: '名称', gateway: '网关', username: '用户', members: '成员设备',
    setMembers: '设置成员', max: '最多 5 台设备',
  },
  usr: {
    users: '用户', apps: 'API 应用', add: '添加用户', name: '姓名', username: '用户名', password: '密码',
    phone: '电话', email: '邮箱', enabled: '启用', role: '级别', level: '级别', lastLogin: '最近登录',
    changePassword: '修改密码', oldPassword: '原密码', newPassword: '新密码', passwordHint: '留空则不修改',
    addApp: '添加应用', appId: 'AppID', ips: '允许的 IP（每行一个）', secret: '密钥',
    secretOnce: '密钥只显示这一次，请立即保存：', resetSecret: '重置密钥',
    passwordRule: '至少 12 个字符', you: '本人', confirmNew: '确认新密码', mismatch: '两次输入的密码不一致',
    levels: '级别 1–2 可管理全部设备、用户、私有网络与服务器设置；级别 3 及以上只能管理自己的设备、自己的账号和自己创建的应用。',
    levelHint: '数字越小权限越大；新用户的级别不能高于你自己的级别（{level}）。', usernameRule: '至少 5 个字符，不含空格和标点（下划线除外）',
  },
  set: {
    portRange: '隧道端口范围', portRangeHint: '自动分配的端口从这个范围中选取（重启后恢复配置文件中的值）',
    from: '起始', to: '结束', server: '服务器', checkUpdate: '检查更新', latest: '最新版本',
    streamLost: '与服务器的连接已断开，请稍后刷新页面查看版本',
    canUpdate: '有新版本可用', upToDate: '已是最新版本', update: '立即更新', updating: '正在更新…',
    updateDone: '更新完成，服务器已重启，请重新登录', updateConfirm: '更新会下载新版本并重启服务器，继续？',
    started: '启动时间', running: '软件版本', rangeHidden: '隧道端口范围只有级别 1–2 的用户可以修改。',
  },
  err: {
    attemptsLeft: '用户名或密码错误，再错误 {n} 次锁定账号', lockedFor: '用户名或密码错误，账号已锁定 {n} 分钟',
    lockedUntil: '账号已锁定至 {time}', devLogin: '开发者账户禁止登录', accountDisabled: '账号已停用',
    addressLimit: '此账号不允许从这个地址登录', captchaExpired: '验证已失效，请重新验证', captchaWrong: '拼图没有对齐，请再试一次',
    resetFirst: '请先修改初始账号和密码', loginEnded: '登录已失效，请重新登录',
    usernameShort: '用户名不能少于 5 位', nameChars: '名称不能包含空格或特殊字符（下划线除外）', nameRequired: '名称必填',
    usernameTaken: '用户名已被使用', passwordShort: '密码不能少于 12 位', ipFormat: 'IP 地址格式有误', macFormat: 'MAC 地址格式有误',
    appTaken: 'AppID 已被使用', appShort: 'AppID 不能少于 5 位', tooDeep: '不允许创建，超出最大层级', builtinAccount: '此账号不允许操作',
    notYourApp: '只能操作自己创建的应用', badUserId: '用户 ID 有误', noAccount: '用户不存在', noGroup: '用户组不存在',
    loginPair: '用户名和密码须同时填写或同时留空', loginLong: '用户名或密码过长', loginChars: '用户名或密码含有不允许的字符',
    tooManyLogins: '账号过多', keyRequired: '私密和 P2P 模式须填写密码', keyChars: '密码须为 1 至 64 个可见字符，不含空格',
    keyTaken: '该密码已被其他隧道使用，请换一个', targetFormat: '内网目标格式有误，应为 IP:端口',
    portRange: '端口范围有误（1-65535，起始端口小于结束端口）', portTaken: '端口 {port} 不可用（{mode}）', portsExhausted: '端口已用完',
    portWrong: '端口不可用，建议自动分配', modeWrong: '模式有误', noTunnel: '隧道不存在', hostRequired: '域名不能为空',
    hostLong: '域名过长', hostFormat: '域名格式错误', hostReserved: '该域名为设备专用，不能使用', noHost: '域名不存在',
    fiveDevices: '不能超过 5 台设备', commandTimeout: '命令执行超时', deviceUnreachable: '网络超时，设备无法连接', pageUnreachable: '无法打开设备网页（代理转发失败）',
    deviceOffline: '设备离线', upToDate: '已是最新版本，无需更新', upgradeRunning: '正在升级，请稍后',
    upgradeArch: '不支持升级的架构', noReleaseKey: '未配置发布公钥 ReleasePublicKey，拒绝升级',
    badReleaseKey: '发布公钥 ReleasePublicKey 无效', badSignature: '升级包签名校验失败，升级包不可信',
    releaseUnknown: '获取最新版本失败', tooMany: '请求过于频繁，请稍后再试', nameOrPassword: '用户名或密码错误',
    permission: '当前级别没有此操作的权限', badRequest: '请求参数有误', store: '数据发生错误', server: '服务器发生错误',
    notFound: '资源未找到', timeout: '请求超时', unavailable: '服务暂时不可用', network: '网络连接错误，请检查服务器是否在运行',
    tooLarge: '内容过大', device: '设备异常', addAgain: '请重新添加此设备', unknown: '操作失败', detail: '服务器原文',
  },
  term: {
    connecting: '正在连接…', closed: '连接已断开', reconnect: '重新连接', title: '{kind} 终端：{name}',
    greeting: '登录成功，欢迎回来\n仅提供简单的命令，如想获得更好的体验，请使用 SSH\n', authFailed: '身份验证失败，请重新进入', unknown: '未知错误', expired: '身份已过期，请重新进入',
  },
}

const en: typeof zh = {
  app: { title: 'Tuvaris console', lang: '中文', langName: 'English' },
  common: {
    ok: 'OK', cancel: 'Cancel', save: 'Save', add: 'Add', edit: 'Edit', delete: 'Delete', refresh: 'Refresh',
    search: 'Search', actions: 'Actions', remark: 'Remark', copy: 'Copy', copied: 'Copied', close: 'Close',
    confirmDelete: 'Delete {name}?', deleted: 'Deleted', saved: 'Saved', yes: 'Yes', no: 'No',
    loading: 'Loading…', required: 'Required', networkError: 'Network error: is the server running?',
    pageError: 'The page failed to load; reload to retry', none: 'None', id: 'ID', createdAt: 'Created', time: 'Time', menu: 'Menu',
  },
  login: {
    title: 'Log in', username: 'User name', password: 'Password', submit: 'Log in', captchaTitle: 'Verification',
    slide: 'Drag the slider until the piece fits the gap', refreshCaptcha: 'Another one', welcome: 'Welcome back',
    loggingIn: 'Logging in…',
  },
  reset: {
    title: 'First login: choose a new user name and password',
    hint: 'The initial account works once. After this, log in again with the new name and password.',
    username: 'New user name', password: 'New password', confirm: 'Repeat password', submit: 'Save and log in again',
    nameShort: 'At least 5 characters', passShort: 'At least 12 characters', mismatch: 'The passwords differ',
    done: 'Account updated: log in again',
  },
  menu: { dashboard: 'Dashboard', devices: 'Devices', groups: 'Private networks', users: 'Users', audit: 'Audit log', settings: 'Settings', logout: 'Log out' },
  dash: {
    devices: 'Devices', online: 'Online', tunnels: 'Tunnels', connections: 'Connections', inlet: 'Inbound',
    export: 'Outbound', cpu: 'CPU', memory: 'Memory', network: 'Live network', sent: 'Sent', recv: 'Received',
    events: 'Latest events', version: 'Server version', bridgePort: 'Device port', event: 'Event', kinds: { online: 'Device online', offline: 'Device offline', enabled: 'Device enabled', disabled: 'Device disabled', deleted: 'Device deleted' },
  },
  dev: {
    title: 'Devices', add: 'Add device', searchHint: 'Remark, id or key', name: 'Name', key: 'Key', online: 'Online',
    offline: 'Offline', state: 'State', enabled: 'Enabled', disabled: 'Disabled', version: 'Version', system: 'System/arch',
    traffic: 'Traffic (in/out)', lastSeen: 'Last seen', runtime: 'Up for', tunnels: 'Tunnels & hosts', terminal: 'Terminal',
    webPage: 'Device page', packages: 'Packages', rename: 'Rename', upgrade: 'Upgrade', upgraded: 'Upgraded: the device restarts with the new version',
    upgradeConfirm: 'Upgrade {name} to the client this server carries?', keyHint: 'Leave empty for a random key',
    created: 'Device added', packagesTitle: 'Packages for {name}', packageHint: 'Links work today; one command on the device installs and starts it.',
    download: 'Download', command: 'Install command', copyKey: 'Copy key', copyPassword: 'Copy password', copyLink: 'Copy link', copyCommand: 'Copy command', newName: 'New name', disableConfirm: 'Disable {name}? It will be disconnected.',
    ssh: 'SSH', telnet: 'Telnet', cmd: 'Command line', ip: 'Address',
    webPassword: 'Device page password', webPasswordHint: 'User tuvarid. The password is shown this once and written into the packages these links download (configs/tvd.toml); opening this dialog again makes a new one.',
  },
  tun: {
    tunnels: 'Tunnels', hosts: 'Host names', add: 'Add tunnel', mode: 'Mode', port: 'Public port', target: 'Target',
    check: 'Check ports', public: 'Public address', free: 'free', used: 'taken',
    targetHint: 'IP:port, or IP:first-last for a port range', modes: {
      tcp: 'TCP', udp: 'UDP', httpProxy: 'HTTP proxy', socks5: 'SOCKS5', secret: 'Secret', p2p: 'P2P',
      tcpTrans: 'Transparent TCP', file: 'File',
    },
    portKept: 'The public port stays as it is', addHost: 'Add host name', host: 'Host name', location: 'Path prefix',
    back: 'Back to devices', device: 'Device', traffic: 'Traffic (in/out)',
    ports: 'Ports', single: 'One port', range: 'Port range', ip: 'Target IP', first: 'First port', last: 'Last port',
    rangeHint: 'The server listens on the same ports', portAuto: 'Empty: chosen automatically',
    portBad: 'The port must be a whole number from 1 to 65535',
    visitorTargetHint: 'The address visitors reach in the device network, IP:port',
    key: 'Password', keyHint: 'Visitors connect with this password (generated at random; you may change it); the list shows their command.',
    accounts: 'Accounts', user: 'User', password: 'Password', addAccount: 'Add account',
    accountsHint: 'A new tunnel comes with an account (for SOCKS5 the device\'s proxy login, else a random one): note it before saving. With none, the device\'s login is asked for; when the device has none either, anyone may use the proxy.',
    deviceLogin: 'The device\'s login', access: 'Access', state: 'State', running: 'Running', stopped: 'Stopped',
    start: 'Start', stop: 'Stop', startedOk: 'Started', stoppedOk: 'Stopped',
  },
  aud: {
    account: 'Account', route: 'Path', range: 'Time range', start: 'From', end: 'To', method: 'Method', target: 'Target',
    ip: 'Source address', status: 'Status', duration: 'Duration', ms: '{n} ms', body: 'Request', error: 'Error',
    trace: 'Trace id', unknown: 'unknown',
  },
  grp: {
    add: 'New network', name: 'Name', gateway: 'Gateway', username: 'User', members: 'Member devices',
    setMembers: 'Set members', max: 'At most 5 devices',
  },
  usr: {
    users: 'Users', apps: 'API apps', add: 'Add user', name: 'Name', username: 'User name', password: 'Password',
    phone: 'Phone', email: 'E-mail', enabled: 'Enabled', role: 'Level', level: 'Level', lastLogin: 'Last login',
    changePassword: 'Change password', oldPassword: 'Current password', newPassword: 'New password', passwordHint: 'Empty keeps it',
    addApp: 'Add app', appId: 'App id', ips: 'Allowed IPs (one a line)', secret: 'Secret',
    secretOnce: 'The secret is shown only now: keep it:', resetSecret: 'New secret',
    passwordRule: 'At least 12 characters', you: 'you', confirmNew: 'Repeat new password', mismatch: 'The passwords differ',
    levels: 'Levels 1–2 manage everything: all devices, users, private networks and server settings. Level 3 and above manage only their own devices, their own account and the apps they created.',
    levelHint: 'A smaller number is stronger; a new user cannot be stronger than you (level {level}).', usernameRule: 'At least 5 characters, no spaces or punctuation (except _)',
  },
  set: {
    portRange: 'Tunnel port range', portRangeHint: 'Automatic ports come from this range (a restart brings back the configured one)',
    from: 'From', to: 'To', server: 'Server', checkUpdate: 'Check for updates', latest: 'Newest version',
    streamLost: 'The connection to the server was lost: reload the page later to see the version',
    canUpdate: 'A newer version is available', upToDate: 'Up to date', update: 'Update now', updating: 'Updating…',
    updateDone: 'Updated; the server restarted: log in again', updateConfirm: 'Download the new version and restart the server?',
    started: 'Started', running: 'Version', rangeHidden: 'Only levels 1–2 change the tunnel port range.',
  },
  err: {
    attemptsLeft: 'Wrong user name or password; {n} more and the account is locked',
    lockedFor: 'Wrong user name or password; the account is locked for {n} min',
    lockedUntil: 'The account is locked until {time}', devLogin: 'Developer accounts cannot log in here',
    accountDisabled: 'This account is disabled', addressLimit: 'This account may not log in from this address',
    captchaExpired: 'The check has expired: try again', captchaWrong: 'The piece did not fit: try again',
    resetFirst: 'Replace the initial user name and password first', loginEnded: 'Your login has ended: log in again',
    usernameShort: 'At least 5 characters', nameChars: 'No spaces or punctuation (except _)', nameRequired: 'A name is required',
    usernameTaken: 'This user name is taken', passwordShort: 'At least 12 characters', ipFormat: 'An IP address is malformed',
    macFormat: 'A MAC address is malformed', appTaken: 'This app id is taken', appShort: 'At least 5 characters',
    tooDeep: 'Accounts cannot be nested deeper', builtinAccount: 'This account cannot be changed',
    notYourApp: 'Only apps you created can be changed', badUserId: 'Wrong user id', noAccount: 'No such account',
    noGroup: 'No such user group', loginPair: 'Fill in both user and password, or neither', loginLong: 'User or password too long',
    loginChars: 'User or password holds characters that are not allowed', tooManyLogins: 'Too many accounts',
    keyRequired: 'Secret and P2P tunnels need a password', keyChars: 'The password is 1 to 64 visible characters, no spaces',
    keyTaken: 'Another tunnel uses this password: choose another', targetFormat: 'The target is IP:port',
    portRange: 'Wrong port range (1-65535, first below last)', portTaken: 'Port {port} is not free ({mode})',
    portsExhausted: 'No free port is left', portWrong: 'This port cannot be used: let it be chosen automatically',
    modeWrong: 'Unknown mode', noTunnel: 'No such tunnel', hostRequired: 'A host name is required', hostLong: 'Host name too long',
    hostFormat: 'Malformed host name', hostReserved: 'This host name is reserved for devices', noHost: 'No such host name',
    fiveDevices: 'At most 5 devices', commandTimeout: 'command timed out', deviceUnreachable: 'network time-out: the device cannot be reached', pageUnreachable: 'The device page cannot be reached',
    deviceOffline: 'The device is offline', upToDate: 'Already the newest version', upgradeRunning: 'An upgrade is running: wait a moment',
    upgradeArch: 'This architecture cannot be upgraded', noReleaseKey: 'No release public key (ReleasePublicKey) is configured: the update is refused',
    badReleaseKey: 'The release public key (ReleasePublicKey) is not usable', badSignature: 'The release signature does not verify: the package is not trusted',
    releaseUnknown: 'The newest version could not be found', tooMany: 'Too many requests: try again shortly',
    nameOrPassword: 'Wrong user name or password', permission: 'Your level does not allow this', badRequest: 'The request was not accepted',
    store: 'The database failed', server: 'The server failed', notFound: 'Not found', timeout: 'The request timed out',
    unavailable: 'The service is unavailable for now', network: 'Network error: is the server running?', tooLarge: 'Too large',
    device: 'The device failed', addAgain: 'Add this device again', unknown: 'The action failed', detail: 'Server text',
  },
  term: {
    connecting: 'Connecting…', closed: 'Connection closed', reconnect: 'Reconnect', title: '{kind} terminal: {name}',
    greeting: 'Logged in, welcome back\nOnly simple commands are offered here; SSH gives the full terminal\n', authFailed: 'Authentication failed: open the terminal again', unknown: 'the device refused the command', expired: 'The login has expired: open the terminal again',
  },
}

export type Lang = 'zh-CN' | 'en'
const LANG_KEY = 'tuvaris.lang'

function initial(): Lang {
  return localStorage.getItem(LANG_KEY) === 'en' ? 'en' : 'zh-CN'
}

export const i18n = createI18n({
  legacy: false,
  locale: initial(),
  fallbackLocale: 'zh-CN',
  messages: { 'zh-CN': zh, en },
})

export function setLang(l: Lang) {
  i18n.global.locale.value = l
  localStorage.setItem(LANG_KEY, l)
  document.documentElement.lang = l
}
