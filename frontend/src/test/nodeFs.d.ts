// The one part of Node's API a test uses: the style sheets, which the tests load as nothing.
declare module "node:fs" {
  export function readFileSync(path: URL, encoding: "utf8"): string;
}
