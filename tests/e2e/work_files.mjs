// Files a work keeps beside its page, made as the case runs: sounds (a WAV written byte by byte,
// an MP3 encoded from it by lame) and fonts (a TrueType font of the system, and the same as WOFF
// and WOFF2 by their reference encoders).
import { execFile } from "node:child_process";
import { copyFile, writeFile } from "node:fs/promises";
import { basename, dirname, join } from "node:path";
import { promisify } from "node:util";

const run = promisify(execFile);

/** A mono 16-bit PCM WAV of a tone: `seconds` long at `hz`. */
export function wav(seconds, hz = 440, rate = 22050) {
  const samples = Math.round(seconds * rate);
  const b = Buffer.alloc(44 + samples * 2);
  b.write("RIFF", 0, "ascii");
  b.writeUInt32LE(36 + samples * 2, 4);
  b.write("WAVEfmt ", 8, "ascii");
  b.writeUInt32LE(16, 16); // the format chunk's size
  b.writeUInt16LE(1, 20); // PCM
  b.writeUInt16LE(1, 22); // one channel
  b.writeUInt32LE(rate, 24);
  b.writeUInt32LE(rate * 2, 28); // bytes a second
  b.writeUInt16LE(2, 32); // bytes a frame
  b.writeUInt16LE(16, 34); // bits a sample
  b.write("data", 36, "ascii");
  b.writeUInt32LE(samples * 2, 40);
  for (let i = 0; i < samples; i++)
    b.writeInt16LE(Math.round(8000 * Math.sin((2 * Math.PI * hz * i) / rate)), 44 + i * 2);
  return b;
}

/** Writes a WAV of `seconds` at `path`, and an MP3 of the same beside it when `mp3` is given. */
export async function writeSound(path, seconds, { hz = 440, mp3 } = {}) {
  await writeFile(path, wav(seconds, hz));
  if (mp3) await run("lame", ["--quiet", "-b", "64", path, mp3]);
}

/** A TrueType font that the program's own dependencies install: monospaced, so that it shows. */
export const SYSTEM_TTF = "/usr/share/fonts/truetype/tlwg/TlwgTypewriter.ttf";

/**
 * Puts the font at `folder`/`name`.ttf, .woff and .woff2 (the encoders write beside their input,
 * and name it after it).
 */
export async function writeFonts(folder, name) {
  const ttf = join(folder, `${name}.ttf`);
  await copyFile(SYSTEM_TTF, ttf);
  await run("sfnt2woff", [ttf]);
  await run("woff2_compress", [ttf]);
  return { ttf, woff: join(dirname(ttf), `${basename(ttf, ".ttf")}.woff`) };
}
