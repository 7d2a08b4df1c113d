// Files of the preview folder as the page fetches them through the local-file scheme: streamed
// (a large file is never held whole, and the page's timers keep running), with byte ranges, and
// with the response's header fields visible to the page.
#include "base/unique_fd.h"
#include "window_fixture.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <sstream>

namespace kestrel::window_test {
namespace {

constexpr std::uint64_t kBigBytes = 300ull * 1024 * 1024;
constexpr std::uint64_t kMemoryBound = 64ull * 1024 * 1024;
// What the web view's media stack takes for itself when an element first plays (about 140 MiB
// here), with room to spare, and far below the file.
constexpr std::uint64_t kMediaMemoryBound = 400ull * 1024 * 1024;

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

// The resident memory of a process and of every process below it (the web view's own).
std::uint64_t tree_resident_bytes(int pid) {
  std::uint64_t total = resident_bytes(pid);
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    int parent = 0;
    rest >> state >> parent;
    if (parent == pid) total += tree_resident_bytes(std::stoi(name));
  }
  return total;
}

// What a probe page reported once done, and how much the memory of `measure` grew from its
// "ready" report until then.
struct ProbeRun {
  nlohmann::json report;
  std::uint64_t growth = 0;
};
ProbeRun run_probe(Probe& probe, const std::function<std::uint64_t(int)>& measure) {
  ProbeRun run;
  if (!probe.started() || probe.reports_with("ready").empty()) return run;
  const std::uint64_t before = measure(probe.pid());
  std::uint64_t peak = before;
  std::vector<nlohmann::json> done;
  test::eventually(
      [&] {
        peak = std::max(peak, measure(probe.pid()));
        done = probe.reports_with("done", 0ms);
        return !done.empty();
      },
      120s, 20ms);
  if (done.size() == 1) run.report = done.front();
  run.growth = peak - before;
  return run;
}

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
  const ProbeRun run = run_probe(probe, resident_bytes);
  ASSERT_TRUE(run.report.is_object()) << probe.text();
  const auto& r = run.report;
  ASSERT_FALSE(r.contains("failed")) << r.dump();
  std::cout << "[LocalFiles] " << kBigBytes / (1024 * 1024) << " MB in " << r.value("ms", 0.0) << " ms, "
            << r.value("ticks", 0) << " timer ticks, longest gap " << r.value("longestGap", 0.0)
            << " ms, resident memory grew by " << run.growth / 1024 << " KiB\n";

  EXPECT_EQ(r.value("status", 0), 200);
  EXPECT_EQ(r.value("bytes", std::uint64_t{0}), kBigBytes);
  EXPECT_LT(run.growth, kMemoryBound) << "the file was held in memory";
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

// Plays a sound of the preview folder in an audio element straight from its address, as the
// front end does, and reports its length, a seek far into it and how far it played.
constexpr std::string_view kAudioPage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>probe</title></head><body>probe<script>
const report = (o) => kestrel.core.invoke('probe_report', { text: JSON.stringify(o) });
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const event = (el, name, ms) => new Promise((resolve, reject) => {
  el.addEventListener(name, () => resolve(true), { once: true });
  el.addEventListener('error', () => reject(new Error('media error ' + (el.error && el.error.code))), { once: true });
  setTimeout(() => reject(new Error('no ' + name)), ms);
});
(async () => {
  await report({ ready: true });
  await sleep(1000);
  const audio = new Audio();
  audio.preload = 'auto';
  audio.muted = true;
  const metadata = event(audio, 'loadedmetadata', 20000);
  audio.src = kestrel.core.convertFileSrc('SOUND');
  await metadata;
  const duration = audio.duration;
  const seeked = event(audio, 'seeked', 20000);
  audio.currentTime = 9000;
  await seeked;
  const sought = audio.currentTime;
  await audio.play();
  await sleep(1500);
  await report({ done: true, duration, sought, after: audio.currentTime });
  window.close();
})().catch((e) => report({ done: true, failed: String(e) }).then(() => window.close()));
</script></body></html>
)html";

TEST_F(LocalFiles, AnAudioElementStreamsALongSoundFromItsAddress) {
  const fs::path preview = home() / "data" / "kestrel" / "preview";
  fs::create_directories(preview);
  // Three hours of 48 kHz stereo 16-bit silence (a sparse file): 2 GB, which held in memory
  // would pass any bound the web view's media stack needs for itself.
  const std::uint32_t data = 10800u * 48000 * 4;
  const fs::path sound = preview / "preview_audio_probe.wav";
  {
    std::string header("RIFF????WAVEfmt \x10\0\0\0\x01\0\x02\0????????\x04\0\x10\0data????", 44);
    const auto put32 = [&](std::size_t at, std::uint32_t v) {
      for (int i = 0; i < 4; ++i) header[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
    };
    put32(4, 36 + data);
    put32(24, 48000);
    put32(28, 48000 * 4);
    put32(40, data);
    test::write_text(sound, header);
    ASSERT_EQ(::truncate(sound.c_str(), static_cast<off_t>(44 + std::uint64_t{data})), 0);
  }
  std::string page(kAudioPage);
  page.replace(page.find("SOUND"), 5, sound.string());
  test::write_text(home() / "probe.html", page);
  Probe probe(home() / "probe.html");
  const ProbeRun run = run_probe(probe, tree_resident_bytes);
  ASSERT_TRUE(run.report.is_object()) << probe.text();
  const auto& r = run.report;
  std::cout << "[LocalFiles] audio element: " << r.dump() << ", memory of the window and its web view grew by "
            << run.growth / 1024 << " KiB\n";
  ASSERT_FALSE(r.contains("failed")) << r.dump();
  EXPECT_NEAR(r.value("duration", 0.0), 10800.0, 0.01);
  EXPECT_NEAR(r.value("sought", 0.0), 9000.0, 0.5);
  EXPECT_GT(r.value("after", 0.0), r.value("sought", 0.0));
  EXPECT_LT(run.growth, kMediaMemoryBound) << "the sound was held in memory";
  auto out = probe.child().wait_with_output(30s);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status.code(), 0);
}

}  // namespace
}  // namespace kestrel::window_test
