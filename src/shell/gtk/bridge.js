// The page's side of the command bridge. The shell injects it at document start into the top
// frame of the embedded bundle's pages ("kavra://localhost/...") and nowhere else.
//
//   const version = await window.__KAVRA__.invoke('get_app_version');
//   await window.__KAVRA__.invoke('write_binary_file', bytes, {headers: {'x-kavra-path': p}});
//   const unlisten = await window.__KAVRA__.listen('menu://action', (e) => use(e.payload));
//
// invoke(cmd, args, {headers}) sends one JSON value (default {}) or, for an ArrayBuffer or a
// typed array, the raw bytes; it resolves with the JSON result or an ArrayBuffer of raw bytes
// and rejects with the error text or the error object. Long strings travel raw both ways (never
// as JSON): UTF-8, or toward native code UTF-16 units where that is faster; the page sees the
// same values either way. The main road is a fetch POST to the page's own origin,
// "kavra://localhost/ipc/<cmd>?bridge"; when that road fails to carry a JSON call at all, the call
// goes as a script message with reply. Events reach the page through deliver({event, payload}),
// which the shell calls by script evaluation; listeners live in the page.
(function () {
  'use strict';
  if (window.location.protocol !== 'kavra:' || window.__KAVRA__) return;

  const IPC_BASE = 'kavra://localhost/ipc/';
  const TOKEN = '@KAVRA_MESSAGE_TOKEN@';
  const handlers = window.webkit && window.webkit.messageHandlers;
  const messageRoad = handlers && handlers.kavra;
  const listeners = new Map(); // event name -> Map(listener id -> callback)
  let nextListenerId = 1;

  function isRaw(value) {
    return value instanceof ArrayBuffer || ArrayBuffer.isView(value);
  }

  function headerPairs(headers) {
    if (!headers) return [];
    if (typeof headers.entries === 'function' && !Array.isArray(headers)) return Array.from(headers.entries());
    return Object.entries(headers);
  }

  // A string argument at least this long goes as the body's raw UTF-8, the other arguments as
  // JSON in a header (kept short: past the limit the call goes as JSON).
  const TEXT_ARG_MIN = 32 * 1024;
  const TEXT_ARG_HEADER_MAX = 16 * 1024;
  const fromUtf8 = new TextDecoder('utf-8', { ignoreBOM: true });

  // {key, rest}: the longest string member worth sending raw, and the arguments' JSON with
  // null in its place; none when the call is better sent as JSON. A string with a lone
  // surrogate stays in JSON, where it fails as it always did.
  function textArgument(args) {
    if (args === null || typeof args !== 'object' || Object.getPrototypeOf(args) !== Object.prototype ||
        typeof args.toJSON === 'function') return null;
    let key = null;
    for (const [name, value] of Object.entries(args)) {
      if (typeof value === 'string' && value.length >= TEXT_ARG_MIN && (key === null || value.length > args[key].length))
        key = name;
    }
    if (key === null || key === '__proto__' || typeof args[key].isWellFormed !== 'function' || !args[key].isWellFormed()) return null;
    const rest = encodeURIComponent(JSON.stringify(Object.assign({}, args, { [key]: null })));
    return rest.length <= TEXT_ARG_HEADER_MAX ? { key, rest } : null;
  }

  // A string argument longer than this goes in parts of this many UTF-16 units: WebKit encodes
  // a string body as UTF-8 on the page's thread when it is sent, so the parts are encoded one
  // after another while those before them travel, several at once.
  const TEXT_PART_UNITS = 2 << 20;

  // The string cut every TEXT_PART_UNITS units, never inside a surrogate pair.
  function textParts(text) {
    const parts = [];
    for (let start = 0; start < text.length;) {
      let end = Math.min(text.length, start + TEXT_PART_UNITS);
      const last = text.charCodeAt(end - 1);
      if (end < text.length && last >= 0xD800 && last <= 0xDBFF) end++;
      parts.push(text.slice(start, end));
      start = end;
    }
    return parts;
  }

  // A part that is not plain ASCII goes as its UTF-16 code units, which the page copies out
  // several times faster than WebKit encodes the string as UTF-8; native code converts them.
  // A part is judged by a sample of its units: one that passes for ASCII but is not still goes
  // as a string, only slower.
  const ASCII_PROBES = 1024;

  function looksAscii(text) {
    const step = Math.max(1, Math.floor(text.length / ASCII_PROBES));
    for (let i = 0; i < text.length; i += step) if (text.charCodeAt(i) >= 0x80) return false;
    return true;
  }

  // The body for a string part, and its headers: the most its UTF-8 can take (three bytes per
  // UTF-16 unit), or the exact size of its units.
  function textBody(text, headers) {
    if (looksAscii(text)) {
      headers['x-kavra-body-size'] = String(3 * text.length);
      return text;
    }
    const units = new Uint16Array(text.length);
    for (let i = 0; i < text.length; i++) units[i] = text.charCodeAt(i);
    headers['x-kavra-text-units'] = 'utf-16';
    headers['x-kavra-body-size'] = String(units.byteLength);
    return units;
  }

  function randomId() {
    return Array.from(crypto.getRandomValues(new Uint8Array(16)), (b) => b.toString(16).padStart(2, '0')).join('');
  }

  // The parts of a string but the last, each kept by native code under the returned id until
  // the call takes them; or the answer of a part that native code refused, which is then the
  // call's answer.
  async function sendTextParts(url, parts) {
    const id = randomId();
    const answers = await Promise.all(parts.map((part, index) => {
      const headers = { 'Content-Type': 'application/x-kavra-text-part', 'x-kavra-text-part': id + ' ' + index };
      const body = textBody(part, headers);
      return window.fetch(url, { method: 'POST', headers, body, referrerPolicy: SAME_ORIGIN_REFERRER });
    }));
    return { id, refused: answers.find((answer) => !answer.ok) };
  }

  // A JSON call carries no header of its own (the body's type is JSON unless it says
  // otherwise, and the query marks the page's own bridge). Native code knows the bundle's pages
  // by the Referer WebKit sends on a request to the page's own origin, so every call sends it,
  // whatever referrer policy the page sets for itself.
  const BRIDGE_QUERY = '?bridge';
  const SAME_ORIGIN_REFERRER = 'same-origin';

  function viaFetch(cmd, args, headers) {
    const url = IPC_BASE + encodeURIComponent(cmd) + BRIDGE_QUERY;
    const raw = isRaw(args);
    const text = raw ? null : textArgument(args);
    const sent = raw ? { 'Content-Type': 'application/octet-stream' } : {};
    const extra = headerPairs(headers);
    let body = raw ? args : null;
    let ahead = null;
    if (text) {
      sent['Content-Type'] = 'application/x-kavra-text-arg';
      sent['x-kavra-args'] = text.rest;
      sent['x-kavra-text-key'] = encodeURIComponent(text.key);
      // The string goes as UTF-8 that WebKit encodes itself (faster than a TextEncoder would)
      // or as UTF-16 units (see textBody); it is well formed, so either is exact.
      body = args[text.key];
      if (body.length > TEXT_PART_UNITS) {
        ahead = textParts(body);
        body = ahead.pop();
      }
      body = textBody(body, sent);
    } else if (!raw && (args !== undefined || extra.length > 0)) {
      body = JSON.stringify(args === undefined ? {} : args);
    }
    // A call without arguments or headers of its own sends no body at all, which native code
    // takes as {} (headers may give the body another type, so then it stays).
    // WebKit hands the body over as a stream of unknown length; its size (for a string, the
    // most its UTF-8 can take: three bytes per UTF-16 unit) lets native code read it into one
    // buffer.
    if (raw) sent['x-kavra-body-size'] = String(body.byteLength);
    for (const [name, value] of extra) sent[name] = String(value);
    // A plain call builds no Headers object at all; a text call always has headers, and the id of
    // its parts joins them before the call goes.
    const init = { method: 'POST', body, referrerPolicy: SAME_ORIGIN_REFERRER };
    if (Object.keys(sent).length > 0) init.headers = sent;
    const send = () => window.fetch(url, init);
    if (!ahead) return send();
    return sendTextParts(url, ahead).then(({ id, refused }) => {
      if (refused) return refused;
      sent['x-kavra-text-parts'] = id + ' ' + (ahead.length + 1);
      return send();
    });
  }

  // A large answer comes as a note {url, size, text}: the bytes wait on a loopback address of
  // the program, which WebKit reads far faster than a scheme's answer. They are fetched as
  // parts, several at once, each copied into one buffer as it arrives: the page holds the
  // whole once plus the parts in flight.
  const PART_SIZE = 2 << 20;
  const PART_MIN = 3 << 19;
  const PARTS_AT_ONCE = 8;

  // A part that native code could not give (an answer read from a file that changed meanwhile)
  // comes as the call's rejection, as JSON.
  async function fetchPartOnce(note, start, end, asText) {
    const response = await window.fetch(note.url + '/' + start + '/' + end, { cache: 'no-store' });
    if (!response.ok) {
      if ((response.headers.get('Content-Type') || '').startsWith('application/json')) throw await response.json();
      throw new Error('the answer was lost (' + response.status + ')');
    }
    if (!asText) return response.arrayBuffer();
    if (response.headers.get('Content-Type') === 'application/x-kavra-text') return fromUtf8.decode(await response.arrayBuffer());
    return response.text();
  }

  // A fetch that failed on the way (its connection closed under it, or the server had no place
  // for it a moment) is asked once more: a part counts as served only once it went whole, so it
  // is still there. The call's rejection is not an Error and is not asked again.
  async function fetchPart(note, start, end, asText) {
    try {
      return await fetchPartOnce(note, start, end, asText);
    } catch (err) {
      if (!(err instanceof Error)) throw err;
      return fetchPartOnce(note, start, end, asText);
    }
  }

  async function fetchLoopback(note) {
    // Several fetches at once beat one only when each part is large: a fetch has a fixed
    // cost, and one fetch grows dearer per byte past a few MiB. So parts are of equal size,
    // about PART_SIZE and never under PART_MIN (no size pays for a short last part), and an
    // answer too small for two such parts is one fetch, whose buffer is the answer with no
    // copy. The cost per byte then falls smoothly with the size instead of jumping where the
    // road changes.
    const parts = Math.min(Math.ceil(note.size / PART_SIZE), Math.floor(note.size / PART_MIN));
    if (parts <= 1) {
      const only = await fetchPart(note, 0, note.size);
      return note.text ? fromUtf8.decode(only) : only;
    }
    // A text answer's parts are decoded as they arrive, straight from the response: the server
    // cuts them at characters, and marks a part that starts with U+FEFF, which that decoding
    // would drop, for fromUtf8, which keeps it.
    const partSize = Math.ceil(note.size / parts);
    const count = Math.ceil(note.size / partSize);
    const whole = note.text ? null : new Uint8Array(note.size);
    const texts = note.text ? new Array(count) : null;
    let next = 0;
    async function fetchSome() {
      try {
        while (next < count) {
          const index = next++;
          const start = index * partSize;
          const end = Math.min(note.size, start + partSize);
          if (texts) texts[index] = await fetchPart(note, start, end, true);
          else whole.set(new Uint8Array(await fetchPart(note, start, end)), start);
        }
      } catch (err) {
        next = count; // the call has failed: the other fetchers ask for no more parts
        throw err;
      }
    }
    const fetchers = [];
    for (let i = 0; i < Math.min(PARTS_AT_ONCE, parts); i++) fetchers.push(fetchSome());
    await Promise.all(fetchers);
    return texts ? texts.join('') : whole.buffer;
  }

  // 200: the result (JSON or raw bytes); any other status: the rejection value, as JSON.
  function readAnswer(response) {
    const type = response.headers.get('Content-Type') || '';
    if (type.startsWith('application/octet-stream')) return response.arrayBuffer();
    if (type.startsWith('application/x-kavra-text')) return response.arrayBuffer().then((b) => fromUtf8.decode(b));
    if (type.startsWith('application/x-kavra-loopback')) return response.json().then(fetchLoopback);
    if (!type.startsWith('application/json')) return response.text().then((text) => { throw text; });
    if (response.ok) return response.json();
    return response.json().then((error) => { throw error; });
  }

  function fromBase64(text) {
    const binary = atob(text);
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
    return bytes.buffer;
  }

  async function viaMessage(cmd, args, headers) {
    const plainHeaders = Object.fromEntries(headerPairs(headers).map(([n, v]) => [n, String(v)]));
    const envelope = await messageRoad.postMessage({
      token: TOKEN, cmd, args: JSON.stringify(args === undefined ? {} : args), headers: plainHeaders,
    });
    if (!envelope.ok) throw JSON.parse(envelope.error);
    return 'bytes' in envelope ? fromBase64(envelope.bytes) : JSON.parse(envelope.json);
  }

  function invoke(cmd, args, options) {
    const headers = options && options.headers;
    let request;
    try {
      request = viaFetch(cmd, args, headers);
    } catch (err) {
      return Promise.reject(err);
    }
    // fetch rejects only when the request was not carried at all.
    return request.then(readAnswer, (err) => {
      if (isRaw(args) || !messageRoad) throw err;
      return viaMessage(cmd, args, headers);
    });
  }

  function listen(event, callback) {
    const id = nextListenerId++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, callback);
    const forget = () => {
      const forEvent = listeners.get(event);
      if (forEvent) forEvent.delete(id);
    };
    return invoke('plugin:event|listen', { event, handler: id }).then(
      () => () => {
        forget();
        return invoke('plugin:event|unlisten', { event, eventId: id }).catch(() => undefined);
      },
      (err) => {
        forget();
        throw err;
      });
  }

  function deliver(message) {
    const forEvent = listeners.get(message.event);
    if (!forEvent) return;
    for (const [id, callback] of Array.from(forEvent.entries())) {
      try {
        callback({ event: message.event, id, payload: message.payload });
      } catch (err) {
        console.error('listener of ' + message.event + ' failed:', err);
      }
    }
  }

  Object.defineProperty(window, '__KAVRA__', {
    value: Object.freeze({ invoke, listen, deliver }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
