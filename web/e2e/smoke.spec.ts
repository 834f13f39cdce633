import { expect, test } from '@playwright/test';
import { installBridge, recordedCalls } from './bridge';

test('the built page renders from the bridge, with no request outside its own files', async ({ page }) => {
  const outside: string[] = [];
  page.on('request', (r) => {
    if (!r.url().startsWith('http://127.0.0.1:')) outside.push(r.url());
  });
  const errors: string[] = [];
  page.on('pageerror', (e) => errors.push(String(e)));

  await installBridge(page, { answers: { discover_devices: [], check_apple_drivers_cmd: 'installed' } });
  await page.goto('/index.html');

  await expect(page.getByRole('heading', { name: 'Connect a device' })).toBeVisible();
  // app_info has no answer: the device refresh fails as a whole, and says so.
  await expect(page.getByRole('alert')).toContainText('Device: test transport: no answer for app_info');
  expect((await recordedCalls(page)).map((c) => c.cmd)).toEqual(
    expect.arrayContaining(['discover_devices', 'check_apple_drivers_cmd', 'app_info', 'prefs_get']),
  );
  await expect(page.locator('html')).toHaveAttribute('lang', 'en');
  await expect(page.locator('html')).toHaveAttribute('dir', 'ltr');
  await page.screenshot({ path: 'test-results/smoke.png', fullPage: true });
  expect(outside).toEqual([]);
  expect(errors).toEqual([]);
});

test('without a set-up the page uses the shell transport, which is absent in a browser', async ({ page }) => {
  await page.goto('/index.html');
  // The calls went to the (missing) shell handler.
  await expect(page.getByRole('alert')).toContainText('Device: kestrovan bridge unavailable');
  expect(await page.evaluate(() => window.__kestrovanTest)).toBeUndefined();
});

for (const [locale, shown] of [
  ['en-US', '1,234'],
  ['de-DE', '1.234'],
] as const) {
  test.describe(`browser locale ${locale}`, () => {
    test.use({ locale });
    test(`counts show as ${shown} whatever the page language`, async ({ page }) => {
      await installBridge(page);
      await page.goto('/index.html');
      const results = await page.evaluate(async () => {
        const texts = window.__kestrovanTexts!;
        texts.addLanguageForTests('ar', { 'setup.copiedHere': '{{n}} نُسخت إلى هذا المجلد' });
        const out: string[] = [];
        for (const code of ['en', 'ar']) {
          await texts.setUiLanguage(code);
          out.push(texts.t('setup.copiedHere', { n: texts.formatCount(1234) }));
        }
        return out;
      });
      expect(results).toEqual([`${shown} already copied to this folder`, `${shown} نُسخت إلى هذا المجلد`]);
    });
  });
}

test('a right-to-left language turns the document around; German turns it back', async ({ page }) => {
  await installBridge(page);
  await page.goto('/index.html');
  const html = page.locator('html');
  await page.evaluate(async () => {
    const texts = window.__kestrovanTexts!;
    texts.addLanguageForTests('he', { 'devicePicker.connect.title': 'חיבור מכשיר' });
    texts.addLanguageForTests('de', { 'devicePicker.connect.title': 'Gerät verbinden' });
    await texts.setUiLanguage('he');
  });
  await expect(html).toHaveAttribute('dir', 'rtl');
  await expect(html).toHaveAttribute('lang', 'he');
  await expect(page.getByRole('heading', { name: 'חיבור מכשיר' })).toBeVisible();
  await page.screenshot({ path: 'test-results/smoke-rtl.png' });
  await page.evaluate(() => window.__kestrovanTexts!.setUiLanguage('de'));
  await expect(html).toHaveAttribute('dir', 'ltr');
  await expect(page.getByRole('heading', { name: 'Gerät verbinden' })).toBeVisible();
});
