// The live picture of the control page, the monitor page and the OBS page in headless Chromium:
// each page reads "/stream" itself and puts every picture into its <img> as a data: URL; a
// stream that breaks or ends while the picture is live is opened again; a browser that cannot
// read a reply as it arrives gets "/stream" in the <img>, as before.
"use strict";

const assert = require("node:assert/strict");
const { execFileSync } = require("node:child_process");
const fs = require("node:fs");
const path = require("node:path");
const { after, before, describe, test } = require("node:test");
const h = require("./harness");

const PAGES = [
  { path: "/", image: "#video" },
  { path: "/monitor", image: "#v" },
  { path: "/obs", image: "#v" },
];
const STREAM_ADDRESS = /^\/stream\?t=(\d{13})$/;

// Counts, in window.pictureCount, how often an image's picture changes.
const countPictures = () => {
  window.pictureCount = 0;
  new MutationObserver((changes) => { window.pictureCount += changes.length; })
    .observe(document, { subtree: true, attributes: true, attributeFilter: ["src"] });
};

// A browser without streaming fetch: responses have no readable body.
const withoutStreamingFetch = () => {
  delete Response.prototype.body;
};

// The image's source ("picture" for a picture the page took from the stream) and size.
const picture = (page, selector) =>
  page.$eval(selector, (image) => {
    const src = image.getAttribute("src");
    return {
      src: src !== null && src.startsWith("data:image/jpeg;base64,") ? "picture" : src,
      width: image.naturalWidth,
      height: image.naturalHeight,
    };
  });
const pictureCount = (page) => page.evaluate(() => window.pictureCount);
const streamOpenings = (requests) => requests.urls.filter((url) => url.startsWith("/stream"));

// One JPEG picture made by FFmpeg, width × height.
function jpeg(width, height) {
  return execFileSync("ffmpeg", ["-v", "error", "-f", "lavfi", "-i", `testsrc2=size=${width}x${height}`, "-frames:v", "1",
    "-c:v", "mjpeg", "-f", "image2pipe", "pipe:1"], { maxBuffer: 1 << 24 });
}

// One part of "/stream", byte for byte as the program writes it.
function part(bytes) {
  return Buffer.concat([Buffer.from(`--frame\r\nContent-Type: image/jpeg\r\nContent-Length: ${bytes.length}\r\n\r\n`),
    bytes, Buffer.from("\r\n")]);
}

describe("live picture", () => {
  let kelvra;
  let browser;

  before(async () => {
    kelvra = await h.startKelvra();
    browser = await h.launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await kelvra?.stop();
  });

  // Opens the three pages in one new context. `init` scripts run in each page before its own
  // script; `prepare(page)` runs before each page loads.
  async function openPages({ init = [], prepare = async () => {} } = {}) {
    const context = await h.newContext(browser, { viewport: { width: 1280, height: 720 } });
    for (const script of init) await context.addInitScript(script);
    const pages = [];
    for (const entry of PAGES) {
      const page = await context.newPage();
      const requests = h.countRequests(page);
      await prepare(page);
      await page.goto(kelvra.url + entry.path);
      pages.push({ ...entry, page, requests });
    }
    return { context, pages };
  }

  // Ends the test's pages, their routes first (a route handler may still be running), and any run.
  async function closePages(context) {
    for (const page of context.pages()) await page.unrouteAll({ behavior: "ignoreErrors" });
    await context.close();
    await stop();
  }

  async function startDemo() {
    assert.deepEqual(await h.action(kelvra, { action: "start", mode: "demo", source: "" }), { status: 200, text: "OK" });
  }

  async function stop() {
    assert.deepEqual(await h.action(kelvra, { action: "stop" }), { status: 200, text: "OK" });
  }

  test("each page is served with the shared code in place of its include lines", async () => {
    const shared = (name) => fs.readFileSync(path.join(__dirname, "../../assets", name), "utf8");
    const livePicture = shared("live_picture.js");
    const replay = shared("replay.js");
    for (const { path: where } of PAGES) {
      const text = await (await fetch(kelvra.url + where)).text();
      assert.equal(text.split(livePicture).length, 2, `${where}: the live picture code once`);
      assert.equal(text.split(replay).length, where === "/obs" ? 1 : 2, `${where}: the replay code once, none on the OBS page`);
      assert.doesNotMatch(text, /^\/\/ @include /m, where);
    }
  });

  test("each picture goes into the same image as it comes, over one stream request; none after the stop", async () => {
    const { context, pages } = await openPages({ init: [countPictures] });
    try {
      await startDemo();
      for (const { page, image, path: where } of pages) {
        await h.eventually(async () => assert.deepEqual(await picture(page, image), { src: "picture", width: 1920, height: 1080 }, where));
        const first = await pictureCount(page);
        await h.eventually(async () => assert.ok((await pictureCount(page)) >= first + 10, `${where}: pictures keep coming`));
      }
      for (const { requests, path: where } of pages) {
        const openings = streamOpenings(requests);
        assert.equal(openings.length, 1, `${where}: one stream request while live: ${openings}`);
        assert.match(openings[0], STREAM_ADDRESS);
      }

      await stop();
      for (const { page, image, path: where } of pages) {
        await h.eventually(async () => assert.deepEqual(await picture(page, image), { src: null, width: 0, height: 0 }, where));
      }
      const counts = await Promise.all(pages.map(({ page }) => pictureCount(page)));
      await h.nextPolls(pages[0].page, 2);
      for (const [index, { page, image, path: where }] of pages.entries()) {
        assert.equal(await pictureCount(page), counts[index], `${where}: a picture after the stop`);
        assert.equal((await picture(page, image)).src, null, where);
      }
    } finally {
      await closePages(context);
    }
  });

  test("a stream cut by the program's side while live is opened again with a new address", async () => {
    const { context, pages } = await openPages({ init: [countPictures] });
    try {
      await startDemo();
      for (const { page, image } of pages) {
        await h.eventually(async () => assert.equal((await picture(page, image)).width, 1920));
      }
      for (let round = 1; round <= 2; round++) {
        assert.ok(h.cutBrowserConnections(kelvra) >= pages.length, "every page's stream was cut");
        for (const { page, image, requests, path: where } of pages) {
          await h.eventually(() => assert.equal(streamOpenings(requests).length, round + 1, `${where}: reopened`));
          const openings = streamOpenings(requests);
          const [older, newer] = openings.slice(-2).map((url) => Number(STREAM_ADDRESS.exec(url)[1]));
          assert.ok(newer > older, `${where}: a new address: ${openings}`);
          // The reopened stream brings pictures again.
          const count = await pictureCount(page);
          await h.eventually(async () => {
            assert.ok((await pictureCount(page)) >= count + 5, `${where}: pictures after the reopening`);
            assert.equal((await picture(page, image)).width, 1920);
          });
        }
      }
      // Only the cuts reopened the stream: the live state never dropped in between.
      for (const { requests, path: where } of pages) assert.equal(streamOpenings(requests).length, 3, where);
    } finally {
      await closePages(context);
    }
  });

  test("a part that is no picture is skipped, and a stream that ends is opened again", async () => {
    const good = jpeg(320, 240);
    const bad = part(Buffer.from("this is no JPEG"));
    // The program's stream replaced by one that sends a good part and a broken one at once, then
    // ends: the good picture starts loading at once and the broken one must not replace it.
    const { context, pages } = await openPages({
      prepare: async (page) => {
        await page.route("**/state", (route) => route.fulfill({ json: { live: true, running: true, status: "Video diterima" } }));
        await page.route("**/stream*", (route) => route.fulfill({
          status: 200,
          contentType: "multipart/x-mixed-replace; boundary=frame",
          body: Buffer.concat([part(good), bad]),
        }));
      },
    });
    try {
      for (const { page, image, requests, path: where } of pages) {
        await h.eventually(async () => {
          const shown = await picture(page, image);
          assert.deepEqual([shown.width, shown.height], [320, 240], where);
          assert.ok(streamOpenings(requests).length >= 2, `${where}: opened again after the end`);
        });
        // Across the next openings the good picture stays: the broken ones never replace it.
        const seen = streamOpenings(requests).length;
        while (streamOpenings(requests).length < seen + 3) {
          assert.deepEqual(await picture(page, image).then((shown) => [shown.width, shown.height]), [320, 240], where);
          await h.sleep(100);
        }
        const openings = streamOpenings(requests);
        assert.equal(new Set(openings).size, openings.length, `${where}: each opening has a new address`);
      }
    } finally {
      await closePages(context);
    }
  });

  test("the part reader: pictures however the bytes are split, none from a foreign stream; only JPEG bytes are shown", async () => {
    const page = await browser.newPage();
    try {
      await page.goto(kelvra.url + "/obs");
      const results = await page.evaluate(() => {
        const encode = (text) => Uint8Array.from(text, (c) => c.charCodeAt(0));
        const join = (...pieces) => encode(pieces.join(""));
        const a = "\xff\xd8picture one\r\n--frame\r\n\xff\xd9";  // carries bytes that look like framing
        const b = "\xff\xd8two\xff\xd9";
        const partOf = (body, headers = "Content-Type: image/jpeg\r\nContent-Length: " + body.length) =>
          "--frame\r\n" + headers + "\r\n\r\n" + body + "\r\n";
        const stream = join(partOf(a), partOf(b));
        // Feeds the chunks to a fresh reader: the pictures it gave, as text, and whether it held on.
        function run(chunks) {
          const pictures = [];
          const push = streamParts((pieces) => pictures.push(pieces.map((piece) => String.fromCharCode(...piece)).join("")));
          const accepted = chunks.map((chunk) => push(chunk));
          return { accepted: accepted.every(Boolean), pictures };
        }
        const splits = [];
        for (let at = 1; at < stream.length; at++) splits.push(run([stream.subarray(0, at), stream.subarray(at)]));
        // A picture bigger than the page's conversion step, in uneven pieces.
        const big = new Uint8Array(100000).map((_, index) => (index * 7919) % 256);
        big.set([0xff, 0xd8], 0);
        big.set([0xff, 0xd9], big.length - 2);
        const bigPieces = [big.subarray(0, 1), big.subarray(1, 40000), big.subarray(40000, 99999), big.subarray(99999)];
        return {
          whole: run([stream]),
          splits,
          byteByByte: run([...stream].map((byte) => Uint8Array.of(byte))),
          otherHeaders: run([join(partOf(b, "content-length: " + b.length + "\r\nX-Other: 1"))]),
          emptyPicture: run([join(partOf(""), partOf(b))]),
          noBoundary: run([join("--other\r\nContent-Length: 3\r\n\r\nabc\r\n")]),
          noLength: run([join("--frame\r\nContent-Type: image/jpeg\r\n\r\nabc\r\n")]),
          endlessHeader: run([join("--frame\r\nX: " + "x".repeat(2000))]),
          hugeLength: run([join("--frame\r\nContent-Length: 99999999999\r\n\r\n")]),
          addresses: {
            big: pictureAddress(bigPieces),
            small: pictureAddress([encode(b)]),
            noStart: pictureAddress([encode("xx" + b.slice(2))]),
            noEnd: pictureAddress([encode(b.slice(0, -2) + "xx")]),
            text: pictureAddress([encode("this is no JPEG")]),
            empty: pictureAddress([]),
          },
          big: String.fromCharCode(...big),
          a,
          b,
        };
      });
      const both = { accepted: true, pictures: [results.a, results.b] };
      assert.deepEqual(results.whole, both);
      assert.deepEqual(results.byteByByte, both);
      results.splits.forEach((result, index) => assert.deepEqual(result, both, `split after byte ${index + 1}`));
      assert.deepEqual(results.otherHeaders, { accepted: true, pictures: [results.b] });
      assert.deepEqual(results.emptyPicture, { accepted: true, pictures: ["", results.b] });
      for (const name of ["noBoundary", "noLength", "endlessHeader", "hugeLength"]) {
        assert.deepEqual(results[name], { accepted: false, pictures: [] }, name);
      }
      const address = (text) => "data:image/jpeg;base64," + Buffer.from(text, "latin1").toString("base64");
      assert.deepEqual(results.addresses, {
        big: address(results.big),
        small: address(results.b),
        noStart: "",
        noEnd: "",
        text: "",
        empty: "",
      });
    } finally {
      await page.close();
    }
  });

  test("without streaming fetch the image loads /stream itself, and one that fails to open is opened again", async () => {
    // Each page's first stream request is refused.
    const { context, pages } = await openPages({
      init: [withoutStreamingFetch],
      prepare: async (page) => {
        let refused = false;
        await page.route("**/stream*", (route) => {
          if (refused) return route.continue();
          refused = true;
          return route.abort("connectionrefused");
        });
      },
    });
    try {
      await startDemo();
      for (const { page, image, requests, path: where } of pages) {
        await h.eventually(async () => {
          const shown = await picture(page, image);
          assert.match(shown.src || "", STREAM_ADDRESS, where);
          assert.equal(shown.width, 1920, where);
        });
        assert.ok(streamOpenings(requests).length >= 2, `${where}: opened again after the refusal`);
      }
      await stop();
      for (const { page, image, path: where } of pages) {
        await h.eventually(async () => assert.deepEqual(await picture(page, image), { src: null, width: 0, height: 0 }, where));
      }
    } finally {
      await closePages(context);
    }
  });
});
