// The preview player and the crop selection against an in-page stand-in for the preview
// commands (previewStubs), which renders frames whose colour encodes the frame number, can hold
// a load back, and answers the sound path with a WAV file placed in the preview folder, which
// the page fetches through the host's asset address. preview-real.test.mjs runs the player
// over the real preview commands.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { launchBrowser, withPage as withHostPage, calls, screenshot } from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

function writeWav(file, seconds = 1, rate = 8000) {
  const samples = seconds * rate;
  const buf = Buffer.alloc(44 + samples * 2);
  buf.write('RIFF', 0); buf.writeUInt32LE(36 + samples * 2, 4); buf.write('WAVE', 8);
  buf.write('fmt ', 12); buf.writeUInt32LE(16, 16); buf.writeUInt16LE(1, 20); buf.writeUInt16LE(1, 22);
  buf.writeUInt32LE(rate, 24); buf.writeUInt32LE(rate * 2, 28); buf.writeUInt16LE(2, 32); buf.writeUInt16LE(16, 34);
  buf.write('data', 36); buf.writeUInt32LE(samples * 2, 40);
  for (let i = 0; i < samples; i += 1) buf.writeInt16LE(Math.round(8000 * Math.sin((i * 2 * Math.PI * 440) / rate)), 44 + i * 2);
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, buf);
}

// movies: path -> { width, height, fps, total_frames, duration_secs, slow }. A movie marked
// slow answers load_preview only when window.__releaseLoad[path]() is called. With `audioHeld`
// the sound path is answered only when window.__releaseAudio() is called, as the service answers
// it only once the track is built.
function previewStubs(movies, audioPath, audioHeld = false) {
  let loaded = null;
  let frame = 0;
  window.__releaseLoad = {};
  const audioReady = audioHeld ? new Promise((resolve) => { window.__releaseAudio = resolve; }) : null;
  const size = (m) => {
    const longer = Math.max(m.width, m.height);
    if (longer <= 1280) return [m.width, m.height];
    const even = (v) => { const r = Math.round((v * 1280) / longer); const e = r - (r % 2); return e < 3 ? 2 : e; };
    return [even(m.width), even(m.height)];
  };
  const render = () => {
    const m = movies[loaded];
    const [w, h] = size(m);
    const rgba = new Uint8ClampedArray(w * h * 4);
    for (let i = 0; i < rgba.length; i += 4) { rgba[i] = frame; rgba[i + 1] = m.green; rgba[i + 2] = 0; rgba[i + 3] = 255; }
    return { width: w, height: h, frame, rgba };
  };
  const need = () => { if (!loaded) throw 'System error: Preview frame failed: No SWF loaded for preview'; };
  return {
    get_jobs: async () => Object.keys(movies).map((p, i) => ({
      job_id: `job-${i + 1}`, file_name: p.split('/').pop(), status: 'Pending', progress: 0,
      total_frames: movies[p].total_frames, width: movies[p].width, height: movies[p].height, fps: movies[p].fps,
    })),
    get_job_detail: async ({ jobId }) => ({ id: jobId, swf_info: { file_path: Object.keys(movies)[Number(jobId.slice(4)) - 1] } }),
    load_preview: async ({ path: p }) => {
      const m = movies[p];
      if (!m) throw `System error: Preview load failed: cannot read ${p}`;
      if (m.slow) await new Promise((resolve) => { window.__releaseLoad[p] = resolve; });
      loaded = p;
      frame = 0;
      return { id: 'x', file_path: p, file_name: p.split('/').pop(), file_size: 1, width: m.width, height: m.height,
        fps: m.fps, total_frames: m.total_frames, version: 9, has_audio: !!audioPath, duration_secs: m.duration_secs };
    },
    get_preview_audio_path: async () => { await audioReady; return audioPath; },
    get_preview_frame: async () => { need(); return render(); },
    advance_preview_frame: async () => {
      need();
      const n = movies[loaded].total_frames;
      frame = n > 0 ? (frame + 1) % n : frame;
      window.__advances = (window.__advances || 0) + 1;
      return render();
    },
    seek_preview: async ({ frame: f }) => { need(); frame = Math.min(f, Math.max(0, movies[loaded].total_frames - 1)); return null; },
  };
}

const stubsFor = (movies, audioPath = null, audioHeld = false) =>
  `(${previewStubs.toString()})(${JSON.stringify(movies)}, ${JSON.stringify(audioPath)}, ${audioHeld})`;

const withPage = (options, body) => withHostPage(browser, options, body);

const pixel = (page, x, y) => page.evaluate(([px, py]) => {
  const c = document.getElementById('preview-canvas');
  return [...c.getContext('2d').getImageData(px, py, 1, 1).data];
}, [x, y]);

const HD = { '/movies/hd.swf': { width: 1920, height: 1080, fps: 30, total_frames: 100, duration_secs: 100 / 30, green: 200 } };

test('a highlighted job loads its preview, draws frames and seeks', () => withPage({
  page: () => ({ stubs: stubsFor(HD) }),
}, async (page) => {
  await page.waitForFunction(() => app.jobTable.jobs.length === 1);
  await page.click('#file-list tr');
  await page.waitForFunction(() => app.player.lastFrame !== null);
  assert.deepEqual((await calls(page)).map((c) => c.command).filter((c) => c.includes('preview') || c === 'get_job_detail'),
    ['get_job_detail', 'load_preview', 'get_preview_audio_path', 'get_preview_frame']);
  assert.deepEqual(await page.evaluate(() => {
    const c = document.getElementById('preview-canvas');
    return [c.width, c.height, document.getElementById('preview-seek').max,
      document.getElementById('preview-time-current').textContent, document.getElementById('preview-time-total').textContent,
      document.getElementById('btn-play').disabled, document.getElementById('btn-preview-audio').disabled,
      document.getElementById('preview-placeholder').style.display];
  }), [1280, 720, '99', '00:00', '00:03', false, true, 'none']);
  assert.deepEqual(await pixel(page, 640, 360), [0, 200, 0, 255]);

  await page.evaluate(() => { const s = document.getElementById('preview-seek'); s.value = '75'; s.dispatchEvent(new Event('input')); });
  assert.equal(await page.textContent('#preview-time-current'), '00:02');
  await page.evaluate(() => { const s = document.getElementById('preview-seek'); s.dispatchEvent(new Event('change')); });
  await page.waitForFunction(() => app.player.currentFrame === 75);
  assert.deepEqual((await calls(page, 'seek_preview')).map((c) => c.args), [{ frame: 75 }]);
  assert.deepEqual(await pixel(page, 10, 10), [75, 200, 0, 255]);

  const times = await page.evaluate(() => [3723, 59.9, 123, -5, NaN, 4].map((s) => app.player.formatTime(s)));
  assert.deepEqual(times, ['1:02:03', '00:59', '02:03', '00:00', '00:00', '00:04']);
  await screenshot(page, 'preview-light');
}));

// Without sound a picture is asked for every 1000 / r ms (r the movie's rate, capped at 24; for a
// movie without a rate the 30 its sound track is built at), and each is the frame the movie's clock has reached: a movie faster than the cap
// skips frames (fetched by number) and still plays in real time.
test('playback asks for a picture at the movie rate capped at 24 a second, steps by the movie clock, and wraps to frame 0', async (t) => {
  const rows = [
    { name: '12 fps plays every frame, every 83 ms', fps: 12, total: 100, delay: 83, frames: [1, 2, 3, 4] },
    { name: '0 fps plays at 30, as its sound', fps: 0, total: 100, delay: 42, frames: [1, 3, 4, 5] },
    { name: '30 fps shows a picture every 42 ms and skips frames', fps: 30, total: 100, delay: 42, frames: [1, 3, 4, 5] },
    { name: '60 fps shows a picture every 42 ms and skips frames', fps: 60, total: 100, delay: 42, frames: [3, 5, 8, 10] },
    { name: 'past the last frame comes frame 0', fps: 12, total: 3, delay: 83, frames: [1, 2, 0, 1] },
  ];
  for (const row of rows) {
    await t.test(row.name, () => withPage({
      page: () => ({ clock: true, stubs: stubsFor({ '/m.swf': { width: 100, height: 100, fps: row.fps, total_frames: row.total, duration_secs: 0, green: 1 } }) }),
    }, async (page) => {
      await page.clock.runFor(1);
      await page.waitForFunction(() => app.jobTable.jobs.length === 1);
      await page.evaluate(() => app.selectJob('job-1'));
      await page.evaluate(() => {
        window.__shown = [];
        const show = app.player.showFrame.bind(app.player);
        app.player.showFrame = (frame) => { window.__shown.push(frame.frame); show(frame); };
        app.player.togglePlayback();
      });
      const shown = () => page.evaluate(() => window.__shown.length);
      await page.clock.runFor(row.delay - 1);
      assert.equal(await shown(), 0);
      await page.clock.runFor(1);
      await page.waitForFunction(() => window.__shown.length === 1);
      for (let i = 2; i <= row.frames.length; i += 1) {
        await page.clock.runFor(row.delay);
        await page.waitForFunction((n) => window.__shown.length === n, i);
      }
      assert.deepEqual(await page.evaluate(() => window.__shown), row.frames);
      const pictures = await page.evaluate(() => window.__calls.filter((c) => c.command === 'advance_preview_frame'
        || c.command === 'seek_preview').length);
      assert.equal(pictures, row.frames.length, 'one picture asked for per step');
      assert.equal(await page.evaluate(() => document.getElementById('btn-play').title), 'Pause');
      await page.evaluate(() => app.player.togglePlayback());
      await page.clock.runFor(row.delay * 3);
      assert.equal(await shown(), row.frames.length, 'a stopped loop sends nothing more');
    }));
  }
});

// A 60 frames a second movie without sound, whose pictures take 15 to 30 ms to arrive: after 2 s
// of playback the preview's time is 2 s, give or take 0.2 s (stepping one frame per picture at
// 24 a second, it showed 0.78 s).
test('a 60 fps movie without sound previews in real time', () => withPage({
  page: () => ({ clock: true, stubs: stubsFor({ '/m.swf': { width: 64, height: 48, fps: 60, total_frames: 600, duration_secs: 10, green: 3 } }) }),
}, async (page) => {
  await page.clock.runFor(1);
  await page.waitForFunction(() => app.jobTable.jobs.length === 1);
  await page.evaluate(() => app.selectJob('job-1'));
  await page.waitForFunction(() => app.player.lastFrame !== null && !app.player.loading);
  await page.evaluate(() => {
    for (const name of ['advance_preview_frame', 'seek_preview', 'get_preview_frame']) {
      const answer = window.__stubs[name];
      window.__stubs[name] = (args) => new Promise((resolve) => setTimeout(resolve, 15)).then(() => answer(args));
    }
    window.__started = performance.now();
    app.player.togglePlayback();
  });
  for (let ms = 0; ms < 2000; ms += 10) await page.clock.runFor(10);
  const [seconds, elapsed, label, pictures] = await page.evaluate(() => [app.player.currentFrame / app.player.info.fps,
    (performance.now() - window.__started) / 1000, document.getElementById('preview-time-current').textContent,
    app.player.playbackStats.shown]);
  assert.ok(Math.abs(elapsed - 2) < 0.02, `${elapsed} s of playback`);
  assert.ok(Math.abs(seconds - 2) <= 0.2, `the preview shows ${seconds.toFixed(3)} s after 2 s of playback`);
  assert.ok(pictures <= 2 * 24 + 1, `${pictures} pictures in 2 s`);
  assert.match(label, /^00:0[12]$/);
}));

// A stand-in for the sound element whose position, like some web views', moves only in steps of
// 100 ms of the page's clock; `standStill(from, ms)` holds it from `from` ms of play for `ms`.
function fakeStepSound() {
  const started = performance.now();
  let base = 0;      // position (s) at `baseAt`
  let baseAt = started;
  let hold = null;   // { from, until } in ms since start
  const fake = {
    paused: true, ended: false, playbackRate: 1, writes: [],
    play() { fake.paused = false; return Promise.resolve(); },
    pause() { fake.paused = true; },
    get currentTime() {
      let ms = performance.now() - baseAt;
      const since = performance.now() - started;
      if (hold && since >= hold.from) ms -= Math.min(since, hold.until) - hold.from;
      return base + Math.floor(Math.max(0, ms) / 100) / 10;
    },
    set currentTime(v) { fake.writes.push(v); base = v; baseAt = performance.now(); hold = null; },
  };
  window.__standStill = (from, ms) => { hold = { from, until: from + ms }; };
  window.__shown = [];
  const show = app.player.showFrame.bind(app.player);
  app.player.showFrame = (frame) => { window.__shown.push([performance.now() - started, frame.frame]); show(frame); };
  app.player.audio = fake;
  app.player.hasAudio = true;
}

test('with sound the picture follows a sound clock that moves in steps, and a stalled sound rejoins the picture', async (t) => {
  const movie = { '/s.swf': { width: 40, height: 30, fps: 24, total_frames: 240, duration_secs: 10, green: 9 } };
  const play = (page, stall) => page.evaluate(([fake, hold]) => {
    eval(`(${fake})`)();
    if (hold) window.__standStill(...hold);
    app.player.togglePlayback();
  }, [fakeStepSound.toString(), stall]);
  const run = async (page, ms) => { for (let i = 0; i < ms; i += 10) await page.clock.runFor(10); };
  const open = async (page) => {
    await page.clock.runFor(1);
    await page.waitForFunction(() => app.jobTable.jobs.length === 1);
    await page.evaluate(() => app.selectJob('job-1'));
  };

  await t.test('every frame of 24 a second, each within a frame of the sound', () => withPage({
    page: () => ({ clock: true, stubs: stubsFor(movie) }),
  }, async (page) => {
    await open(page);
    await play(page, null);
    await run(page, 2000);
    const shown = await page.evaluate(() => window.__shown);
    assert.ok(shown.length >= 44, `${shown.length} pictures in 2 s`);
    for (const [ms, frame] of shown) {
      assert.ok(Math.abs(frame / 24 - ms / 1000) <= 1 / 24 + 0.005, `frame ${frame} shown at ${ms} ms`);
    }
  }));

  await t.test('after standing still the sound starts again where the picture is', () => withPage({
    page: () => ({ clock: true, stubs: stubsFor(movie) }),
  }, async (page) => {
    await open(page);
    await play(page, [500, 1000]);
    await run(page, 2500);
    const [shown, writes] = await page.evaluate(() => [window.__shown, app.player.audio.writes]);
    const frames = shown.map(([, f]) => f);
    assert.deepEqual(frames, [...frames].sort((a, b) => a - b), 'the picture never steps back');
    assert.ok(writes.some((v) => v > 1), `the sound was moved to the picture: ${writes}`);
    const [ms, last] = shown[shown.length - 1];
    assert.ok(ms > 2300 && last / 24 > 2.2, `still playing at the end: frame ${last} at ${ms} ms`);
  }));
});

test('crop selection maps frame pixels to stage pixels and back', () => withPage({
  page: () => ({ stubs: stubsFor(HD) }),
}, async (page) => {
  await page.waitForFunction(() => app.jobTable.jobs.length === 1);
  await page.evaluate(() => app.selectJob('job-1'));
  await page.waitForFunction(() => app.player.lastFrame !== null);
  await page.check('#chk-crop');
  assert.deepEqual(await page.evaluate(() => ['x', 'y', 'w', 'h'].map((k) => document.getElementById(`inp-crop-${k}`).value)),
    ['0', '0', '1920', '1080'], 'ticking with a frame on screen fills the whole stage');
  assert.equal(await page.evaluate(() => document.getElementById('preview-crop-hint').classList.contains('visible')), true);

  const box = await page.locator('#preview-canvas').boundingBox();
  const at = (x, y) => [box.x + (x * box.width) / 1280, box.y + (y * box.height) / 720];
  const drag = async (points) => {
    await page.mouse.move(...points[0]);
    await page.mouse.down();
    for (const p of points.slice(1)) await page.mouse.move(...p);
    await page.mouse.up();
  };
  const cropInputs = () => page.evaluate(() => ['x', 'y', 'w', 'h'].map((k) => Number(document.getElementById(`inp-crop-${k}`).value)));
  // The pointer lands on whole screen pixels, each about three frame pixels here, so the
  // drag is compared within that step; the mapping itself is checked exactly below.
  await drag([at(100, 100), at(400, 300), at(740, 460)]);
  const dragged = await cropInputs();
  [150, 150, 960, 540].forEach((want, i) => assert.ok(Math.abs(dragged[i] - want) <= 8, `crop ${dragged} near 150,150,960,540`));
  await page.evaluate(() => app.cropOverlay.applyToUi({ x: 100, y: 100, width: 640, height: 360 }));
  assert.deepEqual(await cropInputs(), [150, 150, 960, 540]);
  assert.deepEqual(await page.evaluate(() => app.cropOverlay.sourceRectToPreview(app.cropOverlay.readFromUi())), { x: 100, y: 100, width: 640, height: 360 });
  // Outside the crop the frame is dimmed; inside it is not.
  assert.deepEqual(await pixel(page, 400, 300), [0, 200, 0, 255]);
  const dimmed = await pixel(page, 20, 20);
  assert.ok(dimmed[1] < 200, `dimmed outside the crop: ${dimmed}`);
  await screenshot(page, 'preview-crop');

  // A click without movement leaves the numbers; with cropping off no drag starts.
  await page.mouse.click(...at(600, 600));
  assert.equal(await page.inputValue('#inp-crop-w'), '960');
  await page.uncheck('#chk-crop');
  await drag([at(10, 10), at(300, 300)]);
  assert.deepEqual(await cropInputs(), [150, 150, 960, 540]);
  assert.equal(await page.evaluate(() => app.cropOverlay.readFromUi()), null);
}));

test('a newer preview load makes an older one drop its answers', () => withPage({
  page: () => ({
    stubs: stubsFor({
      '/movies/slow.swf': { width: 320, height: 240, fps: 10, total_frames: 5, duration_secs: 0.5, green: 50, slow: true },
      '/movies/fast.swf': { width: 640, height: 480, fps: 25, total_frames: 50, duration_secs: 2, green: 150 },
    }),
  }),
}, async (page) => {
  await page.waitForFunction(() => app.jobTable.jobs.length === 2);
  await page.evaluate(() => { app.selectJob('job-1'); });
  await page.waitForFunction(() => typeof window.__releaseLoad['/movies/slow.swf'] === 'function');
  await page.evaluate(() => app.selectJob('job-2'));
  await page.waitForFunction(() => app.player.lastFrame && app.player.lastFrame.width === 640);
  await page.evaluate(() => window.__releaseLoad['/movies/slow.swf']());
  await page.evaluate(() => new Promise((r) => setTimeout(r, 100)));
  assert.deepEqual(await page.evaluate(() => [app.player.info.width, app.player.lastFrame.width, app.player.loading,
    document.getElementById('preview-canvas').width, document.getElementById('preview-seek').max]), [640, 640, false, 640, '49']);
}));

// The sound path is answered only once the track is built; the picture does not wait for it.
// The element then streams the file from its address in byte ranges: the page never fetches it.
test('the picture shows before the sound is ready, and the sound streams from its address', () => withPage({
  page: (host) => {
    const wav = path.join(host.dirs.data, 'kestrel', 'preview', 'preview_audio_1.wav');
    writeWav(wav);
    return { stubs: stubsFor(HD, wav, true) };
  },
}, async (page) => {
  const requests = [];
  page.on('request', (r) => { if (r.url().includes('/__host/asset')) requests.push({ type: r.resourceType(), range: r.headers().range }); });
  await page.waitForFunction(() => app.jobTable.jobs.length === 1);
  await page.evaluate(() => app.selectJob('job-1'));
  await page.waitForFunction(() => app.player.lastFrame !== null && !app.player.loading);
  assert.deepEqual(await page.evaluate(() => [app.player.hasAudio, app.player.audio.getAttribute('src'),
    document.getElementById('btn-play').disabled, document.getElementById('btn-preview-audio').disabled]),
  [false, null, false, true]);
  // Playing before the sound is there: the pictures go on by the movie's clock.
  await page.click('#btn-play');
  await page.waitForFunction(() => app.player.currentFrame > 2);

  await page.evaluate(() => window.__releaseAudio());
  await page.waitForFunction(() => app.player.hasAudio && app.player.audio.readyState >= 1);
  const state = await page.evaluate(() => ({
    src: app.player.audio.src,
    duration: app.player.audio.duration,
    paused: app.player.audio.paused,
    button: document.getElementById('btn-preview-audio').disabled,
  }));
  const wav = await page.evaluate(() => window.kestrel.core.invoke('get_preview_audio_path'));
  assert.equal(state.src, await page.evaluate((p) => window.kestrel.core.convertFileSrc(p), wav),
    page.consoleLines.join('\n'));
  assert.equal(state.duration, 1);
  assert.equal(state.button, false);
  // The sound joined the playback under way.
  assert.equal(state.paused, false);
  assert.ok(requests.length > 0);
  assert.ok(requests.every((r) => r.type === 'media' && /^bytes=\d+-/.test(r.range || '')), JSON.stringify(requests));

  await page.click('#btn-play');
  await page.click('#btn-preview-audio');
  assert.deepEqual(await page.evaluate(() => [app.player.audio.muted,
    document.getElementById('btn-preview-audio').classList.contains('is-muted'),
    document.getElementById('btn-preview-audio').title]), [true, true, 'Enable preview audio']);
  // A reset lets go of the sound.
  await page.evaluate(() => app.player.reset());
  assert.deepEqual(await page.evaluate(() => [app.player.audio.getAttribute('src'), app.player.hasAudio,
    document.getElementById('btn-play').disabled, document.getElementById('preview-placeholder-text').textContent]),
  [null, false, true, 'Select a file to preview']);
}));

// A movie whose header gives no rate: its pictures are paced, and its sound placed, at the rate
// its track is built at (the conversion's), not at two rates.
test('a movie without a rate plays its pictures and sound at one rate', () => withPage({
  page: (host) => {
    const wav = path.join(host.dirs.data, 'kestrel', 'preview', 'preview_audio_1.wav');
    writeWav(wav, 5);
    return { stubs: stubsFor({ '/movies/zero.swf': { width: 320, height: 240, fps: 0, total_frames: 150, duration_secs: 0, green: 90 } }, wav) };
  },
}, async (page) => {
  await page.waitForFunction(() => app.jobTable.jobs.length === 1);
  await page.evaluate(() => app.selectJob('job-1'));
  await page.waitForFunction(() => app.player.hasAudio && app.player.lastFrame !== null);
  await page.evaluate(() => app.player.seek(60));
  await page.waitForFunction(() => app.player.currentFrame === 60);
  const [position, fps] = await page.evaluate(() => {
    const position = app.player.audio.currentTime;
    app.player.startPlayback();
    const { run } = app.player;
    app.player.stopPlayback();
    return [position, run.fps];
  });
  // Frame 60 is 2 s into the sound, and the pictures are paced at the same 30 a second.
  assert.equal(position, 2);
  assert.equal(fps, 30);
}));

test('a failing load returns to the empty view', () => withPage({
  page: () => ({ stubs: stubsFor({}) }),
}, async (page) => {
  await page.evaluate(() => { app.jobTable.jobs = [{ job_id: 'job-1', status: 'Pending' }]; });
  await page.evaluate(() => app.loadPreview('job-1'));
  assert.ok(page.consoleLines.some((l) => l.startsWith('error: Failed to load preview:')), page.consoleLines.join('\n'));
  assert.deepEqual(await page.evaluate(() => [app.player.info, app.player.loading,
    document.getElementById('preview-placeholder-text').textContent, document.getElementById('preview-controls').style.display]),
  [null, false, 'Select a file to preview', 'none']);
}));
