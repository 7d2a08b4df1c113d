// The job list, its polling and job actions, and adding movies, against tools/ui_host.
// The job, import and preview commands join the host with the job layer; until then an
// in-page job store answers them (jobStore below), while settings, the import folder and
// the output folder go to the real commands.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { launchBrowser, withPage as withHostPage, calls, screenshot, corpusDir } from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const manifest = JSON.parse(fs.readFileSync(path.join(corpusDir, 'MANIFEST.json'), 'utf8'));
const corpusMovie = (rel) => {
  const entry = manifest.find((m) => m.path === rel);
  assert.ok(entry, `corpus movie ${rel} is listed`);
  const [xmin, xmax, ymin, ymax] = entry.rect_twips;
  return {
    path: path.join(corpusDir, rel),
    facts: {
      file_size: entry.size, width: Math.round((xmax - xmin) / 20), height: Math.round((ymax - ymin) / 20),
      fps: entry.rate, total_frames: entry.frame_count,
    },
  };
};

// An in-page stand-in for the job commands: `rows` start the list; each added path makes
// a Pending row whose facts come from `facts` (by path) and whose compatibility from
// `compat` (by file name). Every command answers as the job layer does.
function jobStore(rows, facts, compat) {
  const list = rows.map((r) => ({ ...r }));
  let next = 1;
  const id = () => `${String(next++).padStart(8, '0')}-0000-4000-8000-000000000000`;
  const base = (p) => p.split(/[\\/]/).pop();
  const add = (paths) => paths.filter((p) => /\.(swf|exe)$/i.test(p) && facts[p]).map((p) => {
    const name = base(p);
    const c = compat[name] || { compat_score: 80, is_convertible: true, content_type: 'Timeline Animation', compat_summary: '' };
    const row = { job_id: id(), file_name: name, ...facts[p], status: 'Pending', progress: 0, current_frame: 0,
      error: null, output_path: null, ...c, path: p };
    list.push(row);
    return { id: `probe-${row.job_id}`, file_path: p, file_name: name };
  });
  const find = (jobId) => {
    const job = list.find((j) => j.job_id === jobId);
    if (!job) throw `Job error: Job ${jobId} not found`;
    return job;
  };
  const active = (j) => j.status === 'Running' || j.status === 'Paused';
  window.__jobList = list;
  return {
    get_jobs: async () => list.map(({ path: _p, ...row }) => ({ ...row })),
    add_files: async ({ paths }) => add(paths),
    add_folder: async ({ path: folder }) => add(Object.keys(facts).filter((p) => p.startsWith(`${folder}/`)).sort()),
    add_swf_from_url: async ({ url }) => {
      const u = url.trim();
      if (!u) throw 'Job error: URL is empty';
      if (!u.startsWith('http://') && !u.startsWith('https://')) throw 'Job error: URL must start with http:// or https://';
      throw `Job error: Download failed: ${u} unreachable`;
    },
    get_job_detail: async ({ jobId }) => ({ id: jobId, swf_info: { file_path: find(jobId).path } }),
    remove_job: async ({ jobId }) => {
      const i = list.findIndex((j) => j.job_id === jobId);
      if (i >= 0 && active(list[i])) throw 'Job error: Cannot remove a running job. Cancel it first.';
      if (i >= 0) list.splice(i, 1);
      return null;
    },
    clear_all_jobs: async () => { list.splice(0, list.length); return null; },
    update_job_settings: async ({ jobId, settings }) => {
      const job = find(jobId);
      if (active(job)) throw 'Job error: Cannot change settings while a job is running';
      job.settings = settings;
      return null;
    },
    start_jobs: async ({ jobIds }) => { for (const j of jobIds) find(j).status = 'Running'; return null; },
    start_all_jobs: async () => {
      for (const j of list) if (!active(j)) { j.status = 'Running'; j.progress = 0; j.error = null; }
      return null;
    },
    pause_job: async ({ jobId }) => { const j = find(jobId); if (j.status === 'Running') j.status = 'Paused'; return null; },
    resume_job: async ({ jobId }) => { const j = find(jobId); if (j.status === 'Paused') j.status = 'Running'; return null; },
    cancel_job: async ({ jobId }) => {
      const j = find(jobId);
      if (active(j)) { j.status = 'Cancelled'; j.error = 'Cancelled by user'; }
      return null;
    },
    load_preview: async () => { throw 'System error: Preview load failed: not available yet'; },
  };
}

const storeStubs = (rows = [], facts = {}, compat = {}) =>
  `(${jobStore.toString()})(${JSON.stringify(rows)}, ${JSON.stringify(facts)}, ${JSON.stringify(compat)})`;

const withPage = (options, body) => withHostPage(browser, options, body);

const row = (overrides) => ({
  job_id: 'aaaaaaaa-0000-4000-8000-000000000000', file_name: 'movie.swf', file_size: 2048, width: 550, height: 400,
  fps: 24, status: 'Pending', progress: 0, current_frame: 0, total_frames: 10, error: null, output_path: null,
  compat_score: 90, is_convertible: true, content_type: 'Timeline Animation', compat_summary: '', ...overrides,
});

const tableRows = (page) => page.evaluate(() => [...document.querySelectorAll('#file-list tr')].map((tr) => {
  const cell = (c) => tr.querySelector(`td.${c}`);
  return {
    id: tr.dataset.jobId,
    classes: tr.className,
    checked: tr.querySelector('input[type=checkbox]').checked,
    name: cell('col-name').textContent,
    nameTitle: cell('col-name').title,
    size: cell('col-size').textContent,
    dims: cell('col-dims').textContent,
    frames: cell('col-frames').textContent,
    fps: cell('col-fps').textContent,
    compat: cell('col-compat').textContent,
    compatClass: cell('col-compat').firstElementChild.className,
    compatTitle: cell('col-compat').firstElementChild.title,
    status: cell('col-status').textContent,
    statusClass: cell('col-status').firstElementChild.className,
    progress: cell('col-progress').textContent,
    progressTitle: cell('col-progress').firstElementChild?.title ?? '',
    inlineHandlers: [...tr.querySelectorAll('*')].concat(tr).some((n) => [...n.attributes].some((a) => a.name.startsWith('on'))),
  };
}));

const HOSTILE_NAME = '<img src=x onerror="window.__xss=1">.swf';

test('job table cells, badges and escaping of names, errors and summaries', () => withPage({
  page: {
    stubs: storeStubs([
      row({ job_id: '11111111-a', file_name: HOSTILE_NAME, file_size: 1280, fps: 12.25, status: 'Running', progress: 0, compat_score: 70,
        compat_summary: 'uses <b>&"quotes"</b>', total_frames: 120 }),
      row({ job_id: '22222222-b', file_name: '', file_size: 0, width: 0, height: 0, fps: 0, total_frames: 0, status: 'Completed',
        progress: 100, compat_score: 69, output_path: null }),
      row({ job_id: '33333333-c', file_name: 'done.swf', file_size: 1048576, status: 'Completed', progress: 100,
        output_path: 'C:\\out\\dir/done.mp4', compat_score: undefined }),
      row({ job_id: '44444444-d', file_name: 'failed.swf', file_size: 1023, status: 'Failed', error: null, compat_score: 100,
        is_convertible: false, content_type: 'ActionScript Game/App' }),
      row({ job_id: '55555555-e', file_name: 'bad.swf', file_size: 1048575, status: 'Failed', error: 'Job error: <script>x</script>' }),
      row({ job_id: '66666666-f', file_name: 'paused.swf', status: 'Paused', progress: 33 }),
      row({ job_id: '77777777-g', file_name: 'cancelled.swf', status: 'Cancelled', error: 'Cancelled by user' }),
    ]),
  },
}, async (page) => {
  await page.waitForFunction(() => document.querySelectorAll('#file-list tr').length === 7);
  const rows = await tableRows(page);
  const want = [
    { name: HOSTILE_NAME, nameTitle: HOSTILE_NAME, size: '1.3 KB', dims: '550x400', frames: '120', fps: '12.3',
      compat: 'Recommended', compatClass: 'compat-badge compat-recommend', compatTitle: 'Timeline Animation | uses <b>&"quotes"</b>',
      status: 'Running', statusClass: 'status-badge running', progress: '0%', classes: 'status-running' },
    { name: '22222222...', size: '-', dims: '-', frames: '-', fps: '-', compat: 'Try anyway', compatClass: 'compat-badge compat-maybe',
      status: 'Completed', progress: 'Done', classes: 'status-completed' },
    { name: 'done.swf', size: '1.0 MB', compat: 'Try anyway', progress: 'done.mp4', progressTitle: 'C:\\out\\dir/done.mp4' },
    { name: 'failed.swf', size: '1023 B', compat: 'Not recommended', compatClass: 'compat-badge compat-bad',
      compatTitle: 'ActionScript Game/App | ', status: 'Failed', progress: 'Error', progressTitle: '', classes: 'status-failed' },
    { name: 'bad.swf', size: '1024.0 KB', progress: 'Error', progressTitle: 'Job error: <script>x</script>' },
    { name: 'paused.swf', status: 'Paused', statusClass: 'status-badge paused', progress: 'Paused 33%', classes: 'status-paused' },
    { name: 'cancelled.swf', status: 'Cancelled', progress: 'Cancelled', classes: 'status-cancelled' },
  ];
  want.forEach((w, i) => {
    for (const [key, value] of Object.entries(w)) assert.equal(rows[i][key], value, `row ${i + 1} ${key}`);
    assert.equal(rows[i].inlineHandlers, false, `row ${i + 1} carries no inline script`);
  });
  assert.equal(await page.evaluate(() => window.__xss), undefined);
  assert.equal(await page.locator('#file-list img, #file-list script, #file-list b').count(), 0);
  assert.equal(await page.textContent('#file-count'), '7 files');
  assert.equal(await page.evaluate(() => document.getElementById('empty-state').style.display), 'none');
}));

test('file sizes and the status bar follow their rules', () => withPage({ page: { stubs: storeStubs() } }, async (page) => {
  const sizes = await page.evaluate(() => [0, 1023, 1024, 1280, 1048575, 1048576, 1073741824].map((b) => app.jobTable.formatFileSize(b)));
  assert.deepEqual(sizes, ['0 B', '1023 B', '1.0 KB', '1.3 KB', '1024.0 KB', '1.0 MB', '1.0 GB']);

  const cases = [
    { jobs: [], text: 'Ready', percent: '', width: '0%' },
    { jobs: [['Running', 50], ['Pending', 0]], text: 'Converting... 0/2 completed', percent: '25%', width: '25%' },
    { jobs: [['Completed', 100], ['Failed', 0], ['Pending', 0]], text: '1 completed, 1 failed', percent: '100%', width: '100%' },
    { jobs: [['Completed', 100], ['Completed', 100], ['Completed', 100]], text: 'All 3 files converted successfully', percent: '100%', width: '100%' },
    { jobs: [['Completed', 100], ['Pending', 0], ['Pending', 0]], text: '1/3 completed', percent: '33%', width: '33%' },
    { jobs: [['Pending', 0], ['Pending', 0], ['Pending', 0]], text: '0/3 completed', percent: '', width: '0%' },
  ];
  for (const c of cases) {
    const got = await page.evaluate((jobs) => {
      app.jobTable.jobs = jobs.map(([status, progress]) => ({ status, progress }));
      app.jobTable.updateOverallProgress();
      return {
        text: document.getElementById('overall-status').textContent,
        percent: document.getElementById('overall-percent').textContent,
        width: document.getElementById('overall-progress-fill').style.width,
      };
    }, c.jobs);
    assert.deepEqual(got, { text: c.text, percent: c.percent, width: c.width }, JSON.stringify(c.jobs));
  }
}));

test('the list is polled once a second', () => withPage({
  page: { stubs: storeStubs([row({})]), clock: true },
}, async (page) => {
  const before = (await calls(page, 'get_jobs')).length;
  await page.clock.runFor(5000);
  const after = (await calls(page, 'get_jobs')).length;
  assert.equal(after - before, 5);
}));

test('an older poll answering after a newer one is dropped', () => withPage({
  page: {
    clock: true,
    stubs: `{
      get_jobs: async () => {
        window.__pollCount = (window.__pollCount || 0) + 1;
        const rows = (name) => [{ job_id: 'id-' + name, file_name: name + '.swf', status: 'Pending', progress: 0 }];
        if (window.__pollCount === 1) return new Promise((resolve) => { window.__releaseOld = () => resolve(rows('old')); });
        return rows('new');
      },
    }`,
  },
}, async (page) => {
  await page.clock.runFor(1000);
  await page.waitForFunction(() => document.querySelector('#file-list td.col-name')?.textContent === 'new.swf');
  await page.evaluate(async () => {
    const shown = window.__calls.filter((c) => c.command === 'get_jobs' && 'result' in c).length;
    window.__releaseOld();
    // Let the released answer arrive: its call record settles right before the page sees it.
    while (window.__calls.filter((c) => c.command === 'get_jobs' && 'result' in c).length === shown) await Promise.resolve();
    await Promise.resolve();
  });
  assert.deepEqual((await tableRows(page)).map((r) => r.name), ['new.swf']);
  assert.equal(await page.evaluate(() => app.jobTable.jobs[0].file_name), 'new.swf');
}));

function moviesFacts(movies) {
  return Object.fromEntries(movies.map((m) => [m.path, m.facts]));
}

test('adding files through the dialog, a drop and a folder ticks new rows and highlights the first', async () => {
  const simple = corpusMovie('swf/shumway/examples/timeline/Simple.swf');
  const morph = corpusMovie('swf/open-flash-db-movies/morph-rotating-square/main.swf');
  const game = corpusMovie('swf/gnash/testsuite/movies.all/tic_tac2.swf');
  const hostile = { path: path.join(path.dirname(simple.path), HOSTILE_NAME), facts: simple.facts };
  const compat = {
    'Simple.swf': { compat_score: 70, is_convertible: true, content_type: 'Timeline Animation', compat_summary: 'plain timeline' },
    'main.swf': { compat_score: 55, is_convertible: true, content_type: 'Timeline Animation', compat_summary: 'morphs' },
    'tic_tac2.swf': { compat_score: 90, is_convertible: false, content_type: 'ActionScript Game/App', compat_summary: 'needs scripts' },
  };
  await withPage({ page: { stubs: storeStubs([], moviesFacts([simple, morph, game, hostile]), compat) } }, async (page, host) => {
    // Cancelling the dialog sends nothing.
    await page.click('.toolbar .tool-btn >> nth=0');
    await page.waitForFunction(() => window.__dialogCalls.length === 1);
    const [options] = await page.evaluate(() => window.__dialogCalls);
    assert.equal(options.multiple, true);
    assert.deepEqual(options.filters, [{ name: 'SWF Files', extensions: ['swf', 'exe'] }]);
    assert.equal(options.defaultPath, await page.evaluate(() => app.swfImportDefaultPath));
    assert.equal((await calls(page, 'add_files')).length, 0);

    await page.evaluate((paths) => { window.__dialogAnswers.push(paths); }, [simple.path, morph.path]);
    await page.evaluate(() => app.addFiles());
    const [add] = await calls(page, 'add_files');
    assert.deepEqual(add.args, { paths: [simple.path, morph.path] });
    let rows = await tableRows(page);
    assert.deepEqual(rows.map((r) => [r.name, r.frames, r.dims, r.compat, r.checked]), [
      ['Simple.swf', String(simple.facts.total_frames), `${simple.facts.width}x${simple.facts.height}`, 'Recommended', true],
      ['main.swf', String(morph.facts.total_frames), `${morph.facts.width}x${morph.facts.height}`, 'Try anyway', true],
    ]);
    assert.equal(rows[0].classes, 'status-pending selected');
    assert.equal(await page.evaluate(() => document.getElementById('check-all').checked), true);
    assert.ok((await calls(page, 'get_job_detail')).length >= 1, 'the highlighted row is previewed');
    // The add re-reads the settings and the import folder.
    const order = (await calls(page)).map((c) => c.command).filter((c) => c !== 'get_jobs' && c !== 'check_app_update_cmd');
    const tail = order.slice(order.indexOf('add_files'));
    assert.deepEqual(tail.slice(0, 3), ['add_files', 'get_settings', 'get_swf_import_dir']);

    // A drop: only .swf/.exe names in any case go to add_files; the highlight stays.
    await page.evaluate((p) => window.__emit('dragEnter', { paths: [p], position: { x: 1, y: 1 } }), game.path);
    assert.equal(await page.evaluate(() => document.getElementById('file-list-container').classList.contains('drag-over')), true);
    await page.evaluate(() => window.__emit('dragLeave', null));
    assert.equal(await page.evaluate(() => document.getElementById('file-list-container').classList.contains('drag-over')), false);
    await page.evaluate(() => window.__emit('drop', { paths: ['/tmp/notes.txt', '/tmp/folder'], position: { x: 1, y: 1 } }));
    assert.equal((await calls(page, 'add_files')).length, 1, 'a drop of passed-over items sends nothing');
    const dropped = [game.path, hostile.path, '/tmp/notes.txt', '/tmp/A.SWF', '/tmp/B.Exe', '/tmp/swf'];
    await page.evaluate((paths) => window.__emit('drop', { paths, position: { x: 1, y: 1 } }), dropped);
    assert.deepEqual((await calls(page, 'add_files'))[1].args.paths,
      [game.path, hostile.path, '/tmp/A.SWF', '/tmp/B.Exe', '/tmp/swf']);
    rows = await tableRows(page);
    assert.deepEqual(rows.map((r) => r.name), ['Simple.swf', 'main.swf', 'tic_tac2.swf', HOSTILE_NAME]);
    assert.deepEqual(rows.map((r) => r.checked), [true, true, true, true]);
    assert.equal(rows[0].classes, 'status-pending selected');
    assert.equal(rows[2].compat, 'Not recommended');
    assert.equal(rows[3].name, HOSTILE_NAME);
    assert.equal(await page.evaluate(() => window.__xss), undefined);

    await screenshot(page, 'jobs-light');
    await page.evaluate(() => app.setTheme('dark'));
    await screenshot(page, 'jobs-dark');
    await page.evaluate(() => app.setLanguage('zh'));
    await screenshot(page, 'jobs-dark-zh');
    void host;
  });
});

test('adding a folder and a URL', () => withPage({
  page: { stubs: storeStubs([], { '/movies/a/one.swf': { total_frames: 3 }, '/movies/a/two.swf': { total_frames: 4 } }) },
}, async (page) => {
  await page.evaluate(() => { window.__dialogAnswers.push('/movies/a'); });
  await page.hover('[data-menu=file] .menu-title');
  await page.click('text=Add Folder...');
  await page.waitForFunction(() => document.querySelectorAll('#file-list tr').length === 2);
  const [folderDialog] = await page.evaluate(() => window.__dialogCalls);
  assert.equal(folderDialog.directory, true);
  assert.deepEqual((await calls(page, 'add_folder'))[0].args, { path: '/movies/a' });

  const status = () => page.evaluate(() => ({
    shown: document.getElementById('url-status').style.display !== 'none',
    text: document.getElementById('url-status').textContent,
    open: document.getElementById('modal-url').style.display === 'flex',
    disabled: document.getElementById('btn-url-import').disabled,
  }));
  await page.evaluate(() => app.addFromUrl());
  await page.fill('#inp-swf-url', '   ');
  await page.click('#btn-url-import');
  assert.deepEqual(await status(), { shown: true, text: 'Failed to add from URL', open: true, disabled: false });
  assert.equal((await calls(page, 'add_swf_from_url')).length, 0);

  await page.fill('#inp-swf-url', '  ftp://example.com/a.swf ');
  await page.click('#btn-url-import');
  await page.waitForFunction(() => window.__calls.some((c) => c.command === 'add_swf_from_url' && c.error));
  assert.deepEqual((await calls(page, 'add_swf_from_url'))[0].args, { url: 'ftp://example.com/a.swf' });
  assert.deepEqual(await status(), {
    shown: true, text: 'Failed to add from URL: Job error: URL must start with http:// or https://', open: true, disabled: false,
  });
  assert.equal(await page.inputValue('#inp-swf-url'), '  ftp://example.com/a.swf ');
  assert.ok(page.consoleLines.some((l) => l.startsWith('error: Failed to add from URL:')));

  // A remote failure text is shown as text.
  await page.evaluate(() => {
    window.__stubs.add_swf_from_url = async () => { throw 'Job error: Download failed: <img src=x onerror="window.__xss=2">'; };
  });
  await page.fill('#inp-swf-url', 'https://example.com/a.swf');
  await page.click('#btn-url-import');
  await page.waitForFunction(() => document.getElementById('url-status').textContent.includes('Download failed'));
  assert.equal(await page.locator('#url-status img').count(), 0);
  assert.equal(await page.evaluate(() => window.__xss), undefined);

  await page.evaluate(() => app.addFromUrl());
  assert.deepEqual(await status(), { shown: false, text: '', open: true, disabled: false });
}));

test('job actions send their commands one at a time with the right targets', () => withPage({
  page: {
    stubs: storeStubs([
      row({ job_id: 'job-1', file_name: 'one.swf', status: 'Pending', total_frames: 40 }),
      row({ job_id: 'job-2', file_name: 'two.swf', status: 'Running', progress: 40 }),
      row({ job_id: 'job-3', file_name: 'three.swf', status: 'Completed', progress: 100 }),
      row({ job_id: 'job-4', file_name: 'four.swf', status: 'Completed', progress: 100 }),
    ]),
  },
}, async (page) => {
  await page.waitForFunction(() => document.querySelectorAll('#file-list tr').length === 4);
  const actionCalls = async () => (await calls(page)).filter((c) => !['get_jobs', 'get_settings', 'get_swf_import_dir',
    'check_app_update_cmd', 'get_job_detail', 'load_preview'].includes(c.command));
  const clearCalls = () => page.evaluate(() => { window.__calls.length = 0; });
  const box = (id) => page.locator(`#file-list tr[data-job-id="${id}"] input[type=checkbox]`);

  // Nothing checked or highlighted: nothing is sent.
  await clearCalls();
  await page.evaluate(async () => {
    await app.removeSelected(); await app.pauseSelected(); await app.resumeSelected(); await app.cancelSelected(); await app.startSelected();
  });
  assert.deepEqual(await actionCalls(), []);

  // Start Convert: the checked rows get their settings, then one start_jobs.
  await box('job-1').check();
  await box('job-3').check();
  assert.equal(await page.evaluate(() => document.getElementById('check-all').indeterminate), true);
  await page.fill('#inp-start-frame', '50');
  await page.fill('#inp-end-frame', '60');
  await clearCalls();
  await page.click('#btn-start-convert');
  await page.waitForFunction(() => window.__calls.some((c) => c.command === 'start_jobs'));
  let sent = await actionCalls();
  assert.deepEqual(sent.map((c) => c.command), ['update_job_settings', 'update_job_settings', 'start_jobs']);
  assert.deepEqual(sent.map((c) => c.args.jobId), ['job-1', 'job-3', undefined]);
  assert.deepEqual(sent[2].args, { jobIds: ['job-1', 'job-3'] });
  const settings = sent[0].args.settings;
  assert.deepEqual(Object.keys(settings), ['output_format', 'video_codec', 'width', 'height', 'fps', 'quality',
    'start_frame', 'end_frame', 'watermark', 'crop', 'alpha_channel', 'output_dir', 'background_color',
    'export_audio_sidecar', 'text_watermark']);
  assert.equal(settings.output_format, 'mp4');
  assert.deepEqual([settings.start_frame, settings.end_frame], [39, 40], 'range clamped to the 40 frames of job-1');
  assert.deepEqual([sent[1].args.settings.start_frame, sent[1].args.settings.end_frame], [9, 10]);

  // Pause, resume and cancel act on the highlighted row when nothing is checked, by status.
  await page.click('#check-all');
  await page.click('#check-all');
  assert.equal(await page.evaluate(() => app.jobTable.checkedJobs.size), 0);
  await page.evaluate(() => app.selectJob('job-2'));
  await clearCalls();
  await page.evaluate(() => app.resumeSelected());
  assert.deepEqual(await actionCalls(), [], 'resume skips a running job');
  await page.hover('[data-menu=convert] .menu-title');
  await page.click('[data-menu=convert] >> text=Pause');
  await page.waitForFunction(() => window.__calls.some((c) => c.command === 'pause_job'));
  await page.evaluate(() => app.jobTable.refresh());
  await page.click('[data-menu=convert] >> text=Resume');
  await page.waitForFunction(() => window.__calls.some((c) => c.command === 'resume_job'));
  await page.evaluate(() => app.jobTable.refresh());
  await page.click('[data-menu=convert] >> text=Cancel');
  await page.waitForFunction(() => window.__calls.some((c) => c.command === 'cancel_job'));
  sent = await actionCalls();
  assert.deepEqual(sent.map((c) => [c.command, c.args]), [
    ['pause_job', { jobId: 'job-2' }], ['resume_job', { jobId: 'job-2' }], ['cancel_job', { jobId: 'job-2' }],
  ]);
  await page.waitForFunction(() => document.querySelector('#file-list tr[data-job-id="job-2"] .col-status').textContent === 'Cancelled');

  // Convert All: every row that is not running or paused is ticked and updated, then start_all_jobs.
  await page.evaluate(() => {
    ['Running', 'Cancelled', 'Completed', 'Completed'].forEach((status, i) => { window.__jobList[i].status = status; });
  });
  await page.evaluate(() => app.jobTable.refresh());
  await clearCalls();
  await page.click('#btn-convert-all');
  await page.waitForFunction(() => window.__calls.some((c) => c.command === 'start_all_jobs'));
  sent = await actionCalls();
  assert.deepEqual(sent.map((c) => [c.command, c.args?.jobId]), [
    ['update_job_settings', 'job-2'], ['update_job_settings', 'job-3'], ['update_job_settings', 'job-4'], ['start_all_jobs', undefined],
  ]);
  assert.deepEqual(await page.evaluate(() => [...app.jobTable.checkedJobs]), ['job-2', 'job-3', 'job-4']);

  // Remove: three checked rows, the first running: the loop stops at the refusal.
  await page.evaluate(async () => {
    window.__jobList.forEach((j, i) => { j.status = i === 1 ? 'Running' : 'Completed'; });
    await app.jobTable.refresh();
    app.jobTable.checkedJobs = new Set(['job-1', 'job-2', 'job-3']);
    app.jobTable.render();
    window.__calls.length = 0;
    await app.removeSelected();
  });
  sent = await actionCalls();
  assert.deepEqual(sent.map((c) => [c.command, c.args.jobId, c.error ?? null]), [
    ['remove_job', 'job-1', null],
    ['remove_job', 'job-2', 'Job error: Cannot remove a running job. Cancel it first.'],
  ]);
  await page.evaluate(() => app.jobTable.refresh());
  let rows = await tableRows(page);
  assert.deepEqual(rows.map((r) => [r.id, r.checked]), [['job-2', true], ['job-3', true], ['job-4', false]]);
  assert.ok(page.consoleLines.some((l) => l.startsWith('error: Failed to remove job:')));

  // Remove the highlighted finished row: the first remaining row is highlighted.
  await page.evaluate(async () => { app.jobTable.checkedJobs.clear(); await app.selectJob('job-3'); await app.removeSelected(); });
  rows = await tableRows(page);
  assert.deepEqual(rows.map((r) => [r.id, r.classes]), [['job-2', 'status-running selected'], ['job-4', 'status-completed']]);

  // Clear All empties the list, the checks, the highlight and the frame range.
  await page.click('.toolbar .tool-btn >> nth=2');
  await page.waitForFunction(() => document.querySelectorAll('#file-list tr').length === 0);
  assert.equal(await page.textContent('#file-count'), '0 files');
  assert.equal(await page.textContent('#overall-status'), 'Ready');
  assert.equal(await page.evaluate(() => document.getElementById('empty-state').style.display), '');
  assert.equal(await page.evaluate(() => document.getElementById('check-all').checked), false);
  assert.deepEqual(await page.evaluate(() => [app.jobTable.selectedJobId, app.jobTable.checkedJobs.size,
    document.getElementById('inp-start-frame').value, document.getElementById('lbl-frame-range-hint').textContent]),
  [null, 0, '', 'Select a file to see max frames']);
}));

// The statuses that decide which rows a start leaves alone are those of the list as it is at the
// press, not of the last poll (here no poll runs on its own: the clock stands still). Start Convert
// leaves out a ticked row that is running now, and takes one that has ended since the poll;
// Convert All gives the panel's settings to a row that has ended since the poll.
test('Start Convert and Convert All decide by the list as it is at the press', () => withPage({
  page: {
    clock: true,
    stubs: storeStubs([
      row({ job_id: 'job-1', file_name: 'one.swf', status: 'Pending' }),
      row({ job_id: 'job-2', file_name: 'two.swf', status: 'Running', progress: 40 }),
      row({ job_id: 'job-3', file_name: 'three.swf', status: 'Paused', progress: 20 }),
    ]),
  },
}, async (page) => {
  await page.waitForFunction(() => document.querySelectorAll('#file-list tr').length === 3);
  const sent = async () => (await calls(page)).filter((c) => ['update_job_settings', 'start_jobs', 'start_all_jobs'].includes(c.command))
    .map((c) => [c.command, c.args?.jobId ?? c.args?.jobIds ?? null]);
  await page.click('#check-all');
  // Since the poll, job-1 was started elsewhere and job-2 ended.
  await page.evaluate(() => { window.__jobList[0].status = 'Running'; window.__jobList[1].status = 'Completed'; window.__calls.length = 0; });
  await page.evaluate(() => app.startSelected());
  assert.deepEqual(await sent(), [['update_job_settings', 'job-2'], ['start_jobs', ['job-2']]]);

  // Every ticked row runs now: nothing is sent.
  await page.evaluate(async () => { await app.jobTable.refresh(); window.__calls.length = 0; await app.startSelected(); });
  assert.deepEqual(await sent(), []);

  // The page last saw all three active; job-1 and job-3 have ended since.
  await page.evaluate(async () => {
    await app.jobTable.refresh();
    window.__jobList[0].status = 'Completed';
    window.__jobList[2].status = 'Cancelled';
    window.__calls.length = 0;
    await app.startAll();
  });
  assert.deepEqual(await sent(), [['update_job_settings', 'job-1'], ['update_job_settings', 'job-3'], ['start_all_jobs', null]]);
}));
