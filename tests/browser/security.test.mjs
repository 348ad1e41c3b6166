// The admin area and the metrics page under their Content-Security-Policy in a real browser:
// every page works without a console error or a refused resource, and a form posted from
// another site is refused while our own forms go through.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { launchBrowser, openPage, startBlog, viewports } from './blog.mjs';

const author = { name: 'author', password: 'first-Pa55word' };
const ops = { username: 'ops', password: 'metrics-Pa55word' };
let blog;
let browser;

before(async () => {
  blog = await startBlog({
    author,
    settings: { BASIC_AUTH_USER: ops.username, BASIC_AUTH_PASSWORD: ops.password },
  });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await blog?.stop();
});

async function signIn(context) {
  const { page, problems } = await openPage(context, `${blog.base}/admin/login`);
  await page.fill('#username', author.name);
  await page.fill('#password', author.password);
  await Promise.all([page.waitForNavigation(), page.click('form.form button[type=submit]')]);
  assert.equal(new URL(page.url()).pathname, '/admin');
  assert.deepEqual(problems, []);
  return page;
}

test('every admin page works under its policy', async () => {
  const context = await browser.newContext({ viewport: viewports.desktop });
  try {
    await signIn(context);
    for (const path of ['/admin', '/admin/article/add', '/admin/article/edit/1', '/admin/tag',
      '/admin/tag/add', '/admin/tag/edit/1', '/admin/user/change-password']) {
      const { page, response, problems } = await openPage(context, `${blog.base}${path}`);
      assert.equal(response.status(), 200, path);
      assert.equal(new URL(page.url()).pathname, path);
      assert.equal(response.headers()['content-security-policy'],
        "default-src 'self'; frame-ancestors 'none'", path);
      assert.equal(response.headers()['cache-control'], 'no-store', path);
      // The page's own stylesheet applied: a refused one would leave the body unstyled.
      const styled = await page.evaluate(() => document.styleSheets.length > 0
        && [...document.styleSheets].every((s) => s.cssRules.length > 0));
      assert.ok(styled, `${path}: stylesheets not applied`);
      assert.deepEqual(problems, [], path);
      await page.close();
    }
  } finally {
    await context.close();
  }
});

test('our own form saves; the same form posted from another site is refused', async () => {
  const context = await browser.newContext({ viewport: viewports.desktop });
  try {
    const page = await signIn(context);
    await page.goto(`${blog.base}/admin/tag/add`);
    await page.fill('#tag', 'Своя');
    await page.fill('#url', 'own-form');
    await Promise.all([page.waitForNavigation(), page.click('form.form button[type=submit]')]);
    assert.equal(new URL(page.url()).pathname, '/admin/tag');
    assert.ok((await page.content()).includes('own-form'));

    // A page of another site that posts to the admin area with the author's cookie.
    await context.route('http://evil.test/**', (route) => route.fulfill({
      contentType: 'text/html',
      body: `<form method="post" action="${blog.base}/admin/tag/add">
        <input name="tag" value="Чужая"><input name="url" value="cross-site">
        <button>go</button></form>`,
    }));
    const evil = await context.newPage();
    await evil.goto('http://evil.test/');
    const [answer] = await Promise.all([evil.waitForNavigation(), evil.click('button')]);
    assert.equal(answer.status(), 403);
    await page.goto(`${blog.base}/admin/tag`);
    assert.ok(!(await page.content()).includes('cross-site'));
  } finally {
    await context.close();
  }
});

test('the metrics page draws its figures under its nonce policy', async () => {
  const context = await browser.newContext({ viewport: viewports.desktop, httpCredentials: ops });
  try {
    const { page, response, problems } = await openPage(context, `${blog.base}/metrics`);
    assert.equal(response.status(), 200);
    assert.match(response.headers()['content-security-policy'],
      /^default-src 'self'; script-src 'nonce-[\w-]+'; style-src 'nonce-[\w-]+'; frame-ancestors 'none'$/);
    // The script ran (it fills the figures) and its style applied (the cards have a border).
    await page.waitForFunction(() => document.getElementById('status').textContent.startsWith('updated'));
    assert.notEqual(await page.textContent('#cpu-a'), '-');
    const border = await page.evaluate(() => getComputedStyle(document.querySelector('.card')).borderTopStyle);
    assert.equal(border, 'solid');
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});
