// The job list over the real job and import commands with corpus movies: names, frames and
// stage sizes from the probe, the compatibility cell from the analysis, a hostile file name
// shown as text, the panel's settings saved for every ticked job before the start (read back
// with get_job_detail), the runs through the real FFmpeg to their output files, and every job
// action confirmed by the polled list.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { launchBrowser, startHost, openPage, waitForStartup, calls, screenshot, corpusDir } from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const manifest = JSON.parse(fs.readFileSync(path.join(corpusDir, 'MANIFEST.json'), 'utf8'));
const HOSTILE_NAME = '<img src=x onerror="window.__xss=1">.swf';

test('corpus movies added through the real commands, then started with the panel settings', async () => {
  const host = await startHost();
  const page = await openPage(browser, host, {});
  try {
    await waitForStartup(page);
    const folder = path.join(host.dirs.home, 'movies');
    fs.mkdirSync(folder, { recursive: true });
    const movies = [
      ['swf/shumway/examples/timeline/Simple.swf', 'Simple.swf'],
      ['swf/gnash/testsuite/movies.all/tic_tac2.swf', 'tic_tac2.swf'],
      ['swf/open-flash-db-movies/morph-rotating-square/main.swf', HOSTILE_NAME],
    ].map(([rel, name]) => {
      const entry = manifest.find((m) => m.path === rel);
      const target = path.join(folder, name);
      fs.copyFileSync(path.join(corpusDir, rel), target);
      const [xmin, xmax, ymin, ymax] = entry.rect_twips;
      return { name, target, frames: entry.frame_count, dims: `${Math.round((xmax - xmin) / 20)}x${Math.round((ymax - ymin) / 20)}` };
    });

    await page.evaluate((paths) => { window.__dialogAnswers.push(paths); }, movies.map((m) => m.target));
    await page.evaluate(() => app.addFiles());
    await page.waitForFunction(() => document.querySelectorAll('#file-list tr').length === 3);
    const rows = await page.evaluate(() => [...document.querySelectorAll('#file-list tr')].map((tr) => {
      const job = app.jobTable.jobs.find((j) => j.job_id === tr.dataset.jobId);
      return {
        name: tr.querySelector('.col-name').textContent,
        frames: tr.querySelector('.col-frames').textContent,
        dims: tr.querySelector('.col-dims').textContent,
        compat: tr.querySelector('.col-compat').textContent,
        checked: tr.querySelector('input').checked,
        score: job.compat_score,
        convertible: job.is_convertible,
      };
    }));
    movies.forEach((m, i) => {
      assert.equal(rows[i].name, m.name);
      assert.equal(rows[i].frames, String(m.frames), m.name);
      assert.equal(rows[i].dims, m.dims, m.name);
      assert.equal(rows[i].checked, true);
      const verdict = rows[i].convertible && rows[i].score >= 70 ? 'Recommended' : (rows[i].convertible ? 'Try anyway' : 'Not recommended');
      assert.equal(rows[i].compat, verdict, `${m.name}: score ${rows[i].score}, convertible ${rows[i].convertible}`);
    });
    assert.equal(await page.evaluate(() => window.__xss), undefined);
    await screenshot(page, 'real-jobs-light');

    await page.selectOption('#sel-format', 'gif');
    await page.fill('#inp-start-frame', '1');
    await page.fill('#inp-end-frame', '5');
    await page.click('#btn-start-convert');
    await page.waitForFunction(() => window.__calls.some((c) => c.command === 'start_jobs' && ('result' in c || 'error' in c)));
    const ids = await page.evaluate(() => app.jobTable.jobs.map((j) => j.job_id));
    for (const id of ids) {
      const detail = await page.evaluate((jobId) => window.kestrel.core.invoke('get_job_detail', { jobId }), id);
      assert.equal(detail.settings.output_format, 'gif', id);
      assert.equal(detail.settings.start_frame, 0, id);
      assert.equal(detail.settings.end_frame, 5, id);
    }
    assert.deepEqual((await calls(page, 'update_job_settings')).filter((c) => c.error).map((c) => c.error), []);

    // The polls carry the runs to their end; each row then names its output file, which holds
    // the five frames of the range.
    await page.waitForFunction(() => document.getElementById('overall-status').textContent === 'All 3 files converted successfully',
      null, { timeout: 120000 });
    const done = await page.evaluate(() => [...document.querySelectorAll('#file-list tr')].map((tr) => ({
      status: tr.querySelector('.col-status').textContent,
      shown: tr.querySelector('.col-progress').textContent,
      output: tr.querySelector('.col-progress').firstElementChild.title,
    })));
    for (const [i, row] of done.entries()) {
      assert.equal(row.status, 'Completed', movies[i].name);
      assert.equal(row.shown, path.basename(row.output));
      assert.match(row.shown, /\.gif$/);
      const probe = execFileSync('ffprobe', ['-v', 'error', '-count_frames', '-select_streams', 'v:0',
        '-show_entries', 'stream=nb_read_frames', '-of', 'csv=p=0', row.output], { encoding: 'utf8' });
      assert.equal(probe.trim(), '5', row.output);
    }
    assert.equal(await page.textContent('#overall-percent'), '100%');
    assert.equal(await page.evaluate(() => window.__xss), undefined);
    await page.evaluate(() => app.setTheme('dark'));
    await screenshot(page, 'real-jobs-done-dark');
    await page.evaluate(() => app.clearAll());
  } finally {
    await page.closeAll();
    await host.stop();
  }
});

// Every job action over the real commands: a start that holds an encoder (a stand-in FFmpeg
// that sleeps without reading its input, named through the settings), pause and resume, a
// removal the job layer refuses while the job runs, a cancel that ends the encoder, the removal
// afterwards, Open Output Folder reaching the system's opener and Clear All. Each action is confirmed by what the next polls show.
test('job actions over the real commands, each confirmed by the polled list', async () => {
  const tools = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrel-ui-tools-'));
  const pids = path.join(tools, 'encoder.pids');
  const script = (file, body) => { fs.writeFileSync(path.join(tools, file), `#!/bin/sh\n${body}\n`, { mode: 0o755 }); };
  // The encoder listing is answered at once, and so is a sound extraction (-vn: the preview's,
  // when a highlighted movie has sound), which fails; an encoder records its pid and sleeps in
  // its place.
  script('ffmpeg', `case "$*" in *-encoders*) exit 0;; *' -vn '*) exit 1;; esac\necho $$ >> '${pids}'\nexec sleep 600`);
  const output = path.join(tools, 'out', 'nested');
  const host = await startHost({
    settings: {
      output_dir: output, default_format: 'mp4', default_quality: 80, max_concurrent_jobs: 2,
      ffmpeg_path: path.join(tools, 'ffmpeg'), recent_files: [], last_import_dir: null,
    },
  });
  const page = await openPage(browser, host, {});
  const status = (name) => page.evaluate((n) => [...document.querySelectorAll('#file-list tr')]
    .find((tr) => tr.querySelector('.col-name').textContent === n)?.querySelector('.col-status').textContent, name);
  const waitStatus = (name, want) => page.waitForFunction(([n, w]) => [...document.querySelectorAll('#file-list tr')]
    .some((tr) => tr.querySelector('.col-name').textContent === n && tr.querySelector('.col-status').textContent === w), [name, want]);
  const menu = async (group, label) => {
    await page.hover(`[data-menu=${group}] .menu-title`);
    await page.click(`[data-menu=${group}] >> text=${label}`);
    await page.mouse.move(640, 780);  // off the menu bar, so the menu closes
  };
  const alive = (pid) => { try { process.kill(pid, 0); return true; } catch (_) { return false; } };
  try {
    await waitForStartup(page);
    const folder = path.join(host.dirs.home, 'movies');
    fs.mkdirSync(folder, { recursive: true });
    const movies = ['swf/shumway/examples/timeline/Simple.swf', 'swf/gnash/testsuite/movies.all/tic_tac2.swf'].map((rel) => {
      const target = path.join(folder, path.basename(rel));
      fs.copyFileSync(path.join(corpusDir, rel), target);
      return target;
    });
    await page.evaluate((paths) => { window.__dialogAnswers.push(paths); }, movies);
    await page.evaluate(() => app.addFiles());
    await page.waitForFunction(() => document.querySelectorAll('#file-list tr').length === 2);

    // Start Convert with only the first row ticked: that job runs, the other stays pending.
    await page.locator('#file-list tr >> nth=1').locator('input[type=checkbox]').uncheck();
    await page.click('#btn-start-convert');
    await waitStatus('Simple.swf', 'Running');
    assert.equal(await status('tic_tac2.swf'), 'Pending');
    await page.waitForFunction(() => document.getElementById('overall-status').textContent.startsWith('Converting...'));
    await page.waitForFunction(() => window.__calls.some((c) => c.command === 'start_jobs' && 'result' in c));
    // The run starts its encoder after the job shows Running.
    while (!fs.existsSync(pids) || !fs.readFileSync(pids, 'utf8').includes('\n')) await new Promise((r) => setTimeout(r, 20));
    const [encoder] = fs.readFileSync(pids, 'utf8').trim().split('\n').map(Number);
    assert.ok(alive(encoder), 'the encoder runs');

    // Pause and resume from the Convert menu.
    await menu('convert', 'Pause');
    await waitStatus('Simple.swf', 'Paused');
    await menu('convert', 'Resume');
    await waitStatus('Simple.swf', 'Running');

    // Removing the running job is refused by the job layer; the page says so only on its console.
    await page.click('.toolbar .tool-btn >> nth=1');
    await page.waitForFunction(() => window.__calls.some((c) => c.command === 'remove_job' && 'error' in c));
    assert.equal((await calls(page, 'remove_job'))[0].error, 'Job error: Cannot remove a running job. Cancel it first.');
    assert.ok(page.consoleLines.some((l) => l.startsWith('error: Failed to remove job:')));
    assert.equal(await status('Simple.swf'), 'Running');

    // Cancel ends the run and its encoder.
    await menu('convert', 'Cancel');
    await waitStatus('Simple.swf', 'Cancelled');
    const cancelled = await page.evaluate(() => document.querySelector('#file-list tr .col-progress').textContent);
    assert.equal(cancelled, 'Cancelled');
    while (alive(encoder)) await new Promise((r) => setTimeout(r, 50));

    // Now the removal goes through, and the remaining row is highlighted.
    await page.click('.toolbar .tool-btn >> nth=1');
    await page.waitForFunction(() => document.querySelectorAll('#file-list tr').length === 1);
    assert.equal(await page.evaluate(() => document.querySelector('#file-list tr.selected .col-name').textContent), 'tic_tac2.swf');
    assert.deepEqual((await page.evaluate(() => window.kestrel.core.invoke('get_jobs'))).map((j) => j.file_name), ['tic_tac2.swf']);

    // Open Output Folder creates the folder and hands it to the system's opener.
    await menu('tools', 'Open Output Folder');
    await page.waitForFunction(() => window.__calls.some((c) => c.command === 'open_output_folder' && 'result' in c));
    assert.deepEqual(await host.opened(), [output]);
    assert.ok(fs.statSync(output).isDirectory());

    await page.click('.toolbar .tool-btn >> nth=2');
    await page.waitForFunction(() => document.querySelectorAll('#file-list tr').length === 0);
    assert.deepEqual(await page.evaluate(() => window.kestrel.core.invoke('get_jobs')), []);
  } finally {
    await page.closeAll();
    await host.stop();
    fs.rmSync(tools, { recursive: true, force: true });
  }
});
