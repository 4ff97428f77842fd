import { ApiClient } from './client';
import { getSession, setSession } from '../auth/session';

// The console's client: a 401 on a request that carried the token ends the session (the router then shows
// the sign-in page).
export const api = new ApiClient({
  getToken: () => getSession()?.token ?? null,
  onUnauthorized: () => setSession(null),
});

// The public pages never send the administrator's token.
export const publicApi = new ApiClient({ getToken: () => null });

export { ApiError } from './client';
export type { Page } from './client';
