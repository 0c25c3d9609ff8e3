// The pages behind the login, loaded together: opening any of them costs one request
// instead of one per page and component. The dashboard's charts and the terminal stay
// apart, loaded only where they are shown.
export { default as Layout } from './Layout.vue'
export { default as Devices } from './Devices.vue'
export { default as DeviceDetail } from './DeviceDetail.vue'
export { default as Groups } from './Groups.vue'
export { default as Users } from './Users.vue'
export { default as Settings } from './Settings.vue'
export { default as Audit } from './Audit.vue'
