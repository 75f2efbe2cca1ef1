// The monitor page ("/monitor") and the OBS page ("/obs") in headless Chromium, following a demo
// run of the real program that the test starts and stops through "/action".
"use strict";

const assert = require("node:assert/strict");
const { after, before, describe, test } = require("node:test");
const h = require("./harness");

// What a page shows: its image's source ("picture" for a picture the page took from the stream)
// and visibility and, on the monitor page, the waiting text.
const view = (page) =>
  page.evaluate(() => {
    const image = document.getElementById("v");
    const wait = document.getElementById("wait");
    const src = image.getAttribute("src");
    return {
      src: src !== null && src.startsWith("data:image/jpeg;base64,") ? "picture" : src,
      imageShown: !image.hidden && getComputedStyle(image).display !== "none",
      picture: image.naturalWidth > 0 && image.getAttribute("src") !== null,
      waitShown: wait ? !wait.hidden && getComputedStyle(wait).display !== "none" : null,
    };
  });

const streamOpenings = (urls) => urls.filter((url) => url.startsWith("/stream"));

// The monitor page's answer to the key R: its text and whether it is a refusal; null while hidden.
const note = (page) =>
  page.$eval("#note", (line) => (line.hidden ? null : { text: line.textContent, refused: line.classList.contains("refused") }));

describe("output pages", () => {
  let kelvra;
  let browser;
  let monitor;
  let obs;
  let monitorRequests;
  let obsRequests;

  before(async () => {
    kelvra = await h.startKelvra();
    browser = await h.launchBrowser();
    const context = await h.newContext(browser, { viewport: { width: 1280, height: 720 } });
    monitor = await context.newPage();
    monitorRequests = h.countRequests(monitor);
    await monitor.goto(kelvra.url + "/monitor");
    // A browser source smaller than the canvas: the page must not shrink to it.
    obs = await context.newPage();
    await obs.setViewportSize({ width: 800, height: 450 });
    obsRequests = h.countRequests(obs);
    await obs.goto(kelvra.url + "/obs");
  });

  after(async () => {
    await browser?.close();
    await kelvra?.stop();
  });

  test("documents: titles, language, favicon and the waiting view", async () => {
    assert.equal(await monitor.title(), "Kelvra Output 1080p (OBS/vMix)");
    assert.equal(await monitor.$eval("html", (html) => html.lang), "id");
    assert.equal(await monitor.$eval("link[rel=icon]", (link) => link.getAttribute("href")), "/icon.png");
    assert.equal(await monitor.$eval("#wait", (wait) => wait.innerText), "Kelvra FullHD 1080p (OBS / vMix)\nMenunggu video live...");
    assert.equal(await monitor.$eval("#v", (image) => image.alt), "Live FullHD 1080p");
    assert.equal(await monitor.$eval(".bar button", (button) => button.textContent), "⛶ Fullscreen");

    assert.equal(await obs.title(), "Kelvra OBS/vMix 1080p");
    assert.equal(await obs.$eval("html", (html) => html.hasAttribute("lang")), false);
    assert.equal(await obs.$$eval("link[rel~=icon]", (links) => links.length), 0);
    assert.equal(await obs.$eval("body", (body) => body.innerText), "");

    await h.nextPolls(monitor, 2);
    await h.nextPolls(obs, 2);
    assert.deepEqual(await view(monitor), { src: null, imageShown: false, picture: false, waitShown: true });
    assert.deepEqual(await view(obs), { src: null, imageShown: false, picture: false, waitShown: null });
  });

  test("the OBS page is a 1920×1080 canvas in a smaller window, without scroll bars", async () => {
    const layout = await obs.evaluate(() => {
      const body = document.body.getBoundingClientRect();
      const root = document.documentElement;
      return {
        body: [body.width, body.height],
        overflow: getComputedStyle(root).overflow,
        background: getComputedStyle(document.body).backgroundColor,
        noScrollBars: root.clientWidth === window.innerWidth && root.clientHeight === window.innerHeight,
      };
    });
    assert.deepEqual(layout, { body: [1920, 1080], overflow: "hidden", background: "rgb(0, 0, 0)", noScrollBars: true });
  });

  test("both pages go live on a run, drop the picture at its stop, and reopen the stream on the next", async () => {
    for (let round = 1; round <= 2; round++) {
      assert.equal((await h.action(kelvra, { action: "start", mode: "demo", source: "" })).status, 200);
      for (const page of [monitor, obs]) {
        await h.eventually(async () => {
          const shown = await view(page);
          assert.equal(shown.src, "picture");
          assert.equal(shown.imageShown, true);
          assert.equal(shown.picture, true);
          assert.equal(shown.waitShown, page === monitor ? false : null);
        });
      }
      const image = await obs.$eval("#v", (element) => [element.getBoundingClientRect().width, element.getBoundingClientRect().height]);
      assert.deepEqual(image, [1920, 1080]);
      await h.nextPolls(monitor, 2);
      await h.nextPolls(obs, 2);
      for (const urls of [monitorRequests.urls, obsRequests.urls]) {
        assert.equal(streamOpenings(urls).length, round, "one stream request per run");
        assert.match(streamOpenings(urls).at(-1), /^\/stream\?t=\d{13}$/);
      }

      assert.equal((await h.action(kelvra, { action: "stop" })).status, 200);
      await h.eventually(async () => {
        assert.deepEqual(await view(monitor), { src: null, imageShown: false, picture: false, waitShown: true });
        assert.deepEqual(await view(obs), { src: null, imageShown: false, picture: false, waitShown: null });
      });
    }
    for (const urls of [monitorRequests.urls, obsRequests.urls]) {
      const [first, second] = streamOpenings(urls);
      assert.notEqual(first, second, "every opening has a new address");
    }
  });

  test("while the program cannot be reached, the pages keep the live picture", async () => {
    assert.equal((await h.action(kelvra, { action: "start", mode: "demo", source: "" })).status, 200);
    for (const [page, requests] of [[monitor, monitorRequests], [obs, obsRequests]]) {
      await h.eventually(async () => assert.equal((await view(page)).picture, true));
      const openings = streamOpenings(requests.urls).length;
      let refused = 0;
      await page.route("**/state", (route) => {
        refused++;
        return route.abort("connectionrefused");
      });
      await h.eventually(() => assert.ok(refused >= 2));
      // Still the same stream, still bringing pictures.
      const src = await page.$eval("#v", (image) => image.src);
      await h.eventually(async () => assert.ok(await page.$eval("#v", (image, old) => image.src !== old, src)));
      assert.equal((await view(page)).picture, true);
      assert.equal(streamOpenings(requests.urls).length, openings);
      await page.unroute("**/state");
    }
    assert.equal((await h.action(kelvra, { action: "stop" })).status, 200);
  });

  test("monitor page: double click toggles full screen; the corner bar is faint until hovered", async () => {
    // Full screen is granted only to the tab in front.
    await monitor.bringToFront();
    assert.equal(await monitor.$eval(".bar", (bar) => getComputedStyle(bar).opacity), "0.25");
    await monitor.hover(".bar button");
    await h.eventually(async () => assert.equal(await monitor.$eval(".bar", (bar) => getComputedStyle(bar).opacity), "1"));
    await monitor.mouse.move(300, 300);

    await monitor.mouse.dblclick(300, 300);
    await h.eventually(async () => assert.equal(await monitor.evaluate(() => document.fullscreenElement === document.documentElement), true));
    await monitor.mouse.dblclick(300, 300);
    await h.eventually(async () => assert.equal(await monitor.evaluate(() => document.fullscreenElement), null));
  });

  test("monitor page: R saves the last 30 seconds and shows the answer for a moment; the corner bar tells the key", async () => {
    await monitor.bringToFront();
    assert.equal(await monitor.$eval(".bar", (bar) => bar.title), "R: simpan 30 detik terakhir · klik dua kali: layar penuh");
    assert.equal(await monitor.isVisible(".bar .keys"), false, "the help waits for the pointer");
    await monitor.hover(".bar button");
    await h.eventually(async () => assert.equal(await monitor.isVisible(".bar .keys"), true));
    assert.equal(await monitor.$eval(".bar .keys", (line) => line.textContent), "R — simpan 30 detik terakhir");
    await monitor.mouse.move(300, 300);

    // The program's answer as it will be when it holds pictures...
    const file = "recordings/Kelvra-20250307-094105-replay.mp4";
    const sent = [];
    await monitor.route("**/action", (route) => {
      sent.push(route.request().postData());
      return route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify({ file }) });
    });
    await monitor.keyboard.press("r");
    await h.eventually(async () => assert.deepEqual(await note(monitor), { text: "✓ Replay tersimpan: " + file, refused: false }));
    assert.deepEqual(sent, ['{"action":"replay_save"}']);
    await h.eventually(async () => assert.equal(await monitor.$eval(".bar", (bar) => getComputedStyle(bar).opacity), "1", "the answer is readable"));
    await monitor.unroute("**/action");

    // ...and its refusal now, with nothing running.
    const [response] = await Promise.all([
      monitor.waitForResponse((response) => new URL(response.url()).pathname === "/action", { timeout: h.waitMs }),
      monitor.keyboard.press("R"),
    ]);
    assert.equal(response.request().postData(), '{"action":"replay_save"}');
    assert.equal(response.status(), 400);
    const refusal = await response.text();
    await h.eventually(async () => assert.deepEqual(await note(monitor), { text: refusal, refused: true }));
    // Then the screen is the picture's again.
    await h.eventually(async () => assert.equal(await note(monitor), null));
    await h.eventually(async () => assert.equal(await monitor.$eval(".bar", (bar) => getComputedStyle(bar).opacity), "0.25"));
  });
});
