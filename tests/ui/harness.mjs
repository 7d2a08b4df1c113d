// Shared set-up of the browser tests: one tools/ui_host child per test file with its own
// temporary home folders, Debian's chromium driven through playwright-core, and pages whose
// host object is observed (every command call is recorded) and, where a test asks for it,
// answered by a stub for a named command or a native dialog.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { chromium } from 'playwright-core';

export const corpusDir = process.env.KESTREL_CORPUS_DIR;
export const screenshotDir = process.env.KESTREL_UI_SCREENSHOT_DIR
  || path.join(os.tmpdir(), 'kestrel-ui-screenshots');

function requiredEnv(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set (the CTest registration sets it)`);
  return value;
}

// Hosts still running when the test process is stopped are killed with it.
const children = new Set();
const killChildren = () => { for (const child of children) child.kill('SIGKILL'); };
process.once('exit', killChildren);
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.once(signal, () => { killChildren(); process.exit(128 + (signal === 'SIGINT' ? 2 : 15)); });
}

// Starts tools/ui_host with temporary XDG folders; `settings` (an object) is written as the
// settings file before the start; `env` adds to or overrides the host's environment. Resolves
// once the host has printed its address.
export async function startHost({ settings, env = {} } = {}) {
  const binary = requiredEnv('KESTREL_UI_HOST');
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrel-ui-'));
  const dirs = {
    root,
    config: path.join(root, 'config'),
    data: path.join(root, 'data'),
    tmp: path.join(root, 'tmp'),
    home: path.join(root, 'home'),
    bin: path.join(root, 'bin'),
  };
  for (const dir of Object.values(dirs)) fs.mkdirSync(dir, { recursive: true });
  // The system's opener is a stand-in that records the folders it is given, one a line.
  const openedFile = path.join(root, 'opened.txt');
  fs.writeFileSync(path.join(dirs.bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$@" >> '${openedFile}'\n`, { mode: 0o755 });
  // The user's Videos and Documents folders lie in the temporary home, so the default output
  // folder and the import folder never fall back to the working folder.
  fs.writeFileSync(path.join(dirs.config, 'user-dirs.dirs'),
    'XDG_VIDEOS_DIR="$HOME/Videos"\nXDG_DOCUMENTS_DIR="$HOME/Documents"\n');
  const settingsFile = path.join(dirs.config, 'kestrel', 'kestrel.json');
  if (settings) {
    fs.mkdirSync(path.dirname(settingsFile), { recursive: true });
    fs.writeFileSync(settingsFile, JSON.stringify(settings));
  }
  const child = spawn(binary, [], {
    env: {
      ...process.env,
      HOME: dirs.home,
      XDG_CONFIG_HOME: dirs.config,
      XDG_DATA_HOME: dirs.data,
      TMPDIR: dirs.tmp,
      // The update check that every page start makes asks a closed local port, never the
      // maker's site.
      KESTREL_UPDATE_SITE: 'http://127.0.0.1:9',
      PATH: `${dirs.bin}:${process.env.PATH}`,
      ...env,
    },
    cwd: root,
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  children.add(child);
  child.once('exit', () => children.delete(child));
  const url = await new Promise((resolve, reject) => {
    const lines = readline.createInterface({ input: child.stdout });
    const timer = setTimeout(() => reject(new Error('ui_host printed no address')), 20000);
    lines.once('line', (line) => {
      clearTimeout(timer);
      const m = /https?:\/\/[^\s]+/.exec(line);
      if (m) resolve(m[0].replace(/\/?$/, '/'));
      else reject(new Error(`ui_host first line has no address: ${line}`));
    });
    child.once('exit', (code) => reject(new Error(`ui_host exited with ${code}`)));
  });
  return {
    url,
    dirs,
    settingsFile,
    readSettings: () => JSON.parse(fs.readFileSync(settingsFile, 'utf8')),
    // The folders handed to the system's opener so far, once it has been called `count` times.
    async opened(count = 1) {
      const read = () => (fs.existsSync(openedFile) ? fs.readFileSync(openedFile, 'utf8').split('\n').filter(Boolean) : []);
      while (read().length < count) await new Promise((resolve) => setTimeout(resolve, 20));
      return read();
    },
    async stop() {
      if (child.exitCode === null) {
        const exited = new Promise((resolve) => child.once('exit', resolve));
        child.kill('SIGTERM');
        await exited;
      }
      fs.rmSync(root, { recursive: true, force: true });
    },
  };
}

export async function launchBrowser(extraArgs = []) {
  const args = [...extraArgs];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  return chromium.launch({
    executablePath: process.env.KESTREL_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args,
  });
}

// Runs in the page before its own scripts: wraps the host object the moment it is set,
// records every command call in window.__calls and answers the commands named in
// window.__stubs (functions of the argument object), native dialogs from
// window.__dialogAnswers (first in, first out) and keeps the event handlers in
// window.__listeners so a test can raise the window's drag-and-drop events (window.__emit).
function observeHost() {
  window.__calls = [];
  window.__dialogCalls = [];
  window.__dialogAnswers = [];
  window.__listeners = {};
  window.__stubs = window.__stubs || {};
  const wrap = (bridge) => {
    if (!bridge || bridge.__observed) return bridge;
    const invoke = bridge.core.invoke.bind(bridge.core);
    bridge.core.invoke = async (command, args) => {
      const call = { command, args: args === undefined ? undefined : JSON.parse(JSON.stringify(args)) };
      window.__calls.push(call);
      const stub = window.__stubs[command];
      try {
        call.result = stub ? await stub(args) : await invoke(command, args);
        return call.result;
      } catch (err) {
        call.error = err instanceof Error ? err.message : String(err);
        throw err;
      }
    };
    // A page whose frame commands are stubbed has no byte route for frames (the page then
    // uses the commands); otherwise each picture the page asks for is recorded by its step.
    window.__frameSteps = [];
    if (window.__stubs.get_preview_frame || window.__stubs.advance_preview_frame) {
      bridge.core.previewFrameUrl = undefined;
    } else if (bridge.core.previewFrameUrl) {
      const frameUrl = bridge.core.previewFrameUrl.bind(bridge.core);
      bridge.core.previewFrameUrl = (id, step) => {
        window.__frameSteps.push(step);
        return frameUrl(id, step);
      };
    }
    if (bridge.dialog) {
      bridge.dialog.open = async (options) => {
        window.__dialogCalls.push(options);
        return window.__dialogAnswers.length ? window.__dialogAnswers.shift() : null;
      };
    }
    if (bridge.event) {
      const listen = bridge.event.listen.bind(bridge.event);
      bridge.event.listen = async (name, handler) => {
        (window.__listeners[name] = window.__listeners[name] || []).push(handler);
        try {
          return await listen(name, handler);
        } catch (_) {
          return () => {};
        }
      };
    }
    // Raises one of the window's events by its kind (dragEnter, dragLeave, drop), under the
    // name the host gives it.
    window.__emit = (kind, payload) => {
      const name = (bridge.event && bridge.event.names && bridge.event.names[kind]) || kind;
      return Promise.all((window.__listeners[name] || []).map((h) => h({ event: name, id: 0, payload })));
    };
    bridge.__observed = true;
    return bridge;
  };
  let current = wrap(window.kestrel);
  Object.defineProperty(window, 'kestrel', {
    configurable: true,
    get: () => current,
    set: (value) => { current = wrap(value); },
  });
}

// Opens the page in a fresh context. `storage` presets local storage (theme, locale);
// `stubs` is the source of an object literal of command stubs, evaluated in the page;
// `clock` installs the fake clock before the page loads.
export async function openPage(browser, host, { storage = {}, stubs = null, clock = false } = {}) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 820 } });
  const page = await context.newPage();
  const consoleLines = [];
  page.on('console', (msg) => consoleLines.push(`${msg.type()}: ${msg.text()}`));
  page.on('pageerror', (err) => consoleLines.push(`pageerror: ${err.message}`));
  if (clock) {
    // Time moves only when the test runs the clock.
    await page.clock.install({ time: new Date('2026-01-01T00:00:00Z') });
    await page.clock.pauseAt(new Date('2026-01-01T00:00:01Z'));
  }
  // Presets apply to the first load only, so a reload shows what the page itself stored.
  await page.addInitScript((entries) => {
    if (sessionStorage.getItem('__preset')) return;
    sessionStorage.setItem('__preset', '1');
    for (const [key, value] of Object.entries(entries)) localStorage.setItem(key, value);
  }, storage);
  if (stubs) await page.addInitScript({ content: `window.__stubs = (${stubs});` });
  await page.addInitScript(observeHost);
  await page.goto(host.url);
  page.consoleLines = consoleLines;
  page.closeAll = () => context.close();
  return page;
}

export function calls(page, command) {
  return page.evaluate((name) => window.__calls.filter((c) => !name || c.command === name), command);
}

// Waits until the first get_settings call has settled and the start-up steps after it ran.
export async function waitForStartup(page) {
  await page.waitForFunction(() => window.__calls.some((c) => c.command === 'get_jobs'));
}

// `of` narrows the picture to one element (a locator) instead of the whole page.
export async function screenshot(page, name, of = page) {
  fs.mkdirSync(screenshotDir, { recursive: true });
  const file = path.join(screenshotDir, `${name}.png`);
  // Transitions are run to their end first, so a theme switch is shown in its final colours.
  await of.screenshot({ path: file, animations: 'disabled' });
  return file;
}

// Runs `body(page, host)` on a page of a fresh host and tears both down afterwards.
// `options.page` is openPage's options, or a function of the host giving them.
export async function withPage(browser, options, body) {
  const host = await startHost(options.host);
  const pageOptions = typeof options.page === 'function' ? options.page(host) : options.page;
  const page = await openPage(browser, host, pageOptions);
  try {
    await waitForStartup(page);
    await body(page, host);
  } finally {
    await page.closeAll();
    await host.stop();
  }
}
