// A work's page in Node with the media script run first, as the frame runs it at document start:
//   node media_page.js <jsdom folder> <script file> <page file> <page address> <work folder>
// jsdom is the document. What it has no part of is played as WebKitGTK plays it:
// - fetch: the page's policy lets it read its own work's folder only (the path read decoded; a
//   refused read rejects with a TypeError), and the asset scheme answers the file of the decoded,
//   normalised path whatever the query (404 when there is none), on a later task;
// - the media player (HTMLMediaElement's load algorithm, resource selection by src or by <source>
//   children, play(), pause()) reads blob: addresses only, as GStreamer cannot read the asset
//   scheme, on a later task; a revoked blob: address fails as an address it cannot read;
// - blob: addresses are Node's own (URL.createObjectURL), so a revoked one reads as nothing.
// The page's script sets `window.result` to what it saw (or a promise of it); `test` gives it the
// world's side: what was fetched, made and revoked, what the player was asked to load (and which
// loads were cut before the file's head was read) and to play, a click, a wait until nothing is
// under way, and a garbage collection. Prints { result, log }.
"use strict";
const fs = require("fs");
const path = require("path");
const v8 = require("v8");
const vm = require("vm");
const { Blob, resolveObjectURL } = require("buffer");

const [jsdomDir, scriptFile, pageFile, pageUrl, workFolder] = process.argv.slice(2);
const { JSDOM } = require(jsdomDir);
const impl = (name) => require(path.join(jsdomDir, "lib/jsdom/living/nodes", `${name}-impl.js`));
const Media = impl("HTMLMediaElement").implementation;
const ElementImpl = impl("Element").implementation;
const { implForWrapper, wrapperForImpl } = require(
  path.join(jsdomDir, "lib/jsdom/living/generated/utils.js"),
);

v8.setFlagsFromString("--expose-gc");
const gc = vm.runInNewContext("gc");

const log = { fetched: [], made: [], revoked: [], loads: [], cut: [], asked: [], played: [] };
let busy = 0; // fetches and player tasks under way
let clicking = false;
const names = new WeakMap(); // element → its id, or "#n" in order of first sight
let seen = 0;
const nameOf = (el) => {
  const id = el.getAttributeNS(null, "id");
  if (id) return id;
  if (!names.has(el)) names.set(el, `#${++seen}`);
  return names.get(el);
};
const later = (fn) => {
  busy++;
  setImmediate(() => {
    busy--;
    fn();
  });
};

const PREFIX = "asset://localhost/";
const pathOf = (address) => {
  const rest = address.slice(PREFIX.length);
  const end = Math.min(
    ...["?", "#"].map((c) => (rest.includes(c) ? rest.indexOf(c) : rest.length)),
  );
  return decodeURIComponent(rest.slice(0, end));
};
const own = path.resolve(workFolder) + "/";

// -- the media player --------------------------------------------------------------------------
const EMPTY = 0,
  IDLE = 1,
  LOADING = 2,
  NO_SOURCE = 3;
const orig = {
  attr: ElementImpl.prototype._attrModified,
  added: Media.prototype._descendantAdded,
};
function reject(el, name) {
  const list = el._pending || [];
  el._pending = [];
  const window = el._ownerDocument._defaultView;
  for (const p of list) later(() => p.reject(new window.DOMException(`play() ${name}`, name)));
}
function fire(target, type) {
  const window = target._ownerDocument._defaultView;
  wrapperForImpl(target).dispatchEvent(new window.Event(type));
}
// The load algorithm: whatever was under way stops, a pending play() is refused, and resource
// selection starts again.
function loadAlgorithm(el) {
  el._generation = (el._generation || 0) + 1;
  // WebKitGTK's player stops answering when this happens again and again.
  if (el.networkState === LOADING && el.readyState === 0) log.cut.push(nameOf(el));
  if (el.networkState !== EMPTY) {
    later(() => fire(el, "emptied"));
    el.networkState = EMPTY;
    el.readyState = 0;
    el.currentSrc = "";
    if (!el.paused) {
      el.paused = true;
      reject(el, "AbortError");
    }
  }
  select(el);
}
function select(el) {
  el.networkState = NO_SOURCE;
  el._waiting = false;
  const generation = el._generation;
  queueMicrotask(() => {
    if (el._generation !== generation) return;
    const src = el.getAttributeNS(null, "src");
    if (src !== null) {
      return fetchResource(el, src, () => {
        el.networkState = NO_SOURCE;
        fire(el, "error");
        reject(el, "NotSupportedError");
      });
    }
    const first = [...wrapperForImpl(el).children].find((c) => c.localName === "source");
    if (!first) {
      el.networkState = EMPTY;
      return;
    }
    el.networkState = LOADING;
    trySources(el, implForWrapper(first));
  });
}
// Resource selection by <source> children from `from` on; with none left it waits for one.
function trySources(el, from) {
  const generation = el._generation;
  let at = from;
  const next = () => {
    if (el._generation !== generation) return;
    while (at && at.localName !== "source") at = at.nextElementSibling;
    if (!at) {
      el.networkState = NO_SOURCE;
      el._waiting = true;
      return;
    }
    const source = at;
    at = at.nextElementSibling;
    const src = source.getAttributeNS(null, "src");
    if (src === null || src === "") return later(next);
    fetchResource(el, src, () => {
      fire(source, "error");
      next();
    });
  };
  next();
}
function fetchResource(el, src, failed) {
  const generation = el._generation;
  const address = new URL(src, el._ownerDocument.baseURI).href;
  el.currentSrc = address;
  el.networkState = LOADING;
  log.loads.push([nameOf(el), address.startsWith("blob:") ? "blob" : address]);
  later(() => {
    if (el._generation !== generation) return;
    const blob = address.startsWith("blob:") ? resolveObjectURL(address.split("#")[0]) : undefined;
    if (!blob) return failed();
    el.networkState = IDLE;
    el.readyState = 4;
    fire(el, "loadedmetadata");
    if (!el.paused) playing(el);
  });
}
// A sound plays to its end over a task; the element is kept meanwhile, as a playing element is
// even when the page holds it nowhere.
const sounding = new Set();
function playing(el) {
  log.played.push(nameOf(el));
  const list = el._pending || [];
  el._pending = [];
  for (const p of list) later(() => p.resolve());
  sounding.add(el);
  const generation = el._generation;
  later(() => {
    sounding.delete(el);
    if (el._generation !== generation || el.paused) return;
    el.paused = true;
    fire(el, "ended");
  });
}

ElementImpl.prototype._attrModified = function (name, value, oldValue) {
  orig.attr.call(this, name, value, oldValue);
  if (this instanceof Media && name === "src" && value !== null) loadAlgorithm(this);
};
Media.prototype._descendantAdded = function (parent, child) {
  orig.added.call(this, parent, child);
  if (parent !== this || child.localName !== "source") return;
  if (this.getAttributeNS(null, "src") === null && this.networkState === EMPTY) select(this);
  else if (this._waiting) {
    this._waiting = false;
    this.networkState = LOADING;
    trySources(this, child);
  }
};
Media.prototype.load = function () {
  loadAlgorithm(this);
};
Media.prototype.play = function () {
  const window = this._ownerDocument._defaultView;
  const src = this.getAttributeNS(null, "src");
  log.asked.push(
    nameOf(this) +
      (clicking ? " in the click" : "") +
      (src === null ? "" : src.startsWith("blob:") ? " with its blob" : ` with ${src}`),
  );
  if (this.networkState === EMPTY) select(this);
  let settle;
  const p = new window.Promise((resolve, reject) => (settle = { resolve, reject }));
  (this._pending ||= []).push(settle);
  if (this.paused) {
    this.paused = false;
    if (this.readyState >= 4) playing(this);
  } else if (this.readyState >= 4) {
    playing(this);
  }
  return p;
};
Media.prototype.pause = function () {
  if (!this.paused) {
    this.paused = true;
    reject(this, "AbortError");
  }
};

// -- the page --------------------------------------------------------------------------------
const html = fs.readFileSync(pageFile, "utf8");
const script = fs.readFileSync(scriptFile, "utf8");
const dom = new JSDOM(html, {
  url: pageUrl,
  runScripts: "dangerously",
  beforeParse(window) {
    window.fetch = (address) => {
      log.fetched.push(address);
      busy++;
      return new window.Promise((resolve, reject) => {
        const done = (fn) => setImmediate(() => (busy--, fn()));
        let file;
        try {
          file = address.startsWith(PREFIX) ? pathOf(address) : null;
        } catch {
          file = null;
        }
        if (file === null || !file.startsWith(own))
          return done(() => reject(new window.TypeError("Load failed")));
        fs.promises.readFile(path.normalize(file)).then(
          (bytes) => done(() => resolve(new Response(new Blob([bytes])))),
          () => done(() => resolve(new Response(null, { status: 404 }))),
        );
      });
    };
    window.URL.createObjectURL = (blob) => {
      // the page's own Blob is jsdom's; a fetched one Node's
      const u = URL.createObjectURL(
        blob instanceof Blob ? blob : new Blob([implForWrapper(blob)._buffer]),
      );
      log.made.push(u);
      return u;
    };
    window.URL.revokeObjectURL = (u) => {
      log.revoked.push(u);
      URL.revokeObjectURL(u);
    };
    const getAttribute = window.Element.prototype.getAttribute;
    window.test = {
      click(fn) {
        clicking = true;
        try {
          return fn();
        } finally {
          clicking = false;
        }
      },
      // Until no read nor player task is under way, and the page's own reactions to them ran.
      async settled() {
        for (let quiet = 0; quiet < 3;) {
          await new Promise((r) => setImmediate(r));
          quiet = busy === 0 ? quiet + 1 : 0;
        }
      },
      // Collects what the page dropped and lets the finalizers run.
      async collect() {
        for (let i = 0; i < 10; i++) {
          gc();
          await new Promise((r) => setImmediate(r));
        }
      },
      given: (el) => getAttribute.call(el, "src"),
      alive: (u) => resolveObjectURL(u.split("#")[0]) !== undefined,
      // What a blob: address reads now: its bytes as text, or null once revoked.
      async bytes(u) {
        const b = typeof u === "string" ? resolveObjectURL(u.split("#")[0]) : undefined;
        return b ? Buffer.from(await b.arrayBuffer()).toString("latin1") : null;
      },
      log,
    };
    window.eval(script);
  },
});
Promise.resolve(dom.window.result)
  .then(async (result) => {
    await dom.window.test.settled();
    process.stdout.write(JSON.stringify({ result, log }));
  })
  .catch((e) => {
    process.stderr.write(`${e && e.stack ? e.stack : e}\n`);
    process.exitCode = 1;
  });
