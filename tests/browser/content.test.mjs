// The author's whole round in a real browser: sign in, add a tag, write an article in it with a
// preview, read it on the site, edit it (apply, then save), delete it, delete the tag, sign out.
// Every admin page on the way is photographed. Page cache entries live two seconds, so the lists
// that an admin change does not drop catch up within the test.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { launchBrowser, openPage, realProblems, screenshotDir, startBlog, viewports } from './blog.mjs';

const author = { name: 'author', password: 'content-Pa55word' };
const tag = { name: 'Браузерный тег', url: 'browser-tag' };
const article = {
  title: 'Статья из браузера',
  url: 'from-the-browser',
  preview: 'Анонс статьи из браузера',
  text: '<p>Первый вариант текста.</p>',
  date: '2026-05-06',
};
const expiry = 2000;
let blog;
let browser;
const shots = screenshotDir();

before(async () => {
  blog = await startBlog({
    author,
    settings: { CACHE_DEFAULT_EXPIRATION: `${expiry}ms`, CACHE_CLEANUP_INTERVAL: '500ms' },
  });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await blog?.stop();
});

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const pathOf = (page) => new URL(page.url()).pathname;

// Clicks selector and waits for the page it leads to.
async function submit(page, selector) {
  await Promise.all([page.waitForNavigation(), page.click(selector)]);
}

async function shot(page, name) {
  await page.screenshot({ path: path.join(shots, `admin-${name}-desktop.png`), fullPage: true });
}

// Opens an admin page through its link, as the author would, and checks it loaded cleanly.
async function follow(page, problems, selector, expectedPath) {
  await submit(page, selector);
  assert.equal(pathOf(page), expectedPath);
  assert.deepEqual(realProblems(problems), []);
}

test('the author adds, edits and deletes an article and its tag', async () => {
  const context = await browser.newContext({ viewport: viewports.desktop });
  try {
    const { page, problems } = await openPage(context, `${blog.base}/admin/login`);
    await page.fill('#username', author.name);
    await page.fill('#password', author.password);
    await submit(page, 'form.form button[type=submit]');
    assert.equal(pathOf(page), '/admin');
    assert.equal(await page.getAttribute('.admin-nav-link.is-current', 'href'), '/admin');
    await shot(page, 'articles');

    // A new tag.
    await follow(page, problems, '.admin-nav a[href="/admin/tag"]', '/admin/tag');
    await shot(page, 'tags');
    await follow(page, problems, '.admin-bar a[href="/admin/tag/add"]', '/admin/tag/add');
    await shot(page, 'tag-add');
    await page.fill('#tag', tag.name);
    await page.fill('#url', tag.url);
    await submit(page, 'form.form button[type=submit]');
    assert.equal(pathOf(page), '/admin/tag');
    const tagRow = page.locator('.admin-table tr', { hasText: tag.name });
    assert.equal(await tagRow.count(), 1);
    assert.match(await tagRow.textContent(), new RegExp(tag.url));

    // A new article in that tag, with a preview.
    await follow(page, problems, '.admin-nav a[href="/admin"]', '/admin');
    await follow(page, problems, '.admin-bar a[href="/admin/article/add"]', '/admin/article/add');
    assert.equal(await page.isVisible('button[name=action][value=apply]'), false);
    await page.fill('#title', article.title);
    await page.fill('#url', article.url);
    await page.fill('#preview_text', article.preview);
    await page.fill('#text', article.text);
    await page.fill('#publish_time', article.date);
    await page.check('#is_active');
    await page.locator('.tag-choice label', { hasText: tag.name }).locator('input').check();
    await shot(page, 'article-add');
    await submit(page, 'button[name=action][value=save]');
    assert.equal(pathOf(page), '/admin');
    const articleRow = page.locator('.admin-table tr', { hasText: article.title });
    assert.equal(await articleRow.count(), 1);
    const editHref = await articleRow.locator('a', { hasText: 'Изменить' }).getAttribute('href');
    const articleId = editHref.split('/').pop();

    // On the site: its own page, its preview on the main page, and the tag's page.
    const site = await context.newPage();
    let r = await site.goto(`${blog.base}/article/${article.url}`);
    assert.equal(r.status(), 200);
    assert.match(await site.textContent('h1'), new RegExp(article.title));
    assert.match(await site.textContent('.post-body'), /Первый вариант текста/);
    r = await site.goto(`${blog.base}/`);
    assert.match(await site.textContent('main'), new RegExp(article.preview));
    r = await site.goto(`${blog.base}/tag/${tag.url}`);
    assert.equal(r.status(), 200);
    assert.match(await site.textContent('main'), new RegExp(article.title));

    // Edit: apply keeps the form open with what was typed, save goes back to the list.
    await submit(page, `.admin-table a[href="${editHref}"] >> nth=0`);
    assert.equal(pathOf(page), `/admin/article/edit/${articleId}`);
    assert.equal(await page.inputValue('#publish_time'), article.date);
    assert.equal(await page.isChecked('#is_active'), true);
    assert.equal(await page.locator('.tag-choice label', { hasText: tag.name }).locator('input').isChecked(), true);
    await shot(page, 'article-edit');
    await page.fill('#title', `${article.title} (правка)`);
    await submit(page, 'button[name=action][value=apply]');
    assert.equal(pathOf(page), `/admin/article/edit/${articleId}`);
    assert.equal(await page.inputValue('#title'), `${article.title} (правка)`);
    assert.equal(await page.locator('.tag-choice label', { hasText: tag.name }).locator('input').isChecked(), true);
    assert.deepEqual(realProblems(problems), []);
    await shot(page, 'article-applied');
    r = await site.goto(`${blog.base}/article/${article.url}`);
    assert.match(await site.textContent('h1'), /\(правка\)/);

    await page.fill('#text', '<p>Второй вариант текста.</p>');
    await submit(page, 'button[name=action][value=save]');
    assert.equal(pathOf(page), '/admin');
    // The article page is dropped from the cache at once; the list catches up on expiry.
    r = await site.goto(`${blog.base}/article/${article.url}`);
    assert.match(await site.textContent('.post-body'), /Второй вариант текста/);
    await sleep(expiry + 700);
    r = await site.goto(`${blog.base}/`);
    assert.match(await site.textContent('main'), /\(правка\)/);

    // Delete the article from its confirmation page.
    await follow(page, problems, `.admin-table a[href="/admin/article/delete/${articleId}"]`,
      `/admin/article/delete/${articleId}`);
    assert.match(await page.textContent('.confirm'), /\(правка\)/);
    await shot(page, 'article-delete');
    await submit(page, '.confirm button[type=submit]');
    assert.equal(pathOf(page), '/admin');
    assert.equal(await page.locator('.admin-table tr', { hasText: article.title }).count(), 0);
    r = await site.goto(`${blog.base}/article/${article.url}`);
    assert.equal(r.status(), 404);

    // Delete the tag; nothing links to it any more.
    await follow(page, problems, '.admin-nav a[href="/admin/tag"]', '/admin/tag');
    const deleteHref = await page.locator('.admin-table tr', { hasText: tag.name })
      .locator('a', { hasText: 'Удалить' }).getAttribute('href');
    await follow(page, problems, `.admin-table a[href="${deleteHref}"]`, deleteHref);
    assert.match(await page.textContent('.confirm'), new RegExp(tag.name));
    assert.equal(await page.isVisible('.confirm .form-alert'), false);
    await shot(page, 'tag-delete');
    await submit(page, '.confirm button[type=submit]');
    assert.equal(pathOf(page), '/admin/tag');
    assert.equal(await page.locator('.admin-table tr', { hasText: tag.name }).count(), 0);
    r = await site.goto(`${blog.base}/tag/${tag.url}`);
    assert.equal(r.status(), 404);

    // Sign out: the admin area leads to the sign-in page again.
    await submit(page, '.admin-logout button');
    assert.equal(pathOf(page), '/admin/login');
    await page.goto(`${blog.base}/admin`);
    assert.equal(pathOf(page), '/admin/login');
    assert.deepEqual(realProblems(problems), []);
  } finally {
    await context.close();
  }
});
