/** Every key the page keeps in local storage, so that none is written under two names. */
export const STORAGE_KEYS = {
  locale: "pebblix.locale",
  chatWidth: "pebblix.chatWidth",
  /** The child's message of the turn that runs, for a page the program has to load again. */
  inFlight: "pebblix.inFlight",
} as const;

export type StorageKey = (typeof STORAGE_KEYS)[keyof typeof STORAGE_KEYS];

/** Local storage, or nothing where the page may not use it. */
export function safeStorage(): Storage | undefined {
  try {
    return globalThis.localStorage;
  } catch {
    return undefined;
  }
}

// Storage can be disabled or full: the interface then works from its defaults.
export function readStored(
  key: StorageKey,
  storage: Pick<Storage, "getItem"> | undefined = safeStorage(),
): string | null {
  try {
    return storage?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

/** False when the value could not be stored. */
export function writeStored(
  key: StorageKey,
  value: string,
  storage: Pick<Storage, "setItem"> | undefined = safeStorage(),
): boolean {
  try {
    if (!storage) return false;
    storage.setItem(key, value);
    return true;
  } catch {
    return false;
  }
}

export function removeStored(
  key: StorageKey,
  storage: Pick<Storage, "removeItem"> | undefined = safeStorage(),
): void {
  try {
    storage?.removeItem(key);
  } catch {
    // nothing kept, nothing to remove
  }
}
