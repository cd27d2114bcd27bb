// What the pages benchmark stands on: the real service on loopback with a database of its own, the
// real client, and Debian's headless Chromium driven by puppeteer-core. Kept beside the benchmark so
// that it never depends on the tests' helpers.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
// puppeteer-core is installed with the pages' packages.
const puppeteer = createRequire(path.join(root, 'web', 'package.json'))('puppeteer-core');
const START_TIMEOUT_MS = 15_000;

// Chromium headless, with `extraArgs` after the switches every run needs: as root it needs
// --no-sandbox, and without the background-networking switches it keeps trying to reach Google's
// hosts, whose refusals would land in the figures.
export function launchChromium(extraArgs = []) {
  return puppeteer.launch({
    headless: true,
    executablePath: process.env.QUILLBOX_CHROMIUM ?? '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--disable-default-apps', ...extraArgs],
  });
}

// The service on a free loopback port with a fresh SQLite database, once it has printed its URL.
export async function startService(binary) {
  const directory = mkdtempSync(path.join(tmpdir(), 'quillbox-bench-pages-'));
  const child = spawn(binary, ['--listen', '127.0.0.1:0', '--db', path.join(directory, 'notes.db')],
    { stdio: ['ignore', 'pipe', 'pipe'] });
  let log = '';
  child.stderr.on('data', (chunk) => { log += chunk; });
  const stop = async () => {
    // A binary that never started has nothing to stop.
    if (child.pid !== undefined && child.exitCode === null && child.signalCode === null) {
      child.kill('SIGTERM');
      await once(child, 'exit');
    }
    rmSync(directory, { recursive: true, force: true });
  };
  try {
    const url = await announcedUrl(child, () => log);
    return { url, stop };
  } catch (error) {
    await stop();
    throw error;
  }
}

// The first line the service prints: its base URL.
function announcedUrl(child, log) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`the service did not start; log: ${log()}`)), START_TIMEOUT_MS);
    let announced = '';
    child.stdout.on('data', (chunk) => {
      announced += chunk;
      const end = announced.indexOf('\n');
      if (end >= 0) {
        clearTimeout(timer);
        resolve(announced.slice(0, end));
      }
    });
    child.on('error', (error) => {
      clearTimeout(timer);
      reject(new Error(`the service could not be started: ${error.message}`));
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`the service exited with ${code}; log: ${log()}`));
    });
  });
}

// `quillbox --server server ARGS` with `input` on its standard input; its standard output, or an
// error with its standard error when it fails.
export function runClient(binary, server, args, input = '') {
  return new Promise((resolve, reject) => {
    const child = spawn(binary, ['--server', server, ...args], { stdio: ['pipe', 'pipe', 'pipe'] });
    const stdout = [];
    const stderr = [];
    child.stdout.on('data', (chunk) => stdout.push(chunk));
    child.stderr.on('data', (chunk) => stderr.push(chunk));
    child.on('error', reject);
    child.on('close', (code) => {
      if (code === 0) resolve(Buffer.concat(stdout).toString('utf8'));
      else reject(new Error(`quillbox ${args[0]} exited with ${code}: ${Buffer.concat(stderr).toString('utf8')}`));
    });
    child.stdin.end(input);
  });
}
