// The output settings panel: the per-format rules, presets, the frame range and the
// settings object built for each job.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startHost, launchBrowser, openPage, calls, waitForStartup } from './harness.mjs';

let browser;
let host;
let page;
before(async () => {
  browser = await launchBrowser();
  host = await startHost();
  // The job list command comes with the job layer; until then a fixed list answers.
  page = await openPage(browser, host, {
    stubs: `{ get_jobs: async () => [{ job_id: 'job-120', file_name: 'a.swf', status: 'Pending', progress: 0, total_frames: 120 }],
             get_job_detail: async () => { throw 'Job error: not available'; } }`,
  });
  await waitForStartup(page);
});
after(async () => {
  await page?.closeAll();
  await host?.stop();
  await browser?.close();
});

const choose = (id, value) => page.selectOption(`#${id}`, value);
const panel = () => page.evaluate(() => {
  const d = (id) => document.getElementById(id).disabled;
  const shown = (id) => document.getElementById(id).style.display !== 'none';
  return {
    sidecar: shown('row-export-audio-sidecar'),
    quality: !d('rng-quality'),
    fps: !d('sel-fps'),
    range: !d('inp-start-frame') && !d('inp-end-frame'),
    background: !d('chk-bg-color'),
    marks: !d('chk-crop') && !d('inp-text-watermark') && !d('btn-select-watermark'),
    resolution: !d('sel-resolution'),
    cap: `${document.getElementById('inp-width').max}x${document.getElementById('inp-height').max}`,
    disabledEntries: [...document.getElementById('sel-resolution').options].filter((o) => o.disabled).map((o) => o.value),
  };
});

test('per-format rules of the output panel', async () => {
  const on = { sidecar: true, quality: true, fps: true, range: true, background: true, marks: true, resolution: true };
  const above1080 = ['7680x4320', '3840x2160', '2560x1440'];
  const rows = [
    ['mp4', {}, '7680x4320', []], ['mkv', {}, '7680x4320', []],
    ['avi', {}, '1920x1080', above1080], ['flv', {}, '1920x1080', above1080],
    ['wmv', {}, '1920x1080', above1080], ['mpeg', {}, '1920x1080', above1080],
    ['3gp', {}, '1280x720', [...above1080, '1920x1080']],
    ['avi_alpha', { quality: false, background: false }, '3840x2160', ['7680x4320']],
    ['mov', { quality: false }, '7680x4320', []],
    ['gif', { quality: false, sidecar: false }, '1920x1080', above1080],
    ['png_seq', { quality: false, fps: false, sidecar: false }, '7680x4320', []],
    ['bmp_seq', { quality: false, fps: false, sidecar: false }, '7680x4320', []],
    ['tiff_seq', { quality: false, fps: false, sidecar: false }, '7680x4320', []],
    ['jpg_seq', { fps: false, sidecar: false }, '7680x4320', []],
    ['mp3', { quality: false, fps: false, range: false, background: false, marks: false, resolution: false, sidecar: false }, '7680x4320', []],
    ['wav', { quality: false, fps: false, range: false, background: false, marks: false, resolution: false, sidecar: false }, '7680x4320', []],
  ];
  for (const [format, off, cap, disabledEntries] of rows) {
    await choose('sel-format', format);
    assert.deepEqual(await panel(), { ...on, ...off, cap, disabledEntries }, format);
  }
  await choose('sel-format', 'mp4');
});

test('resolution falls back to Original when the format cap excludes it', async () => {
  await choose('sel-format', 'mp4');
  await choose('sel-resolution', '3840x2160');
  await choose('sel-format', 'avi');
  assert.equal(await page.inputValue('#sel-resolution'), 'original');
  await choose('sel-format', 'mp4');
  assert.equal(await page.inputValue('#sel-resolution'), 'original');
  assert.deepEqual((await panel()).disabledEntries, []);

  for (const [w, h, want] of [['2000', '1000', 'original'], ['1000', '700', 'custom']]) {
    await choose('sel-format', 'mp4');
    await choose('sel-resolution', 'custom');
    await page.fill('#inp-width', w);
    await page.fill('#inp-height', h);
    await choose('sel-format', '3gp');
    assert.equal(await page.inputValue('#sel-resolution'), want, `${w}x${h}`);
    assert.equal(await page.evaluate(() => document.getElementById('custom-res').style.display !== 'none'), want === 'custom');
  }
  await choose('sel-format', 'mp4');
  await choose('sel-resolution', 'original');
});

test('the sidecar row hides and unticks for formats without a sidecar', async () => {
  await choose('sel-format', 'mp4');
  await page.check('#chk-export-audio-sidecar');
  await choose('sel-format', 'gif');
  await choose('sel-format', 'mp4');
  assert.equal(await page.isVisible('#row-export-audio-sidecar'), true);
  assert.equal(await page.isChecked('#chk-export-audio-sidecar'), false);
});

test('device presets set format, size and rate; a later change shows Custom', async () => {
  const state = () => page.evaluate(() => ({
    preset: document.getElementById('sel-preset').value,
    format: document.getElementById('sel-format').value,
    resolution: document.getElementById('sel-resolution').value,
    size: `${document.getElementById('inp-width').value}x${document.getElementById('inp-height').value}`,
    sizeShown: document.getElementById('custom-res').style.display !== 'none',
    fps: document.getElementById('sel-fps').value,
  }));
  await choose('sel-preset', 'psp');
  assert.deepEqual(await state(), { preset: 'psp', format: 'mp4', resolution: 'custom', size: '480x272', sizeShown: true, fps: '30' });
  await choose('sel-format', 'wmv');
  assert.deepEqual(await state(), { preset: 'custom', format: 'wmv', resolution: 'custom', size: '480x272', sizeShown: true, fps: '30' });
  await choose('sel-preset', 'iphone');
  assert.deepEqual(await state(), { preset: 'iphone', format: 'mp4', resolution: '1280x720', size: '480x272', sizeShown: false, fps: '30' });
  await choose('sel-preset', '3gp');
  assert.deepEqual(await state(), { preset: '3gp', format: '3gp', resolution: 'custom', size: '320x240', sizeShown: true, fps: '15' });
  await choose('sel-fps', '25');
  assert.equal((await state()).preset, 'custom');
  await choose('sel-format', 'mp4');
  await choose('sel-resolution', 'original');
  await choose('sel-fps', 'original');
});

test('frame range: conversion per job and clamping to the highlighted movie', async () => {
  const conversions = await page.evaluate(() => [
    [{ start: 1, end: 10 }, 0], [{ start: 50, end: 60 }, 40], [{ start: 5, end: null }, 0], [{ start: null, end: null }, 0],
    [{ start: 0, end: 500 }, 0],
  ].map(([range, total]) => app.settingsPanel.frameRangeToBackend(range, total)));
  assert.deepEqual(conversions, [
    { start_frame: 0, end_frame: 10 }, { start_frame: 39, end_frame: 40 }, { start_frame: 4, end_frame: null },
    { start_frame: null, end_frame: null }, { start_frame: 0, end_frame: 500 },
  ]);

  await page.waitForFunction(() => app.jobTable.jobs.length === 1);
  await page.evaluate(() => app.selectJob('job-120'));
  assert.equal(await page.textContent('#lbl-frame-range-hint'),
    '1 – 120 for selected file (applies to all checked; clear both = all frames)');
  await page.fill('#inp-start-frame', '');
  await page.fill('#inp-end-frame', '500');
  await page.locator('#inp-end-frame').blur();
  assert.equal(await page.inputValue('#inp-end-frame'), '120');

  await page.fill('#inp-end-frame', '50');
  await page.fill('#inp-start-frame', '50');
  await page.focus('#inp-start-frame');
  await page.keyboard.press('ArrowUp');
  await page.evaluate(() => document.getElementById('inp-start-frame').dispatchEvent(new Event('change')));
  assert.deepEqual([await page.inputValue('#inp-start-frame'), await page.inputValue('#inp-end-frame')], ['51', '51']);

  await page.fill('#inp-start-frame', '80');
  await page.fill('#inp-end-frame', '40');
  await page.locator('#inp-end-frame').blur();
  assert.deepEqual([await page.inputValue('#inp-start-frame'), await page.inputValue('#inp-end-frame')], ['40', '40']);
  await page.fill('#inp-start-frame', '');
  await page.fill('#inp-end-frame', '');
});

test('the settings object carries the panel, trimmed text marks and the chosen folders', async () => {
  const settings = () => page.evaluate(() => app.getSettingsForJob('job-120'));
  let s = await settings();
  assert.deepEqual(s, {
    output_format: 'mp4', video_codec: null, width: null, height: null, fps: null, quality: 80,
    start_frame: null, end_frame: null, watermark: null, crop: null, alpha_channel: false, output_dir: null,
    background_color: null, export_audio_sidecar: false, text_watermark: null,
  });

  await page.fill('#inp-text-watermark', '   ');
  assert.equal(await page.isVisible('#text-watermark-options'), false);
  assert.equal((await settings()).text_watermark, null);
  await page.fill('#inp-text-watermark', '  Hello  ');
  assert.equal(await page.isVisible('#text-watermark-options'), true);
  assert.deepEqual((await settings()).text_watermark,
    { text: 'Hello', position: 'bottom_right', opacity: 0.9, font_size: 36, color: '#ff3333', outline_color: '#ffffff' });

  await page.evaluate(() => { window.__dialogAnswers.push('/pictures/logo <b>.png'); });
  await page.click('#btn-select-watermark');
  await page.waitForFunction(() => app.settingsPanel.watermarkPath !== null);
  assert.equal(await page.textContent('#lbl-watermark'), 'logo <b>.png');
  await page.fill('#rng-watermark-opacity', '10');
  await page.fill('#rng-watermark-scale', '100');
  assert.deepEqual((await settings()).watermark, { image_path: '/pictures/logo <b>.png', position: 'bottom_right', opacity: 0.1, scale: 1 });
  const [imageDialog] = (await page.evaluate(() => window.__dialogCalls)).slice(-1);
  assert.deepEqual(imageDialog.filters, [{ name: 'Images', extensions: ['png', 'jpg', 'jpeg', 'gif'] }]);
  await page.click('#btn-clear-watermark');
  assert.equal(await page.textContent('#lbl-watermark'), 'None');

  await page.check('#chk-crop');
  await page.check('#chk-bg-color');
  await choose('sel-format', 'mp3');
  s = await settings();
  assert.deepEqual(s.crop, { x: 0, y: 0, width: 100, height: 100 }, 'a ticked crop is still sent for audio');
  assert.equal(s.background_color, '#000000');
  await choose('sel-format', 'avi_alpha');
  assert.equal((await settings()).alpha_channel, true);
  await choose('sel-format', 'mp4');
  await page.uncheck('#chk-crop');
  await page.uncheck('#chk-bg-color');
  await page.fill('#inp-text-watermark', '');

  // A folder chosen through Browse is saved into the settings at once and carried from now on.
  await page.evaluate(() => { window.__dialogAnswers.push('/exports/today'); });
  await page.click('.form-field-wide .small-btn >> text=Browse...');
  await page.waitForFunction(() => app.settingsPanel.jobOutputDir === '/exports/today');
  assert.equal(host.readSettings().output_dir, '/exports/today');
  assert.equal((await settings()).output_dir, '/exports/today');
  assert.equal(await page.textContent('#lbl-output-dir'), 'today');
  assert.ok((await calls(page, 'save_settings')).length >= 1);
});
