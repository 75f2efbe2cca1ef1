// The live picture of the control, monitor and OBS pages: the build puts this file into each
// page in place of the page's include line for it, so every page is still served as one file.
//
// Chromium shows a part of a multipart/x-mixed-replace image only once the next part begins,
// one whole picture late. So the page reads "/stream" itself and puts each picture into the same
// <img> as soon as its last byte is in, as a data: URL. Chromium loads a data: URL at once inside
// the page, so the image swaps without a blank moment. (A blob: URL costs two round trips to the
// browser process, and waiting for decode() costs frames: either way decoder write → screen
// stayed above 20 ms on a busy machine, against about 17 ms this way.) Nothing is kept per
// picture, so a page that runs for hours in OBS does not grow. A stream that breaks or ends
// while the picture is live is opened again, with a new address, after STREAM_REOPEN_MS: an OBS
// source must never freeze on its last picture. A browser that cannot read a reply as it
// arrives gets "/stream" in the <img> itself, as before.
const STREAM_REOPEN_MS = 500;
const STREAM_HEADER_LIMIT = 1024;
const STREAM_PICTURE_LIMIT = 64 * 1024 * 1024;
const streamReadable = typeof AbortController === "function" && typeof ReadableStream === "function" &&
  typeof Response === "function" && "body" in Response.prototype;

// Cuts the bytes of "/stream" into pictures. Each part is "--frame" CR LF, header lines with the
// Content-Length, an empty line, the picture's bytes and CR LF. Gives back push(bytes), which
// hands each complete picture to onPicture as a list of views into the chunks it came in, and
// answers false once the bytes are no such stream.
function streamParts(onPicture) {
  let header = [];   // the part header read so far, byte by byte
  let missing = -1;  // bytes of the picture still to come; -1 while a part header is read
  let pieces = [];   // the picture so far
  return (bytes) => {
    let at = 0;
    while (at < bytes.length) {
      if (missing < 0) {
        const byte = bytes[at++];
        if (header.length === 0 && (byte === 13 || byte === 10)) continue;  // the CR LF after a picture
        header.push(byte);
        if (header.length > STREAM_HEADER_LIMIT) return false;
        const end = header.length;
        if (end < 4 || byte !== 10 || header[end - 2] !== 13 || header[end - 3] !== 10 || header[end - 4] !== 13) continue;
        const lines = String.fromCharCode(...header).split("\r\n");
        header = [];
        const length = lines.map((line) => /^content-length:\s*(\d+)\s*$/i.exec(line)).find(Boolean);
        if (lines[0] !== "--frame" || !length || Number(length[1]) > STREAM_PICTURE_LIMIT) return false;
        missing = Number(length[1]);
        pieces = [];
      } else {
        const take = Math.min(missing, bytes.length - at);
        pieces.push(bytes.subarray(at, at + take));
        at += take;
        missing -= take;
      }
      if (missing === 0) {
        onPicture(pieces);
        pieces = [];
        missing = -1;
      }
    }
    return true;
  };
}

// The picture as a data: URL, or "" when its bytes are not a JPEG picture (start and end marker).
function pictureAddress(pieces) {
  let binary = "";
  for (const piece of pieces) {
    for (let at = 0; at < piece.length; at += 32768) binary += String.fromCharCode.apply(null, piece.subarray(at, at + 32768));
  }
  const end = binary.length;
  if (end < 4 || binary.charCodeAt(0) !== 0xff || binary.charCodeAt(1) !== 0xd8 ||
      binary.charCodeAt(end - 2) !== 0xff || binary.charCodeAt(end - 1) !== 0xd9) return "";
  return "data:image/jpeg;base64," + btoa(binary);
}

// Shows the live picture in `image` until the returned function is called, which ends the
// stream request and empties the image.
function openStream(image) {
  let open = true;
  let stop = () => {};  // ends the request in flight
  let reopening = 0;    // timer of the next opening

  const reopen = () => {
    if (open && !reopening) reopening = setTimeout(() => { reopening = 0; connect(); }, STREAM_REOPEN_MS);
  };

  async function read(address, signal) {
    const reply = await fetch(address, { cache: "no-store", signal });
    if (!reply.ok || !reply.body) return;
    const reader = reply.body.getReader();
    // Of the pictures that one chunk completes only the newest is shown, so a page that falls
    // behind skips pictures instead of showing old ones. Bytes that are no JPEG picture are
    // skipped, and the picture before them stays.
    const completed = [];
    const push = streamParts((pieces) => completed.push(pieces));
    for (;;) {
      const { done, value } = await reader.read();
      if (done || !push(value)) return;
      for (let index = completed.length - 1; index >= 0 && open; index--) {
        const picture = pictureAddress(completed[index]);
        if (picture) {
          image.src = picture;
          break;
        }
      }
      completed.length = 0;
    }
  }

  function connect() {
    if (!open) return;
    const address = "/stream?t=" + Date.now();
    if (!streamReadable) {
      // Such an image reports no event when its connection breaks after the first picture, so
      // here only a stream that fails to open is opened again.
      image.onerror = reopen;
      image.src = address;
      stop = () => { image.onerror = null; };
      return;
    }
    const controller = new AbortController();
    stop = () => controller.abort();
    read(address, controller.signal).catch(() => {}).then(() => {
      if (!open) return;
      controller.abort();
      reopen();
    });
  }

  connect();
  return () => {
    open = false;
    clearTimeout(reopening);
    stop();
    image.removeAttribute("src");
  };
}
