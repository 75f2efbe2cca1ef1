#pragma once

// Every text that a user sees from the program itself, in the program's language, in one place.
// (Texts of the tool programs and of the system pass through unchanged.)

#include <string_view>

namespace kelvra::texts {

// The status line. `stale` is shown by the state record instead of the stored status when the
// picture has gone stale; it is never stored.
namespace status {
inline constexpr std::string_view ready = "Siap";
inline constexpr std::string_view stopped = "Berhenti";
inline constexpr std::string_view waiting = "Menunggu video";
inline constexpr std::string_view receiving = "Video diterima";
inline constexpr std::string_view sourceEnded = "Sumber video selesai";
inline constexpr std::string_view decoderFailedPrefix = "Decoder berhenti: ";
// The error text after decoderFailedPrefix for a network stream that never sent a picture.
inline constexpr std::string_view networkSilentEnd = "tidak ada gambar selama 15 detik";
inline constexpr std::string_view stale = "Video terputus / menunggu";
}  // namespace status

// Refusals of a start.
inline constexpr std::string_view shutting = "aplikasi ditutup";
inline constexpr std::string_view noFfmpegForStart =
    "FFmpeg belum tersedia. Jalankan Setup-FFmpeg.bat atau salin ffmpeg.exe ke folder tools.";
inline constexpr std::string_view unknownMode = "mode tidak dikenal";
inline constexpr std::string_view noBridge = "Bridge Goggles 3 belum tersedia. Lihat panduan USB.";
#ifdef _WIN32
inline constexpr std::string_view noCaptureDevice = "Isi nama perangkat capture DirectShow";
#else
// Linux has no DirectShow: the capture box names a V4L2 device, as the control page says there.
inline constexpr std::string_view noCaptureDevice = "Isi jalur perangkat capture V4L2 (misalnya /dev/video0)";
#endif

inline constexpr std::string_view badStreamScheme = "URL harus RTSP, RTMP, HTTP atau HTTPS";

// Refusals of a recording and of the device listing.
inline constexpr std::string_view noDecoderToRecord = "mulai live video terlebih dahulu sebelum merekam";
inline constexpr std::string_view noFfmpeg = "FFmpeg belum tersedia";

// A command whose background task cannot start (the system's thread or process limit).
inline constexpr std::string_view noTaskPrefix = "Sistem kehabisan sumber daya, coba lagi: ";
// At start-up, when the task that takes Ctrl+C and SIGTERM cannot start: those signals then
// end the program at once, without finishing a recording.
inline constexpr std::string_view noEndSignals =
    "Sinyal berhenti (Ctrl+C, SIGTERM) akan langsung mengakhiri program tanpa menyelesaikan rekaman: ";

// On standard error at the end, before the file's path.
inline constexpr std::string_view recordingLeftFragmented =
    "Rekaman belum selesai ditutup saat aplikasi berakhir; tetap dalam bentuk terfragmentasi "
    "(tetap bisa diputar): ";

// Lines of the diagnostic log written by the program itself.

inline constexpr std::string_view bridgeEndedPrefix = "\nBridge: ";
inline constexpr std::string_view recordingEndedPrefix = "\nRekaman berhenti: ";
inline constexpr std::string_view sourceDropped = "\nSumber terputus, menyambung ulang…";
inline constexpr std::string_view rtmpSilent =
    "\nSumber RTMP tidak mengirim gambar selama 10 detik; koneksi diputus.";
inline constexpr std::string_view networkSilent =
    "\nStream jaringan tidak mengirim gambar selama 15 detik; koneksi diputus.";
inline constexpr std::string_view noVideoInSource =
    "\nSumber ini tidak berisi video (hanya audio atau data).";
inline constexpr std::string_view recorderBehind =
    "\nPerekam FFmpeg tertinggal dari gambar live; gambar terlama dilewati, rekaman berlanjut.";
inline constexpr std::string_view liveSkippedAhead =
    "\nGambar live tertinggal dari sumber; dilompatkan ke gambar kunci terbaru.";
inline constexpr std::string_view liveCopyFillsTimes =
    "\nGambar pertama sumber tanpa waktu tampil; sumber disalin lagi dengan waktu yang diisi.";
inline constexpr std::string_view liveCopyUnreadablePrefix = "\nSalinan sumber tidak terbaca: ";
// After liveCopyUnreadablePrefix and the reason: the run decodes its source itself from then on.
inline constexpr std::string_view liveFromSourceSuffix = "; gambar live kini langsung dari sumber.";
namespace recordingEnd {
inline constexpr std::string_view recorderGone = "perekam FFmpeg berhenti";
inline constexpr std::string_view copyUnreadable = "salinan sumber tidak terbaca";
inline constexpr std::string_view recorderStalled = "perekam FFmpeg tidak menerima gambar selama 20 detik";
}  // namespace recordingEnd
// The one line a recording's finishing copy writes when it cannot take the recording's place:
// keptBefore, the file name, keptAfter, then one of the reasons below with the detail.
namespace finishingCopy {
inline constexpr std::string_view keptBefore = "\nRekaman ";
inline constexpr std::string_view keptAfter = " tetap dalam bentuk terfragmentasi (tetap bisa diputar): ";
inline constexpr std::string_view notStarted = "FFmpeg tidak dapat dijalankan";
inline constexpr std::string_view copyFailed = "salinan FFmpeg gagal";
inline constexpr std::string_view recordingUnreadable = "indeks rekaman tidak terbaca";
inline constexpr std::string_view copyIncomplete = "salinan tidak lengkap";
inline constexpr std::string_view notFlushed = "salinan tidak dapat disimpan ke disk";
inline constexpr std::string_view notReplaced = "berkas tidak dapat diganti (mungkin sedang dibuka pemutar)";
}  // namespace finishingCopy

// A recording copied from the source's own stream, and the saving of the last 30 seconds.
inline constexpr std::string_view nothingToSave = "Belum ada video untuk disimpan";
inline constexpr std::string_view replayFailedPrefix = "Tidak dapat menyimpan 30 detik terakhir: ";
namespace copyRecording {
// Why a copy cannot be made (the picture recorder then records instead).
inline constexpr std::string_view noVideo = "sumber tidak berisi video";
inline constexpr std::string_view videoCodec = "kodek video sumber tidak bisa disalin ke MP4 (";
inline constexpr std::string_view soundCodec = "kodek suara sumber tidak bisa disalin ke MP4 (";
inline constexpr std::string_view unreadableHeader = "header stream sumber tidak terbaca: ";
inline constexpr std::string_view noStreamYet = "sumber belum mengirim video";
// Lines of the run's log: which kind of recording runs, said once per run and kind.
inline constexpr std::string_view copies =
    "\nRekaman: salinan langsung video dan suara sumber (tanpa encode ulang).";
inline constexpr std::string_view encodes = "\nRekaman: dari gambar live (encode ulang, tanpa suara)";
inline constexpr std::string_view newFile =
    "\nBentuk video sumber berubah; rekaman berlanjut di berkas baru: ";
inline constexpr std::string_view fellBehind =
    "\nPerekam FFmpeg tertinggal dari buffer; bagian yang terlewat menjadi lompatan, rekaman berlanjut.";
inline constexpr std::string_view replaySaved = "\n30 detik terakhir disimpan: ";
}  // namespace copyRecording

// Refusals of the HTTP interface, in the plain-text error form.
inline constexpr std::string_view forbidden = "Forbidden";
inline constexpr std::string_view invalidRequest = "Invalid request";
inline constexpr std::string_view unknownAction = "Unknown action";
inline constexpr std::string_view notFound = "404 page not found";
inline constexpr std::string_view badRequest = "Bad Request";
inline constexpr std::string_view bodyTooLarge = "Request Entity Too Large";
inline constexpr std::string_view headerTooLarge = "Request Header Fields Too Large";
inline constexpr std::string_view requestTimeout = "Request Timeout";
inline constexpr std::string_view internalError = "Internal Server Error";
inline constexpr std::string_view serviceUnavailable = "Service Unavailable";

}  // namespace kelvra::texts
