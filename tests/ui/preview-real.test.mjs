// The preview player and the crop selection over the real preview, job and import commands
// with corpus movies: frames on the canvas as the preview service renders them, seek, play at
// the movie's rate (on the page's fake clock), the movie's sound, and a crop drawn on the frame
// that a conversion through the real FFmpeg applies. Pictures reach the page as bytes through the
// host's preview-frame route; the frame commands answer the same pictures as JSON.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { launchBrowser, withPage, calls, screenshot, corpusDir } from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

// A shape moving over 121 frames of 200 × 200 at 60 frames a second, without sound.
const MOVING = 'swf/shumway/examples/timeline/Simple.swf';
// A still game board of 794 × 595 in many colours; its one sound is defined but never started.
const BOARD = 'swf/gnash/testsuite/movies.all/tic_tac2.swf';
// A car that crashes at frame 39 of 86, at 24 frames a second, with its crash sound.
const SMASH = 'swf/gnash/testsuite/samples/car_smash.swf';

// Adds a corpus movie through the Add dialog; the new row is highlighted and previewed.
async function addMovie(page, host, movie) {
  const folder = path.join(host.dirs.home, 'movies');
  fs.mkdirSync(folder, { recursive: true });
  const target = path.join(folder, path.basename(movie));
  fs.copyFileSync(path.join(corpusDir, movie), target);
  await page.evaluate((p) => { window.__dialogAnswers.push([p]); }, target);
  await page.evaluate(() => app.addFiles());
  await page.waitForFunction(() => app.player.lastFrame !== null && !app.player.loading);
  return target;
}

// How the canvas compares with the frame the preview service answers now: the frame number,
// the pixels that differ and the number of distinct colours on the canvas.
const canvasAgainstService = (page) => page.evaluate(async () => {
  const frame = await window.kestrel.core.invoke('get_preview_frame');
  const c = document.getElementById('preview-canvas');
  const shown = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
  let differing = 0;
  const colours = new Set();
  for (let i = 0; i < shown.length; i += 4) {
    if (shown[i] !== frame.rgba[i] || shown[i + 1] !== frame.rgba[i + 1] || shown[i + 2] !== frame.rgba[i + 2]
      || shown[i + 3] !== frame.rgba[i + 3]) differing += 1;
    colours.add((shown[i] << 16) | (shown[i + 1] << 8) | shown[i + 2]);
  }
  return { frame: frame.frame, size: [frame.width, frame.height, c.width, c.height], differing, colours: colours.size,
    checksum: frame.rgba.reduce((sum, v, i) => (sum + v * ((i % 251) + 1)) % 1000000007, 0) };
});

test('a corpus movie previews through the real commands: frames, seek, and play by its clock', () => withPage(browser, {
  page: { clock: true },
}, async (page, host) => {
  await addMovie(page, host, MOVING);
  assert.deepEqual((await calls(page)).map((c) => c.command).filter((c) => c.includes('preview') || c === 'get_job_detail'),
    ['get_job_detail', 'load_preview', 'get_preview_audio_path']);
  const steps = () => page.evaluate(() => window.__frameSteps);
  assert.deepEqual(await steps(), ['current']);
  const first = await canvasAgainstService(page);
  assert.deepEqual([first.frame, first.size, first.differing], [0, [200, 200, 200, 200], 0]);
  assert.ok(first.colours > 1, `frame 0 has ${first.colours} colour(s)`);
  assert.deepEqual(await page.evaluate(() => [document.getElementById('preview-seek').max,
    document.getElementById('preview-time-total').textContent, document.getElementById('btn-play').disabled,
    document.getElementById('btn-preview-audio').disabled]), ['120', '00:02', false, true]);

  // Seek: the slider's frame is fetched once and drawn.
  await page.evaluate(() => { const s = document.getElementById('preview-seek'); s.value = '90'; s.dispatchEvent(new Event('input')); });
  await page.evaluate(() => document.getElementById('preview-seek').dispatchEvent(new Event('change')));
  await page.waitForFunction(() => app.player.currentFrame === 90);
  assert.deepEqual(await steps(), ['current', 90], 'one picture fetched, of the slider\'s frame');
  const sought = await canvasAgainstService(page);
  assert.deepEqual([sought.frame, sought.differing], [90, 0]);
  assert.notEqual(sought.checksum, first.checksum, 'frame 90 differs from frame 0');
  assert.equal(await page.textContent('#preview-time-current'), '00:01');
  await screenshot(page, 'preview-real-frame-90');

  // Play: 60 frames a second is capped at 24 pictures, one every 42 ms (1000 / 24 rounded), each
  // the frame the movie's clock has reached: 2.52, 5.04 and 7.56 frames on, rounded.
  const pictures = async () => (await steps()).length - 2;
  await page.click('#btn-play');
  await page.clock.runFor(41);
  assert.equal(await pictures(), 0);
  for (const [n, ahead] of [[1, 3], [2, 5], [3, 8]]) {
    await page.clock.runFor(n === 1 ? 1 : 42);
    await page.waitForFunction((want) => app.player.currentFrame === 90 + want, ahead);
  }
  await page.click('#btn-play');
  await page.clock.runFor(42 * 3);
  assert.deepEqual((await steps()).slice(2), [93, 95, 98], 'a stopped playback sends nothing more');
  assert.equal((await canvasAgainstService(page)).differing, 0);

  // From the last frame playback wraps to frame 0.
  await page.evaluate(() => app.player.seek(120));
  await page.waitForFunction(() => app.player.currentFrame === 120);
  await page.click('#btn-play');
  await page.clock.runFor(42);
  await page.waitForFunction(() => app.player.currentFrame === 0);
  await page.click('#btn-play');
  assert.equal(await page.evaluate(() => document.getElementById('preview-seek').value), '0');
  assert.equal((await canvasAgainstService(page)).checksum, first.checksum);
}));

test('the preview streams the movie\'s track from the asset address', () => withPage(browser, {
  page: {},
}, async (page, host) => {
  await addMovie(page, host, SMASH);
  // The preview's WAV file: 48 kHz stereo 16-bit for the timeline's 86 frames at 24 a second.
  const audioPath = await page.evaluate(() => window.kestrel.core.invoke('get_preview_audio_path'));
  assert.ok(audioPath && fs.existsSync(audioPath), `sound file ${audioPath}`);
  assert.equal(fs.statSync(audioPath).size, 44 + (86 / 24) * 48000 * 4);
  await page.waitForFunction(() => app.player.hasAudio && app.player.audio.readyState >= 1);
  const [streamed, duration, disabled] = await page.evaluate((p) => [app.player.audio.src === window.kestrel.core.convertFileSrc(p),
    app.player.audio.duration, document.getElementById('btn-preview-audio').disabled], audioPath);
  assert.deepEqual([streamed, disabled], [true, false]);
  assert.ok(Math.abs(duration - 86 / 24) < 0.001, `${duration} s`);
}));

// A movie whose header rate is 0 with a tone started at frame 30 (uncompressed, 22 kHz mono).
function unstatedRateMovie() {
  const tag = (code, body) => {
    const b = Buffer.from(body);
    if (b.length < 63) return Buffer.concat([Buffer.from([((code << 6) | b.length) & 0xff, code >> 2]), b]);
    const head = Buffer.alloc(6);
    head.writeUInt16LE((code << 6) | 0x3f, 0);
    head.writeUInt32LE(b.length, 2);
    return Buffer.concat([head, b]);
  };
  const samples = Math.round(22050 * 0.3);
  const sound = Buffer.alloc(7 + samples * 2);
  sound.writeUInt16LE(1, 0);
  sound[2] = 0x3a;  // uncompressed little-endian, 22 kHz, 16-bit, mono
  sound.writeUInt32LE(samples, 3);
  for (let i = 0; i < samples; i += 1) sound.writeInt16LE(Math.round(12000 * Math.sin((i * 2 * Math.PI * 440) / 22050)), 7 + i * 2);
  const tags = [tag(14, sound)];
  for (let f = 0; f < 60; f += 1) {
    if (f === 30) tags.push(tag(15, [1, 0, 0]));
    tags.push(tag(1, []));
  }
  tags.push(tag(0, []));
  // A stage of 200 x 200 pixels: 15-bit fields 0, 4000, 0, 4000 twips.
  const rect = Buffer.from([0x78, 0x00, 0x01, 0xf4, 0x00, 0x00, 0x07, 0xd0, 0x00]);
  const head = Buffer.alloc(8);
  head.write('FWS', 0);
  head[3] = 10;
  const tail = Buffer.from([0, 0, 60, 0]);  // rate 0, 60 frames
  const body = Buffer.concat([rect, tail, ...tags]);
  head.writeUInt32LE(8 + body.length, 4);
  return Buffer.concat([head, body]);
}

test('a movie without a rate is previewed with its pictures and sound at one rate', () => withPage(browser, {
  page: {},
}, async (page, host) => {
  const file = path.join(host.dirs.home, 'movies', 'unstated.swf');
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, unstatedRateMovie());
  await page.evaluate((p) => { window.__dialogAnswers.push([p]); }, file);
  await page.evaluate(() => app.addFiles());
  await page.waitForFunction(() => app.player.hasAudio && app.player.lastFrame !== null);
  assert.equal(await page.evaluate(() => app.player.info.fps), 0);
  await page.evaluate(() => app.player.seek(30));
  await page.waitForFunction(() => app.player.currentFrame === 30);
  const position = await page.evaluate(() => app.player.audio.currentTime);
  // Where frame 30's tone is in the track the service built.
  const wav = fs.readFileSync(await page.evaluate(() => window.kestrel.core.invoke('get_preview_audio_path')));
  let onset = -1;
  for (let at = 44; at + 4 <= wav.length; at += 4) {
    if (Math.abs(wav.readInt16LE(at)) > 1000) { onset = (at - 44) / 4 / 48000; break; }
  }
  assert.ok(Math.abs(onset - position) < 0.01, `tone at ${onset} s, frame 30 plays the sound from ${position} s`);
}));

test('a crop drawn on the preview is saved in stage pixels and applied by the conversion', () => withPage(browser, {
  page: {},
}, async (page, host) => {
  await addMovie(page, host, BOARD);
  const board = await canvasAgainstService(page);
  assert.deepEqual([board.size, board.differing], [[794, 595, 794, 595], 0]);
  assert.ok(board.colours > 10, `the board has ${board.colours} colours`);

  // A sound the timeline never starts is not heard: the board has no sound to play.
  assert.equal(await page.evaluate(() => window.kestrel.core.invoke('get_preview_audio_path')), null);
  assert.deepEqual(await page.evaluate(() => [app.player.hasAudio, document.getElementById('btn-preview-audio').disabled]),
    [false, true]);

  await page.check('#chk-crop');
  const box = await page.locator('#preview-canvas').boundingBox();
  // The canvas is shown scaled into the preview screen; frame pixel (x, y) lies here on screen.
  const at = (x, y) => [box.x + (x * box.width) / 794, box.y + (y * box.height) / 595];
  await page.mouse.move(...at(200, 150));
  await page.mouse.down();
  await page.mouse.move(...at(400, 300));
  await page.mouse.move(...at(600, 450));
  await page.mouse.up();
  const crop = await page.evaluate(() => app.cropOverlay.readFromUi());
  // The pointer moves in whole screen pixels, each more than one frame pixel here.
  const step = Math.ceil(794 / box.width);
  [[crop.x, 200], [crop.y, 150], [crop.width, 400], [crop.height, 300]].forEach(([got, want]) => {
    assert.ok(Math.abs(got - want) <= 2 * step, `crop ${JSON.stringify(crop)} near 200,150,400,300`);
  });
  await screenshot(page, 'preview-real-crop');

  // The output keeps the crop at its own size: the resolution is set to the crop's.
  await page.selectOption('#sel-format', 'mp4');
  await page.selectOption('#sel-resolution', 'custom');
  await page.fill('#inp-width', String(crop.width));
  await page.fill('#inp-height', String(crop.height));
  await page.fill('#inp-start-frame', '1');
  await page.fill('#inp-end-frame', '3');
  await page.click('#btn-start-convert');
  await page.waitForFunction(() => document.querySelector('#file-list tr .col-status')?.textContent === 'Completed',
    null, { timeout: 120000 });
  const jobId = await page.evaluate(() => app.jobTable.jobs[0].job_id);
  const detail = await page.evaluate((id) => window.kestrel.core.invoke('get_job_detail', { jobId: id }), jobId);
  assert.deepEqual(detail.settings.crop, crop, 'the job carries the crop in stage pixels');
  const probe = execFileSync('ffprobe', ['-v', 'error', '-select_streams', 'v:0', '-show_entries', 'stream=width,height',
    '-of', 'csv=p=0', detail.output_path], { encoding: 'utf8' }).trim();
  const even = (v) => v - (v % 2);
  assert.equal(probe, `${even(crop.width)},${even(crop.height)}`, detail.output_path);

  // The first output frame shows the cropped part of the stage: compared with the same part of
  // the preview's frame 0, colour by colour within the encoder's loss.
  const decoded = execFileSync('ffmpeg', ['-v', 'error', '-i', detail.output_path, '-frames:v', '1', '-f', 'rawvideo',
    '-pix_fmt', 'rgb24', '-'], { maxBuffer: 64 << 20 });
  const compared = await page.evaluate(async ([rect, outW, outH, bytes]) => {
    await app.player.seek(0);
    const f = app.player.lastFrame;
    let sum = 0;
    let n = 0;
    for (let y = 4; y < outH - 4; y += 7) {
      for (let x = 4; x < outW - 4; x += 7) {
        const src = ((rect.y + y) * f.width + rect.x + x) * 4;
        const out = (y * outW + x) * 3;
        for (let k = 0; k < 3; k += 1) sum += Math.abs(f.rgba[src + k] - bytes[out + k]);
        n += 3;
      }
    }
    // The same comparison one crop-width off, to show that the measure tells parts apart.
    let off = 0;
    for (let y = 4; y < outH - 4; y += 7) {
      for (let x = 4; x < outW - 4; x += 7) {
        const src = (((rect.y + y) % f.height) * f.width + ((rect.x + x + rect.width) % f.width)) * 4;
        const out = (y * outW + x) * 3;
        for (let k = 0; k < 3; k += 1) off += Math.abs(f.rgba[src + k] - bytes[out + k]);
      }
    }
    return { frame: f.frame, mean: sum / n, shifted: off / n };
  }, [crop, even(crop.width), even(crop.height), [...decoded]]);
  assert.equal(compared.frame, 0);
  assert.ok(compared.mean < 12 && compared.shifted > 2 * compared.mean,
    `colour difference to the cropped preview ${compared.mean}, to a shifted part ${compared.shifted}`);
}));
