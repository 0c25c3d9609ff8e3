// Simplified Chinese by default, English on request; the choice is remembered.
import { createI18n } from 'vue-i18n'

const zh = {
  app: { title: 'Tuvaris 控制台', lang: 'English', langName: '中文' },
  common: {
    ok: '确定', cancel: '取消', save: '保存', add: '添加', edit: '编辑', delete: '删除', refresh: '刷新',
    search: '搜索', actions: '操作', remark: '备注', copy: '复制', copied: '已复制', close: '关闭',
    confirmDelete: '确定删除 {name} 吗？', deleted: '已删除', saved: '已保存', yes: '是', no: '否',
    loading: '加载中…', required: '必填', networkError: '网络连接错误，请检查服务器是否在运行',
    pageError: '页面加载失败，请刷新重试', none: '无', id: 'ID', createdAt: '创建时间',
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
  menu: { dashboard: '仪表盘', devices: '设备', groups: '私有网络', users: '用户', settings: '设置', logout: '退出登录' },
  dash: {
    devices: '设备总数', online: '在线设备', tunnels: 'TCP 隧道', connections: '当前连接', inlet: '入口流量',
    export: '出口流量', cpu: 'CPU', memory: '内存', network: '实时网络', sent: '发送', recv: '接收',
    events: '最新事件', version: '服务器版本', bridgePort: '设备连接端口',
  },
  dev: {
    title: '设备', add: '添加设备', searchHint: '备注、ID 或密钥', name: '名称', key: '密钥', online: '在线',
    offline: '离线', state: '状态', enabled: '启用', disabled: '停用', version: '版本', system: '系统/架构',
    traffic: '流量（入/出）', lastSeen: '最近在线', runtime: '运行时长', tunnels: '隧道与域名', terminal: '终端',
    webPage: '设备网页', packages: '安装包', rename: '重命名', upgrade: '升级', upgraded: '升级已发送',
    upgradeConfirm: '将设备 {name} 升级到服务器携带的版本？', keyHint: '留空则自动生成',
    created: '设备已添加', packagesTitle: '设备 {name} 的安装包', packageHint: '下载链接当天有效；在设备上运行一行命令即可安装并启动。',
    download: '下载', command: '安装命令', newName: '新名称', disableConfirm: '停用设备 {name}？设备会被断开。',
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
  },
  set: {
    portRange: '隧道端口范围', portRangeHint: '自动分配的端口从这个范围中选取（重启后恢复配置文件中的值）',
    from: '起始', to: '结束', server: '服务器', checkUpdate: '检查更新', latest: '最新版本',
    streamLost: '与服务器的连接已断开，请稍后刷新页面查看版本',
    canUpdate: '有新版本可用', upToDate: '已是最新版本', update: '立即更新', updating: '正在更新…',
    updateDone: '更新完成，服务器已重启，请重新登录', updateConfirm: '更新会下载新版本并重启服务器，继续？',
  },
  term: { connecting: '正在连接…', closed: '连接已断开', reconnect: '重新连接', title: '{kind} 终端：{name}' },
}

const en: typeof zh = {
  app: { title: 'Tuvaris console', lang: '中文', langName: 'English' },
  common: {
    ok: 'OK', cancel: 'Cancel', save: 'Save', add: 'Add', edit: 'Edit', delete: 'Delete', refresh: 'Refresh',
    search: 'Search', actions: 'Actions', remark: 'Remark', copy: 'Copy', copied: 'Copied', close: 'Close',
    confirmDelete: 'Delete {name}?', deleted: 'Deleted', saved: 'Saved', yes: 'Yes', no: 'No',
    loading: 'Loading…', required: 'Required', networkError: 'Network error: is the server running?',
    pageError: 'The page failed to load; reload to retry', none: 'None', id: 'ID', createdAt: 'Created',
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
  menu: { dashboard: 'Dashboard', devices: 'Devices', groups: 'Private networks', users: 'Users', settings: 'Settings', logout: 'Log out' },
  dash: {
    devices: 'Devices', online: 'Online', tunnels: 'TCP tunnels', connections: 'Connections', inlet: 'Inbound',
    export: 'Outbound', cpu: 'CPU', memory: 'Memory', network: 'Live network', sent: 'Sent', recv: 'Received',
    events: 'Latest events', version: 'Server version', bridgePort: 'Device port',
  },
  dev: {
    title: 'Devices', add: 'Add device', searchHint: 'Remark, id or key', name: 'Name', key: 'Key', online: 'Online',
    offline: 'Offline', state: 'State', enabled: 'Enabled', disabled: 'Disabled', version: 'Version', system: 'System/arch',
    traffic: 'Traffic (in/out)', lastSeen: 'Last seen', runtime: 'Up for', tunnels: 'Tunnels & hosts', terminal: 'Terminal',
    webPage: 'Device page', packages: 'Packages', rename: 'Rename', upgrade: 'Upgrade', upgraded: 'Upgrade sent',
    upgradeConfirm: 'Upgrade {name} to the client this server carries?', keyHint: 'Leave empty for a random key',
    created: 'Device added', packagesTitle: 'Packages for {name}', packageHint: 'Links work today; one command on the device installs and starts it.',
    download: 'Download', command: 'Install command', newName: 'New name', disableConfirm: 'Disable {name}? It will be disconnected.',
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
  },
  set: {
    portRange: 'Tunnel port range', portRangeHint: 'Automatic ports come from this range (a restart brings back the configured one)',
    from: 'From', to: 'To', server: 'Server', checkUpdate: 'Check for updates', latest: 'Newest version',
    streamLost: 'The connection to the server was lost: reload the page later to see the version',
    canUpdate: 'A newer version is available', upToDate: 'Up to date', update: 'Update now', updating: 'Updating…',
    updateDone: 'Updated; the server restarted: log in again', updateConfirm: 'Download the new version and restart the server?',
  },
  term: { connecting: 'Connecting…', closed: 'Connection closed', reconnect: 'Reconnect', title: '{kind} terminal: {name}' },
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
