// The administrator session, kept in localStorage so that tabs share it; every change notifies subscribers.
import { useSyncExternalStore } from 'react';

export interface Session {
  token: string;
  username: string;
  expiresAt: string;
  passwordChangeRequired: boolean;
}

const KEY = 'tavik.session';
const listeners = new Set<() => void>();

function read(): Session | null {
  try {
    const text = window.localStorage.getItem(KEY);
    if (!text) return null;
    const value = JSON.parse(text) as Session;
    return typeof value?.token === 'string' && value.token !== '' ? value : null;
  } catch {
    return null;
  }
}

let current: Session | null = typeof window === 'undefined' ? null : read();

export function getSession(): Session | null {
  return current;
}

export function setSession(session: Session | null): void {
  current = session;
  try {
    if (session) window.localStorage.setItem(KEY, JSON.stringify(session));
    else window.localStorage.removeItem(KEY);
  } catch {
    // Private modes may refuse storage; the session then lasts as long as the page.
  }
  listeners.forEach((listener) => listener());
}

function subscribe(listener: () => void): () => void {
  listeners.add(listener);
  const onStorage = (event: StorageEvent) => {
    if (event.key !== KEY) return;
    current = read();
    listener();
  };
  window.addEventListener('storage', onStorage);
  return () => {
    listeners.delete(listener);
    window.removeEventListener('storage', onStorage);
  };
}

export function useSession(): Session | null {
  return useSyncExternalStore(subscribe, getSession, getSession);
}
