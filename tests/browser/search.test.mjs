// Search in a real browser: the box in the header of the main page in each language leads to
// ranked, marked results in that language, with script and without; the results pages are
// photographed at phone and desktop width, and axe finds nothing on any state of the page.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { axeViolations, launchBrowser, openPage, realProblems, screenshotDir, startBlog, viewports } from './blog.mjs';

let blog;
let browser;
const shots = screenshotDir();

before(async () => {
  blog = await startBlog();
  browser = await launchBrowser();
  // The index is built in the background after the start; until then search answers 503.
  const deadline = Date.now() + 60_000;
  while ((await fetch(`${blog.base}/search?q=cron`)).status !== 200) {
    assert.ok(Date.now() < deadline, 'the search index was not ready within 60 s');
    await new Promise((r) => setTimeout(r, 200));
  }
});

after(async () => {
  await browser?.close();
  await blog?.stop();
});

// Each language's main page, a query in another form than the title's word, and the article
// it must find first with the words that must be marked in its title.
const languages = [
  {
    lang: 'ru', home: '/', results: '/search', query: 'таймеров', phrase: '"systemd вместо cron"', heading: 'Поиск',
    first: 'Таймеры systemd вместо cron', href: '/article/systemd-timers', marked: ['Таймеры'],
  },
  {
    lang: 'en', home: '/en', results: '/en/search', query: 'timer', phrase: '"systemd timers"', heading: 'Search',
    first: 'Replacing cron with systemd timers', href: '/en/article/systemd-timers', marked: ['timers'],
  },
];

for (const l of languages) {
  describe(`search from the ${l.lang} main page`, () => {
    for (const script of [true, false]) {
      test(`the header box finds the article ${script ? 'with' : 'without'} script`, async () => {
        const context = await browser.newContext({ viewport: viewports.desktop, javaScriptEnabled: script });
        try {
          const { page, problems } = await openPage(context, blog.base + l.home);
          const box = page.getByRole('search').getByRole('searchbox');
          await box.fill(l.query);
          await Promise.all([page.waitForURL((u) => u.pathname === l.results), box.press('Enter')]);
          assert.deepEqual(realProblems(problems), []);
          const url = new URL(page.url());
          assert.equal(url.searchParams.get('q'), l.query);
          assert.equal(await page.getAttribute('html', 'lang'), l.lang);
          assert.equal((await page.textContent('h1')).trim(), l.heading);
          // The query stays in the page's own box, the hits are in the page's language.
          assert.equal(await page.inputValue('#search-page-q'), l.query);
          const hrefs = await page.$$eval('.search-hit-title a', (as) => as.map((a) => a.getAttribute('href')));
          assert.ok(hrefs.length >= 1, 'no hits');
          assert.equal(hrefs[0], l.href);
          for (const h of hrefs) assert.ok(h.startsWith(l.lang === 'en' ? '/en/article/' : '/article/'), h);
          const first = page.locator('.search-hit').first();
          assert.equal((await first.locator('.search-hit-title').textContent()).trim(), l.first);
          assert.deepEqual(await first.locator('.search-hit-title mark').allTextContents(), l.marked);
          assert.ok((await first.locator('.search-hit-snippet mark').count()) >= 1, 'nothing marked in the snippet');
          assert.notEqual((await first.locator('time').textContent()).trim(), '');
          // A hit leads to its article.
          await Promise.all([page.waitForURL(blog.base + l.href), first.locator('.search-hit-title a').click()]);
          assert.equal((await page.textContent('h1')).trim(), l.first);
        } finally {
          await context.close();
        }
      });
    }

    test('results, a phrase and nothing found, photographed at both widths', async () => {
      for (const [vpName, viewport] of Object.entries(viewports)) {
        const context = await browser.newContext({ viewport });
        try {
          const shown = [
            ['results', l.query],
            ['phrase', l.phrase],
            ['nothing', 'zzzqqq'],
          ];
          for (const [name, q] of shown) {
            const { page, response, problems } = await openPage(
              context, `${blog.base}${l.results}?q=${encodeURIComponent(q)}`);
            assert.equal(response.status(), 200);
            assert.deepEqual(realProblems(problems), []);
            const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
            assert.ok(overflow <= 0, `${name} scrolls sideways by ${overflow}px`);
            const hits = await page.locator('.search-hit').count();
            if (name === 'nothing') {
              assert.equal(hits, 0);
              assert.match(await page.textContent('.search-message'), /zzzqqq/);
            } else {
              assert.ok(hits >= 1);
              assert.equal(await page.getAttribute('.search-hit-title a', 'href'), l.href);
            }
            await page.screenshot({ path: path.join(shots, `search-${name}-${l.lang}-${vpName}.png`), fullPage: true });
          }
        } finally {
          await context.close();
        }
      }
    });
  });
}

test('axe finds nothing on the search pages', async () => {
  const states = (l) => [
    l.results,  // the form alone
    `${l.results}?q=${encodeURIComponent(l.query)}`,
    `${l.results}?q=${encodeURIComponent(l.phrase)}`,
    `${l.results}?q=zzzqqq`,
    `${l.results}?q=${'слово '.repeat(13)}`,  // too many words
  ];
  for (const scheme of ['light', 'dark']) {
    for (const viewport of [viewports.desktop, viewports.phone]) {
      const context = await browser.newContext({ viewport, colorScheme: scheme });
      try {
        const page = await context.newPage();
        for (const l of languages) {
          for (const p of states(l)) {
            await page.goto(blog.base + p);
            assert.deepEqual(await axeViolations(page), [], `${p} ${scheme} ${viewport.width}`);
          }
        }
      } finally {
        await context.close();
      }
    }
  }
});
