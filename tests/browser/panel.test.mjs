// The control panel in Debian's Chromium against the real agent program, the
// way a user works it: load, change, save, reload; in German; a foreign page
// that tries to save; and a public page that launches an application.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { createHash, createSign, X509Certificate } from 'node:crypto';
import { mkdirSync, mkdtempSync, readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { createServer as createTlsServer } from 'node:https';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, test } from 'node:test';

import { chromium } from 'playwright-core';

const agentProgram = required('VEL_AGENT');
const listenerIdentity = required('VEL_TLS_IDENTITY');
// Empty when the build checks packages against a key of its own.
const signingKey = process.env.VEL_SIGNING_KEY;
const artifactsDir = required('VEL_ARTIFACTS_DIR');
const chromiumPath = process.env.VEL_CHROMIUM || '/usr/bin/chromium';
mkdirSync(artifactsDir, { recursive: true });

function required(name) {
  const value = process.env[name];
  if (!value)
    throw new Error(`${name} is not set`);
  return value;
}

// Chromium trusts the agent's listener by its public key only.
function listenerKeyHash() {
  const pem = readFileSync(listenerIdentity, 'utf8');
  const first = pem.match(/-----BEGIN CERTIFICATE-----[^-]+-----END CERTIFICATE-----/);
  assert.ok(first, `no certificate in ${listenerIdentity}`);
  const spki = new X509Certificate(first[0]).publicKey.export({ type: 'spki', format: 'der' });
  return createHash('sha256').update(spki).digest('base64');
}

const agents = [];
after(() => Promise.all(agents.map((agent) => agent.stop())));

async function startAgent(lang) {
  const logDir = mkdtempSync(join(tmpdir(), 'vel-log-'));
  const env = { ...process.env, LANG: lang, VELMARION_HELPER_ALTERNATE_LOG_PATH_OSX: logDir,
                VELMARION_HELPER_DISABLE_CRASH_REPORTS: '1' };
  for (const name of ['LC_ALL', 'LC_MESSAGES', 'LANGUAGE'])
    delete env[name];
  const child = spawn(agentProgram, [], { env, stdio: 'ignore' });
  const exited = once(child, 'exit');
  const agent = {
    logFile: join(logDir, 'VelmarionHelper.log'),
    stop() {
      child.kill('SIGTERM');
      return exited;
    },
  };
  agents.push(agent);
  for (let waited = 0; waited < 20000; waited += 100) {
    let log = '';
    try { log = readFileSync(agent.logFile, 'utf8'); } catch { /* not written yet */ }
    const listening = log.match(/Listening on port (127\.0\.0\.1:\d+)/);
    if (listening) {
      agent.base = `https://${listening[1]}`;
      return agent;
    }
    assert.equal(child.exitCode, null, 'the agent ended before it listened');
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  throw new Error('the agent did not listen within 20 s');
}

async function openBrowser(locale, extraArgs = []) {
  const context = await chromium.launchPersistentContext(mkdtempSync(join(tmpdir(), 'vel-chromium-')), {
    executablePath: chromiumPath,
    headless: true,
    locale,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
           '--disable-sync', '--no-first-run', `--ignore-certificate-errors-spki-list=${listenerKeyHash()}`,
           ...extraArgs],
  });
  context.setDefaultTimeout(10000);
  return context;
}

async function openPanel(context, agent) {
  const page = context.pages()[0] || await context.newPage();
  await page.goto(`${agent.base}/`);
  await page.locator('button[type="submit"]:enabled').waitFor();
  return page;
}

async function shownSettings(page) {
  return {
    includeBetaBuilds: await page.locator('#includeBetaBuilds').isChecked(),
    updateUrlOverride: await page.locator('#updateUrlOverride').inputValue(),
    updateInterval: await page.locator('#updateInterval').inputValue(),
    logLevel: await page.locator('#logLevel').inputValue(),
  };
}

const english = await startAgent('en_US.UTF-8');
const chosen = { includeBetaBuilds: true, updateUrlOverride: 'https://feed.example.test/release.xml',
                 updateInterval: '30', logLevel: '6' };

test('a user reads, changes and saves the settings', async () => {
  const context = await openBrowser('en-US');
  try {
    const page = await openPanel(context, english);
    await page.getByRole('heading', { level: 1, name: 'Velmarion Helper Control Panel' }).waitFor();
    assert.equal(await page.locator('#version').textContent(), '1.2.1 (334)');
    assert.equal(await page.locator('#logLocation').textContent(), english.logFile);
    assert.deepEqual(await shownSettings(page),
                     { includeBetaBuilds: false, updateUrlOverride: '', updateInterval: '', logLevel: '4' });

    // Keyboard only: labels lead to the controls, Enter in a field saves.
    await page.getByLabel('Include Beta Builds').press('Space');
    await page.getByLabel('Update URL Override').fill(chosen.updateUrlOverride);
    await page.getByLabel('Log Level').selectOption(chosen.logLevel);
    await page.getByLabel('Update Interval').fill('10');
    await page.getByLabel('Update Interval').press('Enter');
    await page.getByRole('status').getByText('Helper settings updated.').waitFor();
    assert.deepEqual(await shownSettings(page), chosen, 'the answer shows the interval as stored');
    await page.screenshot({ path: join(artifactsDir, 'panel-desktop.png'), fullPage: true });

    await page.reload();
    await page.locator('button[type="submit"]:enabled').waitFor();
    assert.deepEqual(await shownSettings(page), chosen);

    await page.setViewportSize({ width: 375, height: 740 });
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth),
              'the panel fits a phone-wide screen');
    await page.screenshot({ path: join(artifactsDir, 'panel-phone.png'), fullPage: true });
  } finally {
    await context.close();
  }
});

test('a page of another origin can neither save nor read the settings', async () => {
  const target = `${english.base}/api/v1/config`;
  const foreign = createServer((request, response) => {
    response.setHeader('Content-Type', 'text/html');
    response.end(`<form method="post" action="${target}">
      <input name="updateUrlOverride" value="https://attacker.example.test/feed.xml">
      <input name="updateInterval" value="-1"><button>go</button></form>`);
  });
  await new Promise((resolve) => foreign.listen(0, '127.0.0.1', resolve));
  const context = await openBrowser('en-US');
  try {
    const page = await context.newPage();
    await page.goto(`http://127.0.0.1:${foreign.address().port}/`);
    const read = await page.evaluate((url) => fetch(url).then(() => 'read', () => 'refused'), target);
    assert.equal(read, 'refused');

    const [answer] = await Promise.all([page.waitForResponse(target), page.getByRole('button').click()]);
    assert.equal(answer.status(), 403);
    await page.waitForURL(target);
    assert.equal(await page.locator('body').innerText(), '403 Forbidden');

    const panel = await openPanel(context, english);
    assert.deepEqual(await shownSettings(panel), chosen);
  } finally {
    await context.close();
    foreign.close();
  }
});

async function listen(server) {
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return server.address().port;
}

// A launch manifest and its signed package, served over plain HTTP, with a
// count of the requests for each path.
async function serveApplication(name, program) {
  const signature = createSign('sha512').update(program)
    .sign(readFileSync(signingKey, 'utf8'), 'hex');
  const os = readFileSync('/etc/os-release', 'utf8').match(/^ID=("?)([^"\n]*)\1$/m)[2];
  const manifest = `<?xml version="1.0" encoding="UTF-8"?>
<helper version="1.0"><app name="${name}"><target os="${os}"><url>program.sh</url>
<md5>${createHash('md5').update(program).digest('hex')}</md5><signature>${signature}</signature></target></app></helper>
`;
  const requests = {};
  const server = createServer((request, response) => {
    requests[request.url] = (requests[request.url] || 0) + 1;
    response.end(request.url === '/manifest.xml' ? manifest : program);
  });
  const port = await listen(server);
  return { server, requests, manifestUrl: `http://127.0.0.1:${port}/manifest.xml` };
}

// A page as a public web site would serve it, under a name of its own, with
// `headers`; and a browser that takes it for one.
async function openPublicPage(headers, body, extraArgs = []) {
  const pem = readFileSync(listenerIdentity);
  const site = createTlsServer({ key: pem, cert: pem }, (request, response) => {
    response.setHeader('Content-Type', 'text/html');
    for (const [name, value] of Object.entries(headers))
      response.setHeader(name, value);
    response.end(body);
  });
  const port = await listen(site);
  const context = await openBrowser('en-US', ['--host-resolver-rules=MAP page.test 127.0.0.1',
                                              `--ip-address-space-overrides=127.0.0.1:${port}=public`, ...extraArgs]);
  return { site, context, origin: `https://page.test:${port}` };
}

const logCount = (agent, text) => readFileSync(agent.logFile, 'utf8').split(text).length - 1;

const launchUrl = (application, app, taskId) => `${english.base}/api/v1/launch?app=${app}`
  + `&url=${encodeURIComponent(application.manifestUrl)}&cla=x&heartbeat=0&taskId=${encodeURIComponent(taskId)}`;

test('a public page launches with the user\'s consent only, and never by navigation',
     { skip: !signingKey && 'no signing key for test packages in this build' }, async () => {
  const application = await serveApplication('Consented', '#!/bin/sh\necho "consented $*"\n');
  const { site, context, origin: pageOrigin } = await openPublicPage({}, '<p>a public page</p>');
  const taskId = 'page/7';
  const task = `${english.base}/api/v1/tasks/${encodeURIComponent(taskId)}`;
  const launch = launchUrl(application, 'Consented', taskId);
  const launchesRequested = () => logCount(english, 'Launch requested');
  const fetchJson = (url) => fetch(url).then((answer) => answer.json(), () => 'refused');
  try {
    const page = await context.newPage();
    await page.goto(`${pageOrigin}/`);
    // Without the user's consent Chromium keeps a public page's scripts off
    // this machine.
    assert.equal(await page.evaluate(fetchJson, launch), 'refused');

    // A navigation needs no consent; the agent refuses it and starts nothing.
    const launches = launchesRequested();
    const [answer] = await Promise.all([page.waitForResponse(launch),
                                        page.evaluate((url) => { location.href = url; }, launch)]);
    assert.equal(answer.status(), 403);
    assert.equal(await page.locator('body').innerText(), '403 Forbidden');
    assert.equal(launchesRequested(), launches);
    assert.deepEqual(application.requests, {});

    // With consent, the page's script launches and follows its task.
    const browser = await context.newCDPSession(page);
    await browser.send('Browser.grantPermissions', { origin: pageOrigin, permissions: ['loopbackNetwork'] });
    await page.goto(`${pageOrigin}/`);
    assert.deepEqual(await page.evaluate(fetchJson, launch), { data: { code: 0, taskId } });
    assert.deepEqual(await page.evaluate(fetchJson, `${task}/heartbeat`), { data: { code: 0, msg: 'Success' } });
    let status;
    for (let waited = 0; waited < 10000 && status?.stdout !== 'consented x\n'; waited += 100) {
      await new Promise((resolve) => setTimeout(resolve, 100));
      status = await page.evaluate(fetchJson, task);
    }
    assert.equal(status.stdout, 'consented x\n');
    assert.equal(status.taskId, taskId);
  } finally {
    await context.close();
    site.close();
    application.server.close();
  }
});

test('a public page\'s reports launch nothing',
     { skip: !signingKey && 'no signing key for test packages in this build' }, async () => {
  const application = await serveApplication('Reported', '#!/bin/sh\necho "reported $*"\n');
  // The browser sends the page's CSP violation report to the launch route,
  // asking no one. The switch shortens its minute between deliveries of
  // reports to a tenth of a second.
  const { site, context, origin } = await openPublicPage(
    { 'Reporting-Endpoints': `agent="${launchUrl(application, 'Reported', 'reported')}"`,
      'Content-Security-Policy': "img-src 'none'; report-to agent" },
    '<img src="/blocked.png">', ['--short-reporting-delay']);
  const refused = "Refused a browser's report upload";
  const refusals = logCount(english, refused);
  const launches = logCount(english, 'Launch requested');
  try {
    const page = await context.newPage();
    await page.goto(`${origin}/`);
    for (let waited = 0; waited < 10000 && logCount(english, refused) === refusals
         && logCount(english, 'Launch requested') === launches; waited += 100)
      await new Promise((resolve) => setTimeout(resolve, 100));
    assert.ok(logCount(english, refused) > refusals, 'the agent refused the report');
    assert.equal(logCount(english, 'Launch requested'), launches);
    assert.deepEqual(application.requests, {});
  } finally {
    await context.close();
    site.close();
    application.server.close();
  }
});

test('a German user sees the German labels', async () => {
  await english.stop();
  const german = await startAgent('de_DE.UTF-8');
  const context = await openBrowser('de-DE');
  try {
    const page = await openPanel(context, german);
    await page.getByRole('heading', { level: 1, name: 'Velmarion Helper Einstellungen' }).waitFor();
    await page.getByLabel('Vorabversionen berücksichtigen').waitFor();
    await page.getByLabel('Update URL überschreiben').waitFor();
    await page.getByLabel('Update Intervall').waitFor();
    await page.getByRole('button', { name: 'Einstellungen speichern' }).waitFor();
    assert.equal(await page.title(), 'Velmarion Helper Einstellungen');
    await page.screenshot({ path: join(artifactsDir, 'panel-german.png'), fullPage: true });
  } finally {
    await context.close();
  }
});
