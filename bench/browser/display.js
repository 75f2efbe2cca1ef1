// When does Chromium show a part of a multipart/x-mixed-replace JPEG stream: as soon as the part
// is complete, or only when the next part's boundary arrives? And how late does Kelvra's live
// picture reach the screen of its own pages?
//
//   node display.js --kelvra BIN --fake-ffmpeg BIN --pictures DIR [options]
//
//   --kelvra BIN        the program to measure
//   --fake-ffmpeg BIN   the test-double decoder (bench/fake_ffmpeg), placed as the program's
//                       tools/ffmpeg; it logs when it wrote each picture
//   --pictures DIR      the bench pictures (bench/run.sh makes build-bench/pictures/360p)
//   --page NAME         where Kelvra's picture is watched: "obs" (default), "monitor" or "control",
//                       the program's own page and its image, or "img", a bare
//                       <img src="/stream?t=…"> on a page of Kelvra's origin
//   --seconds N         length of each round (default 8)
//   --rounds N          rounds, each with a fresh page; the figures are over all of them (default 3)
//   --kelvra-only 1     leave out the cases of our own multipart server
//   --soak N            afterwards show the page (obs, monitor or control) for N seconds in a
//                       Chromium of its own and sample that Chromium's memory
//
// Each bench picture has a grey square in its top-left corner whose level (8 + 10 × index) names
// it. The page draws the watched <img> into a 1×1 canvas on every animation frame and notes when
// the level changes, on the same wall clock as the decoder's log.
//
// Prints one JSON line:
//   {"note": …,
//    "rows": [{"case", "count", "median_ms", "p10_ms", "p90_ms"}, …],
//    "kelvra": {"page", "rounds", "seconds", "frames", "count", "median_ms", "p10_ms", "p90_ms"},
//    "soak": {"page", "seconds", "samples": [{"s", "chromium_pss_mb", "pss_mb_by_process": {"browser", "renderer", …}}]}}
// "kelvra" is decoder write → picture on screen: from the moment the test-double decoder wrote a
// picture to the first animation frame at which the watched image shows it. "soak" only with
// --soak: the proportional memory (PSS) of that Chromium's processes. It runs without any
// DevTools client, because Playwright keeps DevTools' network log on, and that log records each
// picture's blob-URL request in the renderer and grows by itself.
"use strict";

const fs = require("node:fs");
const http = require("node:http");
const os = require("node:os");
const path = require("node:path");
const { spawn } = require("node:child_process");
const { chromium } = require("playwright-core");

const args = { page: "obs", seconds: "8", rounds: "3" };
for (let i = 2; i + 1 < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, "")] = process.argv[i + 1];
// Kelvra runs in a folder of its own, so the paths it and its decoder receive must not be relative.
for (const name of ["kelvra", "fake-ffmpeg", "pictures"]) if (args[name]) args[name] = path.resolve(args[name]);

// The program's pages and the id of the image each shows the live picture in.
const PAGES = {
  obs: { path: "/obs", image: "#v" },
  monitor: { path: "/monitor", image: "#v" },
  control: { path: "/", image: "#video" },
};

const wallMs = () => performance.timeOrigin + performance.now();
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function quantile(values, q) {
  if (!values.length) return null;
  const sorted = [...values].sort((a, b) => a - b);
  const rank = q * (sorted.length - 1);
  const low = Math.floor(rank);
  const high = Math.min(low + 1, sorted.length - 1);
  return sorted[low] + (sorted[high] - sorted[low]) * (rank - low);
}

const figures = (delays) => ({
  count: delays.length,
  median_ms: quantile(delays, 0.5),
  p10_ms: quantile(delays, 0.1),
  p90_ms: quantile(delays, 0.9),
});

// Runs in the page: records [index, wall ms] in window.seen each time the picture of the image
// `selector` changes. With `src`, the page is first replaced by a bare image showing `src`.
function watchPictures({ selector, src }) {
  if (src) {
    document.body.innerHTML = '<img id="watched" style="width: 480px">';
    document.body.style.margin = "0";
    selector = "#watched";
  }
  const canvas = document.createElement("canvas");
  canvas.width = canvas.height = 1;
  const context = canvas.getContext("2d", { willReadFrequently: true });
  window.seen = [];
  let last = -1;
  const look = () => {
    const image = document.querySelector(selector);
    if (image && image.naturalWidth > 0) {
      context.drawImage(image, 32, 32, 64, 64, 0, 0, 1, 1);
      const level = context.getImageData(0, 0, 1, 1).data[0];
      const index = Math.round((level - 8) / 10);
      if (index !== last) {
        last = index;
        window.seen.push([index, performance.timeOrigin + performance.now()]);
      }
    }
    requestAnimationFrame(look);
  };
  requestAnimationFrame(look);
  if (src) document.querySelector(selector).src = src;
}

// A stream server of our own that sends one part every `gapMs`. The bytes on the wire are always
// the same sequence ("--frame" CR LF, headers, blank line, picture, CR LF, and so on); `early`
// says what of the next part leaves right after each picture instead of with the next picture:
// "" (nothing: the order Kelvra has always used), "boundary" ("--frame" CR LF) or "headers"
// (the boundary and the next part's whole header block, which names the next picture's length,
// so a live server cannot send it early).
async function partTiming(browser, pictures, early, gapMs, parts) {
  const completed = [];
  const server = http.createServer(async (request, response) => {
    if (!request.url.startsWith("/stream")) {
      response.writeHead(200, { "Content-Type": "text/html" }).end("<!doctype html><body></body>");
      return;
    }
    response.writeHead(200, { "Content-Type": "multipart/x-mixed-replace; boundary=frame", "Cache-Control": "no-store" });
    response.socket.setNoDelay(true);
    for (let k = 0; k < parts && !response.destroyed; ++k) {
      const picture = pictures[k % pictures.length];
      const head = (p) => `Content-Type: image/jpeg\r\nContent-Length: ${p.length}\r\n\r\n`;
      const next = pictures[(k + 1) % pictures.length];
      let before = "--frame\r\n" + head(picture);
      let after = "\r\n";
      if (early === "boundary") {
        before = (k === 0 ? "--frame\r\n" : "") + head(picture);
        after = "\r\n--frame\r\n";
      } else if (early === "headers") {
        before = k === 0 ? "--frame\r\n" + head(picture) : "";
        after = "\r\n--frame\r\n" + head(next);
      }
      const bytes = Buffer.concat([Buffer.from(before), picture, Buffer.from(after)]);
      await new Promise((resolve) => response.write(bytes, resolve));
      completed.push([k % pictures.length, wallMs()]);
      await sleep(gapMs);
    }
    response.end();
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const origin = `http://127.0.0.1:${server.address().port}`;
  const page = await browser.newPage();
  try {
    await page.goto(origin + "/");
    await page.evaluate(watchPictures, { src: origin + "/stream" });
    await sleep(gapMs * parts + 500);
    const seen = await page.evaluate(() => window.seen);
    return match(seen, completed);
  } finally {
    await page.close();
    server.closeAllConnections();
    server.close();
  }
}

// For each picture shown, the time since the latest moment that same picture was completed
// before it was shown.
function match(seen, completed) {
  const delays = [];
  for (const [index, shownAt] of seen) {
    let best = null;
    for (const [sentIndex, at] of completed) if (sentIndex === index && at <= shownAt) best = at;
    if (best !== null) delays.push(shownAt - best);
  }
  return delays;
}

// Kelvra in a temporary base folder with the test-double decoder, running "demo".
async function startKelvra() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), "kelvra-display-"));
  fs.mkdirSync(path.join(root, "tools"));
  fs.copyFileSync(args["fake-ffmpeg"], path.join(root, "tools", "ffmpeg"));
  fs.chmodSync(path.join(root, "tools", "ffmpeg"), 0o755);
  const log = path.join(root, "writes.log");
  const env = {
    ...process.env,
    DJI_ROOT: root,
    DJI_NO_BROWSER: "1",
    KELVRA_UPDATE_URL: "",
    KELVRA_BENCH_PICTURES: args.pictures,
    KELVRA_BENCH_LOG: log,
  };
  const child = spawn(args.kelvra, [], { env, cwd: root, stdio: ["ignore", "ignore", "pipe"] });
  const stop = () => {
    child.kill("SIGKILL");
    fs.rmSync(root, { recursive: true, force: true });
  };
  try {
    const origin = await new Promise((resolve, reject) => {
      let text = "";
      child.stderr.on("data", (chunk) => {
        text += chunk;
        const found = /http:\/\/127\.0\.0\.1:\d+/.exec(text);
        if (found) resolve(found[0]);
      });
      child.on("exit", () => reject(new Error("kelvra ended: " + text)));
    });
    const reply = await fetch(origin + "/action", {
      method: "POST",
      headers: { "Content-Type": "application/json", Origin: origin },
      body: JSON.stringify({ action: "start", mode: "demo" }),
    });
    if (reply.status !== 200) throw new Error("start answered " + reply.status);
    // The decoder's log: [index, wall ms] for each picture written.
    const writes = () =>
      fs.readFileSync(log, "utf8").trim().split("\n").map((line) => line.split(" ").map(Number)).map(([, index, ns]) => [index, ns / 1e6]);
    return { origin, writes, stop };
  } catch (error) {
    stop();
    throw error;
  }
}

// Opens the chosen page of Kelvra's origin and watches its image.
async function openWatched(context, origin) {
  const page = await context.newPage();
  if (args.page === "img") {
    // The icon's address gives a page of Kelvra's own origin, so the canvas may read the stream.
    await page.goto(origin + "/icon.png");
    await page.evaluate(watchPictures, { src: origin + "/stream?t=" + Date.now() });
    return page;
  }
  const target = PAGES[args.page];
  if (!target) throw new Error("--page must be obs, monitor, control or img, not " + args.page);
  await page.goto(origin + target.path);
  await page.evaluate(watchPictures, { selector: target.image });
  return page;
}

async function kelvraTiming(browser, kelvra) {
  const delays = [];
  const rounds = Number(args.rounds);
  for (let round = 0; round < rounds; round++) {
    const context = await browser.newContext();
    try {
      const page = await openWatched(context, kelvra.origin);
      await sleep(Number(args.seconds) * 1000);
      const seen = (await page.evaluate(() => window.seen)).slice(3);  // the first pictures warm up
      delays.push(...match(seen, kelvra.writes()));
    } finally {
      await context.close();
    }
  }
  return delays;
}

// The proportional set size (shared pages divided among their sharers) of process `root` and its
// descendants, by process type ("browser" for the one without --type).
function pssMbByProcess(root) {
  const parents = new Map();
  for (const name of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, "utf8");
      parents.set(Number(name), Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]));
    } catch (error) {
      // Ended meanwhile.
    }
  }
  const within = (pid) => {
    for (let at = pid; at > 1; at = parents.get(at)) if (at === root) return true;
    return false;
  };
  const byType = {};
  for (const pid of parents.keys()) {
    if (!within(pid)) continue;
    try {
      const found = /^Pss:\s+(\d+)/m.exec(fs.readFileSync(`/proc/${pid}/smaps_rollup`, "utf8"));
      const type = /--type=(\S+)/.exec(fs.readFileSync(`/proc/${pid}/cmdline`, "utf8"));
      const name = type ? type[1] : "browser";
      if (found) byType[name] = (byType[name] || 0) + Number(found[1]) / 1024;
    } catch (error) {
      // Ended meanwhile.
    }
  }
  return byType;
}

async function soak(kelvra, seconds) {
  const target = PAGES[args.page];
  if (!target) throw new Error("--soak needs --page obs, monitor or control");
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "kelvra-soak-"));
  const chromiumArgs = ["--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run", `--user-data-dir=${profile}`,
    "--window-size=1920,1080", kelvra.origin + target.path];
  const child = spawn(process.env.CHROMIUM_BIN || "/usr/bin/chromium", chromiumArgs, { stdio: "ignore" });
  const ended = new Promise((resolve) => child.on("exit", resolve));
  try {
    const samples = [];
    const started = Date.now();
    const every = Math.max(5, seconds / 12) * 1000;
    for (;;) {
      await sleep(Math.min(every, Math.max(0, seconds * 1000 - (Date.now() - started))));
      const byType = pssMbByProcess(child.pid);
      const total = Object.values(byType).reduce((sum, value) => sum + value, 0);
      const at = (Date.now() - started) / 1000;
      samples.push({ s: Math.round(at), chromium_pss_mb: total, pss_mb_by_process: byType });
      if (at >= seconds) break;
    }
    return { page: args.page, seconds, samples };
  } finally {
    child.kill("SIGTERM");
    await Promise.race([ended, sleep(5000)]);
    child.kill("SIGKILL");
    fs.rmSync(profile, { recursive: true, force: true });
  }
}

async function main() {
  for (const name of ["kelvra", "fake-ffmpeg", "pictures"]) if (!args[name]) throw new Error(`--${name} is missing`);
  const files = fs.readdirSync(args.pictures).filter((name) => name.endsWith(".jpg")).sort();
  const pictures = files.slice(0, 10).map((name) => fs.readFileSync(path.join(args.pictures, name)));
  const browser = await chromium.launch({ executablePath: process.env.CHROMIUM_BIN || "/usr/bin/chromium", headless: true });
  const result = { note: "", rows: [] };
  try {
    const cases = [
      ["", "boundary sent with its part (Kelvra's order)"],
      ["boundary", "next boundary sent right after each part"],
      ["headers", "next boundary and next part's headers sent right after each part"],
    ];
    if (!args["kelvra-only"])
      for (const [early, name] of cases)
        result.rows.push({ case: `own server, a part every 500 ms, ${name}`, ...figures(await partTiming(browser, pictures, early, 500, 8)) });

    const kelvra = await startKelvra();
    try {
      const delays = await kelvraTiming(browser, kelvra);
      const shownOn = args.page === "img" ? "a bare <img src=/stream>" : `the ${args.page} page`;
      const row = figures(delays);
      result.rows.push({ case: `Kelvra /stream at 25 pictures/s on ${shownOn}, decoder write → shown (${path.basename(args.kelvra)})`, ...row });
      result.kelvra = { page: args.page, rounds: Number(args.rounds), seconds: Number(args.seconds), frames: kelvra.writes().length, ...row };
      if (args.soak) result.soak = await soak(kelvra, Number(args.soak));
    } finally {
      kelvra.stop();
    }
  } finally {
    await browser.close();
  }
  result.note =
    "A page draws the <img> into a canvas on every animation frame (about 60 a second, so each " +
    "figure includes up to one frame of 16.7 ms of polling) and notes when the picture changes. " +
    "The rows of our own server time from the moment it handed the complete part to the socket; " +
    "the Kelvra row from the moment the test-double decoder wrote the picture.";
  process.stdout.write(JSON.stringify(result) + "\n");
}

main().catch((error) => {
  process.stderr.write(String(error.stack || error) + "\n");
  process.exit(1);
});
