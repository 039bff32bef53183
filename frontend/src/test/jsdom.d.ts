// The parts of jsdom's API the game tests use (the package ships no types).
declare module "jsdom" {
  export class VirtualConsole {
    constructor();
    on(event: "jsdomError", listener: (e: Error) => void): this;
    on(event: string, listener: (...args: unknown[]) => void): this;
  }
  export interface ConstructorOptions {
    runScripts?: "dangerously" | "outside-only";
    pretendToBeVisual?: boolean;
    url?: string;
    virtualConsole?: VirtualConsole;
    beforeParse?(window: Window & typeof globalThis): void;
  }
  export class JSDOM {
    constructor(html?: string, options?: ConstructorOptions);
    readonly window: Window & typeof globalThis;
  }
}
