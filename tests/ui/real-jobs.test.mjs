// The job list over the real job and import commands with corpus movies: names, frames and
// stage sizes from the probe, the compatibility cell from the analysis, a hostile file name
// shown as text, and the panel's settings saved for every ticked job before the start (read
// back with get_job_detail).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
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
      const job = app.jobs.find((j) => j.job_id === tr.dataset.jobId);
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
    const ids = await page.evaluate(() => app.jobs.map((j) => j.job_id));
    for (const id of ids) {
      const detail = await page.evaluate((jobId) => window.kestrel.core.invoke('get_job_detail', { jobId }), id);
      assert.equal(detail.settings.output_format, 'gif', id);
      assert.equal(detail.settings.start_frame, 0, id);
      assert.equal(detail.settings.end_frame, 5, id);
    }
    assert.deepEqual((await calls(page, 'update_job_settings')).filter((c) => c.error).map((c) => c.error), []);
    await page.evaluate(() => app.clearAll());
  } finally {
    await page.closeAll();
    await host.stop();
  }
});
