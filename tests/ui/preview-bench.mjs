// Preview playback bench (run by hand, not a test): plays a corpus movie of 800 × 600 with sound,
// and the same movie with its stage made 1280 × 720, in the page for ten seconds each, in
// chromium over tools/ui_host and in the program's own window (tools/ui_host_window under a
// virtual X display), and prints for each
//   preview_play: HOST WxH: F frames shown/s (movie N fps), largest sound-picture gap G ms
// where the gap is the largest distance between the sound's position and the shown picture's
// time, taken as each picture is put on screen while the sound sets the pace, followed by the
// share of those pictures shown within one frame's time of the sound.
//
// In the window playback starts with a real click on the play button (xdotool), since the web
// view lets sound start only from a user's gesture. The window plays sound only where an audio
// server answers (a PulseAudio daemon with its null sink serves on a machine without a sound
// card); without one the sound never moves, the page steps on its fixed schedule and the gap
// reads "-".
//
//   node tests/ui/preview-bench.mjs [--seconds S] [--only chromium|window] [--commands]
//
// --commands takes the host's byte route for pictures away, so the page steps with the frame
// commands and their JSON answers (the way it played before the route), for a comparison.
//
// Needs KESTREL_UI_HOST and KESTREL_UI_HOST_WINDOW (the two programs) and KESTREL_CORPUS_DIR.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import zlib from 'node:zlib';
import { startHost, launchBrowser } from './harness.mjs';

const MOVIE = 'swf/gnash/testsuite/samples/car_smash.swf';  // 800 × 600, 24 fps, with sound

const args = process.argv.slice(2);
const option = (name, fallback) => { const i = args.indexOf(name); return i >= 0 ? args[i + 1] : fallback; };
const seconds = Number(option('--seconds', '10'));
const only = option('--only', null);
const viaCommands = args.includes('--commands');
// Run in the page after the host script: without the byte route the page uses the commands.
const WITHOUT_ROUTE = 'if (window.kestrel) delete window.kestrel.core.previewFrameUrl;';

// The movie uncompressed, with its stage rectangle replaced by 0,0 to width,height pixels.
function withStage(bytes, width, height) {
  let body;
  if (bytes.subarray(0, 3).toString() === 'CWS') body = zlib.inflateSync(bytes.subarray(8));
  else if (bytes.subarray(0, 3).toString() === 'FWS') body = bytes.subarray(8);
  else throw new Error('bench movie must be FWS or CWS');
  // RECT: 5 bits of field width, then four signed fields of that width.
  const nbits = body[0] >> 3;
  const oldBytes = Math.ceil((5 + 4 * nbits) / 8);
  const values = [0, width * 20, 0, height * 20];
  const bits = 1 + Math.max(...values).toString(2).length;
  const out = Buffer.alloc(Math.ceil((5 + 4 * bits) / 8));
  let at = 0;
  const put = (value, n) => {
    for (let i = n - 1; i >= 0; i -= 1, at += 1) if ((value >> i) & 1) out[at >> 3] |= 0x80 >> (at & 7);
  };
  put(bits, 5);
  for (const v of values) put(v, bits);
  const rest = Buffer.concat([out, body.subarray(oldBytes)]);
  const head = Buffer.alloc(8);
  head.write('FWS', 0);
  head[3] = bytes[3];
  head.writeUInt32LE(8 + rest.length, 4);
  return Buffer.concat([head, rest]);
}

// Runs in the page: adds the movie as a job, highlights it (which loads its preview and sound),
// plays it for `secs` seconds and answers what the player showed.
async function playInPage(moviePath, secs) {
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  while (typeof app === 'undefined' || !app.settings) await sleep(50);
  await app.jobTable.refresh();
  const before = new Set(app.jobTable.jobs.map((j) => j.job_id));
  await window.kestrel.core.invoke('add_files', { paths: [moviePath] });
  await app.jobTable.refresh();
  const job = app.jobTable.jobs.find((j) => !before.has(j.job_id));
  await app.selectJob(job.job_id);
  if (!app.player.info) throw new Error('the preview did not load');
  if (typeof window.__benchClickPlay === 'function') {
    // The web view lets sound start only from a user's gesture, so a real click on the play
    // button starts playback, as it does for a user.
    const box = document.getElementById('btn-play').getBoundingClientRect();
    window.__benchClickPlay(Math.round(box.x + box.width / 2), Math.round(box.y + box.height / 2));
    for (let i = 0; i < 100 && !app.player.playing; i += 1) await sleep(50);
    if (!app.player.playing) throw new Error('the click on the play button did not start playback');
  } else {
    app.player.startPlayback();
  }
  if (typeof window.__benchPlaying === 'function') window.__benchPlaying();
  await sleep(secs * 1000);
  const stats = app.player.playbackStats;
  const elapsed = (performance.now() - stats.started) / 1000;
  app.player.stopPlayback();
  return {
    size: `${app.player.lastFrame.width}x${app.player.lastFrame.height}`,
    fps: app.player.info.fps,
    shownPerSecond: stats.shown / elapsed,
    maxGapMs: stats.maxGap * 1000,
    followed: stats.followed,
    gapsMs: stats.gaps.map((g) => g * 1000),
    skipped: stats.skipped,
    sound: app.player.hasAudio,
  };
}

function line(hostName, r) {
  return `preview_play: ${hostName}${viaCommands ? ' (commands)' : ''} ${r.size}: ${r.shownPerSecond.toFixed(1)} frames shown/s (movie ${r.fps} fps), `
    + `largest sound-picture gap ${r.followed ? r.maxGapMs.toFixed(1) : '-'} ms`
    + ` (sound ${r.sound ? 'on' : 'off'}, ${r.followed} paced by the sound, ${r.skipped} skips`
    + `${r.followed ? `, ${withinOneFrame(r)} % within one frame` : ''})`;
}

// The share of the pictures paced by the sound that were shown within one frame's time of it.
function withinOneFrame(r) {
  const frameMs = 1000 / r.fps;
  return (100 * r.gapsMs.filter((g) => g <= frameMs).length / r.gapsMs.length).toFixed(1);
}

async function inChromium(movies) {
  const host = await startHost();
  const browser = await launchBrowser(['--autoplay-policy=no-user-gesture-required']);
  try {
    for (const movie of movies) {
      const context = await browser.newContext({ viewport: { width: 1280, height: 820 } });
      const page = await context.newPage();
      await page.goto(host.url);
      if (viaCommands) await page.evaluate(WITHOUT_ROUTE);
      const r = await page.evaluate(`(${playInPage.toString()})(${JSON.stringify(movie)}, ${seconds})`);
      console.log(line('chromium', r));
      await context.close();
    }
  } finally {
    await browser.close();
    await host.stop();
  }
}

// Xvfb on a display number it picks itself.
async function virtualDisplay() {
  const child = spawn('Xvfb', ['-displayfd', '1', '-screen', '0', '1600x1000x24', '-nolisten', 'tcp'],
    { stdio: ['ignore', 'pipe', 'ignore'] });
  const number = await new Promise((resolve, reject) => {
    readline.createInterface({ input: child.stdout }).once('line', resolve);
    child.once('exit', () => reject(new Error('Xvfb ended')));
  });
  return { name: `:${number.trim()}`, stop: () => child.kill('SIGTERM') };
}

const shots = process.env.KESTREL_UI_SCREENSHOT_DIR;

// Clicks at a point of the page in the program's window (the web view fills the window).
function clickPlay(displayName, [x, y]) {
  const env = { ...process.env, DISPLAY: displayName };
  const search = spawn('xdotool', ['search', '--onlyvisible', '--name', '^Tarnwick SWF Converter$'], { env });
  let out = '';
  search.stdout.on('data', (d) => { out += d; });
  search.once('exit', () => {
    const id = out.split('\n')[0].trim();
    if (!id) return;
    spawn('xdotool', ['mousemove', '--window', id, String(x), String(y), 'click', '1'], { env, stdio: 'ignore' });
  });
}

async function inWindow(movies) {
  if (shots) fs.mkdirSync(shots, { recursive: true });
  const binary = process.env.KESTREL_UI_HOST_WINDOW;
  if (!binary) throw new Error('KESTREL_UI_HOST_WINDOW is not set');
  const display = await virtualDisplay();
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrel-bench-'));
  try {
    for (const movie of movies) {
      const script = path.join(root, 'drive.js');
      fs.writeFileSync(script, `${viaCommands ? WITHOUT_ROUTE : ''}
window.addEventListener('load', async () => {
  const report = (o) => window.kestrel.core.invoke('host_report', { text: JSON.stringify(o) });
  window.__benchPlaying = () => { report({ playing: true }); };
  window.__benchClickPlay = (x, y) => { report({ clickAt: [x, y] }); };
  ${playInPage.toString()}
  try { await report({ ok: true, result: await playInPage(${JSON.stringify(movie)}, ${seconds}) }); }
  catch (e) { await report({ ok: false, error: String(e && e.stack || e) }); }
  window.close();
});`);
      const home = path.join(root, 'home');
      const child = spawn(binary, [script], {
        env: {
          ...process.env, DISPLAY: display.name, GDK_BACKEND: 'x11', WAYLAND_DISPLAY: '', HOME: home,
          XDG_CONFIG_HOME: path.join(home, 'config'), XDG_DATA_HOME: path.join(home, 'data'),
          XDG_CACHE_HOME: path.join(home, 'cache'), KESTREL_UPDATE_SITE: 'http://127.0.0.1:9',
        },
        stdio: ['ignore', 'pipe', 'inherit'],
      });
      // The web view's own messages may share standard output; the report is the JSON line.
      const reportLine = await new Promise((resolve, reject) => {
        readline.createInterface({ input: child.stdout }).on('line', (l) => {
          if (l.startsWith('{"ok"')) resolve(l);
          if (l.startsWith('{"clickAt"')) clickPlay(display.name, JSON.parse(l).clickAt);
          // A look at the window while it plays, with the screen's picture tool.
          if (l.startsWith('{"playing"') && shots) {
            const file = path.join(shots, `bench-window-${path.basename(movie, '.swf')}.png`);
            setTimeout(() => spawn('import', ['-display', display.name, '-window', 'root', file], { stdio: 'ignore' }), 3000);
          }
        });
        child.once('exit', (code) => reject(new Error(`ui_host_window ended with ${code} before reporting`)));
      });
      const report = JSON.parse(reportLine);
      if (!report.ok) throw new Error(report.error);
      console.log(line('window', report.result));
      await new Promise((resolve) => { if (child.exitCode !== null) resolve(); else child.once('exit', resolve); });
    }
  } finally {
    display.stop();
    fs.rmSync(root, { recursive: true, force: true });
  }
}

const corpus = process.env.KESTREL_CORPUS_DIR;
if (!corpus) throw new Error('KESTREL_CORPUS_DIR is not set');
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrel-bench-movies-'));
const original = path.join(work, 'car_smash.swf');
fs.copyFileSync(path.join(corpus, MOVIE), original);
const hd = path.join(work, 'car_smash_1280x720.swf');
fs.writeFileSync(hd, withStage(fs.readFileSync(original), 1280, 720));
try {
  if (only !== 'window') await inChromium([original, hd]);
  if (only !== 'chromium') await inWindow([original, hd]);
} finally {
  fs.rmSync(work, { recursive: true, force: true });
}
