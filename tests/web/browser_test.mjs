// The page in Debian's chromium, driven by puppeteer-core (which never downloads a
// browser of its own). Serves the built page from a local server and checks:
// - load: no console errors, no failed requests; a screenshot that is not blank;
// - worklet: an OfflineAudioContext at 44100 Hz running the worklet renders the first
//   30 s of the built-in piece and of seeded random preset variations: its float mix
//   equals songrender --float bit for bit, its 16-bit conversion songrender's bytes
//   (and the playing output, the 16-bit samples as floats, too);
// - drop: an invalid song image shows songrender's one-line message and the page
//   keeps playing; a valid dropped table plays;
// - download: "Download WAV" saves a file identical to songrender -o (whole pass).
//
//   node browser_test.mjs --page DIR --fixtures DIR --out DIR [--cases load,worklet,drop,download]
// The fixtures folder holds what tests/web/browser_test.py made with songrender:
// cases.json and the files it names.
import { createServer } from 'node:http';
import { readFile, mkdir, readdir } from 'node:fs/promises';
import { mkdtempSync } from 'node:fs';
import { join, extname, resolve } from 'node:path';
import { tmpdir } from 'node:os';
import puppeteer from 'puppeteer-core';

const args = Object.fromEntries(
  process.argv.slice(2).reduce((pairs, item, i, all) => (i % 2 === 0 ? [...pairs, [item.replace(/^--/, ''), all[i + 1]]] : pairs), []),
);
const pageDir = resolve(args.page);
const fixturesDir = resolve(args.fixtures);
const outDir = resolve(args.out);
const cases = (args.cases ?? 'load,worklet,drop,download').split(',');
const browserPath = args.browser ?? '/usr/bin/chromium';
const firefox = /firefox/.test(browserPath);

const types = { '.html': 'text/html', '.js': 'text/javascript', '.wasm': 'application/wasm', '.json': 'application/json' };

// A static server for the page (at /) and the fixtures (at /fixtures/).
function serve() {
  const server = createServer(async (request, response) => {
    const path = decodeURIComponent(new URL(request.url, 'http://x').pathname);
    const file = path.startsWith('/fixtures/') ? join(fixturesDir, path.slice(10)) : join(pageDir, path === '/' ? 'index.html' : path);
    try {
      const body = await readFile(file);
      response.writeHead(200, { 'Content-Type': types[extname(file)] ?? 'application/octet-stream' });
      response.end(body);
    } catch {
      response.writeHead(404);
      response.end();
    }
  });
  return new Promise((done) => server.listen(0, '127.0.0.1', () => done(server)));
}

class Failure extends Error {}
const check = (condition, message) => {
  if (!condition) throw new Failure(message);
};

async function openPage(browser, origin, problems) {
  const page = await browser.newPage();
  page.on('console', (message) => {
    if (message.type() === 'error') problems.push(`console error: ${message.text()}`);
  });
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  page.on('requestfailed', (request) => problems.push(`request failed: ${request.url()} ${request.failure()?.errorText}`));
  page.on('response', (response) => {
    if (response.status() >= 400) problems.push(`HTTP ${response.status()}: ${response.url()}`);
  });
  await page.setViewport({ width: 1000, height: 780 });
  await page.goto(`${origin}/`, { waitUntil: 'load' });
  await page.waitForSelector('body[data-ready="true"]', { timeout: 30000 });
  return page;
}

// Distinct colours in a screenshot, counted by the page from the PNG itself.
async function screenshot(page, name) {
  const path = join(outDir, name);
  const png = await page.screenshot({ path, type: 'png' });
  const colours = await page.evaluate(async (b64) => {
    const image = new Image();
    image.src = `data:image/png;base64,${b64}`;
    await image.decode();
    const canvas = new OffscreenCanvas(image.width, image.height);
    const context = canvas.getContext('2d');
    context.drawImage(image, 0, 0);
    const pixels = context.getImageData(0, 0, image.width, image.height).data;
    const seen = new Set();
    for (let i = 0; i < pixels.length; i += 4 * 7) seen.add((pixels[i] << 16) | (pixels[i + 1] << 8) | pixels[i + 2]);
    return seen.size;
  }, Buffer.from(png).toString('base64'));
  return { path, colours };
}

async function caseLoad(browser, origin) {
  const problems = [];
  const page = await openPage(browser, origin, problems);
  const title = await page.$eval('#title', (e) => e.textContent);
  const shot = await screenshot(page, 'page.png');
  // The dark theme follows the system's setting.
  const background = () => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  const light = await background();
  let dark = 'not emulated', darkShot = { path: 'none', colours: 0 };
  if (!firefox) {  // (WebDriver BiDi cannot emulate the setting)
    await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'dark' }]);
    dark = await background();
    darkShot = await screenshot(page, 'page-dark.png');
  }
  await page.close();
  check(problems.length === 0, problems.join('; '));
  check(title === 'Lanterns over the Water', `title is "${title}"`);
  check(shot.colours > 20, `the screenshot ${shot.path} is blank (${shot.colours} colours)`);
  check(firefox || (light !== dark && darkShot.colours > 20), `no dark theme (background ${light} and ${dark})`);
  return `loaded with no errors; title "${title}"; screenshots ${shot.path} (${shot.colours} colours), ` +
    `${darkShot.path} (dark: background ${dark})`;
}

// Renders `frames` frames with the worklet in an OfflineAudioContext and compares them
// in the page with the expected float mix and 16-bit output.
async function offlineRender(page, job, output) {
  return page.evaluate(async ({ job, output }) => {
    const load = async (name) => (name ? (await fetch(`/fixtures/${name}`)).arrayBuffer() : null);
    const [module, song, presets, expectedFloat, expectedPcm] = await Promise.all([
      (await fetch('songweb.wasm')).arrayBuffer(), load(job.song), load(job.presets), load(job.float), load(job.pcm),
    ]);
    const context = new OfflineAudioContext({ numberOfChannels: 2, length: job.frames, sampleRate: 44100 });
    await context.audioWorklet.addModule('worklet.js');
    const node = new AudioWorkletNode(context, 'song-processor', {
      numberOfInputs: 0, numberOfOutputs: 1, outputChannelCount: [2],
      processorOptions: { wasm: module, song, presets, looping: true, output },
    });
    node.connect(context.destination);
    const started = performance.now();
    const rendered = await context.startRendering();
    const seconds = (performance.now() - started) / 1000;
    const left = rendered.getChannelData(0);
    const right = rendered.getChannelData(1);
    const floats = new Float32Array(expectedFloat);
    const pcm = new Int16Array(expectedPcm);
    const convert = (x) => {  // the device's conversion: x * 4000, ties to even, clipped; NaN 0
      const s = Math.fround(x * 4000);
      if (Number.isNaN(s)) return 0;
      const c = Math.min(Math.max(s, -32768), 32767);
      const f = Math.floor(c);
      const d = c - f;
      return d > 0.5 || (d === 0.5 && f % 2 !== 0) ? f + 1 : f;
    };
    let floatDiffs = 0, pcmDiffs = 0, first = -1;
    const bits = new Uint32Array(1), view = new Float32Array(bits.buffer);
    const sameBits = (a, b) => {
      view[0] = a; const x = bits[0]; view[0] = b; return x === bits[0];
    };
    for (let i = 0; i < job.frames; ++i) {
      for (let c = 0; c < 2; ++c) {
        const value = c === 0 ? left[i] : right[i];
        const at = 2 * i + c;
        if (output === 'mix') {
          if (!sameBits(value, floats[at])) { floatDiffs++; if (first < 0) first = i; }
          if (convert(value) !== pcm[at]) { pcmDiffs++; if (first < 0) first = i; }
        } else if (value * 32768 !== pcm[at]) { pcmDiffs++; if (first < 0) first = i; }
      }
    }
    return { floatDiffs, pcmDiffs, first, seconds, expectedFrames: floats.length / 2 };
  }, { job, output });
}

async function caseWorklet(browser, origin) {
  const problems = [];
  const page = await openPage(browser, origin, problems);
  const jobs = JSON.parse(await readFile(join(fixturesDir, 'cases.json'), 'utf8')).worklet;
  const lines = [];
  for (const job of jobs) {
    for (const output of job.outputs) {
      const result = await offlineRender(page, job, output);
      check(result.expectedFrames === job.frames, `${job.name}: songrender wrote ${result.expectedFrames} frames`);
      const share = (result.seconds / (job.frames / 44100)) * 100;
      const what = output === 'mix' ? 'float mix and its 16-bit conversion' : '16-bit samples played';
      check(result.floatDiffs === 0 && result.pcmDiffs === 0,
        `${job.name} (${output}): ${result.floatDiffs} float and ${result.pcmDiffs} 16-bit samples differ from songrender, the first at frame ${result.first}`);
      lines.push(`${job.name}: ${what} identical over ${job.frames} frames (rendered in ${result.seconds.toFixed(1)} s, ${share.toFixed(1)} % of real time)`);
    }
  }
  await page.close();
  check(problems.length === 0, problems.join('; '));
  return lines.join('; ');
}

async function dropFile(page, name, bytesBase64) {
  await page.evaluate((name, b64) => {
    const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
    const transfer = new DataTransfer();
    transfer.items.add(new File([bytes], name));
    document.dispatchEvent(new DragEvent('drop', { dataTransfer: transfer, bubbles: true, cancelable: true }));
  }, name, bytesBase64);
}

async function playingFor(page, seconds) {
  const before = await page.$eval('#time', (e) => e.textContent);
  await new Promise((done) => setTimeout(done, seconds * 1000));
  return { before, after: await page.$eval('#time', (e) => e.textContent) };
}

async function caseDrop(browser, origin) {
  const problems = [];
  const page = await openPage(browser, origin, problems);
  const fixtures = JSON.parse(await readFile(join(fixturesDir, 'cases.json'), 'utf8')).drop;
  const lines = [];
  await page.click('#play');
  await page.waitForSelector('body[data-playing="true"]', { timeout: 30000 });
  const startup = await page.$eval('body', (b) => b.dataset.startupMs);
  lines.push(`play started in ${startup} ms`);
  await new Promise((done) => setTimeout(done, 3000));
  lines.push(`playing screenshot ${(await screenshot(page, 'playing.png')).path}`);
  for (const bad of fixtures.invalid) {
    const bytes = await readFile(join(fixturesDir, bad.file));
    await dropFile(page, bad.file, bytes.toString('base64'));
    await page.waitForSelector('body[data-dropped="rejected"]', { timeout: 10000 });
    const shown = await page.$eval('#message', (e) => e.textContent);
    check(shown === bad.message, `dropped ${bad.file}: the page says "${shown}", songrender "${bad.message}"`);
    lines.push(`${bad.file}: "${shown}"`);
    if (bad !== fixtures.invalid.at(-1)) await page.evaluate(() => delete document.body.dataset.dropped);
  }
  lines.push(`refused screenshot ${(await screenshot(page, 'refused.png')).path}`);
  const { before, after } = await playingFor(page, 2.5);
  check(before !== after && (await page.$eval('#play', (e) => e.textContent)) === 'Stop',
    `after the invalid drops the music did not go on (time ${before} then ${after})`);
  lines.push(`still playing (${before} -> ${after})`);
  // A valid preset table dropped while playing: the page plays it from the start.
  await page.evaluate(() => delete document.body.dataset.dropped);
  const good = await readFile(join(fixturesDir, fixtures.valid));
  await dropFile(page, fixtures.valid, good.toString('base64'));
  await page.waitForSelector('body[data-dropped="accepted"]', { timeout: 10000 });
  await page.waitForSelector('body[data-playing="true"]', { timeout: 30000 });
  await new Promise((done) => setTimeout(done, 3000));
  const title = await page.$eval('#title', (e) => e.textContent);
  check(title === fixtures.valid, `after dropping ${fixtures.valid} the title is "${title}"`);
  lines.push(`${fixtures.valid} plays; screenshot ${(await screenshot(page, 'dropped.png')).path}`);
  // A player packed by songtool: its song, presets and title.
  if (fixtures.packed) {
    await page.evaluate(() => delete document.body.dataset.dropped);
    const packed = await readFile(join(fixturesDir, fixtures.packed.file));
    await dropFile(page, fixtures.packed.file, packed.toString('base64'));
    await page.waitForSelector('body[data-dropped="accepted"]', { timeout: 10000 });
    await page.waitForSelector('body[data-playing="true"]', { timeout: 30000 });
    const packedTitle = await page.$eval('#title', (e) => e.textContent);
    check(packedTitle === fixtures.packed.title, `the packed player's title shows as "${packedTitle}"`);
    const { before: b, after: a } = await playingFor(page, 2.5);
    check(b !== a, `the packed player's piece does not play (time ${b} then ${a})`);
    lines.push(`packed player "${packedTitle}" plays (${b} -> ${a}); screenshot ${(await screenshot(page, 'packed.png')).path}`);
  } else {
    lines.push('packed player skipped (no songtool or player given)');
  }
  await page.click('#play');
  await page.close();
  check(problems.length === 0, problems.join('; '));
  return lines.join('; ');
}

async function caseDownload(browser, origin) {
  const problems = [];
  const page = await openPage(browser, origin, problems);
  const expected = JSON.parse(await readFile(join(fixturesDir, 'cases.json'), 'utf8')).download;
  const folder = join(outDir, 'download');
  await mkdir(folder, { recursive: true });
  const session = await page.createCDPSession();
  await session.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: folder, eventsEnabled: true });
  const finished = new Promise((done) => session.on('Browser.downloadProgress', (event) => {
    if (event.state === 'completed' || event.state === 'canceled') done(event.state);
  }));
  const started = Date.now();
  await page.click('#download');
  await page.waitForSelector('progress#progress:not([hidden])', { timeout: 10000 });
  const state = await Promise.race([finished, new Promise((done) => setTimeout(() => done('timed out'), 600000))]);
  check(state === 'completed', `the download ${state}`);
  const names = (await readdir(folder)).filter((n) => n.endsWith('.wav'));
  check(names.length === 1, `download folder holds ${names.join(', ') || 'nothing'}`);
  const saved = await readFile(join(folder, names[0]));
  const reference = await readFile(join(fixturesDir, expected.file));
  let first = -1;
  for (let i = 0; i < Math.min(saved.length, reference.length); ++i) if (saved[i] !== reference[i]) { first = i; break; }
  check(saved.length === reference.length && first < 0,
    `${names[0]} (${saved.length} bytes) differs from songrender's ${reference.length} bytes${first >= 0 ? ` from byte ${first}` : ''}`);
  await page.close();
  check(problems.length === 0, problems.join('; '));
  return `${names[0]}: ${saved.length} bytes identical to songrender -o (rendered and saved in ${((Date.now() - started) / 1000).toFixed(1)} s)`;
}

const kCases = { load: caseLoad, worklet: caseWorklet, drop: caseDrop, download: caseDownload };

async function main() {
  await mkdir(outDir, { recursive: true });
  const server = await serve();
  const origin = `http://127.0.0.1:${server.address().port}`;
  const profile = mkdtempSync(join(tmpdir(), 'songweb-profile-'));
  // Chromium through the DevTools protocol; Firefox (firefox-esr) through WebDriver
  // BiDi, where the download case cannot run (it sets the download folder by CDP).
  const browser = await puppeteer.launch(firefox ? {
    browser: 'firefox',
    executablePath: browserPath,
    headless: true,
    userDataDir: profile,
    extraPrefsFirefox: { 'media.autoplay.default': 0, 'media.autoplay.blocking_policy': 0 },
  } : {
    executablePath: browserPath,
    headless: true,
    userDataDir: profile,
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--autoplay-policy=no-user-gesture-required',
    ],
  });
  let failed = 0;
  try {
    for (const name of cases) {
      const started = Date.now();
      try {
        const summary = await kCases[name](browser, origin);
        console.log(`PASS ${name}: ${summary} [${((Date.now() - started) / 1000).toFixed(1)} s]`);
      } catch (error) {
        failed++;
        console.log(`FAIL ${name}: ${error instanceof Failure ? error.message : error.stack}`);
      }
    }
  } finally {
    // The browser is ours: closed, or ended by its process id if closing hangs.
    const closed = await Promise.race([browser.close().then(() => true, () => false),
      new Promise((done) => setTimeout(() => done(false), 15000))]);
    if (!closed) browser.process()?.kill('SIGKILL');
    server.closeAllConnections?.();
    server.close();
  }
  // Nothing left to wait for (an open keep-alive socket must not keep the run alive).
  process.exit(failed ? 1 : 0);
}

await main();
