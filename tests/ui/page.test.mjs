// Start-up, theme, language, menus, dialogs and the Preferences dialog against tools/ui_host
// with the real settings commands.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { startHost, launchBrowser, openPage, withPage as withHostPage, calls, waitForStartup, screenshot, corpusDir } from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

// The job list command comes with the job layer; until then an empty list answers.
const EMPTY_JOBS = `{ get_jobs: async () => [] }`;

async function withPage(options, body) {
  return withHostPage(browser, { ...options, page: { stubs: EMPTY_JOBS, ...options.page } }, body);
}

const pageState = (page) => page.evaluate(() => ({
  light: document.body.classList.contains('light-theme'),
  themeChecked: [...document.querySelectorAll('.theme-option.checked')].map((n) => n.dataset.theme),
  langChecked: [...document.querySelectorAll('.lang-option.checked')].map((n) => n.dataset.lang),
  lang: document.documentElement.lang,
  title: document.title,
  fileMenu: document.querySelector('[data-menu=file] .menu-title').textContent,
  fileCount: document.getElementById('file-count').textContent,
  status: document.getElementById('overall-status').textContent,
}));

test('start-up applies the stored theme and language', async (t) => {
  const rows = [
    { name: 'nothing stored', storage: {},
      want: { light: true, themeChecked: ['light'], langChecked: ['en'], lang: 'en', fileMenu: 'File', fileCount: '0 files', status: 'Ready' } },
    { name: 'dark and Chinese', storage: { theme: 'dark', locale: 'zh' },
      want: { light: false, themeChecked: ['dark'], langChecked: ['zh'], lang: 'zh-CN', fileMenu: '文件', fileCount: '0 个文件', status: '就绪' } },
    { name: 'unknown theme and language', storage: { theme: 'blue', locale: 'fr' },
      want: { light: false, themeChecked: [], langChecked: [], lang: 'en', fileMenu: 'File', fileCount: '0 files', status: 'Ready' } },
  ];
  for (const row of rows) {
    await t.test(row.name, () => withPage({ page: { storage: row.storage } }, async (page) => {
      await page.waitForFunction(() => window.__calls.some((c) => c.command === 'get_jobs' && 'result' in c));
      const state = await pageState(page);
      assert.equal(state.title, 'Tarnwick SWF Converter');
      for (const [key, value] of Object.entries(row.want)) assert.deepEqual(state[key], value, key);
    }));
  }
});

test('theme switches from the toolbar and the menu, and persists across a reload', () => withPage({
  page: { storage: { theme: 'blue' } },
}, async (page) => {
  await page.click('#btn-theme');
  assert.equal((await pageState(page)).light, false);
  assert.deepEqual((await pageState(page)).themeChecked, ['dark']);
  assert.equal(await page.evaluate(() => localStorage.getItem('theme')), 'dark');

  await page.hover('[data-menu=settings] .menu-title');
  const flyout = page.locator('[data-menu=settings] .submenu');
  assert.equal(await flyout.isVisible(), false, 'the Theme flyout opens only on its entry');
  await page.hover('[data-menu=settings] .has-submenu');
  assert.equal(await flyout.isVisible(), true);
  await page.click('.theme-option[data-theme=light]');
  assert.equal((await pageState(page)).light, true);

  await page.reload();
  await waitForStartup(page);
  assert.deepEqual((await pageState(page)).themeChecked, ['light']);
  assert.equal((await pageState(page)).light, true);
}));

test('language switch rewrites static and script texts and is stored', () => withPage({ page: {} }, async (page) => {
  await page.hover('[data-menu=help] .menu-title');
  await page.hover('[data-menu=help] .has-submenu');
  await page.click('.lang-option[data-lang=zh]');
  let state = await pageState(page);
  assert.equal(state.lang, 'zh-CN');
  assert.deepEqual(state.langChecked, ['zh']);
  assert.equal(state.fileMenu, '文件');
  assert.equal(state.fileCount, '0 个文件');
  assert.equal(state.title, 'Tarnwick SWF Converter');
  assert.equal(await page.textContent('#lbl-watermark'), '无');
  assert.equal(await page.getAttribute('#inp-start-frame', 'placeholder'), '起始');
  assert.equal(await page.getAttribute('#btn-theme', 'title'), '切换浅色/深色主题');
  assert.equal(await page.evaluate(() => localStorage.getItem('locale')), 'zh');

  await page.evaluate(() => app.setLanguage('fr'));
  assert.equal((await pageState(page)).lang, 'zh-CN', 'an unknown language changes nothing');
  await page.evaluate(() => app.setLanguage('en'));
  state = await pageState(page);
  assert.equal(state.fileMenu, 'File');
  assert.equal(await page.textContent('#lbl-watermark'), 'None');
}));

test('translations: both tables hold the same keys and every key of the page', () => withPage({ page: {} }, async (page) => {
  const result = await page.evaluate(() => {
    const en = Object.keys(I18N_STRINGS.en);
    const zh = Object.keys(I18N_STRINGS.zh);
    const used = new Set();
    for (const attr of ['data-i18n', 'data-i18n-title', 'data-i18n-placeholder']) {
      document.querySelectorAll(`[${attr}]`).forEach((n) => used.add(n.getAttribute(attr)));
    }
    const emptyTexts = [...en, ...zh].filter((k) => !I18N_STRINGS.en[k] || !I18N_STRINGS.zh[k]);
    return {
      en: en.length,
      onlyEn: en.filter((k) => !zh.includes(k)),
      onlyZh: zh.filter((k) => !en.includes(k)),
      unknownInPage: [...used].filter((k) => !en.includes(k)),
      emptyTexts,
      mapped: Object.values(CONTENT_TYPE_MAP).filter((k) => !en.includes(k)),
    };
  });
  assert.equal(result.en, 196);
  assert.deepEqual(result.onlyEn, []);
  assert.deepEqual(result.onlyZh, []);
  assert.deepEqual(result.unknownInPage, []);
  assert.deepEqual(result.emptyTexts, []);
  assert.deepEqual(result.mapped, []);

  const cases = await page.evaluate(() => {
    const out = [];
    const run = (locale, expr, fn) => { i18n.locale = locale; out.push([locale, expr, fn()]); };
    for (const locale of ['en', 'zh']) {
      run(locale, 'fileCount 0', () => i18n.fileCount(0));
      run(locale, 'fileCount 1', () => i18n.fileCount(1));
      run(locale, 'fileCount 2', () => i18n.fileCount(2));
      run(locale, 'contentType Timeline', () => i18n.contentType('Timeline Animation'));
      run(locale, 'contentType empty', () => i18n.contentType(''));
      run(locale, 'status Running', () => i18n.status('Running'));
    }
    run('en', 'converting', () => i18n.t('overall.converting', { completed: 3, total: 5 }));
    run('en', 'missing param', () => i18n.t('overall.converting', { completed: 3 }));
    run('en', 'unknown key', () => i18n.t('no.such.key'));
    run('en', 'unmapped type', () => i18n.contentType('Something Else'));
    run('fr', 'fallback table', () => i18n.t('overall.ready'));
    i18n.locale = 'en';
    return out;
  });
  const want = {
    'en fileCount 0': '0 files', 'en fileCount 1': '1 file', 'en fileCount 2': '2 files',
    'zh fileCount 0': '0 个文件', 'zh fileCount 1': '1 个文件', 'zh fileCount 2': '2 个文件',
    'en contentType Timeline': 'Timeline Animation', 'zh contentType Timeline': '时间轴动画',
    'en contentType empty': 'Unknown', 'zh contentType empty': '未知',
    'en status Running': 'Running', 'zh status Running': '转换中',
    'en converting': 'Converting... 3/5 completed',
    'en missing param': 'Converting... 3/{total} completed',
    'en unknown key': 'no.such.key',
    'en unmapped type': 'Something Else',
    'fr fallback table': 'Ready',
  };
  for (const [locale, expr, got] of cases) assert.equal(got, want[`${locale} ${expr}`], `${locale} ${expr}`);
}));

test('menus open by hover and dialogs open, cover the menus and close', () => withPage({ page: {} }, async (page) => {
  const dropdown = page.locator('[data-menu=file] > .dropdown');
  assert.equal(await dropdown.isVisible(), false);
  await page.hover('[data-menu=file] .menu-title');
  assert.equal(await dropdown.isVisible(), true);
  assert.equal(await page.locator('[data-menu=convert] > .dropdown').isVisible(), false);

  const overlayShown = (id) => page.evaluate((i) => document.getElementById(i).style.display, id);
  await page.click('.toolbar .tool-btn:last-child');
  assert.equal(await overlayShown('modal-settings'), 'flex');
  const covered = await page.evaluate(() => {
    const title = document.querySelector('[data-menu=file] .menu-title').getBoundingClientRect();
    const hit = document.elementFromPoint(title.x + 5, title.y + 5);
    return hit.closest('.modal-overlay')?.id ?? null;
  });
  assert.equal(covered, 'modal-settings');
  await page.click('#modal-settings .modal-close');
  assert.equal(await overlayShown('modal-settings'), 'none');

  await page.hover('[data-menu=settings] .menu-title');
  await page.click('text=Preferences...');
  assert.equal(await overlayShown('modal-settings'), 'flex');
  await page.click('#modal-settings .modal-footer .action-btn:not(.primary)');
  assert.equal(await overlayShown('modal-settings'), 'none');

  await page.hover('[data-menu=file] .menu-title');
  await page.click('text=Add from URL...');
  assert.equal(await overlayShown('modal-url'), 'flex');
  await page.click('#modal-url .modal-close');
  assert.equal(await overlayShown('modal-url'), 'none');
}));

// The markup's handlers call methods of `app` and of its parts; one whose name the script no
// longer has fails only when its control is used, so every one is looked up here.
test('every handler named in the markup is a method of the page\'s objects', () => withPage({ page: {} }, async (page) => {
  const { calls: named, missing } = await page.evaluate(() => {
    const found = [];
    for (const node of document.querySelectorAll('*')) {
      for (const attr of node.attributes) {
        if (attr.name.startsWith('on')) found.push(...[...attr.value.matchAll(/\bapp((?:\.\w+)+)\(/g)].map((m) => m[1]));
      }
    }
    const resolves = (dotted) => {
      const parts = dotted.slice(1).split('.');
      const owner = parts.slice(0, -1).reduce((o, p) => o?.[p], app);
      return typeof owner?.[parts[parts.length - 1]] === 'function';
    };
    return { calls: found, missing: found.filter((c) => !resolves(c)) };
  });
  assert.ok(named.includes('.player.togglePlayback') && named.includes('.addFiles'), named.join(' '));
  assert.deepEqual(missing, []);
}));

const storedSettings = (home) => ({
  output_dir: path.join(home, 'Videos', 'Converted'),
  default_format: 'mov',
  default_quality: 65,
  max_concurrent_jobs: 2,
  ffmpeg_path: '/opt/ffmpeg/bin/ffmpeg',
  recent_files: ['/movies/a.swf'],
  last_import_dir: null,
});

test('Preferences fill from get_settings and save all seven keys through save_settings', async () => {
  const host = await startHost({ settings: storedSettings('/home/tester') });
  let page = await openPage(browser, host, {});
  try {
    await waitForStartup(page);
    assert.equal(await page.textContent('#lbl-output-dir'), 'Converted');
    assert.equal(await page.getAttribute('#lbl-output-dir', 'title'), '/home/tester/Videos/Converted');
    await page.evaluate(() => app.openSettings());
    assert.equal(await page.inputValue('#set-output-dir'), '/home/tester/Videos/Converted');
    assert.equal(await page.inputValue('#set-default-format'), 'mov');
    assert.equal(await page.inputValue('#set-default-quality'), '65');
    assert.equal(await page.inputValue('#set-max-concurrent'), '2');
    assert.equal(await page.inputValue('#set-ffmpeg-path'), '/opt/ffmpeg/bin/ffmpeg');

    await page.evaluate(() => { window.__dialogAnswers.push('/home/tester/Out'); });
    await page.click('#modal-settings .input-group .small-btn >> nth=0');
    await page.waitForFunction(() => document.getElementById('set-output-dir').value === '/home/tester/Out');
    await page.selectOption('#set-default-format', 'mkv');
    await page.fill('#set-default-quality', '90');
    await page.selectOption('#set-max-concurrent', '4');
    await page.fill('#set-ffmpeg-path', '');
    await page.click('#modal-settings .modal-footer .primary');
    await page.waitForFunction(() => document.getElementById('modal-settings').style.display === 'none');

    const saved = (await calls(page, 'save_settings')).at(-1);
    assert.equal(saved.error, undefined);
    assert.deepEqual(Object.keys(saved.args), ['settings']);
    const want = {
      output_dir: '/home/tester/Out', default_format: 'mkv', default_quality: 90, max_concurrent_jobs: 4,
      ffmpeg_path: null, recent_files: ['/movies/a.swf'], last_import_dir: null,
    };
    assert.deepEqual(Object.keys(saved.args.settings), Object.keys(want));
    assert.deepEqual(saved.args.settings, want);
    assert.deepEqual(host.readSettings(), want);
    assert.equal(await page.textContent('#lbl-output-dir'), 'Out');

    await page.closeAll();
    page = await openPage(browser, host, {});
    await waitForStartup(page);
    await page.evaluate(() => app.openSettings());
    assert.equal(await page.inputValue('#set-default-format'), 'mkv');
    assert.equal(await page.inputValue('#set-max-concurrent'), '4');
    assert.equal(await page.inputValue('#set-ffmpeg-path'), '');
  } finally {
    await page.closeAll();
    await host.stop();
  }
});

// Regression: a page kept the record it had sent with save_settings. After another window saved a
// new output folder, this page's first save left that folder in the file (the host writes only what
// it changed), but its dialog showed the old folder again and its second save put it back. The
// page now holds the record as saved, the other window's folder merged in.
test('two windows on one settings file keep each other\'s saves', async () => {
  const first = await startHost({ settings: storedSettings('/home/tester') });
  const second = await startHost({ env: { XDG_CONFIG_HOME: first.dirs.config } });
  const pages = [];
  const save = async (page, fill) => {
    await page.evaluate(() => app.openSettings());
    await fill(page);
    await page.click('#modal-settings .modal-footer .primary');
    await page.waitForFunction(() => document.getElementById('modal-settings').style.display === 'none');
  };
  try {
    for (const host of [first, second]) {
      pages.push(await openPage(browser, host, { stubs: EMPTY_JOBS }));
      await waitForStartup(pages.at(-1));
    }
    const [a, b] = pages;
    await save(b, async (page) => {
      await page.evaluate(() => { window.__dialogAnswers.push('/home/tester/FromB'); });
      await page.click('#modal-settings .input-group .small-btn >> nth=0');
      await page.waitForFunction(() => document.getElementById('set-output-dir').value === '/home/tester/FromB');
    });
    assert.equal(first.readSettings().output_dir, '/home/tester/FromB');

    await save(a, (page) => page.fill('#set-default-quality', '55'));
    assert.equal(await a.evaluate(() => app.settings.output_dir), '/home/tester/FromB', 'the page holds the record as saved');
    assert.equal(await a.textContent('#lbl-output-dir'), 'FromB');
    await save(a, async (page) => {
      assert.equal(await page.inputValue('#set-output-dir'), '/home/tester/FromB');
      await page.selectOption('#set-default-format', 'mkv');
    });
    let file = first.readSettings();
    assert.deepEqual([file.output_dir, file.default_quality, file.default_format], ['/home/tester/FromB', 55, 'mkv']);
    assert.deepEqual(await a.evaluate(() => app.settings), file);

    // The first page's dialog is open while the other window saves another folder and this page
    // adds a movie (which saves the import folder, and so takes in the other's save, and reloads
    // the settings): the folder the dialog still shows was not changed here and is not sent.
    await a.evaluate(() => app.openSettings());
    await save(b, async (page) => {
      await page.evaluate(() => { window.__dialogAnswers.push('/home/tester/FromB2'); });
      await page.click('#modal-settings .input-group .small-btn >> nth=0');
      await page.waitForFunction(() => document.getElementById('set-output-dir').value === '/home/tester/FromB2');
    });
    const movie = path.join(corpusDir, 'swf/shumway/examples/timeline/Simple.swf');
    await a.evaluate((p) => { window.__dialogAnswers.push([p]); return app.addFiles(); }, movie);
    assert.equal(await a.evaluate(() => app.settings.output_dir), '/home/tester/FromB2');
    assert.equal(await a.inputValue('#set-output-dir'), '/home/tester/FromB');
    await a.fill('#set-default-quality', '70');
    await a.click('#modal-settings .modal-footer .primary');
    await a.waitForFunction(() => document.getElementById('modal-settings').style.display === 'none');
    file = first.readSettings();
    assert.deepEqual([file.output_dir, file.default_quality, file.last_import_dir],
      ['/home/tester/FromB2', 70, path.dirname(movie)]);
  } finally {
    for (const page of pages) await page.closeAll();
    await second.stop();
    await first.stop();
  }
});

test('Preferences keep a stored format or concurrency outside the offered choices', () => withPage({
  host: { settings: { ...storedSettings('/home/tester'), default_format: 'gif', max_concurrent_jobs: 8 } },
  page: {},
}, async (page, host) => {
  await page.evaluate(() => app.openSettings());
  assert.equal(await page.inputValue('#set-default-format'), 'gif');
  assert.equal(await page.inputValue('#set-max-concurrent'), '8');
  assert.equal(await page.locator('#set-default-format option:checked').textContent(), 'Animated GIF');
  await page.click('#modal-settings .modal-footer .primary');
  await page.waitForFunction(() => document.getElementById('modal-settings').style.display === 'none');
  const stored = host.readSettings();
  assert.equal(stored.default_format, 'gif');
  assert.equal(stored.max_concurrent_jobs, 8);

  // Opening again with values inside the choices drops the extra entries.
  await page.evaluate(() => { app.settings = { ...app.settings, default_format: 'avi', max_concurrent_jobs: 3 }; app.openSettings(); });
  assert.equal(await page.locator('#set-default-format option').count(), 4);
  assert.equal(await page.locator('#set-max-concurrent option').count(), 4);
  assert.equal(await page.inputValue('#set-max-concurrent'), '3');
}));

test('a failing save keeps the dialog open and the settings unchanged', () => withPage({
  page: { stubs: `{ get_jobs: async () => [], save_settings: async () => { throw 'IO error: disk full'; } }` },
}, async (page, host) => {
  const before = await page.evaluate(() => JSON.stringify(app.settings));
  await page.evaluate(() => app.openSettings());
  await page.selectOption('#set-max-concurrent', '3');
  await page.click('#modal-settings .modal-footer .primary');
  await page.waitForFunction(() => window.__calls.some((c) => c.command === 'save_settings' && c.error));
  assert.equal(await page.evaluate(() => document.getElementById('modal-settings').style.display), 'flex');
  assert.equal(await page.evaluate(() => JSON.stringify(app.settings)), before);
  assert.ok(page.consoleLines.some((l) => l.startsWith('error: Failed to save settings:')), page.consoleLines.join('\n'));
  void host;
}));

test('the output folder opens through open_output_folder', () => withPage({ page: {} }, async (page, host) => {
  await page.hover('[data-menu=tools] .menu-title');
  await page.click('text=Open Output Folder');
  await page.waitForFunction(() => window.__calls.some((c) => c.command === 'open_output_folder'
    && ('result' in c || 'error' in c)));
  const [call] = await calls(page, 'open_output_folder');
  assert.deepEqual(call.args ?? {}, {});
  assert.equal(call.error, undefined);
  assert.deepEqual(await host.opened(), [path.join(host.dirs.home, 'Videos', 'TarnwickSWFConverter')]);
}));

test('screenshots of the empty page in both themes', () => withPage({ page: {} }, async (page) => {
  await screenshot(page, 'empty-light');
  await page.evaluate(() => app.setTheme('dark'));
  await screenshot(page, 'empty-dark');
}));

test('the FFmpeg browse dialog starts in the current folder and filters .exe only on Windows', () => withPage({
  host: { settings: storedSettings('/home/tester') },
  page: {},
}, async (page) => {
  await page.evaluate(() => app.openSettings());
  await page.evaluate(() => { window.__dialogAnswers.push('/usr/local/bin/ffmpeg'); });
  await page.click('#modal-settings .input-group .small-btn >> nth=1');
  await page.waitForFunction(() => document.getElementById('set-ffmpeg-path').value === '/usr/local/bin/ffmpeg');
  const [options] = await page.evaluate(() => window.__dialogCalls);
  assert.equal(options.defaultPath, '/opt/ffmpeg/bin');
  assert.equal(options.multiple, undefined);
  assert.equal(options.directory, undefined);
  assert.equal(options.filters, undefined, 'no .exe filter on this platform');
  // A cancelled dialog leaves the field as it was.
  await page.click('#modal-settings .input-group .small-btn >> nth=1');
  await page.waitForFunction(() => window.__dialogCalls.length === 2);
  assert.equal(await page.inputValue('#set-ffmpeg-path'), '/usr/local/bin/ffmpeg');
}));
