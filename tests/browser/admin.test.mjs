// The author's account in a real browser: a refused sign-in, signing in, changing the password,
// signing out, signing in with the new password and putting the old one back.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { launchBrowser, openPage, screenshotDir, startBlog, viewports } from './blog.mjs';

const author = { name: 'author', password: 'first-Pa55word' };
const changed = 'second-Pa55word';
let blog;
let browser;
const shots = screenshotDir();

before(async () => {
  blog = await startBlog({ author });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await blog?.stop();
});

async function signIn(page, password) {
  await page.goto(`${blog.base}/admin/login`);
  await page.fill('#username', author.name);
  await page.fill('#password', password);
  await Promise.all([page.waitForNavigation(), page.click('form.form button[type=submit]')]);
}

async function changePassword(page, from, to) {
  await page.goto(`${blog.base}/admin/user/change-password`);
  await page.fill('#old_password', from);
  await page.fill('#new_password', to);
  await page.fill('#new_password_confirm', to);
  await Promise.all([page.waitForNavigation(), page.click('form.form button[type=submit]')]);
}

async function tokenCookie(context) {
  return (await context.cookies(blog.base)).find((c) => c.name === 'token');
}

test('sign in, change the password, sign out and back', async () => {
  const context = await browser.newContext({ viewport: viewports.desktop });
  try {
    const { page, response, problems } = await openPage(context, `${blog.base}/admin/login`);
    assert.equal(response.status(), 200);
    assert.deepEqual(problems, []);
    assert.equal(await page.getAttribute('html', 'lang'), 'ru');
    await page.screenshot({ path: path.join(shots, 'admin-login-desktop.png'), fullPage: true });

    // A wrong password: the same page with the alert, the name kept, the password not.
    await signIn(page, 'wrong');
    assert.equal(new URL(page.url()).pathname, '/admin/login');
    assert.ok(await page.isVisible('.form-alert'));
    assert.equal(await page.inputValue('#username'), author.name);
    assert.equal(await page.inputValue('#password'), '');
    assert.equal(await tokenCookie(context), undefined);
    await page.screenshot({ path: path.join(shots, 'admin-login-refused-desktop.png'), fullPage: true });

    await signIn(page, author.password);
    assert.equal(new URL(page.url()).pathname, '/admin');
    const cookie = await tokenCookie(context);
    assert.ok(cookie, 'no token cookie after signing in');
    assert.equal(cookie.httpOnly, true);
    assert.equal(await page.evaluate(() => document.cookie.includes('token=')), false);

    // The password page: a wrong old password is refused beside its field.
    await changePassword(page, 'not-the-old-one', changed);
    assert.equal(new URL(page.url()).pathname, '/admin/user/change-password');
    assert.match(await page.textContent('.field-error'), /Неверный старый пароль/);
    assert.equal(await page.inputValue('#old_password'), '');
    assert.equal(await page.inputValue('#new_password'), '');
    assert.equal(await page.getAttribute('.admin-nav-link.is-current', 'href'), '/admin/user/change-password');
    await page.screenshot({ path: path.join(shots, 'admin-change-password-desktop.png'), fullPage: true });

    await changePassword(page, author.password, changed);
    assert.equal(new URL(page.url()).pathname, '/admin');

    // Signing out drops the cookie; the admin pages then lead to the sign-in page.
    await page.goto(`${blog.base}/admin/user/change-password`);
    await Promise.all([page.waitForNavigation(), page.click('.admin-logout button')]);
    assert.equal(new URL(page.url()).pathname, '/admin/login');
    assert.equal(await tokenCookie(context), undefined);
    await page.goto(`${blog.base}/admin/user/change-password`);
    assert.equal(new URL(page.url()).pathname, '/admin/login');

    // The old password no longer opens the area; the new one does. Then put the old one back.
    await signIn(page, author.password);
    assert.equal(new URL(page.url()).pathname, '/admin/login');
    await signIn(page, changed);
    assert.equal(new URL(page.url()).pathname, '/admin');
    await changePassword(page, changed, author.password);
    assert.equal(new URL(page.url()).pathname, '/admin');
    await context.clearCookies();
    await signIn(page, author.password);
    assert.equal(new URL(page.url()).pathname, '/admin');
  } finally {
    await context.close();
  }
});

test('sign-in page at phone width', async () => {
  const context = await browser.newContext({ viewport: viewports.phone });
  try {
    const { page, problems } = await openPage(context, `${blog.base}/admin/login`);
    assert.deepEqual(problems, []);
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    assert.ok(overflow <= 0, `page scrolls sideways by ${overflow}px`);
    await page.screenshot({ path: path.join(shots, 'admin-login-phone.png'), fullPage: true });
  } finally {
    await context.close();
  }
});
