// The pages in the reader's colour scheme, and their images: the dark scheme is a palette of its
// own, and every image of a page, lazy ones included, loads with a size.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, test } from 'node:test';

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

test('the dark colour scheme has its own palette', async () => {
  const colours = {};
  for (const colorScheme of ['light', 'dark']) {
    const context = await browser.newContext({ viewport: viewports.phone, colorScheme });
    try {
      const { page, problems } = await openPage(context, `${blog.base}/en/article/systemd-timers`);
      assert.deepEqual(problems, []);
      colours[colorScheme] = await page.evaluate(() => {
        const s = (sel) => getComputedStyle(document.querySelector(sel));
        return { page: s('body').backgroundColor, text: s('body').color, code: s('.post-body pre').backgroundColor };
      });
      await page.screenshot({ path: path.join(shots, `article-en-phone-${colorScheme}.png`), fullPage: true });
    } finally {
      await context.close();
    }
  }
  for (const part of ['page', 'text', 'code']) {
    assert.notEqual(colours.light[part], colours.dark[part], part);
  }
});

test('every image of the list, a tag page and an article loads', async () => {
  const context = await browser.newContext({ viewport: viewports.desktop });
  try {
    for (const p of ['/', '/en/tag/linux', '/article/systemd-timers']) {
      const { page, problems } = await openPage(context, blog.base + p);
      for (const img of await page.locator('img').all()) await img.scrollIntoViewIfNeeded();
      await page.waitForLoadState('networkidle');
      const broken = await page.$$eval('img', (imgs) =>
        imgs.filter((i) => !i.complete || i.naturalWidth === 0).map((i) => i.getAttribute('src')));
      assert.deepEqual(broken, [], p);
      assert.deepEqual(problems, [], p);
      await page.close();
    }
  } finally {
    await context.close();
  }
});
