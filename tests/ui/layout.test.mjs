// The page's layout at the window's minimum size, its default size and a large one, in English
// and Chinese, with every optional field of the output settings shown: the file list keeps at
// least five rows in view and the preview screen at least 200 px, the settings panel scrolls
// inside itself instead, lists in rows of inline controls keep their natural width, and every
// column of the job table fits its panel. Also the looks of controls a format switches off, of
// the compatibility badge and the progress on the highlighted row, and the preview's frame
// letterboxed inside its screen at every aspect ratio.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, withPage, screenshot } from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

// Jobs in every state, with long names and output paths, and a preview that loads at once.
function layoutStubs() {
  const long = 'a_rather_long_movie_name_that_needs_cutting_in_the_table';
  const row = (n, status, extra = {}) => ({
    job_id: `job-${n}`, file_name: `${long}_${n}.swf`, file_size: 1048576 * n, width: 800, height: 600, fps: 24,
    status, progress: 0, current_frame: 0, total_frames: 240, error: null, output_path: null, compat_score: 90,
    is_convertible: true, content_type: 'Timeline Animation', compat_summary: 'ok', ...extra,
  });
  const jobs = [
    row(1, 'Pending'),
    row(2, 'Running', { progress: 45 }),
    row(3, 'Paused', { progress: 93 }),
    row(4, 'Completed', { progress: 100, output_path: `/home/user/Videos/TarnwickSWFConverter/${long}_4_converted.mp4` }),
    row(5, 'Failed', { error: 'Encoder error: ffmpeg exited', compat_score: 40 }),
    row(6, 'Cancelled', { is_convertible: false }),
    row(7, 'Pending', { compat_score: 69 }),
    row(8, 'Pending'),
  ];
  return {
    get_jobs: async () => jobs,
    get_job_detail: async ({ jobId }) => ({ id: jobId, swf_info: { file_path: `/movies/${jobId}.swf` } }),
    load_preview: async ({ path }) => ({ id: 'x', file_path: path, file_name: 'm.swf', file_size: 1, width: 800,
      height: 600, fps: 24, total_frames: 240, version: 9, has_audio: false, duration_secs: 10 }),
    get_preview_audio_path: async () => null,
    get_preview_frame: async () => {
      const rgba = new Uint8ClampedArray(800 * 600 * 4);
      for (let i = 0; i < rgba.length; i += 4) { rgba[i] = 40; rgba[i + 1] = 120; rgba[i + 2] = 200; rgba[i + 3] = 255; }
      return { width: 800, height: 600, frame: 0, rgba };
    },
  };
}

// Shows every field that is hidden until used: custom size, crop, text mark and image watermark,
// with the MP3 sidecar row of a video format and the background colour switched on.
async function showEveryField(page) {
  await page.selectOption('#sel-format', 'mp4');
  await page.selectOption('#sel-resolution', 'custom');
  await page.fill('#inp-width', '1280');
  await page.fill('#inp-height', '720');
  await page.check('#chk-bg-color');
  await page.check('#chk-export-audio-sidecar');
  await page.check('#chk-crop');
  await page.fill('#inp-text-watermark', 'Sample mark');
  await page.evaluate(() => { window.__dialogAnswers.push('/home/user/Pictures/a_watermark_image_with_a_long_name.png'); });
  await page.click('#btn-select-watermark');
  await page.waitForFunction(() => document.getElementById('watermark-options').style.display !== 'none');
}

const measure = (page) => page.evaluate(() => {
  const box = (el) => el.getBoundingClientRect();
  const container = document.getElementById('file-list-container');
  const head = document.querySelector('#file-table thead');
  const rows = [...document.querySelectorAll('#file-list tr')];
  const rowHeight = Math.max(...rows.map((r) => box(r).height));
  const form = document.getElementById('settings-form');
  const headers = [...document.querySelectorAll('#file-table thead th')];
  const sameLine = (captionKey, selectId) => {
    const select = document.getElementById(selectId);
    const caption = [...select.parentElement.querySelectorAll('.mini-label')]
      .find((n) => n.getAttribute('data-i18n') === captionKey);
    const a = box(caption);
    const b = box(select);
    return { sameLine: Math.abs((a.top + a.bottom) / 2 - (b.top + b.bottom) / 2) < 4, width: b.width, after: b.left >= a.right };
  };
  return {
    listRowsInView: (container.clientHeight - box(head).height) / rowHeight,
    screenHeight: box(document.querySelector('.preview-screen')).height,
    controlsShown: document.getElementById('preview-controls').style.display !== 'none',
    controlsInView: box(document.getElementById('preview-controls')).bottom <= box(document.querySelector('.workspace-top')).bottom + 0.5,
    tableWidth: document.getElementById('file-table').scrollWidth,
    panelWidth: container.clientWidth,
    headersInPanel: headers.every((th) => box(th).right <= box(container).right + 0.5),
    headerTextsWhole: headers.every((th) => th.scrollWidth <= th.clientWidth),
    progressCellsWhole: [...document.querySelectorAll('#file-list td.col-progress')]
      .every((td) => box(td).right <= box(container).right + 0.5),
    pageScrolls: document.documentElement.scrollHeight > window.innerHeight || document.body.scrollHeight > window.innerHeight,
    formScrolls: form.scrollHeight > form.clientHeight,
    formOverflow: getComputedStyle(form).overflowY,
    textMarkPosition: sameLine('settings.position', 'sel-text-watermark-position'),
    watermarkPosition: sameLine('settings.position', 'sel-watermark-position'),
  };
});

test('the file list and the preview stay in view at every window size, and every column shows', async (t) => {
  const sizes = [[1100, 700], [1280, 820], [1920, 1080]];
  for (const locale of ['en', 'zh']) {
    for (const [width, height] of sizes) {
      await t.test(`${width}x${height} ${locale}`, () => withPage(browser, {
        page: { stubs: `(${layoutStubs.toString()})()`, storage: { locale, theme: 'dark' } },
      }, async (page) => {
        await page.setViewportSize({ width, height });
        await page.waitForFunction(() => app.jobTable.jobs.length === 8);
        await page.click('#file-list tr:nth-child(1) .col-name');
        await page.waitForFunction(() => app.player.lastFrame !== null && !app.player.loading);
        await showEveryField(page);
        const m = await measure(page);
        await screenshot(page, `layout-${width}x${height}-${locale}`);
        const where = JSON.stringify(m);
        assert.ok(m.listRowsInView >= 5, `file list shows ${m.listRowsInView.toFixed(2)} rows: ${where}`);
        assert.ok(m.screenHeight >= 200, `preview screen ${m.screenHeight} px: ${where}`);
        assert.ok(m.controlsShown && m.controlsInView, `preview controls in view: ${where}`);
        assert.ok(m.tableWidth <= m.panelWidth, `table ${m.tableWidth} px in a ${m.panelWidth} px panel`);
        assert.ok(m.headersInPanel && m.headerTextsWhole && m.progressCellsWhole, `columns whole: ${where}`);
        assert.equal(m.pageScrolls, false, 'the page itself never scrolls');
        assert.equal(m.formOverflow, 'auto');
        for (const key of ['textMarkPosition', 'watermarkPosition']) {
          const p = m[key];
          assert.ok(p.sameLine && p.after && p.width < 200, `${key} beside its caption at natural width: ${JSON.stringify(p)}`);
        }
        if (m.formScrolls) {
          // What does not fit is reached by scrolling the settings panel itself.
          const reached = await page.evaluate(() => {
            const form = document.getElementById('settings-form');
            form.scrollTop = form.scrollHeight;
            const f = form.getBoundingClientRect();
            const last = document.getElementById('lbl-output-dir').getBoundingClientRect();
            return last.bottom <= f.bottom + 0.5 && last.top >= f.top;
          });
          assert.equal(reached, true, 'the output folder row scrolls into the panel');
        }
      }));
    }
  }
});

// Relative luminance contrast of an element's text colour against the background it is drawn on
// (its own and its ancestors' backgrounds, translucent ones composited in order). With `filled`,
// the element's own background is what is measured, against its ancestors' (a bar's fill on its
// track).
function contrastIn(page, selector, filled = false) {
  return page.evaluate(([sel, fill]) => {
    const parse = (c) => (c.match(/[\d.]+/g) || []).map(Number);
    const over = (top, bottom) => {
      const a = top.length > 3 ? top[3] : 1;
      return [0, 1, 2].map((i) => top[i] * a + bottom[i] * (1 - a));
    };
    const badge = document.querySelector(sel);
    let under = [255, 255, 255];
    const chain = [];
    for (let n = fill ? badge.parentElement : badge; n; n = n.parentElement) chain.unshift(n);
    for (const n of chain) {
      const bg = parse(getComputedStyle(n).backgroundColor);
      if (bg.length && (bg.length === 3 || bg[3] > 0)) under = over(bg, under);
    }
    const fg = over(parse(getComputedStyle(badge)[fill ? 'backgroundColor' : 'color']), under);
    const lum = (c) => {
      const [r, g, b] = c.map((v) => { const s = v / 255; return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4; });
      return 0.2126 * r + 0.7152 * g + 0.0722 * b;
    };
    const [hi, lo] = [lum(fg), lum(under)].sort((x, y) => y - x);
    return (hi + 0.05) / (lo + 0.05);
  }, [selector, filled]);
}

test('controls a format switches off look switched off, and the Recommended badge reads on the highlighted row', () => withPage(browser, {
  page: { stubs: `(${layoutStubs.toString()})()`, storage: { theme: 'dark' } },
}, async (page) => {
  await page.waitForFunction(() => app.jobTable.jobs.length === 8);
  const looks = () => page.evaluate(() => ['rng-quality', 'sel-resolution', 'sel-fps', 'inp-start-frame', 'btn-select-watermark']
    .map((id) => { const e = document.getElementById(id); return [id, e.disabled, Number(getComputedStyle(e).opacity)]; }));
  for (const [id, disabled, opacity] of await looks()) assert.ok(!disabled && opacity === 1, `${id} enabled: ${opacity}`);
  await page.selectOption('#sel-format', 'mp3');
  for (const [id, disabled, opacity] of await looks()) assert.ok(disabled && opacity < 0.6, `${id} disabled looks so: ${opacity}`);
  await screenshot(page, 'layout-mp3-disabled');
  await page.selectOption('#sel-format', 'mp4');

  for (const theme of ['dark', 'light']) {
    await page.evaluate((name) => app.setTheme(name), theme);
    await page.click('#file-list tr:nth-child(1) .col-name');
    await page.waitForFunction(() => document.querySelector('#file-list tr.selected'));
    const selected = await contrastIn(page, '#file-list tr.selected .compat-badge');
    const plain = await contrastIn(page, '#file-list tr:nth-child(8) .compat-badge');
    assert.ok(selected >= 4.5, `${theme}: Recommended on the highlighted row at contrast ${selected.toFixed(2)}`);
    assert.ok(plain >= 2, `${theme}: Recommended on a plain row at contrast ${plain.toFixed(2)}`);
    await screenshot(page, `layout-selected-badge-${theme}`);
  }
}));

// The highlighted row is usually the one the user pauses: its progress and status read on the
// selection colour in both themes, texts at 4.5:1 or more and the bar's fill at 3:1 against its
// track, and so do a cancelled row's.
test('the progress and status of a paused or cancelled highlighted row read in both themes', () => withPage(browser, {
  page: { stubs: `(${layoutStubs.toString()})()`, storage: { theme: 'dark' } },
}, async (page) => {
  await page.waitForFunction(() => app.jobTable.jobs.length === 8);
  await page.evaluate(() => {
    const paused = app.jobTable.jobs.find((j) => j.status === 'Paused');
    paused.progress = 8;
  });
  for (const theme of ['dark', 'light']) {
    await page.evaluate((name) => app.setTheme(name), theme);
    await page.click('#file-list tr:nth-child(3) .col-name');
    await page.waitForFunction(() => document.querySelector('#file-list tr:nth-child(3).selected'));
    await page.evaluate(() => { app.jobTable.jobs.find((j) => j.status === 'Paused').progress = 8; app.jobTable.render(); });
    assert.equal(await page.textContent('#file-list tr.selected .mini-progress-text'), 'Paused 8%');
    await page.mouse.move(1270, 815);  // over the status bar, away from the row and the menus
    await screenshot(page, `layout-selected-paused-${theme}`);
    const text = await contrastIn(page, '#file-list tr.selected .mini-progress-text');
    const fill = await contrastIn(page, '#file-list tr.selected .mini-progress-fill', true);
    const plainText = await contrastIn(page, '#file-list tr:nth-child(2) .mini-progress-text');
    assert.ok(text >= 4.5, `${theme}: "Paused 8%" on the highlighted row at contrast ${text.toFixed(2)}`);
    assert.ok(fill >= 3, `${theme}: the bar's fill on its track at contrast ${fill.toFixed(2)}`);
    assert.ok(plainText >= 2, `${theme}: the progress text of a plain row at contrast ${plainText.toFixed(2)}`);
    const badge = await contrastIn(page, '#file-list tr.selected .status-badge');
    assert.ok(badge >= 4.5, `${theme}: "Paused" on the highlighted row at contrast ${badge.toFixed(2)}`);

    await page.click('#file-list tr:nth-child(6) .col-name');
    await page.waitForFunction(() => document.querySelector('#file-list tr:nth-child(6).selected'));
    await page.mouse.move(1270, 815);
    for (const what of ['.progress-cancelled', '.status-badge']) {
      const cancelled = await contrastIn(page, `#file-list tr.selected ${what}`);
      assert.ok(cancelled >= 4.5, `${theme}: "Cancelled" (${what}) on the highlighted row at contrast ${cancelled.toFixed(2)}`);
    }
  }
}));

// Regression: a highlighted Running, Completed or Failed row showed its status tint instead of the
// selection colour, so once rows had a status the user could not tell which one the preview showed.
// In every status the highlighted row now takes the selection colour, and every text on it (name,
// status and compatibility badges, the progress cell) reads at 4.5:1 or more, a bar's fill at 3:1
// against its track, in both themes.
test('the highlighted row shows the selection colour and reads in every status, in both themes', () => withPage(browser, {
  page: { stubs: `(${layoutStubs.toString()})()`, storage: { theme: 'dark' } },
}, async (page) => {
  await page.waitForFunction(() => app.jobTable.jobs.length === 8);
  const rows = [
    ['Pending', 'td.col-progress'], ['Running', '.mini-progress-text'], ['Paused', '.mini-progress-text'],
    ['Completed', '.progress-done'], ['Failed', '.progress-error'], ['Cancelled', '.progress-cancelled'],
  ];
  const background = (sel) => page.evaluate((s) => getComputedStyle(document.querySelector(s)).backgroundColor, sel);
  for (const theme of ['dark', 'light']) {
    await page.evaluate((name) => app.setTheme(name), theme);
    for (const [i, [status, progress]] of rows.entries()) {
      const row = `#file-list tr:nth-child(${i + 1})`;
      await page.click(`${row} .col-name`);
      await page.waitForFunction((s) => document.querySelector(s)?.classList.contains('selected'), `${row}`);
      await page.mouse.move(1270, 815);  // away from the row, so it shows no hover colour
      const what = `${theme}, ${status}`;
      assert.equal(await page.textContent(`${row} .col-status`), status, what);
      assert.equal(await background(row), 'rgb(74, 74, 176)', `${what}: the selection colour`);
      for (const part of ['.col-name', '.status-badge', '.compat-badge', progress]) {
        const contrast = await contrastIn(page, `${row} ${part}`);
        assert.ok(contrast >= 4.5, `${what}: ${part} at contrast ${contrast.toFixed(2)}`);
      }
      if (status === 'Running' || status === 'Paused') {
        const fill = await contrastIn(page, `${row} .mini-progress-fill`, true);
        assert.ok(fill >= 3, `${what}: the bar's fill on its track at contrast ${fill.toFixed(2)}`);
      }
      if (status === 'Running' || status === 'Completed') {
        await screenshot(page, `layout-selected-${status.toLowerCase()}-${theme}`, page.locator('.panel-files'));
      }
    }
    // A row that is not highlighted keeps its status tint.
    assert.notEqual(await background('#file-list tr:nth-child(2)'), 'rgb(74, 74, 176)', `${theme}: a plain running row`);
  }
}));

// A stand-in preview of one movie whose frame is `width` × `height`: a grey picture with a red
// border one pixel wide, so a screenshot shows whether the whole frame is in view.
function stageStubs(width, height) {
  const jobs = [{ job_id: 'job-1', file_name: 'stage.swf', file_size: 1024, width, height, fps: 24, status: 'Pending',
    progress: 0, current_frame: 0, total_frames: 24, error: null, output_path: null, compat_score: 90,
    is_convertible: true, content_type: 'Timeline Animation', compat_summary: 'ok' }];
  return {
    get_jobs: async () => jobs,
    get_job_detail: async ({ jobId }) => ({ id: jobId, swf_info: { file_path: '/movies/stage.swf' } }),
    load_preview: async ({ path }) => ({ id: 'x', file_path: path, file_name: 'stage.swf', file_size: 1024, width,
      height, fps: 24, total_frames: 24, version: 9, has_audio: false, duration_secs: 1 }),
    get_preview_audio_path: async () => null,
    get_preview_frame: async () => {
      const rgba = new Uint8ClampedArray(width * height * 4);
      for (let y = 0; y < height; y += 1) {
        for (let x = 0; x < width; x += 1) {
          const i = (y * width + x) * 4;
          const edge = x === 0 || y === 0 || x === width - 1 || y === height - 1;
          rgba.set(edge ? [255, 0, 0, 255] : [90, (y * 200) / height, 120, 255], i);
        }
      }
      return { width, height, frame: 0, rgba };
    },
  };
}

test('the preview shows the whole frame inside its screen, letterboxed, at every ratio and window size', async (t) => {
  const stages = [['4x3', 800, 600], ['1x1', 600, 600], ['16x9', 1280, 720], ['9x16', 360, 640]];
  for (const [width, height] of [[1100, 700], [1920, 1080]]) {
    for (const [name, w, h] of stages) {
      await t.test(`${name} at ${width}x${height}`, () => withPage(browser, {
        page: { stubs: `(${stageStubs.toString()})(${w}, ${h})`, storage: { theme: 'dark' } },
      }, async (page) => {
        await page.setViewportSize({ width, height });
        await page.waitForFunction(() => app.jobTable.jobs.length === 1);
        await page.click('#file-list tr:nth-child(1) .col-name');
        await page.waitForFunction(() => app.player.lastFrame !== null && !app.player.loading);
        await page.check('#chk-crop');
        const m = await page.evaluate(() => {
          const box = (el) => {
            const { left, top, right, bottom, width, height } = el.getBoundingClientRect();
            return { left, top, right, bottom, width, height };
          };
          return { canvas: box(document.getElementById('preview-canvas')),
            screen: box(document.querySelector('.preview-screen')), hint: box(document.getElementById('preview-crop-hint')) };
        });
        await screenshot(page, `preview-stage-${name}-${width}x${height}`);
        const { canvas, screen, hint } = m;
        const where = JSON.stringify(m);
        const inside = (a, b) => a.left >= b.left - 0.5 && a.top >= b.top - 0.5
          && a.right <= b.right + 0.5 && a.bottom <= b.bottom + 0.5;
        assert.ok(canvas.width > 0 && canvas.height > 0, `the canvas is drawn: ${where}`);
        assert.ok(inside(canvas, screen), `the canvas lies inside the screen: ${where}`);
        assert.ok(Math.abs(canvas.width / canvas.height - w / h) < 0.01 * (w / h), `the canvas keeps ${w}:${h}: ${where}`);
        // A frame larger than the screen fills it one way, with bands the other way.
        if (w > screen.width || h > screen.height) {
          const fills = Math.abs(canvas.width - screen.width) < 1 || Math.abs(canvas.height - screen.height) < 1;
          assert.ok(fills, `the frame fills the screen one way: ${where}`);
        }
        assert.ok(inside(hint, canvas), `the crop hint sits on the drawn frame: ${where}`);
      }));
    }
  }
});
