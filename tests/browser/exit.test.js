// "Tutup aplikasi": declining sends nothing; a refused or failed exit leaves the page as it is; a
// confirmed exit during a recording ends the program with status 0 once the recording is
// finished, together with its decoder, and only then does the closing page appear, saying that
// the recording was being finished.
"use strict";

const assert = require("node:assert/strict");
const { execFileSync } = require("node:child_process");
const { after, before, describe, test } = require("node:test");
const h = require("./harness");

const CONFIRM = "Hentikan video dan tutup aplikasi?";

const FINISHING = "Rekaman sedang diselesaikan; tunggu sebentar sebelum mematikan komputer atau mencabut penyimpanan.";

// The running processes among `pids` and the children of `parent`, as "<pid> <command>" (each
// tool runs in a process group of its own, so they are found by their parent).
function processes(parent, pids = []) {
  return execFileSync("ps", ["-e", "-o", "ppid=,pid=,stat=,comm="], { encoding: "utf8" })
    .split("\n")
    .map((line) => line.trim().split(/\s+/))
    .filter(([ppid, pid, stat]) => stat && !stat.startsWith("Z") && (ppid === String(parent) || pids.includes(pid)))
    .map(([, pid, , command]) => `${pid} ${command}`);
}

async function closingPage(page) {
  return page.evaluate(() => {
    const main = document.body.firstElementChild;
    return {
      children: document.body.children.length,
      heading: document.querySelector("main > h1")?.textContent,
      paragraphs: [...document.querySelectorAll("main > p")].map((p) => p.textContent),
      padding: main ? getComputedStyle(main).padding : null,
    };
  });
}

describe("exit", () => {
  let kelvra;
  let browser;
  let context;

  before(async () => {
    kelvra = await h.startKelvra();
    browser = await h.launchBrowser();
    context = await h.newContext(browser);
  });

  after(async () => {
    await browser?.close();
    await kelvra?.stop();
  });

  test("declining the confirmation sends nothing", async () => {
    const page = await context.newPage();
    await page.goto(kelvra.url + "/");
    const actions = [];
    page.on("request", (request) => {
      if (new URL(request.url()).pathname === "/action") actions.push(request.postData());
    });
    const dialogs = [];
    page.once("dialog", (dialog) => {
      dialogs.push([dialog.type(), dialog.message()]);
      return dialog.dismiss();
    });
    await page.click("#exit");
    assert.deepEqual(dialogs, [["confirm", CONFIRM]]);
    await h.nextPolls(page, 2);
    assert.deepEqual(actions, []);
    assert.equal(await page.$eval("#exit", (button) => button.textContent), "Tutup aplikasi");
    await page.close();
  });

  test("a confirmed exit that is refused or fails leaves the page as it is, with the reason in the error line", async () => {
    const cases = [
      // Commands from another origin (another name for the loopback address) are refused.
      { name: "refused", origin: kelvra.url.replace("127.0.0.1", "localhost"), error: "Forbidden\n" },
      { name: "unreachable", origin: kelvra.url, cut: true, error: "Failed to fetch" },
    ];
    for (const item of cases) {
      const page = await context.newPage();
      const errors = [];
      page.on("pageerror", (error) => errors.push(error.message));
      await page.goto(item.origin + "/");
      if (item.cut) await page.route("**/action", (route) => route.abort("connectionrefused"));
      page.once("dialog", (dialog) => dialog.accept());
      await page.click("#exit");
      await h.eventually(async () => assert.equal(await page.$eval("#err", (line) => line.textContent), item.error, item.name));
      await h.nextPolls(page, 2);
      assert.equal((await closingPage(page)).heading, undefined, `${item.name}: no closing page`);
      assert.match(await page.$eval("#deps", (line) => line.textContent), /^FFmpeg: /, `${item.name}: the page goes on`);
      assert.deepEqual(errors, []);
      await page.close();
    }
    assert.equal((await h.readState(kelvra)).version, "1.2", "the program still runs");
  });

  test("a confirmed exit during a recording finishes it and ends the program with status 0", async () => {
    assert.equal((await h.action(kelvra, { action: "start", mode: "demo", source: "" })).status, 200);
    await h.eventually(async () => assert.equal((await h.readState(kelvra)).live, true));
    assert.equal((await h.action(kelvra, { action: "rec_start" })).status, 200);
    const tools = processes(kelvra.pid).filter((entry) => entry.endsWith(" ffmpeg"));
    assert.equal(tools.length, 2, "the decoder and the recorder run");
    const toolPids = tools.map((entry) => entry.split(" ")[0]);

    const page = await context.newPage();
    const errors = [];
    page.on("pageerror", (error) => errors.push(error.message));
    const requests = h.countRequests(page);
    await page.goto(kelvra.url + "/");
    await h.eventually(async () => assert.ok(await page.$eval("#video", (video) => video.src.startsWith("data:image/jpeg;"))));
    page.once("dialog", (dialog) => dialog.accept());
    const [request] = await Promise.all([
      page.waitForRequest((request) => new URL(request.url()).pathname === "/action", { timeout: h.waitMs }),
      page.click("#exit"),
    ]);
    assert.equal(request.postData(), '{"action":"exit"}');
    assert.equal((await (await request.response()).text()), "OK");

    assert.deepEqual(await kelvra.exited, { code: 0, signal: null });
    await h.eventually(async () => assert.deepEqual(await closingPage(page), {
      children: 1,
      heading: "Aplikasi ditutup.",
      paragraphs: [FINISHING, "Jendela ini boleh ditutup."],
      padding: "30px",
    }));
    // The decoder has ended, and so has the recorder, its file finished.
    await h.eventually(() => assert.deepEqual(processes(kelvra.pid, toolPids), []));

    // Polls now fail against the ended program, silently.
    let failed = 0;
    page.on("requestfailed", (failedRequest) => {
      if (new URL(failedRequest.url()).pathname === "/state") failed++;
    });
    await h.eventually(() => assert.ok(failed >= 2));
    assert.deepEqual(errors, []);
    // The closing page ended the live picture: nothing tries to open it again.
    assert.equal(requests.of("/stream"), 1);
  });
});
