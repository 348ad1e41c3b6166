// A blog for browser tests, started the way the run command starts one: a private MariaDB with
// the schema, the seed and the demo content, and the real binary serving it on a loopback port.
// Also the headless Chromium that looks at it.
import { spawn, execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { createWriteStream, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { chromium } from 'playwright-core';

export const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const axeSource = readFileSync(path.join(root, 'tests/browser/node_modules/axe-core/axe.min.js'), 'utf8');

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

function dbScript(args, input) {
  return execFileSync('bash', [path.join(root, 'scripts/db.sh'), ...args], {
    stdio: ['pipe', 'pipe', 'inherit'],
    input,
  });
}

// A bcrypt hash of password from the system's crypt, as the author's row stores it.
function bcrypt(password) {
  const py = 'import crypt, sys; print(crypt.crypt(sys.stdin.read(), crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=1 << 10)))';
  return execFileSync('/usr/bin/python3', ['-W', 'ignore', '-c', py], { input: password, encoding: 'utf8' }).trim();
}

function readEnv(file) {
  const env = {};
  for (const line of readFileSync(file, 'utf8').split('\n')) {
    const eq = line.indexOf('=');
    if (eq > 0) env[line.slice(0, eq)] = line.slice(eq + 1);
  }
  return env;
}

async function waitServing(base, child, logFile) {
  const deadline = Date.now() + 30_000;
  while (Date.now() < deadline) {
    if (child.exitCode !== null) {
      throw new Error(`quillbook exited with ${child.exitCode}:\n${readFileSync(logFile, 'utf8')}`);
    }
    try {
      const r = await fetch(`${base}/favicon.svg`);
      if (r.ok) return;
    } catch {
      // not listening yet
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`quillbook did not answer within 30 s:\n${readFileSync(logFile, 'utf8')}`);
}

// Starts the database and the binary (QB_BINARY, else build/cmd/app/quillbook). settings
// override the app's settings file; author ({ name, password }) adds the author's account.
// Returns { base, dir, dbDir, logFile, stop() }.
export async function startBlog({ settings = {}, author } = {}) {
  const binary = process.env.QB_BINARY || path.join(root, 'build/cmd/app/quillbook');
  if (!existsSync(binary)) throw new Error(`no quillbook binary at ${binary}; build first`);
  mkdirSync(path.join(root, '.local'), { recursive: true });
  const dir = mkdtempSync(path.join(root, '.local/browser-'));
  const dbDir = path.join(dir, 'db');
  let child;
  const stop = async () => {
    if (child && child.exitCode === null) {
      const exited = new Promise((r) => child.once('exit', r));
      child.kill('SIGTERM');
      await exited;
    }
    try {
      dbScript(['stop', dbDir]);
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  };
  try {
    dbScript(['start', dbDir]);
    dbScript(['sql', dbDir], readFileSync(path.join(root, 'db/demo.sql')));
    dbScript(['sql', dbDir], readFileSync(path.join(root, 'db/demo_translations.sql')));
    if (author) dbScript(['author', dbDir, author.name, bcrypt(author.password)]);
    const db = readEnv(path.join(dbDir, 'env'));
    const port = await freePort();
    const all = {
      APP_PORT: String(port),
      DB_DRIVER: 'mysql',
      DB_HOST: db.DB_HOST,
      DB_PORT: db.DB_PORT,
      DB_NAME: db.DB_NAME,
      DB_USER: db.DB_USER,
      DB_PASSWORD: db.DB_PASSWORD,
      DB_MAX_OPEN_CONNS: '8',
      DB_MAX_IDLE_CONNS: '4',
      DB_MAX_OPEN_CONN_LIFETIME: '5m',
      DB_MAX_IDLE_CONN_LIFETIME: '1m',
      CACHE_DEFAULT_EXPIRATION: '1m',
      CACHE_CLEANUP_INTERVAL: '1m',
      JWT_SECRET_KEY: randomBytes(32).toString('hex'),
      JWT_LIFETIME: '1h',
      JWT_COOKIE: 'token',
      BASIC_AUTH_USER: 'ops',
      BASIC_AUTH_PASSWORD: randomBytes(16).toString('hex'),
      STATIC_VERSION: '3',
      LOGGER_STDOUT_ENABLED: 'true',
      LOGGER_STDOUT_LEVEL: 'INFO',
      LOGIN_RATE_LIMITER_MAX_REQUESTS: '1000',
      LOGIN_RATE_LIMITER_EXPIRATION: '1m',
      // As the run command's settings: compressed answers, long-lived versioned static files,
      // redirects from old URLs, I/O threads that look for work a moment before they sleep.
      COMPRESSION: 'true',
      STATIC_MAX_AGE: '8760h',
      URL_REDIRECTS: 'true',
      HTTP_IDLE_SPIN: '1ms',
      SITE_URL: `http://127.0.0.1:${port}`,
      ...settings,
    };
    const envFile = path.join(dir, 'app.env');
    writeFileSync(envFile, Object.entries(all).map(([k, v]) => `${k}='${v}'\n`).join(''), { mode: 0o600 });
    const logFile = path.join(dir, 'app.log');
    const log = createWriteStream(logFile);
    await new Promise((r) => log.once('open', r));
    child = spawn(binary, ['-config', envFile], {
      cwd: path.join(root, 'cmd/app'),
      stdio: ['ignore', log, log],
    });
    const base = `http://127.0.0.1:${port}`;
    await waitServing(base, child, logFile);
    return { base, dir, dbDir, logFile, stop };
  } catch (err) {
    await stop();
    throw err;
  }
}

// Debian's chromium from PATH, with the flags that keep it off the network. With
// debuggingPort, it also listens there for tools that drive it themselves (Lighthouse).
export async function launchBrowser({ debuggingPort } = {}) {
  const executablePath = execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim();
  const args = [
    '--disable-gpu',
    '--disable-quic',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
  ];
  if (debuggingPort) args.push(`--remote-debugging-port=${debuggingPort}`, '--remote-debugging-address=127.0.0.1');
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  return chromium.launch({ executablePath, headless: true, args });
}

export const viewports = {
  phone: { width: 390, height: 844 },
  desktop: { width: 1280, height: 900 },
};

export function screenshotDir() {
  const dir = process.env.QB_SCREENSHOTS || path.join(root, 'build/browser-screenshots');
  mkdirSync(dir, { recursive: true });
  return dir;
}

// Opens url in a fresh page and records every console error, page error, failed request and
// answer of 400 or more for anything the page loads besides the document itself.
export async function openPage(context, url) {
  const page = await context.newPage();
  const problems = [];
  page.on('console', (m) => {
    if (m.type() === 'error') problems.push(`console: ${m.text()}`);
  });
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('requestfailed', (r) => problems.push(`failed: ${r.url()} ${r.failure()?.errorText}`));
  page.on('response', (r) => {
    if (r.status() >= 400 && r.request().resourceType() !== 'document') {
      problems.push(`${r.status()}: ${r.url()}`);
    }
  });
  const response = await page.goto(url, { waitUntil: 'load' });
  return { page, response, problems };
}

// The problems less requests that a navigation cut short (an image or a favicon still loading
// when the reader moves on): those are the browser's doing, not the page's.
export const realProblems = (problems) => problems.filter((p) => !p.endsWith('net::ERR_ABORTED'));

// axe-core's findings on the page as "rule: target" lines (none: an empty list). axe is
// evaluated by the browser's tools, which the page's Content-Security-Policy does not govern. A
// run that checked nothing would find nothing: it throws instead.
export async function axeViolations(page) {
  await page.evaluate(axeSource);
  const { violations, passes } = await page.evaluate(async () => {
    const r = await window.axe.run(document);
    return { violations: r.violations, passes: r.passes.map((p) => p.id) };
  });
  for (const rule of ['document-title', 'color-contrast']) {
    if (!passes.includes(rule)) throw new Error(`axe did not check ${rule} on ${page.url()}`);
  }
  return violations.flatMap((v) => v.nodes.map((n) => `${v.id}: ${n.target.join(' ')}`));
}
