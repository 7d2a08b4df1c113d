// The About dialog and the update panel: its states with answers the test gives
// (window.__update holds the next ones), and the real update commands against a version
// manifest served on this machine.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { startHost, launchBrowser, openPage, calls, waitForStartup } from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const updateStubs = (queue) => `(() => { window.__update = ${JSON.stringify(queue)}; return {
  get_jobs: async () => [],
  check_app_update_cmd: () => {
    const next = (window.__update = window.__update || []).shift() || { result: {
      currentVersion: '1.0.0', latestVersion: '1.0.0', updateAvailable: false, downloadUrl: '', installerName: '' } };
    if (next.hold) return new Promise((resolve) => { window.__releaseCheck = () => resolve(next.result); });
    if (next.error) return Promise.reject(next.error);
    return Promise.resolve(next.result);
  },
  install_app_update: async () => { throw 'Download failed with HTTP 404 Not Found'; },
}; })()`;

const panel = (page) => page.evaluate(() => {
  const shown = (id) => document.getElementById(id).style.display !== 'none';
  const text = (id) => document.getElementById(id).textContent;
  return {
    about: text('about-current-version'),
    current: text('update-current-version'),
    latest: text('update-latest-version'),
    available: shown('update-available-msg'),
    upToDate: shown('update-uptodate-msg'),
    error: shown('update-error-msg') ? text('update-error-msg') : null,
    check: [text('btn-check-update'), document.getElementById('btn-check-update').disabled],
    install: shown('btn-install-update') ? [text('btn-install-update'), document.getElementById('btn-install-update').disabled] : null,
  };
});

test('About shows the version after a check, and the update panel follows each state', async () => {
  const host = await startHost();
  const newer = { currentVersion: '1.0.0', latestVersion: '<img src=x onerror="window.__xss=1">2.0', updateAvailable: true,
    downloadUrl: 'https://example.com/setup.exe', installerName: 'setup.exe' };
  const page = await openPage(browser, host, {
    stubs: updateStubs([{ error: 'offline' }, { result: newer, hold: true }, { error: 'HTTP client error: <b>tls</b>' }]),
  });
  try {
    await waitForStartup(page);
    await page.waitForFunction(() => window.__calls.some((c) => c.command === 'check_app_update_cmd' && 'error' in c));
    assert.deepEqual((await panel(page)).about, '\u2014', 'no version before a successful check');

    await page.hover('[data-menu=help] .menu-title');
    await page.click('[data-menu=help] >> text=About');
    await page.waitForFunction(() => typeof window.__releaseCheck === 'function');
    assert.deepEqual(await panel(page), { about: '\u2014', current: '\u2014', latest: 'Checking...', available: false,
      upToDate: false, error: null, check: ['Checking...', true], install: null });
    await page.evaluate(() => app.showAbout());
    assert.equal((await calls(page, 'check_app_update_cmd')).length, 2, 'no second check while one runs');
    await page.evaluate(() => window.__releaseCheck());
    await page.waitForFunction(() => !app.updateChecking);
    assert.deepEqual(await panel(page), { about: '1.0.0', current: '1.0.0', latest: newer.latestVersion, available: true,
      upToDate: false, error: null, check: ['Check for updates', false], install: ['Update now', false] });
    assert.equal(await page.locator('#modal-about img').count(), 0);

    // A failing check keeps the earlier answer and shows the error as text.
    await page.click('#btn-check-update');
    await page.waitForFunction(() => !app.updateChecking && app.updateError);
    const failed = await panel(page);
    assert.equal(failed.error, 'HTTP client error: <b>tls</b>');
    assert.equal(failed.latest, newer.latestVersion);
    assert.deepEqual(failed.install, ['Update now', false]);

    // Cancel in the confirmation sends nothing; OK sends the download address, whose failure shows.
    page.once('dialog', (d) => d.dismiss());
    await page.click('#btn-install-update');
    await page.waitForTimeout(100);
    assert.equal((await calls(page, 'install_app_update')).length, 0);
    let question = '';
    page.once('dialog', (d) => { question = d.message(); d.accept(); });
    await page.click('#btn-install-update');
    await page.waitForFunction(() => window.__calls.some((c) => c.command === 'install_app_update' && 'error' in c));
    assert.equal(question, `Download and install Tarnwick SWF Converter ${newer.latestVersion} now? The app will close during installation.`);
    assert.deepEqual((await calls(page, 'install_app_update'))[0].args, { downloadUrl: 'https://example.com/setup.exe' });
    const afterInstall = await panel(page);
    assert.equal(afterInstall.error, 'Download failed with HTTP 404 Not Found');
    assert.deepEqual([afterInstall.check, afterInstall.install], [['Check for updates', false], ['Update now', false]]);

    await page.evaluate(() => app.setLanguage('zh'));
    assert.deepEqual((await panel(page)).check, ['检查更新', false]);
    assert.equal((await panel(page)).error, 'Download failed with HTTP 404 Not Found');
    assert.equal(await page.evaluate(() => window.__xss), undefined);
    await page.click('#modal-about .modal-close');
    assert.equal(await page.evaluate(() => document.getElementById('modal-about').style.display), 'none');
  } finally {
    await page.closeAll();
    await host.stop();
  }
});

// About over the real update commands, against a version manifest served on this machine.
test('About over the real update check names the newer version from the site', async () => {
  const installer = 'TarnwickSWFConverter_Setup_2.1.0.exe';
  const requests = [];
  const site = http.createServer((req, res) => {
    requests.push(req.url);
    if (req.url === '/products/version.json') {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ Kestrel: '1.5.0', TarnwickSWFConverter: installer }));
    } else {
      res.writeHead(404);
      res.end();
    }
  });
  await new Promise((resolve) => site.listen(0, '127.0.0.1', resolve));
  const address = `http://127.0.0.1:${site.address().port}`;
  const host = await startHost({ env: { KESTREL_UPDATE_SITE: address } });
  const page = await openPage(browser, host, {});
  try {
    await waitForStartup(page);
    await page.evaluate(() => app.showAbout());
    await page.waitForFunction(() => window.__calls.filter((c) => c.command === 'check_app_update_cmd' && 'result' in c).length >= 1
      && !app.updateChecking);
    assert.deepEqual(await panel(page), { about: '1.0.0', current: '1.0.0', latest: '2.1.0', available: true,
      upToDate: false, error: null, check: ['Check for updates', false], install: ['Update now', false] });
    assert.equal(await page.evaluate(() => app.updateInfo.downloadUrl), `${address}/products/${installer}`);

    // The installer is missing on the site: the download's failure shows in the panel.
    page.once('dialog', (d) => d.accept());
    await page.click('#btn-install-update');
    await page.waitForFunction(() => window.__calls.some((c) => c.command === 'install_app_update' && 'error' in c));
    assert.equal((await panel(page)).error, (await calls(page, 'install_app_update'))[0].error);
    assert.match((await panel(page)).error, /404/);
    assert.ok(requests.includes(`/products/${installer}`), requests.join(' '));
  } finally {
    await page.closeAll();
    await host.stop();
    site.close();
  }
});
