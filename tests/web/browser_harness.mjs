// What the browser tests stand on: the real service on loopback behind a recording proxy (so that a
// test sees every request exactly as it reached the service), the real client, and Debian's Chromium
// and Firefox driven by puppeteer-core (Firefox through WebDriver BiDi).
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { mkdtempSync, rmSync } from 'node:fs';
import http from 'node:http';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
// puppeteer-core is installed with the pages' packages.
const puppeteer = createRequire(path.join(here, '..', '..', 'web', 'package.json'))('puppeteer-core');

export const BROWSERS = {
  chromium: {
    executablePath: process.env.QUILLBOX_CHROMIUM ?? '/usr/bin/chromium',
    // As root Chromium needs --no-sandbox; without the background-networking switches it keeps trying
    // to reach Google's hosts, which a closed network refuses.
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--disable-default-apps'],
  },
  firefox: {
    browser: 'firefox',
    executablePath: process.env.QUILLBOX_FIREFOX ?? '/usr/bin/firefox-esr',
    // No update checks, telemetry or captive-portal probes: the only requests are the page's.
    extraPrefsFirefox: {
      'network.captive-portal-service.enabled': false,
      'network.connectivity-service.enabled': false,
      'app.update.enabled': false,
      'datareporting.policy.dataSubmissionEnabled': false,
      'toolkit.telemetry.enabled': false,
      'browser.safebrowsing.malware.enabled': false,
      'browser.safebrowsing.phishing.enabled': false,
    },
  },
};

export async function launchBrowser(name) {
  return puppeteer.launch({ headless: true, protocolTimeout: 60_000, ...BROWSERS[name] });
}

// The real service on a free loopback port, with its own database in a fresh folder.
export async function startService(binary) {
  const directory = mkdtempSync(path.join(tmpdir(), 'quillbox-web-'));
  const child = spawn(binary, ['--listen', '127.0.0.1:0', '--db', path.join(directory, 'notes.db')],
    { stdio: ['ignore', 'pipe', 'pipe'] });
  let log = '';
  child.stderr.on('data', (chunk) => { log += chunk; });
  let announced = '';
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`the service did not start; log: ${log}`)), 15_000);
    child.stdout.on('data', (chunk) => {
      announced += chunk;
      const line = announced.indexOf('\n');
      if (line >= 0) {
        clearTimeout(timer);
        resolve(announced.slice(0, line));
      }
    });
    child.on('exit', (code) => reject(new Error(`the service exited with ${code}; log: ${log}`)));
  });
  return {
    url,
    log: () => log,
    async stop() {
      child.kill('SIGTERM');
      if (child.exitCode === null) await once(child, 'exit');
      rmSync(directory, { recursive: true, force: true });
    },
  };
}

// A loopback proxy that passes every request on to `target` and records it (method, path, headers,
// body, and the answer's status and headers) on the way: what reached the service and what came
// back, whatever the browser's own request log says.
export async function startRecordingProxy(target) {
  const upstream = new URL(target);
  const requests = [];
  const server = http.createServer((request, response) => {
    const chunks = [];
    request.on('data', (chunk) => chunks.push(chunk));
    request.on('end', () => {
      const body = Buffer.concat(chunks);
      const record = { method: request.method, url: request.url, headers: request.headers, body: body.toString('latin1') };
      requests.push(record);
      const forward = http.request({
        host: upstream.hostname, port: upstream.port, method: request.method, path: request.url, headers: request.headers,
      }, (answer) => {
        record.answer = { status: answer.statusCode, headers: answer.headers };
        response.writeHead(answer.statusCode, answer.statusMessage, answer.headers);
        answer.pipe(response);
      });
      forward.on('error', () => response.destroy());
      forward.end(body);
    });
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    requests,
    async stop() {
      server.closeAllConnections();
      server.close();
    },
  };
}

// The command-line client against `server`, with `input` on its standard input: exit code and both
// output streams.
export function client(binary, server, args, input = '') {
  return new Promise((resolve, reject) => {
    const child = spawn(binary, ['--server', server, ...args], { stdio: ['pipe', 'pipe', 'pipe'] });
    const stdout = [];
    const stderr = [];
    child.stdout.on('data', (chunk) => stdout.push(chunk));
    child.stderr.on('data', (chunk) => stderr.push(chunk));
    child.on('error', reject);
    child.on('close', (code) => resolve({
      code, stdout: Buffer.concat(stdout).toString('utf8'), stderr: Buffer.concat(stderr).toString('utf8'),
    }));
    child.stdin.end(input);
  });
}

// How long a page may take to reach a state, on a busy machine.
export const WAIT = { timeout: 30_000 };

// The page states the tests and the screenshots wait for. Each works with puppeteer's pages and
// with the WebKit driver's, which offers the same calls.

// The create page's script has shown the form.
export async function createReady(page) {
  await page.waitForSelector('#create-form:not([hidden]) #create:not([disabled])', WAIT);
}

// A create has shown its result or an error.
export async function resultOrError(page) {
  await page.waitForFunction(
    () => !document.querySelector('#result').hidden || !document.querySelector('#error').hidden, WAIT);
}

// The view page has asked for the note's status: "Show note" enabled, or an error.
export async function viewReady(page) {
  await page.waitForFunction(
    () => !document.querySelector('#show').disabled || !document.querySelector('#error').hidden, WAIT);
}

// "Show note" pressed, and the note or an error shown.
export async function pressShow(page) {
  await page.click('#show');
  await page.waitForFunction(
    () => !document.querySelector('#note').hidden || !document.querySelector('#error').hidden, WAIT);
}
