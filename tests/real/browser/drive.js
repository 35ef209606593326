'use strict';
// Drives the demo game's page in Debian's headless chromium, as a visitor
// would: the page loads without script errors, its tick counter advances
// without a reload, its restart button restarts the installation and the
// same page shows the counter again afterwards.
//
//   node drive.js URL SCREENSHOT_PATH
//
// Prints one "step:" line per stage. On a failure it saves a screenshot to
// SCREENSHOT_PATH, prints its path and the page's console, and exits 1.

const puppeteer = require('puppeteer-core');

const CHROMIUM = '/usr/bin/chromium';
const TICK_TIMEOUT_MS = 30_000;      // the page polls every 5 s, the game ticks every second
const RESTART_TIMEOUT_MS = 120_000;  // a restart takes seconds; a slow machine's database more
const WHOLE_RUN_MS = 300_000;

const [url, screenshotPath] = process.argv.slice(2);
if (!url || !screenshotPath) {
  process.stderr.write('usage: node drive.js URL SCREENSHOT_PATH\n');
  process.exit(2);
}

let phase = 'loading';
const consoleLog = [];     // everything the page said, in order
const problems = [];       // script errors and console errors that count against the page

function say(line) {
  process.stdout.write(line + '\n');
}

function watch(page, origin) {
  page.on('console', (message) => {
    const where = message.location().url || '';
    consoleLog.push(`[${phase}] console.${message.type()}: ${message.text()}${where ? ` (${where})` : ''}`);
    if (message.type() !== 'error') {
      return;
    }
    // While the installation restarts, the page's polls find no server or
    // no database yet; the page catches that, but chromium still logs it.
    const missedPoll = phase === 'restarting' && where === `${origin}/status.json`;
    if (!missedPoll) {
      problems.push(`console error ${phase}: ${message.text()}${where ? ` (${where})` : ''}`);
    }
  });
  page.on('pageerror', (error) => {
    consoleLog.push(`[${phase}] uncaught: ${error.message}`);
    problems.push(`script error ${phase}: ${error.message}`);
  });
  page.on('requestfailed', (request) => {
    consoleLog.push(`[${phase}] request failed: ${request.method()} ${request.url()}: ` +
                    `${request.failure() ? request.failure().errorText : '?'}`);
  });
  page.on('response', (response) => {
    if (response.status() >= 400) {
      consoleLog.push(`[${phase}] answer ${response.status()}: ${response.request().method()} ${response.url()}`);
    }
  });
}

async function text(page, id) {
  return page.$eval(`#${id}`, (element) => element.textContent);
}

async function waitFor(page, what, timeout, predicate, ...args) {
  try {
    await page.waitForFunction(predicate, {timeout, polling: 250}, ...args);
  } catch (error) {
    throw new Error(`timed out after ${timeout / 1000} s waiting for ${what} (${error.message.split('\n')[0]})`);
  }
}

function counterAbove(id, value) {
  return Number(document.getElementById(id).textContent) > value;
}

function check(condition, message) {
  if (!condition) {
    throw new Error(message);
  }
}

async function run(page) {
  const origin = new URL(url).origin;
  watch(page, origin);
  let navigations = 0;
  page.on('framenavigated', (frame) => {
    if (frame === page.mainFrame()) {
      navigations++;
    }
  });

  const response = await page.goto(url, {waitUntil: 'load', timeout: 30_000});
  check(response && response.status() === 200, `the page answered ${response ? response.status() : 'nothing'}`);
  check((await page.title()) === 'Zarvo demo game', `unexpected title ${JSON.stringify(await page.title())}`);
  const token = await page.$eval('form#restart input[name="token"]', (input) => input.value).catch(() => null);
  check(/^[0-9a-f]{64}$/.test(token || ''), `the restart form carries no token (${JSON.stringify(token)})`);
  check(problems.length === 0, `the page had errors while loading:\n  ${problems.join('\n  ')}`);
  // Stays only as long as this very page does: a reload would lose it.
  await page.evaluate(() => { window.zarvoSamePage = true; });
  phase = 'before the restart';
  say(`step: page loaded, counter at ${await text(page, 'ticks')}`);

  const ticks = Number(await text(page, 'ticks'));
  await waitFor(page, 'the counter to advance without a reload', TICK_TIMEOUT_MS, counterAbove, 'ticks', ticks);
  say(`step: counter advanced to ${await text(page, 'ticks')} without a reload`);

  const restarts = Number(await text(page, 'restarts'));
  const started = await text(page, 'event_started');
  phase = 'restarting';
  await page.click('form#restart button[type="submit"]');
  say('step: pressed "Restart the installation"');
  await waitFor(page, 'the page to say the restart was requested', 10_000,
                () => document.getElementById('notice').textContent.startsWith('Restart requested'));
  await waitFor(page, 'the page to show the restarted installation', RESTART_TIMEOUT_MS,
                (before, startedBefore) => Number(document.getElementById('restarts').textContent) === before + 1
                  && document.getElementById('event_started').textContent !== startedBefore,
                restarts, started);
  phase = 'after the restart';
  say(`step: the page shows the restarted installation (event system started ${await text(page, 'event_started')})`);
  const notice = await text(page, 'notice');
  check(notice === 'The installation has restarted.', `the notice says ${JSON.stringify(notice)}`);

  const ticksAfter = Number(await text(page, 'ticks'));
  check(ticksAfter >= ticks, `the counter went back from ${ticks} to ${ticksAfter}`);
  await waitFor(page, 'the counter to advance after the restart', TICK_TIMEOUT_MS, counterAbove, 'ticks', ticksAfter);
  say(`step: counter advanced to ${await text(page, 'ticks')} after the restart`);

  check(await page.evaluate(() => window.zarvoSamePage === true) && navigations === 1,
        `the page was reloaded or left (${navigations} navigations)`);
  check(problems.length === 0, `the page had errors:\n  ${problems.join('\n  ')}`);
}

async function main() {
  const browser = await puppeteer.launch({
    executablePath: CHROMIUM,
    headless: true,
    // As root chromium refuses to start with its sandbox.
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--no-default-browser-check'],
  });
  let failed = null;
  let page = null;
  const watchdog = setTimeout(() => {
    say(`whole run took longer than ${WHOLE_RUN_MS / 1000} s`);
    process.exit(1);
  }, WHOLE_RUN_MS);
  try {
    page = await browser.newPage();
    await page.setViewport({width: 1000, height: 800});
    await run(page);
  } catch (error) {
    failed = error;
  }
  if (failed !== null) {
    say(`FAILED ${phase}: ${failed.message}`);
    try {
      if (page !== null) {
        await page.screenshot({path: screenshotPath, fullPage: true});
        say(`screenshot: ${screenshotPath}`);
      }
    } catch (error) {
      say(`no screenshot: ${error.message}`);
    }
  }
  say(`the page's console (${consoleLog.length} lines):`);
  for (const line of consoleLog) {
    say(`  ${line}`);
  }
  clearTimeout(watchdog);
  await browser.close();
  if (failed === null) {
    say('browser checks passed');
  }
  process.exit(failed === null ? 0 : 1);
}

main().catch((error) => {
  say(`FAILED to drive chromium: ${error.stack || error}`);
  process.exit(1);
});
