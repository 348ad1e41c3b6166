// The author's desk in a real browser: a Markdown article with a table, a code fence and an
// uploaded image, its live preview photographed against the published page, its URL changed and
// the old link followed to the new page, the article list on a phone, and axe over every admin
// page.
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { deflateSync } from 'node:zlib';

import { launchBrowser, openPage, root, screenshotDir, startBlog, viewports } from './blog.mjs';

const author = { name: 'author', password: 'writing-Pa55word' };
const shots = screenshotDir();
const axeSource = readFileSync(path.join(root, 'tests/browser/node_modules/axe-core/axe.min.js'), 'utf8');
// A frame tall enough to hold the whole article, so that both photographs show all of it.
const tall = { width: 1280, height: 1800 };
let blog;
let browser;

before(async () => {
  blog = await startBlog({ author });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await blog?.stop();
});

const pathOf = (page) => new URL(page.url()).pathname;

// A real PNG of a two-colour band, width x height.
function png(width, height) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type), data]);
    const sum = Buffer.alloc(4);
    sum.writeUInt32BE(crc(body));
    return Buffer.concat([len, body, sum]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 2, 0, 0, 0], 8);
  const rows = [];
  for (let y = 0; y < height; y++) {
    const row = [0];
    for (let x = 0; x < width; x++) row.push(...(x < width / 2 ? [0x0b, 0x5f, 0xc2] : [0xf2, 0xa0, 0x3c]));
    rows.push(Buffer.from(row));
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', deflateSync(Buffer.concat(rows))),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

async function signIn(page) {
  await page.goto(`${blog.base}/admin/login`);
  await page.fill('#username', author.name);
  await page.fill('#password', author.password);
  await Promise.all([page.waitForNavigation(), page.click('form.form button[type=submit]')]);
  assert.equal(pathOf(page), '/admin');
}

// axe's findings on the page as "rule: target" lines.
async function axeViolations(page) {
  await page.addScriptTag({ content: axeSource });
  const found = await page.evaluate(async () => (await window.axe.run(document)).violations);
  return found.flatMap((v) => v.nodes.map((n) => `${v.id}: ${n.target.join(' ')}`));
}

// The share of pixels that differ between two PNG screenshots, compared in a canvas. The two
// regions may sit a fraction of a pixel apart on their pages, so the shift of at most one pixel
// each way that matches best is taken, over the part both cover.
async function pixelDifference(page, a, b) {
  return page.evaluate(async ([x, y]) => {
    const load = (data) =>
      new Promise((resolve, reject) => {
        const img = new Image();
        img.onload = () => resolve(img);
        img.onerror = reject;
        img.src = `data:image/png;base64,${data}`;
      });
    const [ia, ib] = await Promise.all([load(x), load(y)]);
    if (Math.abs(ia.width - ib.width) > 1 || Math.abs(ia.height - ib.height) > 1) return 1;
    const pixels = (img) => {
      const canvas = new OffscreenCanvas(img.width, img.height);
      const ctx = canvas.getContext('2d');
      ctx.drawImage(img, 0, 0);
      return ctx.getImageData(0, 0, img.width, img.height).data;
    };
    const pa = pixels(ia);
    const pb = pixels(ib);
    let best = 1;
    for (let dy = -1; dy <= 1; dy++) {
      for (let dx = -1; dx <= 1; dx++) {
        const w = Math.min(ia.width, ib.width - dx, ia.width + dx, ib.width) - 1;
        const h = Math.min(ia.height, ib.height - dy, ia.height + dy, ib.height) - 1;
        let differ = 0;
        let total = 0;
        for (let yy = 1; yy < h; yy++) {
          for (let xx = 1; xx < w; xx++) {
            const i = (yy * ia.width + xx) * 4;
            const j = ((yy + dy) * ib.width + (xx + dx)) * 4;
            total++;
            if (pa[i] !== pb[j] || pa[i + 1] !== pb[j + 1] || pa[i + 2] !== pb[j + 2]) differ++;
          }
        }
        if (total > 0) best = Math.min(best, differ / total);
      }
    }
    return best;
  }, [a.toString('base64'), b.toString('base64')]);
}

test('a Markdown article with an image: its live preview is the published page, and its old URL leads to it', async () => {
  const context = await browser.newContext({ viewport: tall, bypassCSP: false });
  try {
    const page = await context.newPage();
    const problems = [];
    page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
    page.on('console', (m) => m.type() === 'error' && problems.push(`console: ${m.text()}`));
    await signIn(page);

    await page.goto(`${blog.base}/admin/article/add`);
    assert.equal(await page.isChecked('input[name=format][value=markdown]'), true);
    // A frame of a whole size, so that a window of that size lays the page out alike.
    await page.evaluate(() => {
      const f = document.querySelector('iframe[name=article-preview]');
      Object.assign(f.style, { width: '1000px', height: '1000px', border: '0' });
    });
    await page.fill('#title', 'Заметка на Markdown');
    await page.fill('#url', 'markdown-note');
    await page.check('#is_active');
    const text = [
      '## Таблица и код',
      '',
      '| запрос | мс |',
      '|---|--:|',
      '| SELECT | 12 |',
      '',
      '```cpp',
      'int main() { return 0; }  // ok',
      '```',
      '',
      '',
    ].join('\n');
    await page.fill('#text', text);
    await page.focus('#text');
    await page.evaluate(() => {
      const t = document.getElementById('text');
      t.selectionStart = t.selectionEnd = t.value.length;
    });

    // The upload puts the image with its size into the text at the cursor.
    await page.setInputFiles('#upload_file', { name: 'band.jpg', mimeType: 'image/jpeg', buffer: png(160, 40) });
    await page.click('button[form=upload-form]');
    await page.waitForFunction(() => document.getElementById('text').value.includes('<img src="/media/'));
    const inserted = await page.inputValue('#text');
    assert.match(inserted, /<img src="\/media\/[0-9a-f]{20}\.png" alt="" width="160" height="40">/);
    assert.match(await page.textContent('[data-upload-status]'), /Картинка загружена/);

    // The live preview catches up without a click, in a frame of no origin of ours.
    const frame = page.frame({ name: 'article-preview' });
    await page.waitForFunction(() => {
      const doc = document.querySelector('iframe[name=article-preview]').contentDocument;
      return doc === null;  // sandboxed: the admin page cannot reach into it
    });
    await frame.waitForSelector('.post-body img', { timeout: 10000 });
    await frame.waitForFunction(() => {
      const img = document.querySelector('.post-body img');
      return img && img.complete && img.naturalWidth === 160;
    });
    assert.equal(await frame.evaluate(() => window.origin), 'null');
    assert.equal(await frame.locator('.post-body table td[align=right]').textContent(), '12');
    assert.equal(await frame.locator('.post-body code.language-cpp .hl-type').first().textContent(), 'int');
    const stylesApplied = await frame.evaluate(() => getComputedStyle(document.body).fontFamily);
    assert.ok(stylesApplied.length > 0);
    // Photographed at whole pixels of the window, so that its text is drawn on the same pixel
    // grid as in a window of its own.
    await page.evaluate(() => {
      const f = document.querySelector('iframe[name=article-preview]');
      Object.assign(f.style, { position: 'fixed', left: '0', top: '0', zIndex: '10' });
    });
    const previewShot = await frame.locator('article.post').screenshot();
    writeFileSync(path.join(shots, 'writing-preview-article.png'), previewShot);
    await page.screenshot({ path: path.join(shots, 'admin-article-markdown-desktop.png'), fullPage: true });
    const inner = await page.evaluate(() => {
      const f = document.querySelector('iframe[name=article-preview]');
      return { width: f.clientWidth, height: f.clientHeight };
    });

    await Promise.all([page.waitForNavigation(), page.click('button[name=action][value=save]')]);
    assert.equal(pathOf(page), '/admin');
    assert.equal(await page.textContent('.notice'), 'Сохранено');

    // The published page, in a window the size of the preview frame, shows the same article.
    const reader = await browser.newContext({ viewport: inner });
    const site = await openPage(reader, `${blog.base}/article/markdown-note`);
    assert.equal(site.response.status(), 200);
    await site.page.waitForFunction(() => {
      const img = document.querySelector('.post-body img');
      return img && img.complete && img.naturalWidth === 160;
    });
    const publishedShot = await site.page.locator('article.post').screenshot();
    writeFileSync(path.join(shots, 'writing-published-article.png'), publishedShot);
    const difference = await pixelDifference(site.page, previewShot, publishedShot);
    assert.ok(difference < 0.001, `preview and page differ in ${(difference * 100).toFixed(2)} % of pixels`);
    assert.deepEqual(site.problems, []);

    await reader.close();

    // The author changes its URL: the old link lands on the page under the new one.
    await Promise.all([page.waitForNavigation(), page.getByRole('link', { name: 'Заметка на Markdown' }).click()]);
    assert.match(pathOf(page), /^\/admin\/article\/edit\/\d+$/);
    assert.equal(await page.inputValue('#url'), 'markdown-note');
    await page.fill('#url', 'markdown-note-renamed');
    await Promise.all([page.waitForNavigation(), page.click('button[name=action][value=save]')]);
    assert.equal(pathOf(page), '/admin');
    assert.equal(await page.textContent('.notice'), 'Сохранено');
    const follower = await browser.newContext({ viewport: inner });
    const moved = await openPage(follower, `${blog.base}/article/markdown-note`);
    assert.equal(pathOf(moved.page), '/article/markdown-note-renamed');
    assert.equal(moved.response.status(), 200);
    const hop = await moved.response.request().redirectedFrom()?.response();
    assert.equal(hop?.status(), 301);
    assert.equal(await moved.page.locator('.post-body table td[align=right]').textContent(), '12');
    assert.deepEqual(moved.problems, []);
    await follower.close();
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});

test('the article list fits a phone, its URLs cut short with the whole text kept', async () => {
  const context = await browser.newContext({ viewport: viewports.phone });
  try {
    const page = await context.newPage();
    await signIn(page);
    const fit = await page.evaluate(() => ({
      scroll: document.documentElement.scrollWidth,
      width: document.documentElement.clientWidth,
      table: document.querySelector('.table-wrap').scrollWidth,
      wrap: document.querySelector('.table-wrap').clientWidth,
    }));
    assert.ok(fit.scroll <= fit.width, `page ${fit.scroll} px wide in ${fit.width}`);
    assert.ok(fit.table <= fit.wrap, `list ${fit.table} px wide in ${fit.wrap}`);
    const url = page.locator('.row-meta code.cut').first();
    assert.equal(await url.isVisible(), true);
    assert.equal(await url.getAttribute('title'), await url.textContent());
    await page.screenshot({ path: path.join(shots, 'admin-article-list-phone.png'), fullPage: true });
  } finally {
    await context.close();
  }
});

test('axe finds nothing on the admin pages', async () => {
  const pages = ['/admin', '/admin/article/add', '/admin/article/edit/1', '/admin/article/delete/1',
    '/admin/tag', '/admin/tag/add', '/admin/tag/edit/1', '/admin/tag/delete/1', '/admin/media',
    '/admin/user/change-password'];
  for (const scheme of ['light', 'dark']) {
    for (const viewport of [viewports.desktop, viewports.phone]) {
      // axe comes in as a script of the test's own, which the admin policy would refuse.
      const context = await browser.newContext({ viewport, colorScheme: scheme, bypassCSP: true });
      try {
        const page = await context.newPage();
        await page.goto(`${blog.base}/admin/login`);
        assert.deepEqual(await axeViolations(page), [], `/admin/login ${scheme} ${viewport.width}`);
        await signIn(page);
        for (const p of pages) {
          await page.goto(`${blog.base}${p}`);
          assert.deepEqual(await axeViolations(page), [], `${p} ${scheme} ${viewport.width}`);
        }
      } finally {
        await context.close();
      }
    }
  }
});
