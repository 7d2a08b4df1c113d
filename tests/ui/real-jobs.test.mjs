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

// Copies corpus movies into `folder` under their own names and answers the next file dialog with
// them; resolves once the page lists `rows` jobs.
async function addCorpusMovies(page, folder, rels, rows) {
  fs.mkdirSync(folder, { recursive: true });
  const paths = rels.map((rel) => {
    const target = path.join(folder, path.basename(rel));
    fs.copyFileSync(path.join(corpusDir, rel), target);
    return target;
  });
  await page.evaluate((p) => { window.__dialogAnswers.push(p); }, paths);
  await page.evaluate(() => app.addFiles());
  await page.waitForFunction((n) => app.jobTable.jobs.length === n, rows);
}

// Asks for the job list every 40 ms, straight from the host (not through the page's own poll),
// until every job has ended and every start_jobs call has been answered; answers each sample
// as the jobs' ids, statuses and current frames.
function watchJobs(page) {
  return page.evaluate(async () => {
    const samples = [];
    const ended = (j) => ['Completed', 'Failed', 'Cancelled'].includes(j.status);
    for (;;) {
      const jobs = await window.kestrel.core.invoke('get_jobs');
      samples.push(jobs.map((j) => ({ id: j.job_id, status: j.status, frame: j.current_frame, error: j.error })));
      const starts = window.__calls.filter((c) => c.command === 'start_jobs');
      if (jobs.every(ended) && starts.every((c) => 'result' in c || 'error' in c)) return samples;
      await new Promise((resolve) => setTimeout(resolve, 40));
    }
  });
}

const ACID_LARGE = 'swf/shumway/test/swfs/acid/acid-large.swf';
const SIMPLE = 'swf/shumway/examples/timeline/Simple.swf';

// Regression: rows are ticked when they are added, so the row of a running conversion was still
// ticked when a new movie was added and Start Convert pressed; the page sent it along, and the
// start restarted it from frame 0 (its log saying "Cancelled by user") or, at a limit of 1,
// converted it a second time once it had ended (acid-large.mp4 and acid-large_1.mp4). The running
// job is now left out of the update and the start: its frame never goes back, it ends Completed
// and it leaves exactly one output. The encoder is the real FFmpeg reading the frames at the
// movie's own rate (60 a second here), so the conversion is still running when the button is
// pressed on any machine.
// The real FFmpeg, made to read the frames at the movie's own rate, in a new folder; answers the
// folder and the program.
function pacedFfmpeg() {
  const tools = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrel-ui-paced-'));
  const ffmpeg = path.join(tools, 'ffmpeg');
  fs.writeFileSync(ffmpeg, '#!/bin/sh\ncase "$*" in *"-f rawvideo -pix_fmt rgba"*"-i pipe:0"*) exec ffmpeg -re "$@";; esac\n'
    + 'exec ffmpeg "$@"\n', { mode: 0o755 });
  return { tools, ffmpeg };
}

for (const limit of [1, 2]) {
  test(`Start Convert at a limit of ${limit} leaves a running conversion alone`, async () => {
    const { tools, ffmpeg } = pacedFfmpeg();
    const output = path.join(tools, 'out');
    const host = await startHost({
      settings: {
        output_dir: output, default_format: 'mp4', default_quality: 80, max_concurrent_jobs: limit,
        ffmpeg_path: ffmpeg, recent_files: [], last_import_dir: null,
      },
    });
    const page = await openPage(browser, host, {});
    try {
      await waitForStartup(page);
      const folder = path.join(host.dirs.home, 'movies');
      await addCorpusMovies(page, folder, [ACID_LARGE], 1);
      const [running] = await page.evaluate(() => app.jobTable.jobs.map((j) => j.job_id));
      await page.click('#btn-start-convert');
      // Under way: some frames made.
      const before = await page.evaluate(async (id) => {
        for (;;) {
          const job = (await window.kestrel.core.invoke('get_jobs')).find((j) => j.job_id === id);
          if (job.status === 'Running' && job.current_frame > 0) return job.current_frame;
          await new Promise((resolve) => setTimeout(resolve, 40));
        }
      }, running);

      await addCorpusMovies(page, folder, [SIMPLE], 2);
      const added = await page.evaluate((id) => app.jobTable.jobs.find((j) => j.job_id !== id).job_id, running);
      assert.deepEqual(await page.evaluate(() => [...app.jobTable.checkedJobs]), [running, added], 'both rows ticked');
      await page.click('#btn-start-convert');
      const samples = await watchJobs(page);

      const trail = samples.map((s) => s.find((j) => j.id === running));
      // The statuses it passed through, each once in a row.
      const statuses = trail.map((t) => t.status).filter((s, i, all) => i === 0 || s !== all[i - 1]).join(' ');
      assert.equal(statuses, 'Running Completed', 'the running job only ran on to its end');
      let frame = before;
      for (const t of trail) {
        assert.ok(t.frame >= frame, `the running job's frame went back from ${frame} to ${t.frame}`);
        frame = t.frame;
      }
      assert.equal(trail.at(-1).error, null);
      assert.equal(samples.at(-1).find((j) => j.id === added).status, 'Completed');
      const second = (await calls(page, 'start_jobs')).at(-1);
      assert.deepEqual(second.args, { jobIds: [added] });
      assert.deepEqual((await calls(page, 'update_job_settings')).map((c) => c.args.jobId), [running, added]);
      assert.deepEqual(fs.readdirSync(output).sort(), ['Simple.mp4', 'acid-large.mp4']);
    } finally {
      await page.closeAll();
      await host.stop();
      fs.rmSync(tools, { recursive: true, force: true });
    }
  });
}

// Regression: a second press while Convert All's batch waited for places started a second batch
// over the same waiting jobs, so each was converted twice (m2.mp4 and m2_1.gif) or restarted while
// it ran; and a movie deleted after it was added left its row Pending for good. Here, at a limit
// of 1, Convert All is pressed, then, while the first movie converts, the format is changed and
// Convert All and Start Convert are pressed again with every row still ticked. The running job runs
// on to its end; the waiting ones run once each, with the new format; the deleted movie's row fails
// with the cause, and the batch goes on past it.
test('pressing Convert All and Start Convert while a batch waits converts each job once', async () => {
  const { tools, ffmpeg } = pacedFfmpeg();
  const output = path.join(tools, 'out');
  const host = await startHost({
    settings: {
      output_dir: output, default_format: 'mp4', default_quality: 80, max_concurrent_jobs: 1,
      ffmpeg_path: ffmpeg, recent_files: [], last_import_dir: null,
    },
  });
  const page = await openPage(browser, host, {});
  const settled = (command) => page.evaluate((c) => window.__calls.filter((call) => call.command === c
    && ('result' in call || 'error' in call)).length, command);
  try {
    await waitForStartup(page);
    const folder = path.join(host.dirs.home, 'movies');
    fs.mkdirSync(folder, { recursive: true });
    const names = ['m1', 'gone', 'm2', 'm3'];
    const movies = names.map((name) => {
      const target = path.join(folder, `${name}.swf`);
      fs.copyFileSync(path.join(corpusDir, SIMPLE), target);
      return target;
    });
    await page.evaluate((p) => { window.__dialogAnswers.push(p); }, movies);
    await page.evaluate(() => app.addFiles());
    await page.waitForFunction((n) => app.jobTable.jobs.length === n, names.length);
    fs.rmSync(movies[1]);
    const ids = await page.evaluate(() => app.jobTable.jobs.map((j) => j.job_id));

    await page.click('#btn-convert-all');
    await page.evaluate(async (id) => {
      for (;;) {
        const job = (await window.kestrel.core.invoke('get_jobs')).find((j) => j.job_id === id);
        if (job.status === 'Running' && job.current_frame > 0) return;
        await new Promise((resolve) => setTimeout(resolve, 40));
      }
    }, ids[0]);
    await page.selectOption('#sel-format', 'gif');
    await page.click('#btn-convert-all');
    // The second batch finds every job waiting in the first and answers at once.
    await page.waitForFunction(() => window.__calls.some((c) => c.command === 'start_all_jobs' && ('result' in c || 'error' in c)));
    await page.click('#btn-start-convert');
    const samples = await watchJobs(page);
    await page.waitForFunction(() => window.__calls.filter((c) => c.command === 'start_all_jobs').every((c) => 'result' in c || 'error' in c));
    assert.equal(await settled('start_all_jobs'), 2);

    const statuses = (id) => samples.map((s) => s.find((j) => j.id === id).status)
      .filter((st, i, all) => i === 0 || st !== all[i - 1]).join(' ');
    assert.equal(statuses(ids[0]), 'Running Completed', 'the running job only ran on to its end');
    for (const [i, id] of ids.entries()) {
      if (i !== 1) assert.match(statuses(id), /^(Pending )?Running Completed$/, names[i]);
    }
    assert.deepEqual(fs.readdirSync(output).sort(), ['m1.mp4', 'm2.gif', 'm3.gif']);

    await page.evaluate(() => app.jobTable.refresh());
    const gone = await page.evaluate((id) => {
      const tr = document.querySelector(`#file-list tr[data-job-id="${id}"]`);
      return { status: tr.querySelector('.col-status').textContent, shown: tr.querySelector('.col-progress').textContent,
        tip: tr.querySelector('.col-progress').firstElementChild.title };
    }, ids[1]);
    assert.deepEqual(gone, { status: 'Failed', shown: 'Error', tip: 'IO error: No such file or directory (os error 2)' });
    assert.equal(await page.textContent('#overall-status'), '3 completed, 1 failed');
    assert.equal(await page.textContent('#overall-percent'), '100%');
    await screenshot(page, 'real-jobs-two-presses');
  } finally {
    await page.closeAll();
    await host.stop();
    fs.rmSync(tools, { recursive: true, force: true });
  }
});

// Regression: Convert All decided by the last poll, up to a second old, which rows were running.
// A job that had ended a moment before the click was still shown running, so it was given no new
// settings, and the start reran it with its old format under a growing name (sound1_1.mp4, then
// sound1_1_1.mp4). Convert All now reads the list afresh. Here it is pressed the moment the last
// job is seen to end (the page asks the host back to back, so within a few milliseconds), three
// times with a new format each time: every output has the format asked for, and nothing else is
// written.
test('Convert All pressed right after the last job ended gives every job the format asked for', async (t) => {
  const output = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrel-ui-rounds-'));
  const host = await startHost({
    settings: {
      output_dir: output, default_format: 'mp4', default_quality: 80, max_concurrent_jobs: 2,
      ffmpeg_path: null, recent_files: [], last_import_dir: null,
    },
  });
  const page = await openPage(browser, host, {});
  // The format asked for, its extension and what ffprobe names its container.
  const rounds = [['mp4', 'mp4', 'mov,mp4,m4a,3gp,3g2,mj2'], ['gif', 'gif', 'gif'], ['flv', 'flv', 'flv'], ['avi', 'avi', 'avi']];
  try {
    await waitForStartup(page);
    await addCorpusMovies(page, path.join(host.dirs.home, 'movies'), [SIMPLE, 'swf/shumway/examples/audio/sound2.swf'], 2);
    // Waits for every job to end, then at once picks the format and presses Convert All; answers
    // the jobs as they ended and whether the page's own list still showed one running.
    const pressWhenEnded = (format) => page.evaluate(async (fmt) => {
      const active = (j) => j.status === 'Running' || j.status === 'Paused';
      let jobs;
      do jobs = await window.kestrel.core.invoke('get_jobs'); while (jobs.some(active));
      const stale = fmt !== null && app.jobTable.jobs.some(active);
      if (fmt !== null) {
        const select = document.getElementById('sel-format');
        select.value = fmt;
        select.dispatchEvent(new Event('change'));
        const settled = () => window.__calls.filter((c) => c.command === 'start_all_jobs' && ('result' in c || 'error' in c)).length;
        const before = settled();
        document.getElementById('btn-convert-all').click();
        while (settled() === before) await new Promise((resolve) => setTimeout(resolve, 10));
      }
      return { jobs, stale };
    }, format);
    const finished = [];
    let stale = 0;
    for (const [format] of rounds) {
      const pressed = await pressWhenEnded(format);
      finished.push(pressed.jobs);
      if (pressed.stale) stale += 1;
    }
    finished.push((await pressWhenEnded(null)).jobs);
    t.diagnostic(`the page's own list still showed a job running at ${stale} of the ${rounds.length - 1} presses after a run`);

    const written = [];
    rounds.forEach(([format, ext, container], i) => {
      for (const job of finished[i + 1]) {
        const what = `${job.file_name}, round ${i + 1} (${format})`;
        assert.equal(job.status, 'Completed', what);
        assert.equal(path.extname(job.output_path), `.${ext}`, `${what}: ${job.output_path}`);
        const probe = execFileSync('ffprobe', ['-v', 'error', '-show_entries', 'format=format_name', '-of', 'default=noprint_wrappers=1:nokey=1',
          job.output_path], { encoding: 'utf8' });
        assert.equal(probe.trim(), container, `${what}: ${job.output_path}`);
        written.push(path.basename(job.output_path));
      }
    });
    assert.deepEqual(fs.readdirSync(output).sort(), written.sort(), 'no other output written');
  } finally {
    await page.closeAll();
    await host.stop();
    fs.rmSync(output, { recursive: true, force: true });
  }
});
