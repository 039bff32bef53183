declare const __PEBBLIX_VERSION__: string;

/** The program's version, from the build; the title bar shows it. */
export const APP_VERSION: string = __PEBBLIX_VERSION__;
