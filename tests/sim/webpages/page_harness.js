// Runs one page of sim/webpages outside a browser, for tests: a small document built from the
// page's element tree, the client's side of the bridge (NimCefWebInstance with the service's
// body codec), and fetch over node's https with the stand-in service's CA, host names mapped to
// its loopback listeners and the browser's CORS check on the reply. Steps drive the page;
// the result (bridge calls, texts and values of elements, fetches) is printed as JSON.
//   node page_harness.js <tree.json> <scenario.json>
'use strict';
const fs = require('fs');
const https = require('https');
const zlib = require('zlib');

const tree = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const scenario = JSON.parse(fs.readFileSync(process.argv[3], 'utf8'));

// ---- the service's body codec: zlib, RC4 under the key, Base64 ----
function rc4(key, data) {
  const s = Array.from({ length: 256 }, (_, i) => i);
  let j = 0;
  for (let i = 0; i < 256; i++) {
    j = (j + s[i] + key[i % key.length]) & 255;
    [s[i], s[j]] = [s[j], s[i]];
  }
  const out = Buffer.alloc(data.length);
  let a = 0;
  j = 0;
  for (let n = 0; n < data.length; n++) {
    a = (a + 1) & 255;
    j = (j + s[a]) & 255;
    [s[a], s[j]] = [s[j], s[a]];
    out[n] = data[n] ^ s[(s[a] + s[j]) & 255];
  }
  return out;
}
const KEY = Buffer.from(scenario.key || 'zvq');
const encode = (text) => rc4(KEY, zlib.deflateSync(Buffer.from(text, 'utf8'))).toString('base64');
function decode(text) {
  try { return zlib.inflateSync(rc4(KEY, Buffer.from(text, 'base64'))).toString('utf8'); } catch (e) { return ''; }
}

// ---- a small document ----
class El {
  constructor(tag, attrs) { this.tag = tag; this.attrs = Object.assign({}, attrs || {}); this.children = []; this.parent = null; this.listeners = {}; this.style = {}; }
  getAttribute(n) { return n in this.attrs ? this.attrs[n] : null; }
  hasAttribute(n) { return n in this.attrs; }
  setAttribute(n, v) { this.attrs[n] = String(v); }
  removeAttribute(n) { delete this.attrs[n]; }
  appendChild(c) { c.parent = this; this.children.push(c); return c; }
  addEventListener(type, fn) { (this.listeners[type] = this.listeners[type] || []).push(fn); }
  dispatch(type) {
    let stopped = false;
    const event = { type, target: this, preventDefault() { stopped = true; } };
    (this.listeners[type] || []).forEach((fn) => fn(event));
    return !stopped;
  }
  get textContent() { return this.children.map((c) => (typeof c === 'string' ? c : c.textContent)).join(''); }
  set textContent(v) { this.children = [String(v)]; }
  get value() {
    if (this._value !== undefined) return this._value;
    if (this.tag === 'select') { const o = this.all().find((e) => e.tag === 'option'); return o ? o.getAttribute('value') : ''; }
    return this.getAttribute('value') || '';
  }
  set value(v) { this._value = String(v); }
  get hidden() { return this.hasAttribute('hidden'); }
  set hidden(v) { if (v) this.attrs.hidden = 'hidden'; else delete this.attrs.hidden; }
  get disabled() { return this.hasAttribute('disabled'); }
  set disabled(v) { if (v) this.attrs.disabled = 'disabled'; else delete this.attrs.disabled; }
  get className() { return this.getAttribute('class') || ''; }
  set className(v) { this.attrs.class = v; }
  get rows() { return this.children.filter((c) => c.tag === 'tr'); }
  insertRow() { return this.appendChild(new El('tr')); }
  insertCell() { return this.appendChild(new El('td')); }
  all() { const out = []; const walk = (e) => e.children.forEach((c) => { if (typeof c !== 'string') { out.push(c); walk(c); } }); walk(this); return out; }
  matches(sel) {
    const m = /^([a-z]*)(?:#([\w-]+))?(?:\.([\w-]+))?(?:\[([\w-]+)(?:="([^"]*)")?\])?$/.exec(sel);
    if (!m) throw new Error('selector not supported: ' + sel);
    if (m[1] && this.tag !== m[1]) return false;
    if (m[2] && this.getAttribute('id') !== m[2]) return false;
    if (m[3] && !this.className.split(' ').includes(m[3])) return false;
    if (m[4] && !this.hasAttribute(m[4])) return false;
    if (m[5] !== undefined && this.getAttribute(m[4]) !== m[5]) return false;
    return true;
  }
  querySelectorAll(sel) { return this.all().filter((e) => e.matches(sel)); }
  querySelector(sel) { return this.querySelectorAll(sel)[0] || null; }
}
function build(node) {
  const el = new El(node.tag, node.attrs);
  (node.children || []).forEach((c) => (typeof c === 'string' ? el.children.push(c) : el.appendChild(build(c))));
  return el;
}
const root = build(tree.root);
const document = {
  documentElement: root,
  body: root.querySelector('body'),
  getElementById: (id) => root.querySelector('#' + id),
  querySelector: (s) => root.querySelector(s),
  querySelectorAll: (s) => root.querySelectorAll(s),
  createElement: (tag) => new El(tag),
};
globalThis.document = document;
globalThis.window = globalThis;
globalThis.location = new URL(scenario.url);

// ---- the client's side of the bridge ----
const calls = [];
const registered = {};
let busy = 0;
const codeValue = scenario.codeValue === true;  // the login window codes the JSON value of "data"
globalThis.NimCefWebInstance = {
  call(name, argument) {
    const text = typeof argument === 'function' ? '' : JSON.stringify(argument);
    const message = (argument && argument.message) || {};
    calls.push({ fn: name, message });
    const answer = (fn, data) => {
      busy++;
      setImmediate(() => { busy--; if (registered[fn]) registered[fn](JSON.stringify({ data })); });
    };
    if (message.operation === 'encrypt') {
      const data = message.data;
      answer('encrypted_data', encode(codeValue ? JSON.stringify(data === undefined ? null : data) + '\n'
                                                 : (typeof data === 'string' ? data : '')));
    } else if (message.operation === 'decrypt') {
      answer('decrypted_data', decode(typeof message.data === 'string' ? message.data.trim() : ''));
    }
    return text.length;
  },
  register(name, fn) { if (!(name in registered)) registered[name] = fn; },
};

// ---- fetch to the stand-in service ----
const ca = scenario.caFile ? fs.readFileSync(scenario.caFile) : undefined;
const fetches = [];
globalThis.fetch = function (address, options) {
  const url = new URL(address, location.href);
  const crossOrigin = url.origin !== location.origin;
  const record = { url: url.href, method: options.method, crossOrigin, status: 0 };
  fetches.push(record);
  busy++;
  return new Promise((resolve, reject) => {
    const port = (scenario.ports || {})[url.hostname];
    if (url.protocol !== 'https:' || !port) { busy--; reject(new TypeError('Failed to fetch')); return; }
    const body = Buffer.from(options.body || '', 'utf8');
    const headers = Object.assign({ Host: url.host, 'Content-Length': String(body.length) }, options.headers || {});
    if (crossOrigin) headers.Origin = location.origin;
    let settled = false;
    const fail = (why) => {
      if (settled) return;
      settled = true;
      busy--;
      record.error = why;
      reject(new TypeError('Failed to fetch'));
    };
    const request = https.request({ host: '127.0.0.1', port, servername: url.hostname, ca, agent: false,
                                    method: options.method, path: url.pathname + url.search, headers }, (response) => {
      const chunks = [];
      record.status = response.statusCode;
      response.on('data', (c) => chunks.push(c));
      response.on('error', (e) => fail(e.message));
      response.on('aborted', () => fail('aborted'));
      response.on('close', () => { if (!response.complete) fail('cut short'); });
      response.on('end', () => {
        if (settled || !response.complete) return;
        // The browser hides a cross-origin reply that does not name this origin.
        if (crossOrigin && response.headers['access-control-allow-origin'] !== location.origin) {
          record.corsRefused = true;
          fail('CORS');
          return;
        }
        settled = true;
        busy--;
        const text = Buffer.concat(chunks).toString('utf8');
        resolve({ ok: response.statusCode >= 200 && response.statusCode < 300, status: response.statusCode,
                  text: () => Promise.resolve(text) });
      });
    });
    request.on('error', (e) => fail(e.message));
    request.end(body);
  });
};

// ---- run the page, then the steps ----
// Settled: nothing in flight for a few turns. A page that never settles is a failure, reported
// instead of hanging the test.
const idle = () => new Promise((resolve, reject) => {
  let quiet = 0;
  let turns = 0;
  const check = () => {
    quiet = busy === 0 ? quiet + 1 : 0;
    if (quiet >= 5) resolve();
    else if (++turns > 12000) reject(new Error('page did not settle; in flight: ' + busy));
    else setTimeout(check, 5);
  };
  check();
});
(async () => {
  new Function(tree.script)();  // eslint-disable-line no-new-func
  await idle();
  for (const step of scenario.steps || []) {
    if (step.set) document.getElementById(step.set).value = step.value;
    if (step.click) {
      const el = step.click.startsWith('#') || step.click.includes('[') || step.click.startsWith('.')
        ? document.querySelector(step.click) : document.getElementById(step.click);
      if (!el) throw new Error('no element ' + step.click);
      el.dispatch('click');
      if (el.getAttribute('type') === 'submit') {
        let form = el.parent;
        while (form && form.tag !== 'form') form = form.parent;
        if (form) form.dispatch('submit');
      }
    }
    if (step.client) {
      if (!registered[step.client]) throw new Error('page did not register ' + step.client);
      registered[step.client](step.arg);
    }
    await idle();
  }
  const elements = {};
  root.all().forEach((e) => {
    const id = e.getAttribute('id');
    if (id) elements[id] = { text: e.textContent, value: e.value, hidden: e.hidden, disabled: e.disabled, className: e.className };
  });
  process.stdout.write(JSON.stringify({ calls, registered: Object.keys(registered), fetches, elements }));
})().catch((e) => { process.stderr.write(String(e && e.stack || e)); process.exit(2); });
