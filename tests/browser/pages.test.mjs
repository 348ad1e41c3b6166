// The public pages of a blog started like the run command's, in headless Chromium at phone and
// desktop width: each loads without console errors or failed requests, is styled by the site's
// own stylesheet, never scrolls sideways, and leaves a screenshot under the build folder.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { launchBrowser, openPage, screenshotDir, startBlog, viewports } from './blog.mjs';

let blog;
let browser;
const shots = screenshotDir();

before(async () => {
  blog = await startBlog();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await blog?.stop();
});

// What every page of the site must show, whatever its content.
async function checkPage(page, problems, { lang, status, response }) {
  assert.equal(response.status(), status);
  assert.deepEqual(problems, []);
  assert.equal(await page.getAttribute('html', 'lang'), lang);
  assert.notEqual((await page.title()).trim(), '');
  // Styled by the site's stylesheet, asked for with its version.
  const sheets = await page.$$eval('link[rel=stylesheet]', (ls) => ls.map((l) => l.getAttribute('href')));
  assert.deepEqual(sheets, ['/css/site.css?v=3']);
  const footerBorder = await page.$eval('.site-footer', (f) => getComputedStyle(f).borderTopStyle);
  assert.equal(footerBorder, 'solid');
  // Nothing from anywhere but the blog itself (its head names its own absolute URLs).
  const foreign = await page.$$eval(
    '[src], [href]',
    (els, base) =>
      els
        .map((e) => e.getAttribute('src') ?? e.getAttribute('href'))
        .filter((u) => /^(https?:)?\/\//.test(u) && !u.startsWith(`${base}/`)),
    blog.base,
  );
  assert.deepEqual(foreign, []);
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
  assert.ok(overflow <= 0, `page scrolls sideways by ${overflow}px`);
}

const pages = [
  { name: 'main-ru', path: '/', lang: 'ru', h1: 'Статьи о программировании' },
  { name: 'main-en', path: '/en', lang: 'en', h1: 'Articles on programming' },
  { name: 'tag-ru', path: '/tag/linux', lang: 'ru', h1: 'Linux' },
  { name: 'tag-en', path: '/en/tag/linux', lang: 'en', h1: 'Linux' },
  { name: 'article-ru', path: '/article/cpp23-expected', lang: 'ru', h1: 'std::expected в C++23' },
  { name: 'article-en', path: '/en/article/cpp23-expected', lang: 'en', h1: 'Error values with std::expected' },
];

for (const [vpName, viewport] of Object.entries(viewports)) {
  describe(`public pages at ${vpName} width`, () => {
    for (const p of pages) {
      test(p.name, async () => {
        const context = await browser.newContext({ viewport });
        try {
          const { page, response, problems } = await openPage(context, blog.base + p.path);
          await checkPage(page, problems, { lang: p.lang, status: 200, response });
          assert.match(await page.textContent('h1'), new RegExp(p.h1.replace(/[+.]/g, '\\$&')));
          await page.screenshot({ path: path.join(shots, `${p.name}-${vpName}.png`), fullPage: true });
        } finally {
          await context.close();
        }
      });
    }
  });
}

describe('content of the pages', () => {
  test('main page links every preview to its article in the page language', async () => {
    const context = await browser.newContext({ viewport: viewports.desktop });
    try {
      const { page } = await openPage(context, `${blog.base}/en`);
      const links = await page.$$eval('.card-title a', (as) => as.map((a) => a.getAttribute('href')));
      assert.ok(links.length >= 5, `only ${links.length} previews`);
      for (const l of links) assert.match(l, /^\/en\/article\/[a-z0-9-]+$/);
      // Rows of at most three cards.
      const rows = await page.$$eval('.grid', (gs) => gs.map((g) => g.querySelectorAll('.card').length));
      assert.ok(rows.every((n) => n >= 1 && n <= 3), `rows ${rows}`);
      // Following a preview opens its article.
      await Promise.all([page.waitForURL(/\/en\/article\//), page.click('.card-title a')]);
      assert.ok(await page.isVisible('.post-body pre code'));
    } finally {
      await context.close();
    }
  });

  test('language switch leads to the translation, else to the other main page', async () => {
    const context = await browser.newContext({ viewport: viewports.phone });
    try {
      // systemd-timers is linked to its English translation; git-rebase-interactive has none.
      const { page } = await openPage(context, `${blog.base}/article/systemd-timers`);
      await Promise.all([
        page.waitForURL(`${blog.base}/en/article/systemd-timers`),
        page.click('.lang-switch a[hreflang=en]'),
      ]);
      assert.equal(await page.getAttribute('html', 'lang'), 'en');
      await Promise.all([page.waitForURL(`${blog.base}/article/systemd-timers`), page.click('.lang-switch a[hreflang=ru]')]);
      assert.equal(await page.getAttribute('html', 'lang'), 'ru');
      await page.goto(`${blog.base}/article/git-rebase-interactive`);
      await Promise.all([page.waitForURL(`${blog.base}/en`), page.click('.lang-switch a[hreflang=en]')]);
    } finally {
      await context.close();
    }
  });

  test('article page: kicker above the title, body markup, sidebars in its language', async () => {
    const context = await browser.newContext({ viewport: viewports.desktop });
    try {
      const { page } = await openPage(context, `${blog.base}/en/article/tcp-keepalive`);
      // The heading is the title alone; the word "Article" is a line of its own above it.
      assert.equal(await page.$$eval('h1 br', (b) => b.length), 0);
      assert.equal((await page.textContent('.page-kicker')).trim(), 'Article');
      assert.doesNotMatch(await page.textContent('h1'), /Article/);
      assert.match(await page.title(), / — Quillbook — a technical blog$/);
      assert.ok((await page.$$('.post-body h2')).length >= 2);
      const recent = await page.$$eval('.sidebar-list a', (as) => as.map((a) => a.getAttribute('href')));
      assert.equal(recent.length, 3);
      for (const l of recent) assert.match(l, /^\/en\/article\//);
      const tags = await page.$$eval('.tag-list a', (as) => as.map((a) => a.getAttribute('href')));
      assert.ok(tags.includes('/en/tag/linux'), `tags ${tags}`);
      // Long code lines scroll inside their block, not the page, and the keyboard reaches it.
      const pre = await page.$eval('.post-body pre', (p) => getComputedStyle(p).overflowX);
      assert.equal(pre, 'auto');
      assert.equal(await page.$eval('.post-body pre', (p) => p.tabIndex), 0);
      // The article's own tags, and the article being read marked among the recent ones.
      assert.ok((await page.$$('.post-tags a[rel=tag]')).length >= 1);
      const current = await page.$$eval('.sidebar-list a[aria-current=page]', (as) => as.map((a) => a.getAttribute('href')));
      assert.ok(current.length <= 1);
      for (const l of current) assert.equal(l, '/en/article/tcp-keepalive');
    } finally {
      await context.close();
    }
  });

  test('a draft and an unknown page give the styled not-found page', async () => {
    const context = await browser.newContext({ viewport: viewports.phone });
    try {
      for (const [name, p] of [
        ['draft', '/article/ssh-tunnels'],
        ['unknown', '/no/such/page'],
      ]) {
        const { page, response, problems } = await openPage(context, blog.base + p);
        // Chromium reports the 404 of the document itself on the console; only that is allowed.
        const others = problems.filter(
          (m) => !m.startsWith('console: Failed to load resource: the server responded with a status of 404'),
        );
        await checkPage(page, others, { lang: 'ru', status: 404, response });
        assert.equal((await page.textContent('.error-code')).trim(), '404');
        await page.screenshot({ path: path.join(shots, `not-found-${name}-phone.png`), fullPage: true });
      }
    } finally {
      await context.close();
    }
  });
});
