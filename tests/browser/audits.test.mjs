// What Lighthouse and axe find on a blog served with the run command's settings (compressed
// answers, long-lived versioned static files). Lighthouse on the home page, an article in each
// language and a tag page: accessibility, best practices and SEO at 100, and its text-compression
// and cache-lifetime audits passed (the performance score is only reported). axe on the public
// pages and the admin area in both colour schemes at phone and desktop width: no violation.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import lighthouse from 'lighthouse';

import { axeViolations, freePort, launchBrowser, openPage, realProblems, startBlog, viewports } from './blog.mjs';

const author = { name: 'author', password: 'audit-Pa55word' };

let blog;
let browser;
let debuggingPort;

before(async () => {
  blog = await startBlog({ author });
  debuggingPort = await freePort();
  browser = await launchBrowser({ debuggingPort });
});

after(async () => {
  await browser?.close();
  await blog?.stop();
});

describe('Lighthouse', () => {
  const scored = ['accessibility', 'best-practices', 'seo'];
  const passed = ['uses-text-compression', 'uses-long-cache-ttl'];
  for (const path of ['/', '/article/cpp23-expected', '/en/article/cpp23-expected', '/tag/linux']) {
    test(path, async (t) => {
      const { lhr } = await lighthouse(blog.base + path, {
        port: debuggingPort,
        logLevel: 'error',
        onlyCategories: ['performance', ...scored],
      });
      assert.equal(lhr.runtimeError, undefined, lhr.runtimeError?.message);
      t.diagnostic(`performance ${lhr.categories.performance.score}`);
      // Every audit that a score or a check below depends on and did not pass, for the message.
      const failing = Object.values(lhr.audits)
        .filter((a) => a.score !== null && a.score < 1 && a.scoreDisplayMode !== 'informative')
        .map((a) => `${a.id} ${a.score}: ${(a.details?.items ?? []).map((i) => i.url ?? i.node?.snippet ?? '').join(' ')}`);
      const scores = Object.fromEntries(scored.map((c) => [c, lhr.categories[c].score]));
      assert.deepEqual(scores, Object.fromEntries(scored.map((c) => [c, 1])), failing.join('\n'));
      for (const id of passed) assert.equal(lhr.audits[id].score, 1, failing.join('\n'));
    });
  }
});

const publicPages = ['/', '/en', '/article/cpp23-expected', '/en/article/cpp23-expected', '/tag/linux', '/en/tag/linux'];
const notFound = '/en/article/no-such-article';
const adminPages = [
  '/admin',
  '/admin/article/add',
  '/admin/article/edit/1',
  '/admin/article/delete/1',
  '/admin/tag',
  '/admin/tag/edit/1',
  '/admin/user/change-password',
];

for (const colorScheme of ['light', 'dark']) {
  for (const [vpName, viewport] of Object.entries(viewports)) {
    test(`axe: ${colorScheme} at ${vpName} width`, async () => {
      const context = await browser.newContext({ viewport, colorScheme });
      try {
        const found = {};
        const check = async (page, path) => {
          const v = await axeViolations(page);
          if (v.length) found[path] = v;
        };
        for (const path of [...publicPages, notFound, '/admin/login']) {
          const { page, response, problems } = await openPage(context, blog.base + path);
          assert.equal(response.status(), path === notFound ? 404 : 200, path);
          // The browser reports the not-found page's own status as a console error.
          if (path !== notFound) assert.deepEqual(realProblems(problems), [], path);
          await check(page, path);
          await page.close();
        }
        const page = await context.newPage();
        await page.goto(`${blog.base}/admin/login`);
        await page.fill('#username', author.name);
        await page.fill('#password', author.password);
        await Promise.all([page.waitForNavigation(), page.click('form.form button[type=submit]')]);
        for (const path of adminPages) {
          const response = await page.goto(blog.base + path);
          assert.equal(response.status(), 200, path);
          await check(page, path);
        }
        assert.deepEqual(found, {});
      } finally {
        await context.close();
      }
    });
  }
}
