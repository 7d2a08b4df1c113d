// Answers the window gives its page later, from another thread: each request is answered once,
// by the first answer given, and a request whose answer never comes still ends (500).
#include "window_fixture.h"

namespace kestrel::window_test {
namespace {

constexpr std::string_view kLatePage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>probe</title></head><body>probe<script>
const report = (o) => kestrel.core.invoke('probe_report', { text: JSON.stringify(o) });
(async () => {
  const r = {};
  for (const mode of ['resolved', 'rejected', 'dropped', 'twice']) {
    const response = await fetch('/deferred/' + mode);
    r[mode] = [response.status, await response.text()];
  }
  await report(r);
  window.close();
})().catch((e) => report({ failed: String(e) }).then(() => window.close()));
</script></body></html>
)html";

TEST_F(Window, ALateSchemeAnswerIsGivenOnceAndAnUnansweredRequestEnds) {
  test::write_text(home() / "late.html", std::string(kLatePage));
  Probe probe(home() / "late.html");
  ASSERT_TRUE(probe.started());
  const auto reports = probe.reports_with("resolved");
  auto out = probe.child().wait_with_output(30s);
  ASSERT_TRUE(out);
  ASSERT_EQ(reports.size(), 1u) << probe.text();
  const auto& r = reports.front();
  EXPECT_EQ(r["resolved"], nlohmann::json::array({200, "late resolved"}));
  EXPECT_EQ(r["rejected"], nlohmann::json::array({503, "rejected late"}));
  EXPECT_EQ(r["dropped"], nlohmann::json::array({500, "No answer was given"}));
  EXPECT_EQ(r["twice"], nlohmann::json::array({200, "late twice"}));
  EXPECT_EQ(out->status.code(), 0) << out->status.display();
}

}  // namespace
}  // namespace kestrel::window_test
