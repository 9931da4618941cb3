// Browser storage that never throws: private modes and full quotas just lose the value.

export const RENEW_KEY = "devterm.renew";

export function localGet(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function localSet(key: string, value: string): void {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // storage unavailable
  }
}

/** The renew ticket: kept in memory, mirrored into this tab's session storage. */
export class SessionRenewStore {
  private value: string | null = null;

  get(): string | null {
    if (this.value !== null) return this.value;
    try {
      this.value = window.sessionStorage.getItem(RENEW_KEY);
    } catch {
      // storage unavailable
    }
    return this.value;
  }

  set(ticket: string): void {
    this.value = ticket;
    try {
      window.sessionStorage.setItem(RENEW_KEY, ticket);
    } catch {
      // storage unavailable
    }
  }
}
