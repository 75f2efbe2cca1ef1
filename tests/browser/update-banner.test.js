// The update banner, fed by a local stub of the maker's update service: the notes arrive as text,
// and the download button opens only web addresses.
"use strict";

const assert = require("node:assert/strict");
const { describe, test } = require("node:test");
const h = require("./harness");

async function bannerFor(reply, run) {
  const stub = await h.startUpdateStub(reply);
  const kelvra = await h.startKelvra({ updateUrl: stub.url });
  const browser = await h.launchBrowser();
  try {
    const context = await h.newContext(browser);
    const page = await context.newPage();
    await page.goto(kelvra.url + "/");
    await h.eventually(async () => assert.equal(await page.isVisible("#updateBanner"), true));
    assert.deepEqual(stub.requests, ["/tavlo/api_mobile.php?action=kelvra/version"]);
    await run(page, context);
  } finally {
    await browser.close();
    await kelvra.stop();
    await stub.close();
  }
}

describe("update banner", () => {
  test("announced version: title, notes as text, download in a new window without opener", async () => {
    await bannerFor({ ok: true, version: "1.3", download_url: "https://example.invalid/dl", changelog: "<b>notes</b>" },
      async (page, context) => {
        assert.equal(await page.$eval("#updateBanner b", (title) => title.textContent), "Update Kelvra Tersedia (v1.3)");
        assert.equal(await page.$eval("#upNotes", (notes) => notes.textContent), "<b>notes</b>");
        assert.equal(await page.$eval("#upNotes", (notes) => notes.children.length), 0, "notes must not become markup");
        assert.equal(await page.$eval("#upDownload", (button) => button.textContent), "Download Update ↗");

        const [popup] = await Promise.all([context.waitForEvent("page", { timeout: h.waitMs }), page.click("#upDownload")]);
        await popup.waitForLoadState();
        assert.equal(popup.url(), "https://example.invalid/dl");
        assert.equal(await popup.evaluate(() => window.opener), null);
        assert.deepEqual(await page.evaluate(() => window.openedWindows), [["https://example.invalid/dl", "_blank", "noopener"]]);

        // Once shown, the banner stays.
        await h.nextPolls(page, 2);
        assert.equal(await page.isVisible("#updateBanner"), true);
      });
  });

  test("a javascript: download address is never opened", async () => {
    await bannerFor({ ok: true, version: "1.3", download_url: "javascript:alert(1)", changelog: "" }, async (page, context) => {
      const dialogs = [];
      page.on("dialog", (dialog) => {
        dialogs.push(dialog.message());
        return dialog.dismiss();
      });
      const pages = context.pages().length;
      await page.click("#upDownload");
      await h.nextPolls(page, 2);
      assert.deepEqual(await page.evaluate(() => window.openedWindows), []);
      assert.equal(context.pages().length, pages);
      assert.deepEqual(dialogs, []);
      assert.equal(await page.$eval("#upNotes", (notes) => notes.textContent), "");
    });
  });
});
