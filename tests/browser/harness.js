// Shared fixture for the browser tests: the real kelvra program on a loopback port, headless
// Chromium from Debian, a stub update service, and small waiting helpers.
"use strict";

const assert = require("node:assert/strict");
const { execFileSync, spawn } = require("node:child_process");
const fs = require("node:fs");
const http = require("node:http");
const os = require("node:os");
const path = require("node:path");
const { chromium } = require("playwright-core");

const kelvraBinary = path.resolve(__dirname, process.env.KELVRA_BIN || "../../build/kelvra");
const chromiumBinary = process.env.CHROMIUM_BIN || "/usr/bin/chromium";
const artifactsDir = path.join(__dirname, "artifacts");

// Waits are generous: the machine is small and shared, and nothing here measures speed.
const waitMs = 30000;

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// Retries `check` (which throws on failure) until it passes; at the deadline the last failure is
// rethrown, so the test reports what was seen rather than a bare time-out.
async function eventually(check, timeout = waitMs) {
  const deadline = Date.now() + timeout;
  for (;;) {
    try {
      return await check();
    } catch (error) {
      if (Date.now() > deadline) throw error;
    }
    await sleep(100);
  }
}

// A stub of the maker's update service: answers every request with `reply` as JSON.
async function startUpdateStub(reply) {
  const requests = [];
  const server = http.createServer((request, response) => {
    requests.push(request.url);
    response.setHeader("Content-Type", "application/json");
    response.end(JSON.stringify(reply));
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}/tavlo/api_mobile.php?action=kelvra/version`,
    requests,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

// A network source for the decoder on a loopback port. "silent" accepts and never answers, which
// keeps a decoder run waiting for its first picture for as long as the test needs; "missing"
// answers 404 to everything, so the decoder ends with an error in its log; "once" sends two
// seconds of MPEG-TS to its first request and 404 to every later one, a source that drops.
async function startSource(kind) {
  const sockets = new Set();
  let clip = null;
  if (kind === "once") {
    const folder = fs.mkdtempSync(path.join(os.tmpdir(), "kelvra-clip-"));
    const file = path.join(folder, "clip.ts");
    execFileSync("ffmpeg", ["-v", "error", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25", "-t", "2",
      "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-f", "mpegts", "-y", file]);
    clip = fs.readFileSync(file);
    fs.rmSync(folder, { recursive: true, force: true });
  }
  const server = http.createServer((request, response) => {
    if (kind === "missing") response.writeHead(404).end("not here\n");
    if (kind === "once") {
      if (clip) response.writeHead(200, { "Content-Type": "video/mp2t" }).end(clip);
      else response.writeHead(404).end("gone\n");
      clip = null;
    }
  });
  server.on("connection", (socket) => {
    sockets.add(socket);
    socket.on("close", () => sockets.delete(socket));
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}/live`,
    close: () => {
      for (const socket of sockets) socket.destroy();
      return new Promise((resolve) => server.close(resolve));
    },
  };
}

// Starts the program with a temporary base folder and no browser window of its own, and reads its
// address from the first line on standard error ("2025/03/07 09:41:05 http://127.0.0.1:PORT").
async function startKelvra({ updateUrl } = {}) {
  assert.ok(fs.existsSync(kelvraBinary), `kelvra binary not found at ${kelvraBinary} (set KELVRA_BIN)`);
  const root = fs.mkdtempSync(path.join(os.tmpdir(), "kelvra-browser-"));
  const env = { ...process.env, DJI_ROOT: root, DJI_NO_BROWSER: "1" };
  // Set but empty turns the update check off: without a stub nothing may leave this machine.
  env.KELVRA_UPDATE_URL = updateUrl || "";
  // Its own process group, so that the decoder and recorder children can be ended with it.
  const child = spawn(kelvraBinary, [], { env, cwd: root, stdio: ["ignore", "ignore", "pipe"], detached: true });

  let stderr = "";
  const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no address line from kelvra; stderr: ${stderr}`)), waitMs);
    child.stderr.setEncoding("utf8");
    child.stderr.on("data", (chunk) => {
      stderr += chunk;
      const newline = stderr.indexOf("\n");
      if (newline < 0) return;
      clearTimeout(timer);
      const line = stderr.slice(0, newline);
      const match = /^\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}:\d{2} (http:\/\/127\.0\.0\.1:\d+)$/.exec(line);
      if (match) resolve(match[1]);
      else reject(new Error(`unexpected first stderr line: ${JSON.stringify(line)}`));
    });
    child.on("error", reject);
    exited.then(({ code, signal }) => reject(new Error(`kelvra ended early (${code ?? signal}): ${stderr}`)));
  });

  let stopped = false;
  return {
    url,
    root,
    pid: child.pid,
    exited,
    stderr: () => stderr,
    async stop() {
      if (stopped) return;
      stopped = true;
      try {
        process.kill(-child.pid, "SIGKILL");
      } catch (error) {
        if (error.code !== "ESRCH") throw error;
      }
      await exited;
      fs.rmSync(root, { recursive: true, force: true });
    },
  };
}

// A command sent the way the control page sends it, from the program's own origin.
async function action(kelvra, body) {
  const reply = await fetch(kelvra.url + "/action", {
    method: "POST",
    headers: { "Content-Type": "application/json", Origin: kelvra.url },
    body: JSON.stringify(body),
  });
  return { status: reply.status, text: await reply.text() };
}

async function readState(kelvra) {
  const reply = await fetch(kelvra.url + "/state");
  return reply.json();
}

// Chromium is Debian's own, never a downloaded build. launch() gives every browser a fresh
// temporary profile (user-data-dir) and removes it on close.
async function launchBrowser() {
  return chromium.launch({
    executablePath: chromiumBinary,
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
}

// Records every window.open call in window.openedWindows and still opens the window, so a test can
// see what the page asked for even when the browser ignores the request.
const recordWindowOpen = () => {
  const open = window.open.bind(window);
  window.openedWindows = [];
  window.open = (...args) => {
    window.openedWindows.push(args.map((value) => (value === undefined ? null : String(value))));
    return open(...args);
  };
};

// A new context for the program's origin; every address outside this machine is answered by the
// test itself, so that no page ever reaches the network.
async function newContext(browser, options = {}) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, ...options });
  await context.route(/^https?:\/\/(?!(127\.0\.0\.1|localhost)[:/])/, (route) =>
    route.fulfill({ status: 200, contentType: "text/plain", body: "stub page" }));
  await context.addInitScript(recordWindowOpen);
  return context;
}

// Makes the browser itself refuse clipboard writes for the page's origin, as a browser does when
// the user or a policy has blocked clipboard access. The refusal lasts while the returned DevTools
// session stays attached.
async function refuseClipboard(browser, page) {
  const pageSession = await page.context().newCDPSession(page);
  const { targetInfo } = await pageSession.send("Target.getTargetInfo");
  await pageSession.detach();
  const browserSession = await browser.newBrowserCDPSession();
  await browserSession.send("Browser.setPermission", {
    permission: { name: "clipboard-write" },
    setting: "denied",
    origin: new URL(page.url()).origin,
    browserContextId: targetInfo.browserContextId,
  });
  return browserSession;
}

// Counts the requests that a page makes to each path of the program.
function countRequests(page) {
  const counts = {};
  const urls = [];
  page.on("request", (request) => {
    const url = new URL(request.url());
    if (url.protocol !== "http:") return;  // the pictures' data: addresses
    counts[url.pathname] = (counts[url.pathname] || 0) + 1;
    urls.push(url.pathname + url.search);
  });
  return { counts, urls, of: (pathname) => counts[pathname] || 0 };
}

// Resolves after the page has completed `count` more polls of "/state".
async function nextPolls(page, count = 2) {
  for (let i = 0; i < count; i++) {
    await page.waitForResponse((response) => new URL(response.url()).pathname === "/state", { timeout: waitMs });
  }
}

// Cuts, from the program's side, every connection that the browser holds to it: `ss -K` (root
// only) makes the kernel abort the program's end of each, as a failing network stack would. The
// test process's own connections are left alone. Gives back how many were cut.
function cutBrowserConnections(kelvra) {
  const port = new URL(kelvra.url).port;
  const listing = execFileSync("ss", ["-Htnp", "state", "established", `( dport = :${port} )`], { encoding: "utf8" });
  const peers = listing
    .split("\n")
    .filter((line) => line.trim() !== "" && !line.includes(`pid=${process.pid},`))
    .map((line) => line.trim().split(/\s+/)[2].split(":").pop());
  if (peers.length === 0) return 0;
  const filter = `( sport = :${port} ) and ( ${peers.map((peer) => `dport = :${peer}`).join(" or ")} )`;
  execFileSync("ss", ["-K", "-Htn", "state", "established", filter], { encoding: "utf8" });
  return peers.length;
}

function saveArtifact(name) {
  fs.mkdirSync(artifactsDir, { recursive: true });
  return path.join(artifactsDir, name);
}

module.exports = {
  action,
  countRequests,
  cutBrowserConnections,
  eventually,
  launchBrowser,
  newContext,
  nextPolls,
  readState,
  refuseClipboard,
  saveArtifact,
  sleep,
  startKelvra,
  startSource,
  startUpdateStub,
  waitMs,
};
