// A work's own sounds and films, handed to the player as blob: addresses. WebKitGTK's media
// player cannot read the program's asset scheme, so the page reads such a file itself (its policy
// lets it read its own folder only) and gives the player the bytes; an address it may not read
// goes to the player as written, which refuses it as before. The page keeps seeing the address it
// set: src, currentSrc and getAttribute answer it. A play() asked meanwhile is asked of the
// player at once too, while the child's click still counts (it lets the element play), and again
// once the player has the file.
//
// A page may set a new address many times a second (a query string, or new Audio at every hit):
// each file is read once and kept as one copy, which an element takes at once when it is there.
// A copy that no element uses any more stays for a later use while all the copies fit in
// kKeptBytes, the least recently used going first; one that an element still uses is never freed.
(function () {
  "use strict";
  if (typeof HTMLMediaElement !== "function" || typeof HTMLSourceElement !== "function" ||
      typeof fetch !== "function" || typeof URL !== "function" || typeof WeakMap !== "function")
    return;
  var kKeptBytes = 32 * 1024 * 1024;
  var define = Object.defineProperty, describe = Object.getOwnPropertyDescriptor;
  var M = HTMLMediaElement.prototype, S = HTMLSourceElement.prototype;
  var E = Element.prototype, N = Node.prototype;
  var mediaSrc = describe(M, "src"), sourceSrc = describe(S, "src");
  var current = describe(M, "currentSrc");
  if (!mediaSrc || !sourceSrc || !current) return;
  var setAttr = E.setAttribute, getAttr = E.getAttribute, removeAttr = E.removeAttribute;
  var realPlay = M.play, realPause = M.pause, realLoad = M.load, realClone = N.cloneNode;
  var insert = N.insertBefore, P = Promise;
  var realFetch = window.fetch, createURL = URL.createObjectURL, revokeURL = URL.revokeObjectURL;
  var listen = EventTarget.prototype.addEventListener;
  var unlisten = EventTarget.prototype.removeEventListener;
  var RealAudio = window.Audio;

  // Element → what the page set: the text, its address, what the player was given (null while
  // the file is read) and, meanwhile, the promise of its being given.
  var states = new WeakMap();
  // Element → its latest play() that waits for a file; a pause() drops it.
  var asked = new WeakMap();
  // File → its copy: the address first read, its blob: address (null while it is read), its
  // size, how many elements use it, and the promise of its blob: address (null: not readable).
  // In order of last use, the least recent first.
  var copies = new Map();
  // blob: address → its copy.
  var named = new Map();
  var keptBytes = 0;
  // Element → { copy: the copy it uses, or null }. An element the page has dropped uses none:
  // a media element that still plays is not dropped.
  var holders = new WeakMap();
  var dropped = typeof FinalizationRegistry === "function"
    ? new FinalizationRegistry(function (h) { use(h, null); })
    : null;

  function isMedia(el) { return el instanceof HTMLMediaElement; }
  function isSource(el) { return el instanceof HTMLSourceElement; }
  function resolve(text) {
    if (text === "") return null;
    try { return new URL(text, document.baseURI).href; } catch (e) { return null; }
  }
  function readable(url) { return typeof url === "string" && url.slice(0, 6) === "asset:"; }
  function splitHash(url) {
    var at = url.indexOf("#");
    return at < 0 ? [url, ""] : [url.slice(0, at), url.slice(at)];
  }

  // The asset scheme serves a file by its path alone, read percent-decoded, whatever the query;
  // the page's policy, too, reads the path decoded. Two addresses of one key are one file, which
  // the page may read by both or by neither.
  var kAssetPrefix = "asset://localhost/";
  function fileOf(bare) {
    if (bare.slice(0, kAssetPrefix.length) !== kAssetPrefix) return bare;
    var q = bare.indexOf("?");
    var path = bare.slice(kAssetPrefix.length, q < 0 ? bare.length : q);
    try { return kAssetPrefix + decodeURIComponent(path); } catch (e) { return bare; }
  }
  function copyFor(url) {
    var bare = splitHash(url)[0], file = fileOf(bare);
    var c = copies.get(file);
    if (c) return c;
    c = { file: file, url: bare, blob: null, size: 0, users: 0, ready: null };
    c.ready = realFetch.call(window, bare)
      .then(function (r) { return r.ok ? r.blob() : null; })
      .then(function (b) {
        if (!b) return null;
        c.blob = createURL.call(URL, b);
        c.size = b.size;
        keptBytes += c.size;
        named.set(c.blob, c);
        trim();
        return c.blob;
      }, function () { return null; })
      .then(function (u) {
        if (u === null && copies.get(file) === c) copies.delete(file); // a later try reads again
        return u;
      });
    copies.set(file, c);
    return c;
  }
  function touch(c) {
    if (copies.get(c.file) !== c) return;
    copies.delete(c.file);
    copies.set(c.file, c);
  }
  // Frees the least recently used copies that no element uses until the rest fit.
  function trim() {
    copies.forEach(function (c) {
      if (keptBytes <= kKeptBytes || c.users > 0 || c.blob === null) return;
      copies.delete(c.file);
      named.delete(c.blob);
      keptBytes -= c.size;
      revokeURL.call(URL, c.blob);
    });
  }
  function holderOf(el) {
    var h = holders.get(el);
    if (!h) {
      h = { copy: null };
      holders.set(el, h);
      if (dropped) dropped.register(el, h);
    }
    return h;
  }
  function use(h, c) {
    var was = h.copy;
    if (was === c) return;
    h.copy = c;
    if (c) c.users++;
    if (was) { was.users--; touch(was); trim(); } // last used now
  }
  function hold(el, c) {
    if (c || holders.has(el)) use(holderOf(el), c);
  }

  // WebKitGTK's player stops answering, and the page with it, when an element's load is replaced
  // again and again before the player has read the file's head. A new address of an element
  // still at that point waits for it (the latest address wins); the load is not cut.
  function reading(el) {
    return isMedia(el) && el.networkState === HTMLMediaElement.NETWORK_LOADING &&
      el.readyState === HTMLMediaElement.HAVE_NOTHING;
  }
  var kReadEvents = ["loadedmetadata", "error", "abort", "emptied", "stalled", "suspend"];
  var readings = new WeakMap(); // element → promise of its player done reading
  function readOf(el) {
    if (!reading(el)) return P.resolve();
    var p = readings.get(el);
    if (!p) {
      p = new P(function (done) {
        function check() {
          if (reading(el)) return;
          for (var i = 0; i < kReadEvents.length; i++) unlisten.call(el, kReadEvents[i], check);
          readings.delete(el);
          done();
        }
        for (var i = 0; i < kReadEvents.length; i++) listen.call(el, kReadEvents[i], check);
      });
      readings.set(el, p);
    }
    return p;
  }

  // What the page set on `el` ("src" as a property, attribute or markup).
  function want(el, value) {
    var text = String(value), url = resolve(text);
    var st = { text: text, url: url, given: null, ready: null };
    states.set(el, st);
    if (!readable(url)) {
      hold(el, null);
      st.given = text;
      setAttr.call(el, "src", text);
      return;
    }
    var c = copyFor(url), hash = splitHash(url)[1];
    hold(el, c);
    if (c.blob !== null && !reading(el)) { // at once, as a play() asked next has it
      st.given = c.blob + hash;
      setAttr.call(el, "src", st.given);
      if (isSource(el)) offer(el);
      return;
    }
    // Nothing goes to the player before the bytes: it would fail and say so. An element left
    // with no resource at all keeps a play() asked meanwhile when its address comes, as setting
    // the address at once would have stopped what it played before.
    removeAttr.call(el, "src");
    if (isMedia(el) && !reading(el) && el.networkState !== HTMLMediaElement.NETWORK_EMPTY)
      realLoad.call(el);
    st.ready = c.ready.then(function (b) {
      return b === null ? b : readOf(el).then(function () { return b; });
    }).then(function (b) {
      st.ready = null;
      if (states.get(el) !== st) return;
      if (b === null) hold(el, null);
      st.given = b === null ? text : b + hash;
      setAttr.call(el, "src", st.given);
      if (isSource(el)) offer(el);
    });
  }
  // A source's address changing does not make its element choose again, nor may a load(): it
  // would drop a play() asked meanwhile. An element that found no source waits for one to be
  // added: the same one, put back in its place, is.
  function offer(source) {
    var el = source.parentNode;
    if (isMedia(el) && el.networkState === HTMLMediaElement.NETWORK_NO_SOURCE)
      insert.call(el, source, source.nextSibling);
  }
  // The address the page set, while the attribute still holds what it was turned into.
  function shown(el) {
    var st = states.get(el);
    if (!st || !readable(st.url)) return null;
    var a = getAttr.call(el, "src");
    return a === st.given || (a === null && st.given === null) ? st : null;
  }
  // An own address set in a way not seen here (markup parsed into a detached tree, an attribute
  // node). A copy's blob: address taken from another element (importNode, markup) is that copy
  // used; anything else, or nothing, no longer uses the copy the element had.
  function consider(el) {
    var v = getAttr.call(el, "src"), st = states.get(el);
    if (v === null) {
      if (!(st && st.ready)) hold(el, null);
      return;
    }
    if (st && v === st.given) return;
    if (readable(resolve(v))) return void want(el, v);
    hold(el, named.get(splitHash(v)[0]) || null);
  }
  function look(el) {
    consider(el);
    for (var c = el.firstElementChild; c; c = c.nextElementSibling) if (isSource(c)) consider(c);
  }
  function waits(el) {
    var list = [], st = states.get(el);
    if (st && st.ready) list.push(st.ready);
    for (var c = el.firstElementChild; c; c = c.nextElementSibling) {
      var s = isSource(c) ? states.get(c) : null;
      if (s && s.ready) list.push(s.ready);
    }
    return list;
  }
  function srcProperty(real) {
    return {
      configurable: true, enumerable: real.enumerable,
      get: function () { var st = shown(this); return st ? st.url : real.get.call(this); },
      set: function (v) { want(this, v); }
    };
  }
  define(M, "src", srcProperty(mediaSrc));
  define(S, "src", srcProperty(sourceSrc));
  define(M, "currentSrc", {
    configurable: true, enumerable: current.enumerable,
    get: function () {
      var v = current.get.call(this), st = states.get(this);
      if (st && st.given === v && readable(st.url)) return st.url;
      for (var c = this.firstElementChild; c; c = c.nextElementSibling) {
        var s = isSource(c) ? states.get(c) : null;
        if (s && s.given === v && readable(s.url)) return s.url;
      }
      var parts = splitHash(v), was = named.get(parts[0]);
      return was === undefined ? v : was.url + parts[1];
    }
  });
  function method(proto, name, fn) {
    define(proto, name, { value: fn, writable: true, enumerable: true, configurable: true });
  }
  method(M, "play", function play() {
    look(this);
    var el = this, list = waits(el), first = realPlay.call(el);
    if (list.length === 0) return first;
    // Given the file, the element may have dropped it (depending on how far it had looked for
    // one): it is asked again, and this answers as that does.
    first.catch(function () {});
    var token = {};
    asked.set(el, token);
    return P.all(list).then(function () {
      if (asked.get(el) !== token) throw new DOMException("The play() was paused.", "AbortError");
      asked.delete(el);
      return realPlay.call(el);
    });
  });
  method(M, "pause", function pause() {
    asked.delete(this);
    return realPause.call(this);
  });
  method(M, "load", function load() {
    look(this);
    return realLoad.call(this);
  });
  function namesSrc(el, name) {
    return (isMedia(el) || isSource(el)) && String(name).toLowerCase() === "src";
  }
  method(E, "setAttribute", function setAttribute(name, value) {
    if (arguments.length >= 2 && namesSrc(this, name)) return void want(this, value);
    return setAttr.apply(this, arguments);
  });
  method(E, "getAttribute", function getAttribute(name) {
    if (namesSrc(this, name)) { var st = shown(this); if (st) return st.text; }
    return getAttr.apply(this, arguments);
  });
  method(E, "removeAttribute", function removeAttribute(name) {
    if (namesSrc(this, name)) { states.delete(this); hold(this, null); }
    return removeAttr.apply(this, arguments);
  });
  function carry(from, to) {
    var st = states.get(from);
    if (!st || !readable(st.url)) return;
    if (st.given === null) return void want(to, st.text);
    states.set(to, { text: st.text, url: st.url, given: st.given, ready: null });
    var h = holders.get(from);
    hold(to, h ? h.copy : null);
  }
  method(N, "cloneNode", function cloneNode() {
    var copy = realClone.apply(this, arguments);
    try {
      if (isMedia(this) || isSource(this)) carry(this, copy);
      if (arguments[0] && this.querySelectorAll && copy.querySelectorAll) {
        var from = this.querySelectorAll("audio,video,source");
        var to = copy.querySelectorAll("audio,video,source");
        for (var i = 0; i < from.length && i < to.length; i++) carry(from[i], to[i]);
      }
    } catch (e) {}
    return copy;
  });
  if (typeof RealAudio === "function") {
    var Audio = function Audio(src) {
      if (!new.target) throw new TypeError("Audio must be called with new");
      var a = new RealAudio();
      if (arguments.length > 0 && src !== undefined) want(a, src);
      return a;
    };
    Audio.prototype = RealAudio.prototype;
    define(window, "Audio", { value: Audio, writable: true, enumerable: false, configurable: true });
  }

  // What the parser, innerHTML or any other way puts into the document.
  function scan(node) {
    if (node.nodeType !== 1) return;
    if (isMedia(node) || isSource(node)) consider(node);
    if (node.firstElementChild) {
      var list = node.querySelectorAll("audio,video,source");
      for (var i = 0; i < list.length; i++) consider(list[i]);
    }
  }
  new MutationObserver(function (records) {
    for (var i = 0; i < records.length; i++) {
      var r = records[i];
      if (r.type === "attributes") {
        if (isMedia(r.target) || isSource(r.target)) consider(r.target);
      } else {
        for (var j = 0; j < r.addedNodes.length; j++) scan(r.addedNodes[j]);
      }
    }
  }).observe(document, { childList: true, subtree: true, attributes: true, attributeFilter: ["src"] });
})();
