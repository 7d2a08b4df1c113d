// Files of the preview folder as the page fetches them through the local-file scheme: streamed
// (a large file is never held whole, and the page's timers keep running), with byte ranges, and
// with the response's header fields visible to the page.
#include "window_fixture.h"

#include "base/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <iostream>

namespace kestrel::window_test {
namespace {

constexpr std::uint64_t kBigBytes = 300ull * 1024 * 1024;
constexpr std::uint64_t kMemoryBound = 64ull * 1024 * 1024;

// Reports "ready", waits, then reads the big file through a stream reader while a 50 ms timer
// counts, and reports what it saw of it, of a byte range, of the sound file and of a file of
// its own origin.
constexpr std::string_view kFetchPage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>probe</title></head><body>probe<script>
const report = (o) => kestrel.core.invoke('probe_report', { text: JSON.stringify(o) });
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const headers = (r) => { const h = {}; r.headers.forEach((v, k) => { h[k] = v; }); return h; };
(async () => {
  const big = kestrel.core.convertFileSrc('BIG');
  await report({ ready: true });
  await sleep(1500);
  let ticks = 0, last = performance.now(), longestGap = 0;
  const timer = setInterval(() => {
    const now = performance.now();
    longestGap = Math.max(longestGap, now - last);
    last = now;
    ticks++;
  }, 50);
  const started = performance.now();
  const whole = await fetch(big);
  const reader = whole.body.getReader();
  let bytes = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    bytes += value.length;
  }
  const ms = performance.now() - started;
  clearInterval(timer);
  const part = await fetch(big, { headers: { Range: 'bytes=100-199' } });
  const partBytes = new Uint8Array(await part.arrayBuffer());
  const sound = await fetch(kestrel.core.convertFileSrc('SOUND'));
  const soundBlob = await sound.blob();
  const own = await fetch('/index.html');
  await report({ done: true, bytes, ms, ticks, longestGap, status: whole.status, headers: headers(whole),
                 partStatus: part.status, partHeaders: headers(part), partLength: partBytes.length,
                 partText: String.fromCharCode(...partBytes.slice(0, 10)), soundType: soundBlob.type,
                 soundSize: soundBlob.size, ownType: own.headers.get('content-type') });
  window.close();
})().catch((e) => report({ done: true, failed: String(e) }).then(() => window.close()));
</script></body></html>
)html";

class LocalFiles : public Window {};

TEST_F(LocalFiles, ALargeFileStreamsWithRangesAndHeadersWhileThePageRunsOn) {
  const fs::path preview = home() / "data" / "kestrel" / "preview";
  fs::create_directories(preview);
  const fs::path big = preview / "big.bin";
  {
    // Sparse but for a marked stretch at byte 100, which the range request reads back.
    UniqueFd fd(::open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::ftruncate(fd.get(), static_cast<off_t>(kBigBytes)), 0);
    const std::string mark = "0123456789";
    ASSERT_EQ(::pwrite(fd.get(), mark.data(), mark.size(), 100), static_cast<ssize_t>(mark.size()));
  }
  const fs::path sound = preview / "preview_audio.wav";
  test::write_text(sound, std::string("RIFF\x24\x00\x00\x00WAVEfmt ", 16) + std::string(28, '\0'));

  std::string page(kFetchPage);
  page.replace(page.find("BIG"), 3, big.string());
  page.replace(page.find("SOUND"), 5, sound.string());
  test::write_text(home() / "probe.html", page);
  Probe probe(home() / "probe.html");
  ASSERT_TRUE(probe.started());
  ASSERT_FALSE(probe.reports_with("ready").empty()) << probe.text();
  const std::uint64_t before = resident_bytes(probe.pid());
  std::uint64_t peak = before;
  std::vector<nlohmann::json> done;
  test::eventually(
      [&] {
        peak = std::max(peak, resident_bytes(probe.pid()));
        done = probe.reports_with("done", 0ms);
        return !done.empty();
      },
      120s, 20ms);
  ASSERT_EQ(done.size(), 1u) << probe.text();
  const auto& r = done.front();
  ASSERT_FALSE(r.contains("failed")) << r.dump();
  std::cout << "[LocalFiles] " << kBigBytes / (1024 * 1024) << " MB in " << r.value("ms", 0.0) << " ms, "
            << r.value("ticks", 0) << " timer ticks, longest gap " << r.value("longestGap", 0.0)
            << " ms, resident memory grew by " << (peak - before) / 1024 << " KiB\n";

  EXPECT_EQ(r.value("status", 0), 200);
  EXPECT_EQ(r.value("bytes", std::uint64_t{0}), kBigBytes);
  EXPECT_LT(peak - before, kMemoryBound) << "the file was held in memory";
  // The page's timers ran all along: before, reading the file on the main thread stalled them
  // for the whole transfer.
  EXPECT_GT(r.value("ticks", 0), 0);
  EXPECT_LT(r.value("longestGap", 1e9), 2000.0) << "the page's timers stalled";

  const auto& h = r["headers"];
  EXPECT_EQ(h.value("content-type", ""), "application/octet-stream") << h.dump();
  EXPECT_EQ(h.value("content-length", ""), std::to_string(kBigBytes)) << h.dump();
  EXPECT_EQ(h.value("access-control-allow-origin", ""), "kestrel://app") << h.dump();
  EXPECT_EQ(h.value("accept-ranges", ""), "bytes") << h.dump();

  EXPECT_EQ(r.value("partStatus", 0), 206);
  EXPECT_EQ(r.value("partLength", 0), 100);
  EXPECT_EQ(r.value("partText", ""), "0123456789");
  EXPECT_EQ(r["partHeaders"].value("content-range", ""), "bytes 100-199/" + std::to_string(kBigBytes)) << r.dump();

  EXPECT_EQ(r.value("soundType", ""), "audio/wav");
  EXPECT_EQ(r.value("soundSize", 0), 44);
  EXPECT_EQ(r.value("ownType", ""), "text/html");
  auto out = probe.child().wait_with_output(30s);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status.code(), 0);
}

}  // namespace
}  // namespace kestrel::window_test
