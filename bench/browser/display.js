// When does Chromium show a part of a multipart/x-mixed-replace JPEG stream: as soon as the part
// is complete, or only when the next part's boundary arrives? And how late does Kelvra's live
// picture reach the screen?
//
//   node display.js --kelvra BIN --fake-ffmpeg BIN --pictures DIR [--kelvra-only 1]
//
// Each bench picture has a grey square in its top-left corner whose level (8 + 10 × index) names
// it. A page draws the <img> into a 1×1 canvas on every animation frame and notes when the level
// changes, on the same wall clock as the server side. Prints one JSON object.
"use strict";

const fs = require("node:fs");
const http = require("node:http");
const os = require("node:os");
const path = require("node:path");
const { spawn } = require("node:child_process");
const { chromium } = require("playwright-core");

const args = {};
for (let i = 2; i + 1 < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, "")] = process.argv[i + 1];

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

// Runs in the page: shows `src` and records [index, wall ms] each time the picture changes.
function watchPictures(src) {
  document.body.innerHTML = "";
  document.body.style.margin = "0";
  const image = document.createElement("img");
  image.style.width = "480px";
  const canvas = document.createElement("canvas");
  canvas.width = canvas.height = 1;
  const context = canvas.getContext("2d", { willReadFrequently: true });
  document.body.append(image, canvas);
  window.seen = [];
  let last = -1;
  const look = () => {
    if (image.naturalWidth > 0) {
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
  image.src = src;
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
    await page.evaluate(watchPictures, origin + "/stream");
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

async function kelvraTiming(browser, seconds) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), "kelvra-display-"));
  fs.mkdirSync(path.join(root, "tools"));
  fs.copyFileSync(args["fake-ffmpeg"], path.join(root, "tools", "ffmpeg"));
  fs.chmodSync(path.join(root, "tools", "ffmpeg"), 0o755);
  const log = path.join(root, "writes.log");
  const env = {
    ...process.env,
    DJI_ROOT: root,
    DJI_NO_BROWSER: "1",
    KELVRA_UPDATE_URL: "http://127.0.0.1:9/x",
    KELVRA_BENCH_PICTURES: args.pictures,
    KELVRA_BENCH_LOG: log,
  };
  const child = spawn(args.kelvra, [], { env, stdio: ["ignore", "ignore", "pipe"] });
  try {
    const origin = await new Promise((resolve, reject) => {
      let text = "";
      child.stderr.on("data", (chunk) => {
        text += chunk;
        const match = /http:\/\/127\.0\.0\.1:\d+/.exec(text);
        if (match) resolve(match[0]);
      });
      child.on("exit", () => reject(new Error("kelvra ended: " + text)));
    });
    const reply = await fetch(origin + "/action", {
      method: "POST",
      headers: { "Content-Type": "application/json", Origin: origin },
      body: JSON.stringify({ action: "start", mode: "demo" }),
    });
    if (reply.status !== 200) throw new Error("start answered " + reply.status);
    const page = await browser.newPage();
    try {
      // The icon's address gives a page of Kelvra's own origin, so the canvas may read the stream.
      await page.goto(origin + "/icon.png");
      await page.evaluate(watchPictures, origin + "/stream");
      await sleep(seconds * 1000);
      const seen = (await page.evaluate(() => window.seen)).slice(3);  // the first pictures warm up
      const writes = fs
        .readFileSync(log, "utf8")
        .trim()
        .split("\n")
        .map((line) => line.split(" ").map(Number))
        .map(([, index, ns]) => [index, ns / 1e6]);
      return { delays: match(seen, writes), frames: writes.length };
    } finally {
      await page.close();
    }
  } finally {
    child.kill("SIGKILL");
    fs.rmSync(root, { recursive: true, force: true });
  }
}

async function main() {
  const files = fs.readdirSync(args.pictures).filter((name) => name.endsWith(".jpg")).sort();
  const pictures = files.slice(0, 10).map((name) => fs.readFileSync(path.join(args.pictures, name)));
  const browser = await chromium.launch({ executablePath: process.env.CHROMIUM_BIN || "/usr/bin/chromium", headless: true });
  const rows = [];
  const summary = (name, delays, extra = "") => ({
    case: name + extra,
    count: delays.length,
    median_ms: quantile(delays, 0.5),
    p90_ms: quantile(delays, 0.9),
  });
  try {
    const cases = [
      ["", "boundary sent with its part (Kelvra's order)"],
      ["boundary", "next boundary sent right after each part"],
      ["headers", "next boundary and next part's headers sent right after each part"],
    ];
    if (!args["kelvra-only"])
      for (const [early, name] of cases)
        rows.push(summary(`own server, a part every 500 ms, ${name}`, await partTiming(browser, pictures, early, 500, 8)));
    const kelvra = await kelvraTiming(browser, 8);
    rows.push(summary(`Kelvra /stream at 25 pictures/s, decoder write → shown (${path.basename(args.kelvra)})`, kelvra.delays));
  } finally {
    await browser.close();
  }
  const note =
    "A page draws the <img> into a canvas on every animation frame (about 60 a second, so each " +
    "figure includes up to one frame of 16.7 ms of polling) and notes when the picture changes. " +
    "The rows of our own server time from the moment it handed the complete part to the socket; " +
    "the Kelvra row from the moment the test-double decoder wrote the picture.";
  process.stdout.write(JSON.stringify({ note, rows }) + "\n");
}

main().catch((error) => {
  process.stderr.write(String(error.stack || error) + "\n");
  process.exit(1);
});
