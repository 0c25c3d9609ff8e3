// The API's routes as the console uses them.
import type { Account } from '@/lib/format'
import { get, post, put, del, request } from './http'

export type { Account }

export interface Page<T> {
  items: T[] | null
  total: number
}

export interface Captcha {
  captcha_id: number
  master: string
  tile: string
  w: number
  h: number
  x: number
  y: number
  expired: number
}

export interface LoginUser {
  id: number
  username: string
  name: string
  role: string
  level: number
}

export interface LoginAnswer {
  token: string
  expired_at: number
  timeout_s: number
  user: LoginUser
  is_reset_account: boolean
}

export interface Device {
  id: number
  remark: string
  vkey: string
  system: string
  arch: string
  version: string
  iip: string
  eip: string
  is_connect: boolean
  status: boolean
  created_date: string
  runtime: string
  login_time: string
  offline_time: string
  tnlet_flow: number
  export_flow: number
  vidmora_api: string
}

export interface DeviceLog {
  id: number // the device's
  is_connect: boolean
  date: string
  content: string
  system: string
  version: string
  // newer servers: the kind (online, offline, enabled, disabled, deleted), the device's
  // name at that moment and the Unix time
  event?: string
  remark?: string
  at?: number
}

export interface Home {
  version: string
  device_count: number
  online_device_count: number
  inlet_flow: number
  export_flow: number
  port: number
  cpu: number
  memory: number
  tcp_connect: number
  tcp_tunnel_count: number
  tunnel_count?: number // of every mode
  io_sent: number
  io_recv: number
  device_logs: DeviceLog[] | null
  // the machine's rates over the last minutes (bytes per second), oldest first
  net_history?: { at: number; sent: number; recv: number }[] | null
}

export interface Tunnel {
  id: number
  port: number
  mode: string
  remark: string
  target: string
  export_flow: number
  inlet_flow: number
  status: boolean // enabled
  password: string // key of a secret or p2p tunnel
  accounts: Account[] // logins of a proxy-mode tunnel
}

// What a tunnel is made or changed with.
export interface TunnelBody {
  port: number
  mode: string
  target: string
  remark: string
  username?: string
  password?: string
  accounts?: Account[]
}

export interface Host {
  id: number
  device_id: number
  remark: string
  host: string
  target: string
  location: string
}

export interface Group {
  id: string
  name: string
  gateway: string
  username: string
  created_at?: string
  nodes: { device_id: number; group_id: string }[] | null
}

export interface User {
  id: number
  name: string
  username: string
  role: string
  role_id: number
  phone: string
  email: string
  enabled: boolean
  remark: string
  level: number
  created_at: string
  last_login_info?: { ip?: string; time?: string }
}

export interface App {
  id: number
  app_id: string
  ips: string[] | null
  created_at: string
}

// One row of the audit log: a state-changing request, a login or a terminal session.
export interface AuditEntry {
  id: number
  created_at: string
  uid: number
  username: string
  method: string
  url: string
  ip: string
  status_code: number
  duration: number
  trace_id: string
  remark: string
  data: unknown
  error_msg: string
}

export interface AuditQuery {
  page: number
  size: number
  username?: string
  url?: string
  from?: string
  to?: string
}

export interface UpdateCheck {
  can_update: boolean
  last_version: string
  version: string
  url: string
}

export const api = {
  captcha: (username: string) => request<Captcha>('POST', '/captcha', { body: { username }, auth: false }),
  login: (body: { username: string; password: string; captcha: string; captcha_id: number }) =>
    request<LoginAnswer>('POST', '/login', { body: { ...body, mac: '' }, auth: false }),
  logout: () => post<{ url: string }>('/logout'),
  refresh: () => post<{ token: string; expired_at: number }>('/refresh-token'),
  resetAccount: (uid: number, username: string, password: string) =>
    put<{ user_id: number }>(`/users/${uid}/reset-account`, { username, password }),

  home: () => get<Home>('/home'),
  system: () => get<{ version: { k: string; v: string }[] }>('/system'),

  devices: (page: number, size: number, key: string) => get<Page<Device>>('/devices', { page, size, key }),
  addDevice: (remark: string, vkey: string) => post<object>('/devices', { remark, vkey }),
  renameDevice: (id: number, name: string) => put<object>(`/devices/${id}`, { name }),
  setDeviceStatus: (id: number, on: boolean) => put<object>(`/devices/${id}/status/${on}`),
  deleteDevice: (id: number) => del<object>(`/devices/${id}`),
  // a token that opens only this device's page (/v1/tvd/<id>/), for a new tab
  pageToken: (id: number) => post<{ token: string; expired_at: number }>(`/devices/${id}/page-token`),
  pageTicket: (id: number) => post<{ ticket: string; expired_at: number }>(`/devices/${id}/page-ticket`),
  upgradeDevice: (id: number) => post<string>(`/devices/${id}/upgrade`),
  // the download key of the server's day, and a new web password for the packages of
  // this dialog with the ticket their links carry (shown once: it is not kept)
  packageKey: (id: number) =>
    get<{ key: string; date: string; password?: string; ticket?: string }>(`/devices/${id}/package-key`),

  tunnels: (id: number, page: number, size: number, mode = 'all') =>
    get<Page<Tunnel>>(`/devices/${id}/tunnels`, { page, size, mode }),
  // accounts: the logins of a proxy-mode tunnel (httpProxy, socks5), replacing its own;
  // an empty list leaves it none (socks5 then asks for the device's login). password:
  // the key of a secret or p2p tunnel
  addTunnel: (id: number, t: TunnelBody) => post<{ id: number }>(`/devices/${id}/tunnels`, t),
  updateTunnel: (id: number, tid: number, t: TunnelBody) => put<{ id: number }>(`/devices/${id}/tunnels/${tid}`, t),
  deleteTunnel: (id: number, tid: number) => del<object>(`/devices/${id}/tunnels/${tid}`),
  setTunnelStatus: (id: number, tid: number, on: boolean) => put<{ id: number }>(`/devices/${id}/tunnels/${tid}/status/${on}`),
  // the device's own proxy login (its client's U and P)
  proxyLogin: (id: number) => get<Account>(`/devices/${id}/proxy-login`),
  checkPorts: (port: number, mode: string) => get<{ port: number; enable: boolean }[]>('/tunnels/tools/port', { port, mode }),
  portRange: () => get<{ port: string }>('/tunnels/port'),
  setPortRange: (port: string) => put<object>('/tunnels/port', { port }),

  hosts: (id: number, page: number, size: number) => get<Page<Host>>(`/devices/${id}/hosts`, { page, size }),
  addHost: (id: number, h: Omit<Host, 'id' | 'device_id'>) => post<object>(`/devices/${id}/hosts`, h),
  updateHost: (id: number, hid: number, h: Omit<Host, 'id' | 'device_id'>) => put<object>(`/devices/${id}/hosts/${hid}`, h),
  deleteHost: (id: number, hid: number) => del<object>(`/devices/${id}/hosts/${hid}`),

  audit: (q: AuditQuery) => get<Page<AuditEntry>>('/audit', { ...q }),
  groups: (page: number, size: number) => get<Page<Group>>('/groups', { page, size }),
  addGroup: (g: { name: string; gateway: string; username: string }) => post<Group>('/groups', g),
  deleteGroup: (id: string) => del<Group>(`/groups/${encodeURIComponent(id)}`),
  setMembers: (group_id: string, device_ids: number[]) => post<{ msg: string }>('/p2ps', { group_id, device_ids }),

  users: (page: number, size: number, username = '') => get<Page<User>>('/users', { page, size, username }),
  addUser: (u: Record<string, unknown>) => post<User>('/users', u),
  updateUser: (username: string, u: Record<string, unknown>) => put<object>(`/users/${encodeURIComponent(username)}`, u),
  deleteUser: (username: string) => del<string>(`/users/${encodeURIComponent(username)}`),
  changePassword: (username: string, password: string, new_password: string) =>
    put<object>(`/users/${encodeURIComponent(username)}/reset-password`, { password, new_password }),

  apps: (page: number, size: number) => get<Page<App>>('/users/apps', { page, size }),
  addApp: (app_id: string, ips: string[]) => post<{ secret: string }>('/users/apps', { app_id, ips }),
  editApp: (id: number, ips: string[]) => put<object>(`/users/apps/${id}`, { ips }),
  resetApp: (id: number) => put<{ secret: string }>(`/users/apps/${id}/reset`),
  deleteApp: (id: number) => del<object>(`/users/apps/${id}`),

  updateCheck: () => get<UpdateCheck>('/update/check'),
  update: () => post<{ msg: string; url: string }>('/update'),
}
