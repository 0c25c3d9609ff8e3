// Whether the console runs on a phone-sized screen: the layout folds its sidebar into a
// drawer and lists become cards below this width.
import { onBeforeUnmount, ref } from 'vue'

export const PHONE_QUERY = '(max-width: 768px)'

export function usePhone() {
  const query = window.matchMedia(PHONE_QUERY)
  const phone = ref(query.matches)
  const follow = (e: MediaQueryListEvent) => (phone.value = e.matches)
  query.addEventListener('change', follow)
  onBeforeUnmount(() => query.removeEventListener('change', follow))
  return phone
}
