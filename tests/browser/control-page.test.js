// The control page in headless Chromium against the real program and real FFmpeg. The tests of
// this file share one program and one browser and run in order: the demo run started by one test
// is recorded, snapshotted and stopped by the next ones.
"use strict";

const assert = require("node:assert/strict");
const { execFileSync } = require("node:child_process");
const fs = require("node:fs");
const path = require("node:path");
const { after, before, describe, test } = require("node:test");
const h = require("./harness");

const MODES = [
  {
    value: "rtmp",
    label: "DJI RC 2 / DJI Fly — RTMP",
    hint: "Hubungkan RC 2 dan PC ke jaringan yang sama. DJI Fly: Transmission → Live Streaming Platforms → RTMP. Masukkan salah satu alamat berikut.",
    addresses: true,
  },
  {
    value: "g3",
    label: "DJI Goggles 3 — USB bridge",
    hint: "Siapkan bridge terpisah. Aktifkan OTG Wired Connection to Computer serta Share Liveview to Mobile Device via Wi-Fi.",
  },
  {
    value: "n3",
    label: "DJI Goggles N3 — via DJI Fly",
    hint: "Hubungkan N3 ke smartphone lewat USB-C, buka DJI Fly dan GO FLY. Jika menu RTMP tersedia, gunakan alamat berikut.",
    addresses: true,
  },
  {
    value: "capture",
    label: "HDMI capture / kamera USB",
    // A Linux build asks for a V4L2 device path (a Windows build for a DirectShow name).
    hint: "Sambungkan capture card UVC ke PC, lalu isi jalur perangkat V4L2 (misalnya /dev/video0) yang ditampilkan oleh tombol daftar.",
    box: { label: "Nama capture device", placeholder: "/dev/video0", list: true },
  },
  {
    value: "network",
    label: "Stream jaringan (RTSP/RTMP/HTTP)",
    hint: "Masukkan URL stream RTSP/RTMP/HTTP dari sumber terpercaya.",
    box: { label: "URL stream", placeholder: "rtsp://192.168.1.10:8554/live", list: false },
  },
  {
    value: "demo",
    label: "Demo — pola uji sintetis",
    hint: "Menampilkan pola warna sintetis dari FFmpeg untuk menguji penampil dan perekaman.",
  },
];
const NO_ADDRESS = " IP jaringan belum ditemukan.";
const IDLE_BADGE = "● SIAGA";
const REPLAY_FILE = "recordings/Kelvra-20250307-094105-replay.mp4";

const text = (page, selector) => page.$eval(selector, (element) => element.textContent);
const hidden = (page, selector) => page.$eval(selector, (element) => element.hidden || element.offsetParent === null);
const disabled = (page, selector) => page.$eval(selector, (element) => element.disabled);

// The hint box as [its leading text, [[address, button text], ...]].
const readHint = (page) =>
  page.$eval("#hint", (box) => [
    [...box.childNodes].filter((node) => node.nodeType === Node.TEXT_NODE).map((node) => node.textContent).join(""),
    [...box.querySelectorAll("code")].map((code) => [code.textContent, code.parentElement.querySelector("button").textContent]),
  ]);

const expectedAddresses = (ips) => ips.map((ip) => [`rtmp://${ip}:1935/live/dji`, "Salin"]);

// Sends one command through the page and gives back the raw body it posted, once the program has
// answered it.
async function clickAndCapture(page, selector) {
  const [request] = await Promise.all([
    page.waitForRequest((request) => new URL(request.url()).pathname === "/action", { timeout: h.waitMs }),
    page.click(selector),
  ]);
  await request.response();
  return request.postData();
}

async function liveView(page) {
  return {
    overlay: await text(page, "#overlay"),
    badge: await text(page, "#badge"),
    state: await text(page, "#state"),
    videoHidden: await hidden(page, "#video"),
    placeholderHidden: await hidden(page, "#placeholder"),
    // "picture" for a picture that the page took from the stream.
    src: await page.$eval("#video", (video) => video.getAttribute("src")?.replace(/^data:image\/jpeg;base64,.*/, "picture") ?? null),
    recDisabled: await disabled(page, "#recBtn"),
    snapshotDisabled: await disabled(page, "#snapshot"),
    replayDisabled: await disabled(page, "#replay"),
  };
}

// The notice of a recording that ended without this page's rec_stop: null while hidden.
const notice = (page) => page.$eval("#recNotice", (box) => (box.hidden ? null : document.getElementById("recNoticeText").textContent));

// The reason of the last "Rekaman berhenti: …" line of the program's log.
function loggedRecordingEnd(log) {
  const lines = log.split("\n").filter((line) => line.startsWith("Rekaman berhenti: "));
  return lines.length ? lines.at(-1).slice("Rekaman berhenti: ".length) : null;
}

// Ends the program's recorder as a crash would: it is the one tool writing under <root>/recordings.
function killRecorder(kelvra) {
  execFileSync("pkill", ["-KILL", "-f", path.join(kelvra.root, "recordings")]);
}

// Pauses or resumes the decoder FFmpeg: the program's child that writes its pictures to its
// standard output (a recorder reads them from its standard input).
function signalDecoder(kelvra, signal) {
  const pids = execFileSync("pgrep", ["-P", String(kelvra.pid), "-f", "image2pipe pipe:1"], { encoding: "utf8" }).trim().split("\n");
  assert.equal(pids.length, 1, `one decoder: ${pids}`);
  process.kill(Number(pids[0]), signal);
}

// Answers "replay_save" with `reply` ({ status, body }) in place of the program and counts the
// requests; every other command goes to the program.
async function routeReplay(page, reply) {
  const sent = [];
  await page.route("**/action", (route) => {
    if (route.request().postDataJSON().action !== "replay_save") return route.continue();
    sent.push(route.request().postData());
    return route.fulfill({ status: reply.status, contentType: "application/json", body: reply.body });
  });
  return sent;
}

describe("control page", () => {
  let kelvra;
  let browser;
  let context;
  let page;
  let requests;

  before(async () => {
    kelvra = await h.startKelvra();
    browser = await h.launchBrowser();
    context = await h.newContext(browser);
    page = await context.newPage();
    requests = h.countRequests(page);
    await page.goto(kelvra.url + "/");
  });

  after(async () => {
    await browser?.close();
    await kelvra?.stop();
  });

  test("load: the view before the first poll answers, then the program's record", async () => {
    const fresh = await context.newPage();
    const held = [];
    await fresh.route("**/state", (route) => held.push(route));
    await fresh.goto(kelvra.url + "/");

    assert.equal(await fresh.title(), "Kelvra v1.2");
    assert.equal(await fresh.$eval("html", (html) => html.lang), "id");
    assert.deepEqual(await fresh.$eval("link[rel=icon]", (link) => [link.getAttribute("href"), link.type]), ["/icon.png", "image/png"]);
    await h.eventually(async () =>
      assert.deepEqual(await fresh.$eval("header img", (img) => [img.alt, img.naturalWidth, img.naturalHeight]), ["Kelvra logo", 256, 217]));
    assert.equal(await text(fresh, "#log"), "Belum ada aktivitas.");
    assert.equal(await text(fresh, "#obsUrlText"), "http://127.0.0.1:19360/obs");
    assert.equal(await text(fresh, "#deps"), "Memeriksa...");
    assert.equal(await text(fresh, "#state"), "Siap");
    assert.equal(await text(fresh, "#overlay"), "STANDBY");
    assert.equal(await text(fresh, "#placeholderTitle"), "Belum ada video");
    assert.deepEqual(await readHint(fresh), [MODES[0].hint + NO_ADDRESS, []]);
    assert.equal(await disabled(fresh, "#recBtn"), true);
    assert.equal(await disabled(fresh, "#snapshot"), true);
    for (const id of ["#updateBanner", "#sourceBox", "#list", "#video"]) assert.equal(await hidden(fresh, id), true, id);
    await h.eventually(() => assert.ok(held.length >= 1, "the first poll is held"));

    // Unrouting lets the held polls through to the program.
    await fresh.unroute("**/state");
    const record = await h.readState(kelvra);
    await h.eventually(async () => {
      assert.equal(await text(fresh, "#log"), "Belum ada pesan.");
      assert.equal(await text(fresh, "#obsUrlText"), record.obsUrl);
      assert.equal(await text(fresh, "#obsUrlText"), kelvra.url + "/obs");
      assert.equal(await text(fresh, "#deps"),
        `FFmpeg: ${record.ffmpeg ? "tersedia" : "belum terpasang"} · USB bridge: ${record.bridge ? "tersedia" : "belum terpasang"}`);
      assert.equal(await text(fresh, "#badge"), IDLE_BADGE);
    });
    // The RTMP hint lists this machine's own addresses, or says that there are none.
    const ips = record.ips;
    assert.deepEqual(await readHint(fresh),
      ips.length ? [MODES[0].hint, expectedAddresses(ips)] : [MODES[0].hint + NO_ADDRESS, []]);
    await fresh.close();
  });

  test("the icon is a 256×217 RGBA PNG", async () => {
    const reply = await fetch(kelvra.url + "/icon.png");
    assert.equal(reply.headers.get("content-type"), "image/png");
    const png = Buffer.from(await reply.arrayBuffer());
    assert.deepEqual([...png.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
    assert.equal(png.toString("latin1", 12, 16), "IHDR");
    assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20), png[24], png[25]], [256, 217, 8, 6]);
  });

  test("the address list follows the record's ips and is rebuilt only when they change", async () => {
    const fresh = await context.newPage();
    let ips = [];
    // The program's own record, with only the address list replaced.
    await fresh.route("**/state", async (route) => {
      const response = await route.fetch();
      const record = await response.json();
      await route.fulfill({ response, json: { ...record, ips } });
    });
    await fresh.goto(kelvra.url + "/");
    await h.nextPolls(fresh, 2);
    assert.deepEqual(await readHint(fresh), [MODES[0].hint + NO_ADDRESS, []]);

    ips = ["198.51.100.7", "203.0.113.9"];
    await h.eventually(async () => assert.deepEqual(await readHint(fresh), [MODES[0].hint, expectedAddresses(ips)]));
    await fresh.$eval("#hint button", (button) => { button.dataset.kept = "yes"; });
    await h.nextPolls(fresh, 2);
    assert.equal(await fresh.$eval("#hint button", (button) => button.dataset.kept), "yes", "same list must not rebuild the hint");

    ips = ["203.0.113.9", "198.51.100.7"];
    await h.eventually(async () => assert.deepEqual(await readHint(fresh), [MODES[0].hint, expectedAddresses(ips)]));
    assert.equal(await fresh.$eval("#hint button", (button) => button.dataset.kept), undefined);

    await fresh.selectOption("#mode", "n3");
    assert.deepEqual(await readHint(fresh), [MODES[2].hint, expectedAddresses(ips)]);
    await fresh.selectOption("#mode", "g3");
    assert.deepEqual(await readHint(fresh), [MODES[1].hint, []]);
    // A poll may still be inside the route handler; it must not outlive the page.
    await fresh.unrouteAll({ behavior: "ignoreErrors" });
    await fresh.close();
  });

  test("the mode list: options, and per mode the hint, source box, label, placeholder and list button", async () => {
    const options = await page.$$eval("#mode option", (list) => list.map((option) => [option.value, option.textContent]));
    assert.deepEqual(options, MODES.map((mode) => [mode.value, mode.label]));
    assert.equal(await page.inputValue("#mode"), "rtmp");
    const ips = (await h.readState(kelvra)).ips;

    for (const mode of [...MODES.slice(1), MODES[0]]) {
      await page.$eval("#source", (input) => { input.value = "sisa ketikan"; });
      await page.selectOption("#mode", mode.value);
      assert.equal(await page.inputValue("#source"), "", `${mode.value}: field emptied`);

      const [lead, addresses] = await readHint(page);
      if (mode.addresses) {
        assert.deepEqual([lead, addresses], ips.length ? [mode.hint, expectedAddresses(ips)] : [mode.hint + NO_ADDRESS, []]);
      } else {
        assert.deepEqual([await text(page, "#hint"), addresses], [mode.hint, []], mode.value);
      }
      assert.equal(await hidden(page, "#sourceBox"), !mode.box, `${mode.value}: source box`);
      const box = mode.box || { label: "URL stream", placeholder: "rtsp://192.168.1.10:8554/live", list: false };
      assert.equal(await text(page, "#sourceLabel"), box.label, mode.value);
      assert.equal(await page.getAttribute("#source", "placeholder"), box.placeholder, mode.value);
      assert.equal(await page.getAttribute("#source", "autocomplete"), "off");
      assert.equal(await hidden(page, "#list"), !box.list, `${mode.value}: list button`);
    }
    assert.equal(await text(page, "#list"), "Daftar capture device");
  });

  test("start sends the chosen mode (n3 as rtmp) and the source as typed; refusals show the program's text", async () => {
    const cases = [
      { mode: "capture", source: "   ", error: "Isi jalur perangkat capture V4L2 (misalnya /dev/video0)\n" },
      { mode: "network", source: "RTSP://x", error: "URL harus RTSP, RTMP, HTTP atau HTTPS\n" },
      { mode: "network", source: " rtsp://kamera.lokal/live ", error: "URL harus RTSP, RTMP, HTTP atau HTTPS\n" },
      { mode: "n3", sentMode: "rtmp", source: "", error: "" },
      { mode: "g3", source: "", error: (await h.readState(kelvra)).bridge ? "" : "Bridge Goggles 3 belum tersedia. Lihat panduan USB.\n" },
    ];
    for (const item of cases) {
      await page.selectOption("#mode", item.mode);
      if (item.source) await page.fill("#source", item.source);
      const body = await clickAndCapture(page, "#start");
      assert.equal(body, JSON.stringify({ action: "start", mode: item.sentMode || item.mode, source: item.source, reconnect: true }));
      await h.eventually(async () => assert.equal(await text(page, "#err"), item.error, item.mode));

      // The next command empties the error line.
      assert.equal(await clickAndCapture(page, "#stop"), '{"action":"stop"}');
      await h.eventually(async () => {
        assert.equal(await text(page, "#err"), "");
        assert.equal(await text(page, "#state"), "Berhenti");
      });
    }
  });

  test("Sambung ulang otomatis: checked at first, sent with every start, remembered across reloads", async () => {
    const fresh = await context.newPage();
    await fresh.goto(kelvra.url + "/");
    assert.equal(await fresh.$eval("#reconnect", (box) => box.closest("label").textContent.trim()), "Sambung ulang otomatis");
    assert.equal(await fresh.$eval("#mode", (list) => list.nextElementSibling.contains(document.getElementById("reconnect"))), true,
      "the box comes right under the mode list");
    // A refused start sends its body all the same and leaves the program as it is.
    await fresh.selectOption("#mode", "network");
    await fresh.fill("#source", "ftp://x");
    const sent = async () => JSON.parse(await clickAndCapture(fresh, "#start"));
    const expected = (reconnect) => ({ action: "start", mode: "network", source: "ftp://x", reconnect });

    assert.deepEqual(await sent(), expected(true));
    await fresh.uncheck("#reconnect");
    assert.deepEqual(await sent(), expected(false));
    for (const checked of [false, true]) {
      await fresh.reload();
      assert.equal(await fresh.isChecked("#reconnect"), checked, "after a reload");
      await fresh.selectOption("#mode", "network");
      await fresh.fill("#source", "ftp://x");
      assert.deepEqual(await sent(), expected(checked));
      await fresh.setChecked("#reconnect", true);
    }
    await fresh.close();
  });

  test("a run that has not delivered a picture yet shows the waiting view", async () => {
    const source = await h.startSource("silent");
    try {
      await page.selectOption("#mode", "network");
      await page.fill("#source", source.url);
      await page.click("#start");
      await h.eventually(async () => assert.deepEqual(await liveView(page), {
        overlay: "MENUNGGU",
        badge: "● MENUNGGU VIDEO",
        state: "Menunggu video",
        videoHidden: true,
        placeholderHidden: false,
        src: null,
        recDisabled: true,
        snapshotDisabled: true,
        replayDisabled: false,
      }));
      assert.equal(await text(page, "#placeholderTitle"), "Menunggu video");
      await page.click("#stop");
      await h.eventually(async () => {
        assert.equal(await text(page, "#placeholderTitle"), "Belum ada video");
        assert.equal(await text(page, "#overlay"), "STANDBY");
        assert.equal(await text(page, "#badge"), IDLE_BADGE);
      });
    } finally {
      await source.close();
    }
  });

  test("a decoder that fails shows its end status, and its log as text", async () => {
    const source = await h.startSource("missing");
    try {
      await page.selectOption("#mode", "network");
      await page.fill("#source", source.url + "/<b>kelvra</b>");
      await page.click("#start");
      await h.eventually(async () => {
        assert.match(await text(page, "#state"), /^Decoder berhenti: exit status \d+$/);
        assert.match(await text(page, "#log"), /<b>kelvra<\/b>/);
      });
      assert.equal(await page.$$eval("#log *", (elements) => elements.length), 0, "the log must not become markup");
      assert.equal(await text(page, "#overlay"), "STANDBY");
      assert.equal(await text(page, "#badge"), IDLE_BADGE);
    } finally {
      await source.close();
    }
  });

  test("commands from another origin are refused, and an unreachable program shows the browser's message", async () => {
    const other = await context.newPage();
    await other.goto(kelvra.url.replace("127.0.0.1", "localhost") + "/");
    // Polling still works from there.
    await h.eventually(async () => assert.match(await text(other, "#deps"), /^FFmpeg: /));
    await other.click("#stop");
    await h.eventually(async () => assert.equal(await text(other, "#err"), "Forbidden\n"));

    await other.route("**/action", (route) => route.abort("connectionrefused"));
    await other.click("#stop");
    await h.eventually(async () => assert.equal(await text(other, "#err"), "Failed to fetch"));
    await other.close();
  });

  test("the device listing holds the log pane across polls and Stop", async () => {
    await page.selectOption("#mode", "capture");
    const [response] = await Promise.all([
      page.waitForResponse((response) => new URL(response.url()).pathname === "/action", { timeout: h.waitMs }),
      page.click("#list"),
    ]);
    assert.equal(response.status(), 200);
    const { devices } = await response.json();
    assert.equal(typeof devices, "string");
    // An empty listing leaves the pane to the program's log at the next poll.
    const shown = devices !== "" ? devices : (await h.readState(kelvra)).log || "Belum ada pesan.";
    await h.eventually(async () => assert.equal(await text(page, "#log"), shown));
    await h.nextPolls(page, 2);
    assert.equal(await text(page, "#log"), shown);
    await page.click("#stop");
    await h.nextPolls(page, 2);
    assert.equal(await text(page, "#log"), shown);
  });

  test("start demo: the viewer goes live with one stream request", async () => {
    await page.selectOption("#mode", "demo");
    const body = await clickAndCapture(page, "#start");
    assert.equal(body, '{"action":"start","mode":"demo","source":"","reconnect":true}');
    await h.eventually(async () => {
      assert.deepEqual(await liveView(page), {
        overlay: "DEMO SINTETIS",
        badge: "● VIDEO AKTIF",
        state: "Video diterima",
        videoHidden: false,
        placeholderHidden: true,
        src: "picture",
        recDisabled: false,
        snapshotDisabled: false,
        replayDisabled: false,
      });
    });
    assert.equal(await page.$eval("#badge", (badge) => badge.className), "badge live");
    // The picture really arrives: the demo pattern is scaled to fit 1920×1080.
    await h.eventually(async () =>
      assert.deepEqual(await page.$eval("#video", (video) => [video.naturalWidth, video.naturalHeight]), [1920, 1080]));
    // "Mulai" gave the log pane back to the program's log.
    await h.eventually(async () => assert.equal(await text(page, "#log"), (await h.readState(kelvra)).log || "Belum ada pesan."));

    await h.nextPolls(page, 3);
    assert.equal(requests.of("/stream"), 1, "polling must not reopen the stream");
    assert.match(requests.urls.find((url) => url.startsWith("/stream")), /^\/stream\?t=\d{13}$/);
  });

  test("screenshots of the live page, wide and narrow", async () => {
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.screenshot({ path: h.saveArtifact("control-live-1280x800.png") });
    const wide = await page.$eval(".side", (side) => [side.getBoundingClientRect().width, getComputedStyle(side).borderRightWidth]);
    assert.deepEqual(wide, [360, "1px"]);

    await page.setViewportSize({ width: 900, height: 800 });
    const narrow = await page.evaluate(() => {
      const side = document.querySelector(".side").getBoundingClientRect();
      const main = document.querySelector(".main").getBoundingClientRect();
      const width = document.documentElement.clientWidth;
      return [side.width === width, main.width === width, side.bottom <= main.top, getComputedStyle(document.querySelector(".side")).borderRightWidth];
    });
    assert.deepEqual(narrow, [true, true, true, "0px"], "one column, left column on top without its border");
    await page.screenshot({ path: h.saveArtifact("control-narrow-900.png"), fullPage: true });
    await page.setViewportSize({ width: 1280, height: 800 });
  });

  test("recording: start message, badge and overlay, then the saved file, and no notice after the user's own stop", async () => {
    assert.equal(await clickAndCapture(page, "#recBtn"), '{"action":"rec_start"}');
    await h.eventually(async () => {
      assert.match(await text(page, "#recMsg"), /^Merekam ke: recordings\/Kelvra-\d{8}-\d{6}(-\d+)?\.mp4$/);
      assert.equal(await text(page, "#badge"), "● MEREKAM MP4");
      assert.equal(await text(page, "#overlay"), "REC ● DEMO SINTETIS");
      assert.equal(await text(page, "#recBtn"), "■ Stop Rekam");
    });
    assert.equal(await page.$eval("#badge", (badge) => badge.className), "badge rec");
    assert.equal(await page.$eval("#recBtn", (button) => button.classList.contains("danger")), true);
    const file = (await text(page, "#recMsg")).slice("Merekam ke: ".length);

    await h.nextPolls(page, 2);
    assert.equal(await clickAndCapture(page, "#recBtn"), '{"action":"rec_stop"}');
    await h.eventually(async () => {
      assert.equal(await text(page, "#recMsg"), "✓ Video tersimpan: " + file);
      assert.equal(await text(page, "#badge"), "● VIDEO AKTIF");
      assert.equal(await text(page, "#recBtn"), "● Rekam MP4");
    });
    assert.equal(await page.$eval("#recBtn", (button) => button.classList.contains("danger")), false);
    await h.nextPolls(page, 2);
    assert.equal(await notice(page), null);

    // The recorder finishes the file by itself once its input is closed.
    const full = path.join(kelvra.root, file);
    await h.eventually(() => {
      const codec = execFileSync("ffprobe", ["-v", "error", "-select_streams", "v:0", "-show_entries", "stream=codec_name",
        "-of", "csv=p=0", full], { encoding: "utf8", stdio: ["ignore", "pipe", "pipe"] });
      assert.equal(codec.trim(), "h264");
    });
  });

  test("a recording ended without this page's stop leaves a notice with the reason until the next recording or its close button", async () => {
    const record = async () => {
      assert.equal(await clickAndCapture(page, "#recBtn"), '{"action":"rec_start"}');
      await h.eventually(async () => assert.match(await text(page, "#recMsg"), /^Merekam ke: /));
      return (await text(page, "#recMsg")).slice("Merekam ke: ".length);
    };

    // The program ends it: the reason is the one its log gives.
    let file = await record();
    killRecorder(kelvra);
    await h.eventually(async () => assert.notEqual(await notice(page), null));
    const reason = loggedRecordingEnd((await h.readState(kelvra)).log);
    assert.match(reason, /^perekam FFmpeg /);
    const told = `Rekaman berakhir: ${reason}\nFile: ${file}`;
    assert.equal(await notice(page), told);
    assert.equal(await page.$$eval("#recNoticeText *", (elements) => elements.length), 0, "text, never markup");
    assert.equal(await text(page, "#recMsg"), "", "'Merekam ke' is over");
    assert.equal(await text(page, "#recBtn"), "● Rekam MP4");
    await h.nextPolls(page, 3);
    assert.equal(await notice(page), told, "it stays");

    // The next recording takes it away. Stopped by another client, it is told so, not by the
    // older reason still in the log.
    file = await record();
    await h.eventually(async () => assert.equal(await notice(page), null));
    assert.equal((await h.action(kelvra, { action: "rec_stop" })).status, 200);
    await h.eventually(async () => assert.equal(await notice(page), `Rekaman berakhir: dihentikan dari jendela lain\nFile: ${file}`));
    await page.click("#recNoticeClose");
    assert.equal(await notice(page), null);
    await h.nextPolls(page, 2);
    assert.equal(await notice(page), null, "closed for good");

    // A new start from this page ends the recording too.
    file = await record();
    await page.click("#start");
    await h.eventually(async () => assert.equal(await notice(page), `Rekaman berakhir: video dimulai ulang\nFile: ${file}`));
    await h.eventually(async () => assert.equal(await text(page, "#badge"), "● VIDEO AKTIF"));
  });

  test("a recording that ends before the page's next poll still leaves its notice", async () => {
    // Every poll is held until the recording has ended: no poll ever sees it running.
    let release;
    const held = new Promise((resolve) => (release = resolve));
    await page.route("**/state", async (route) => {
      await held;
      // Taken over by the program once the route is gone.
      await route.continue().catch(() => {});
    });
    try {
      assert.equal(await clickAndCapture(page, "#recBtn"), '{"action":"rec_start"}');
      await h.eventually(async () => assert.match(await text(page, "#recMsg"), /^Merekam ke: /));
      const file = (await text(page, "#recMsg")).slice("Merekam ke: ".length);
      killRecorder(kelvra);
      await h.eventually(async () => assert.equal((await h.readState(kelvra)).recording, false));
      release();
      const reason = loggedRecordingEnd((await h.readState(kelvra)).log);
      await h.eventually(async () => assert.equal(await notice(page), `Rekaman berakhir: ${reason}\nFile: ${file}`));
    } finally {
      release();
      await page.unroute("**/state");
    }
    await page.click("#recNoticeClose");
  });

  test("while recording, the record button stays usable when the picture goes away", async () => {
    assert.equal(await clickAndCapture(page, "#recBtn"), '{"action":"rec_start"}');
    await h.eventually(async () => assert.match(await text(page, "#recMsg"), /^Merekam ke: /));
    const file = (await text(page, "#recMsg")).slice("Merekam ke: ".length);
    signalDecoder(kelvra, "SIGSTOP");
    try {
      await h.eventually(async () => {
        const view = await liveView(page);
        assert.deepEqual([view.state, view.recDisabled, view.snapshotDisabled, view.replayDisabled, await text(page, "#recBtn")],
          ["Video terputus / menunggu", false, true, false, "■ Stop Rekam"]);
      });
      assert.equal(await clickAndCapture(page, "#recBtn"), '{"action":"rec_stop"}');
      await h.eventually(async () => {
        assert.equal(await text(page, "#recMsg"), "✓ Video tersimpan: " + file);
        assert.equal(await text(page, "#recBtn"), "● Rekam MP4");
        assert.equal(await disabled(page, "#recBtn"), true, "nothing to record without a picture");
      });
      assert.equal(await notice(page), null);
    } finally {
      signalDecoder(kelvra, "SIGCONT");
    }
    await h.eventually(async () => assert.equal(await text(page, "#badge"), "● VIDEO AKTIF"));
  });

  test("snapshot downloads the live picture under the program's name for it, and the page stays", async () => {
    const [download, reply] = await Promise.all([
      page.waitForEvent("download", { timeout: h.waitMs }),
      page.waitForResponse((response) => new URL(response.url()).pathname === "/snapshot", { timeout: h.waitMs }),
      page.click("#snapshot"),
    ]);
    const named = /^attachment; filename="(Kelvra-\d{8}-\d{6}\.jpg)"$/.exec(await reply.headerValue("content-disposition"));
    assert.ok(named, "the program names the picture");
    assert.equal(download.suggestedFilename(), named[1]);
    const jpeg = fs.readFileSync(await download.path());
    assert.deepEqual([jpeg[0], jpeg[1], jpeg[jpeg.length - 2], jpeg[jpeg.length - 1]], [0xff, 0xd8, 0xff, 0xd9]);
    assert.equal(page.url(), kelvra.url + "/");
    await h.nextPolls(page, 1);
    assert.equal(await text(page, "#overlay"), "DEMO SINTETIS");
  });

  test("second screen opens /monitor in the window KelvraMonitor1080, and reuses it", async () => {
    const [popup] = await Promise.all([context.waitForEvent("page", { timeout: h.waitMs }), page.click("#secondScreen")]);
    await popup.waitForLoadState();
    assert.equal(popup.url(), kelvra.url + "/monitor");
    assert.equal(await popup.evaluate(() => window.name), "KelvraMonitor1080");
    assert.equal(await popup.title(), "Kelvra Output 1080p (OBS/vMix)");
    assert.deepEqual(await page.evaluate(() => window.openedWindows.at(-1)),
      ["/monitor", "KelvraMonitor1080", "width=1920,height=1080,menubar=no,toolbar=no,location=no,status=no,resizable=yes"]);

    const pages = context.pages().length;
    await Promise.all([popup.waitForEvent("load", { timeout: h.waitMs }), page.click("#secondScreen")]);
    assert.equal(context.pages().length, pages, "the named window is reused");
    await popup.close();
  });

  test("copy OBS address: to the clipboard with a message", async () => {
    await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: kelvra.url });
    await page.click("#copyObs");
    await h.eventually(async () => assert.equal(await text(page, "#recMsg"), `✓ URL OBS/vMix disalin: ${kelvra.url}/obs`));
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), kelvra.url + "/obs");
  });

  test("copy buttons fall back to a prompt when the browser refuses the clipboard", async () => {
    const refusing = await h.newContext(browser);
    const fresh = await refusing.newPage();
    await fresh.route("**/state", async (route) => {
      const response = await route.fetch();
      await route.fulfill({ response, json: { ...(await response.json()), ips: ["198.51.100.7"] } });
    });
    await fresh.goto(kelvra.url + "/");
    const refusal = await h.refuseClipboard(browser, fresh);
    await h.eventually(async () => assert.equal(await text(fresh, "#obsUrlText"), kelvra.url + "/obs"));

    const prompts = [];
    fresh.on("dialog", (dialog) => {
      prompts.push([dialog.type(), dialog.message(), dialog.defaultValue()]);
      dialog.dismiss();
    });
    await fresh.click("#copyObs");
    await h.eventually(() => assert.deepEqual(prompts, [["prompt", "Salin URL OBS/vMix (1920x1080):", kelvra.url + "/obs"]]));
    assert.equal(await text(fresh, "#recMsg"), "");

    // The page shows the running demo; the user picks RTMP for its address.
    await h.eventually(async () => assert.equal(await fresh.inputValue("#mode"), "demo"));
    await fresh.selectOption("#mode", "rtmp");
    await h.eventually(async () => assert.equal(await fresh.$$eval("#hint button", (list) => list.length), 1));
    await fresh.click("#hint button");
    await h.eventually(() => assert.deepEqual(prompts.at(-1), ["prompt", "Salin alamat:", "rtmp://198.51.100.7:1935/live/dji"]));
    await refusal.detach();
    // A poll may still be inside the route handler; it must not outlive the page.
    await fresh.unrouteAll({ behavior: "ignoreErrors" });
    await refusing.close();
  });

  test("after a reload during a run the mode list shows the running mode, once, unless the user chose first", async () => {
    const reloaded = await context.newPage();
    await reloaded.goto(kelvra.url + "/");
    await h.eventually(async () => assert.equal(await reloaded.inputValue("#mode"), "demo"));
    assert.equal(await text(reloaded, "#hint"), MODES[5].hint);
    await reloaded.close();

    // A choice made before the first record arrives stays.
    const early = await context.newPage();
    const held = [];
    await early.route("**/state", (route) => held.push(route));
    await early.goto(kelvra.url + "/");
    await early.selectOption("#mode", "network");
    await h.eventually(() => assert.ok(held.length >= 1, "the first poll is held"));
    await early.unroute("**/state");
    await h.nextPolls(early, 2);
    assert.equal(await early.inputValue("#mode"), "network");
    await early.close();

    // An n3 shown for an rtmp run stays (a browser that restores the form on a reload shows the
    // last choice without any event), and the list follows no later mode.
    const restored = await context.newPage();
    let mode = "rtmp";
    let release;
    const ready = new Promise((resolve) => { release = resolve; });
    await restored.route("**/state", async (route) => {
      await ready;
      const response = await route.fetch();
      await route.fulfill({ response, json: { ...(await response.json()), running: true, mode } });
    });
    await restored.goto(kelvra.url + "/");
    await restored.$eval("#mode", (list) => { list.value = "n3"; });
    release();
    await h.nextPolls(restored, 2);
    assert.equal(await restored.inputValue("#mode"), "n3");
    mode = "g3";
    await h.nextPolls(restored, 2);
    assert.equal(await restored.inputValue("#mode"), "n3");
    // A poll may still be inside the route handler; it must not outlive the page.
    await restored.unrouteAll({ behavior: "ignoreErrors" });
    await restored.close();
  });

  test("Simpan 30 detik terakhir: the button and a plain R ask for replay_save and show the saved file", async () => {
    const sent = await routeReplay(page, { status: 200, body: JSON.stringify({ file: REPLAY_FILE }) });
    try {
      assert.equal(await text(page, "#replay"), "Simpan 30 detik terakhir");
      assert.equal(await clickAndCapture(page, "#replay"), '{"action":"replay_save"}');
      await h.eventually(async () => assert.equal(await text(page, "#recMsg"), "✓ Replay tersimpan: " + REPLAY_FILE));
      assert.equal(await text(page, "#err"), "");

      await page.$eval("#recMsg", (line) => { line.textContent = ""; });
      await page.keyboard.press("r");
      await h.eventually(async () => assert.equal(await text(page, "#recMsg"), "✓ Replay tersimpan: " + REPLAY_FILE));
      assert.deepEqual(sent, Array(2).fill('{"action":"replay_save"}'));

      // Not while typing, not with Ctrl, Alt or Meta, and a held key counts once.
      await page.selectOption("#mode", "network");
      await page.click("#source");
      await page.keyboard.type("rR");
      assert.equal(await page.inputValue("#source"), "rR");
      await page.click("#state");
      await page.evaluate(() => { window.samePage = true; });
      for (const chord of ["Control+r", "Alt+r", "Meta+r"]) await page.keyboard.press(chord);
      for (let press = 0; press < 3; press++) await page.keyboard.down("r");
      await page.keyboard.up("r");
      await h.nextPolls(page, 2);
      assert.equal(sent.length, 3, "one more request, for the held key");
      assert.equal(await page.evaluate(() => window.samePage), true, "the page was not reloaded");
      const hint = await page.$eval(".keys", (line) => line.textContent);
      assert.equal(hint, "Tekan R untuk menyimpan 30 detik terakhir ke folder recordings/ (tidak saat mengetik di kolom isian).");
      assert.equal(await page.getAttribute("#replay", "title"), "Tombol R");
    } finally {
      await page.unrouteAll({ behavior: "ignoreErrors" });
      await page.selectOption("#mode", "demo");
    }
  });

  test("a late reply to an older poll does not step the page back", async () => {
    const fresh = await context.newPage();
    const base = await h.readState(kelvra);
    const recording = { ...base, running: true, live: true, recording: true, recFile: "recordings/Kelvra-20250307-094105.mp4" };
    // (A reason with markup in it stays text.)
    const ended = { ...recording, recording: false, log: base.log + "\nRekaman berhenti: perekam <b>FFmpeg</b> berhenti" };
    const polls = [];
    await fresh.route("**/state", (route) => polls.push(route));
    await fresh.goto(kelvra.url + "/");
    await h.eventually(() => assert.ok(polls.length >= 1));
    await polls[0].fulfill({ json: recording });
    await h.eventually(async () => assert.equal(await text(fresh, "#recBtn"), "■ Stop Rekam"));
    // The second poll is answered after the third.
    await h.eventually(() => assert.ok(polls.length >= 3));
    await polls[2].fulfill({ json: ended });
    const told = "Rekaman berakhir: perekam <b>FFmpeg</b> berhenti\nFile: recordings/Kelvra-20250307-094105.mp4";
    await h.eventually(async () => assert.equal(await notice(fresh), told));
    assert.equal(await fresh.$$eval("#recNoticeText *", (elements) => elements.length), 0);
    await polls[1].fulfill({ json: recording });
    // By the next poll the late reply has long been read; it must have changed nothing.
    await h.eventually(() => assert.ok(polls.length >= 4));
    assert.deepEqual([await notice(fresh), await text(fresh, "#recBtn")], [told, "● Rekam MP4"]);
    await fresh.unrouteAll({ behavior: "ignoreErrors" });
    await fresh.close();
  });

  test("stop returns the viewer to waiting, and the notice of a recording it ends tells the status", async () => {
    assert.equal(await clickAndCapture(page, "#recBtn"), '{"action":"rec_start"}');
    await h.eventually(async () => assert.match(await text(page, "#recMsg"), /^Merekam ke: /));
    const file = (await text(page, "#recMsg")).slice("Merekam ke: ".length);
    await page.click("#stop");
    await h.eventually(async () => assert.deepEqual(await liveView(page), {
      overlay: "STANDBY",
      badge: IDLE_BADGE,
      state: "Berhenti",
      videoHidden: true,
      placeholderHidden: false,
      src: null,
      recDisabled: true,
      snapshotDisabled: true,
      replayDisabled: true,
    }));
    assert.equal(await text(page, "#placeholderTitle"), "Belum ada video");
    assert.equal(await notice(page), `Rekaman berakhir: Berhenti\nFile: ${file}`);
  });

  test("Simpan 30 detik terakhir while nothing runs: the button is off, and R shows the program's refusal", async () => {
    assert.equal(await disabled(page, "#replay"), true);
    await page.click("#state");
    const [response] = await Promise.all([
      page.waitForResponse((response) => new URL(response.url()).pathname === "/action", { timeout: h.waitMs }),
      page.keyboard.press("r"),
    ]);
    assert.equal(response.request().postData(), '{"action":"replay_save"}');
    assert.equal(response.status(), 400);
    const refusal = await response.text();
    assert.notEqual(refusal, "");
    await h.eventually(async () => assert.equal(await text(page, "#err"), refusal));
  });

  test("snapshot at a moment without a picture shows the program's text in the error line, and the page stays", async () => {
    const fresh = await context.newPage();
    let downloads = 0;
    fresh.on("download", () => downloads++);
    await fresh.goto(kelvra.url + "/");
    await h.eventually(async () => assert.match(await text(fresh, "#deps"), /^FFmpeg: /));
    assert.equal((await h.readState(kelvra)).live, false);
    const status = await text(fresh, "#state");
    // The button is enabled from the last record; the picture may be gone by the time it is used.
    // Enabled and used in one go, before the next poll disables it again.
    const use = () => fresh.$eval("#snapshot", (button) => {
      button.disabled = false;
      button.click();
    });
    const [reply] = await Promise.all([
      fresh.waitForResponse((response) => new URL(response.url()).pathname === "/snapshot", { timeout: h.waitMs }),
      use(),
    ]);
    assert.equal(reply.status(), 404);
    await h.eventually(async () => assert.equal(await text(fresh, "#err"), "404 page not found\n"));
    assert.equal(fresh.url(), kelvra.url + "/");
    await h.nextPolls(fresh, 2);
    assert.equal(await text(fresh, "#state"), status, "the page goes on");
    assert.equal(downloads, 0);

    // A program that cannot be reached: the browser's own message.
    await fresh.route("**/snapshot", (route) => route.abort("connectionrefused"));
    await use();
    await h.eventually(async () => assert.equal(await text(fresh, "#err"), "Failed to fetch"));
    assert.equal(fresh.url(), kelvra.url + "/");
    await fresh.close();
  });

  test("Sambung ulang otomatis decides what a dropped source does to the run", async () => {
    const fresh = await context.newPage();
    await fresh.goto(kelvra.url + "/");
    for (const reconnect of [false, true]) {
      const source = await h.startSource("once");
      try {
        await fresh.selectOption("#mode", "network");
        await fresh.fill("#source", source.url);
        await fresh.setChecked("#reconnect", reconnect);
        await fresh.click("#start");
        // (The two seconds of pictures are decoded faster than the page polls.)
        await h.eventually(async () => assert.ok((await h.readState(kelvra)).seq > 0), 60000);
        if (reconnect) {
          // The run waits for its source again, and says so.
          await h.eventually(async () => assert.match(await text(fresh, "#log"), /Sumber terputus, menyambung ulang…/), 60000);
          assert.notEqual(await text(fresh, "#state"), "Sumber video selesai");
          assert.equal((await h.readState(kelvra)).running, true);
        } else {
          // The run ends with its source, as it always did.
          await h.eventually(async () => assert.equal(await text(fresh, "#state"), "Sumber video selesai"), 60000);
          assert.doesNotMatch(await text(fresh, "#log"), /Sumber terputus/);
          assert.equal((await h.readState(kelvra)).running, false);
        }
        await fresh.click("#stop");
        await h.eventually(async () => assert.equal(await text(fresh, "#state"), "Berhenti"));
      } finally {
        await source.close();
      }
    }
    await fresh.setChecked("#reconnect", true);
    await fresh.close();
  });
});
