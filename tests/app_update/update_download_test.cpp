/*
 * Downloads update packages from a local server and checks what is left behind: the error text,
 * the contents of the updates folder and whether the installer ran. The server offers a package
 * and, at the same path with .sig added, its signature; the download saves the package, checks it
 * against a public key and starts it. The package is usually a shell script that writes its
 * arguments to a marker file, so a marker means it was started. The fixture makes a new key pair
 * for each test. The last test covers only the choice of file name.
 */
#include "app_update/update_download.h"

#include "app_update/installer_file.h"
#include "failure_text.h"
#include "support/env.h"
#include "support/eventually.h"
#include "support/loopback_server.h"
#include "support/paths.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kestrel::app_update {
namespace {

namespace fs = std::filesystem;
using test::HttpReply;
using test::LoopbackServer;

constexpr const char* kInstallerPath = "/products/TarnwickSWFConverter_Setup_2.0.0.exe";
constexpr const char* kSwitches = "/VERYSILENT\n/SUPPRESSMSGBOXES\n/NORESTART\n/CLOSEAPPLICATIONS\n";
constexpr const char* kMismatch =
    "Update package signature failed verification: the signature does not match the package";

// Stands in for the installer: writes its arguments into a marker beside the updates folder.
const std::string kStandIn = "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/../installer-ran.txt\"\n";

// A file that cannot be opened reads as empty text, so the marker can be polled before the
// installer has made it.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// With the error code form a missing folder gives an empty list, so a check for no files also
// holds when the folder was never made. The order of names is unspecified; callers compare at most
// one.
std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
  return names;
}

// True once this process has no child left, running or waiting to be reaped.
bool no_children() {
  // WNOHANG keeps the probe from blocking and WNOWAIT leaves a finished child unreaped, so the
  // probe cannot itself do the reaping it tests for. While a child exists the call succeeds; with
  // none it fails with ECHILD.
  siginfo_t info{};
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) < 0 && errno == ECHILD;
}

class UpdateDownload : public ::testing::Test {
 protected:
  // sodium_init gives 1 when the library is already set up, so only a negative value is a failure.
  // The updates folder is named here but not created: some tests make it, others leave that to the
  // download.
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    crypto_sign_keypair(key_.data(), secret_);
    options_.public_key = key_;
    options_.folder = folder();
  }
  void TearDown() override { sodium_memzero(secret_, sizeof secret_); }

  // Makes a detached 64-byte signature, with the fixture's key unless another is given. The string
  // is sized first because libsodium writes straight into its buffer; the null is the optional
  // length output, not needed as the size is fixed.
  std::string sign(std::string_view bytes, const unsigned char* secret = nullptr) {
    std::string signature(crypto_sign_BYTES, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char*>(signature.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), secret ? secret : secret_);
    return signature;
  }
  // The installer and its signature at `path`.
  std::map<std::string, HttpReply> signed_at(const std::string& path, const std::string& body) {
    return {{path, test::reply(body, "application/octet-stream")},
            {path + ".sig", test::reply(sign(body), "application/octet-stream")}};
  }

  fs::path folder() const { return dir_.path() / "updates"; }
  fs::path marker() const { return dir_.path() / "installer-ran.txt"; }
  // Bytes in the updates folder's files: the part file's while a download runs.
  std::uintmax_t part_file_bytes() const {
    std::uintmax_t total = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder(), ec)) {
      // A file may vanish between listing and sizing. The size is then the largest uintmax_t
      // value, which would wrap the total, so it is skipped.
      const std::uintmax_t size = e.file_size(ec);
      if (!ec) total += size;
    }
    return total;
  }

  test::TempDir dir_;
  PublicKey key_{};
  unsigned char secret_[crypto_sign_SECRETKEYBYTES] = {};
  DownloadOptions options_;
};

TEST_F(UpdateDownload, VerifiedInstallerIsSavedPrivatelyAndStartedWithItsSwitches) {
  struct Row {
    std::string target;
    std::string saved_as;
  } rows[] = {
      {kInstallerPath, "TarnwickSWFConverter_Setup_2.0.0.exe"},
      {"/products/", "TarnwickSWFConverter_Setup.exe"},
      // Windows refuses '?' in a file name, so the default name stands in.
      {"/products/setup.exe?channel=beta", "TarnwickSWFConverter_Setup.exe"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.target);
    // Each row starts clean: a marker left by the row before would satisfy the wait below at once.
    // The folder's mode is set outright because create_directory depends on the umask and the
    // download refuses a folder open to others.
    fs::remove_all(folder());
    fs::remove(marker());
    fs::create_directory(folder());
    fs::permissions(folder(), fs::perms::owner_all);
    std::ofstream(folder() / row.saved_as) << "an earlier download";

    LoopbackServer server(signed_at(row.target, kStandIn));
    auto done = download_update(server.base_url() + row.target, options_);
    ASSERT_TRUE(done) << done.error().display();

    EXPECT_EQ(entries(folder()), std::vector<std::string>{row.saved_as});
    EXPECT_EQ(read_text(folder() / row.saved_as), kStandIn);
    // The owner needs the execute bit to start it; group and others get nothing. The mask leaves
    // out the set-id and sticky bits.
    EXPECT_EQ(fs::status(folder() / row.saved_as).permissions() & fs::perms::all, fs::perms::owner_all);
    // The installer may still be running when download_update returns. The shell creates the
    // marker before printf fills it, so the wait is for the full text, not for the file to exist.
    ASSERT_TRUE(test::eventually([&] { return read_text(marker()) == kSwitches; })) << read_text(marker());
  }
  EXPECT_TRUE(test::eventually(no_children)) << "a finished installer was not reaped";
}

TEST_F(UpdateDownload, TamperedInstallerIsRefusedRemovedAndNeverStarted) {
  unsigned char other_secret[crypto_sign_SECRETKEYBYTES];
  PublicKey other_key{};
  crypto_sign_keypair(other_key.data(), other_secret);
  const std::string installer = kStandIn;
  const std::string path = kInstallerPath;
  auto binary = [](std::string body) { return test::reply(std::move(body), "application/octet-stream"); };
  // The two length rows bracket the required 64 bytes. A 63-byte signature is reported with its
  // length, one of 65 only as longer than 64.
  struct Row {
    const char* what;
    std::map<std::string, HttpReply> replies;
    std::string error;
  } rows[] = {
      {"altered after signing",
       {{path, binary(installer + "rm -rf \"$HOME\"\n")}, {path + ".sig", binary(sign(installer))}},
       kMismatch},
      {"signed with another key",
       {{path, binary(installer)}, {path + ".sig", binary(sign(installer, other_secret))}},
       kMismatch},
      {"no signature",
       {{path, binary(installer)}},
       "Update package signature failed verification: the signature could not be downloaded: 404 Not Found"},
      {"a signature cut short",
       {{path, binary(installer)}, {path + ".sig", binary(sign(installer).substr(0, 63))}},
       "Update package signature failed verification: the signature is 63 bytes long, not 64"},
      {"a signature too long",
       {{path, binary(installer)}, {path + ".sig", binary(sign(installer) + "x")}},
       "Update package signature failed verification: the signature is longer than 64 bytes"},
  };
  sodium_memzero(other_secret, sizeof other_secret);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    LoopbackServer server(row.replies);
    auto done = download_update(server.base_url() + path, options_);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), row.error);
    EXPECT_EQ(entries(folder()), std::vector<std::string>{}) << "an unverified file was left behind";
  }
  EXPECT_FALSE(fs::exists(marker())) << "an unverified installer ran";
}

TEST_F(UpdateDownload, PlantedLinksAreLeftUntouched) {
  const fs::path victim = dir_.path() / "victim.txt";
  std::ofstream(victim) << "precious";
  const fs::path elsewhere = dir_.path() / "elsewhere";
  fs::create_directory(elsewhere);

  // A link at the installer's name inside the updates folder.
  fs::create_directory(folder());
  // Made private so that the link, and not the folder's mode, is the reason for the refusal.
  fs::permissions(folder(), fs::perms::owner_all);
  const fs::path link = folder() / "TarnwickSWFConverter_Setup_2.0.0.exe";
  fs::create_symlink(victim, link);
  LoopbackServer server(signed_at(kInstallerPath, kStandIn));
  auto done = download_update(server.base_url() + kInstallerPath, options_);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "Failed to save update package: TarnwickSWFConverter_Setup_2.0.0.exe exists in " +
                                        folder().string() + " and is not a regular file");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), victim);
  EXPECT_EQ(entries(folder()), std::vector<std::string>{link.filename().string()});

  // A link in place of the updates folder itself.
  DownloadOptions through_link = options_;
  through_link.folder = dir_.path() / "linked-updates";
  fs::create_directory_symlink(elsewhere, *through_link.folder);
  auto refused = download_update(server.base_url() + kInstallerPath, through_link);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "Failed to save update package: " + through_link.folder->string() + " is a link, not a folder");
  EXPECT_TRUE(entries(elsewhere).empty());

  EXPECT_EQ(read_text(victim), "precious");
  EXPECT_FALSE(fs::exists(marker()));
}

TEST_F(UpdateDownload, FailureTextsTable) {
  HttpReply cut_short = test::reply(kStandIn, "application/octet-stream");
  cut_short.declared_length = 100000;
  HttpReply hang_up;
  hang_up.hang_up = true;
  HttpReply to_plain_http{302, "Found", {{"Location", "http://192.0.2.1/setup.exe"}}, "", {}, false};
  // Signed correctly, so it passes verification and fails only when the system is asked to execute
  // it.
  const std::string not_a_program = "MZ: not a program";
  struct Row {
    const char* what;
    std::map<std::string, HttpReply> replies;
    std::string url;  // appended to the server's address unless it holds "://"
    std::string error;
    bool whole = true;
  } rows[] = {
      {"not found", {}, kInstallerPath, "Download failed with HTTP 404 Not Found"},
      {"a body cut short", {{kInstallerPath, cut_short}}, kInstallerPath, "Failed to read update package: ", false},
      {"no answer", {{kInstallerPath, hang_up}}, kInstallerPath, "Failed to download update: ", false},
      {"plain http elsewhere",
       {},
       "http://192.0.2.1/setup.exe",
       "Failed to download update: only https addresses are allowed: http://192.0.2.1/setup.exe"},
      {"a redirect to plain http elsewhere",
       {{kInstallerPath, to_plain_http}},
       kInstallerPath,
       "Failed to download update: redirect refused: only https addresses are allowed: http://192.0.2.1/setup.exe"},
      {"a signed file that is no program", signed_at(kInstallerPath, not_a_program), kInstallerPath,
       "Failed to start installer: Exec format error (os error 8)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    LoopbackServer server(row.replies);
    std::string url = row.url.find("://") == std::string::npos ? server.base_url() + row.url : row.url;
    auto done = download_update(url, options_);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind(), AppError::Kind::Other);
    expect_failure_text(done.error().message(), row.error, row.whole);
    // Only a verified file gets its name (and then stays, as the installer may still need it).
    auto left = entries(folder());
    EXPECT_TRUE(left.empty() || left == std::vector<std::string>{"TarnwickSWFConverter_Setup_2.0.0.exe"});
  }

  // By now a row above has made the folder; setting the mode of a missing path would throw. The
  // package is properly signed, so the open mode alone causes the refusal.
  fs::permissions(folder(), fs::perms::all);
  LoopbackServer server(signed_at(kInstallerPath, kStandIn));
  auto shared = download_update(server.base_url() + kInstallerPath, options_);
  ASSERT_FALSE(shared);
  EXPECT_EQ(shared.error().message(),
            "Failed to save update package: " + folder().string() + " is not a private folder of this user");
  EXPECT_FALSE(fs::exists(marker()));
}

// Closing the program cancels the download wherever it stands, leaves no partial file, and no
// installer starts from then on.
TEST_F(UpdateDownload, CloseCancelsTheDownloadLeavesNoFileAndStartsNoInstaller) {
  // When the close comes: before the download, once the server has the request (and holds back
  // its answer), or once the first bytes of the body are in the part file.
  enum class CloseAt { Before, RequestReceived, BodyArriving };
  struct Row {
    const char* name;
    CloseAt close_at;
    HttpReply installer;
    std::string error;
  } rows[] = {
      {"closed before it began", CloseAt::Before, test::reply(kStandIn, "application/octet-stream"),
       "Failed to download update: cancelled"},
      {"server silent", CloseAt::RequestReceived,
       [] {
         auto r = test::reply(kStandIn);
         r.stall = std::chrono::seconds(25);
         return r;
       }(),
       "Failed to download update: cancelled"},
      {"body dripping", CloseAt::BodyArriving,
       [] {
         // The padding keeps the body arriving while the close comes, and as it starts with '#' on
         // a line of its own the script stays valid.
         auto r = test::reply(kStandIn + std::string(8192, '#'));
         r.drip = std::chrono::milliseconds(100);
         return r;
       }(),
       "Failed to read update package: cancelled"},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Signed over the row's own body: if the cancel were missed, the package would verify and the
    // installer would run. The next line then swaps in the reply with the row's timing.
    auto replies = signed_at(kInstallerPath, row.installer.body);
    replies[kInstallerPath] = row.installer;
    LoopbackServer server(replies);
    // options_ holds a pointer to this local, so it is set anew for each row and must outlive the
    // download and the closer thread.
    CloseSignal closing;
    options_.closing = &closing;
    // Closed here and not in the thread, which might run only after the download has begun.
    if (row.close_at == CloseAt::Before) closing.close();
    std::thread closer([&] {
      if (row.close_at == CloseAt::Before) return;
      EXPECT_TRUE(server.wait_for_request());
      if (row.close_at == CloseAt::BodyArriving) {
        // Bytes in the part file mean the body is being read, which is why this row expects the
        // read wording instead of the download wording.
        EXPECT_TRUE(test::eventually([&] { return part_file_bytes() > 0; }));
      }
      closing.close();
    });
    auto done = download_update(server.base_url() + kInstallerPath, options_);
    closer.join();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), row.error);
    EXPECT_TRUE(entries(folder()).empty());
    EXPECT_FALSE(fs::exists(marker()));
  }
}

TEST_F(UpdateDownload, CommandChecksAgainstTheBuiltInKey) {
  test::ScopedEnv env;
  // install_app_update takes neither key nor folder, so the data folder is redirected here and the
  // files go to kestrel/updates under it.
  env.set("XDG_DATA_HOME", dir_.path().string());
  LoopbackServer server(signed_at(kInstallerPath, kStandIn));
  CloseSignal closing;
  auto answer = install_app_update(server.base_url() + kInstallerPath, closing);
  ASSERT_FALSE(answer);
  // The signature is well formed but made with the fixture's key, so the check against the
  // program's own key fails.
  EXPECT_EQ(answer.error().display(), kMismatch);
  EXPECT_TRUE(entries(dir_.path() / "kestrel" / "updates").empty());
  EXPECT_FALSE(fs::exists(dir_.path() / "kestrel" / "installer-ran.txt"));
}

// The name is whatever follows the last slash, taken undecoded; the default stands in when it is
// empty, only dots, ends in a dot or space, holds a character Windows forbids or names a device.
// Device names match in either letter case and with an extension, so Lpt1.tar.gz falls back, but
// COM10 is not one. The long row has 252 + 4 = 256 characters, one past the 255 Windows allows.
// '#' is legal in a name, so a fragment stays.
TEST(InstallerFileName, FallsBackUnlessAPlainWindowsName) {
  const std::string fallback(kDefaultInstallerName);
  struct Row {
    std::string url;
    std::string name;
  } rows[] = {
      {"https://h/products/TarnwickSWFConverter_Setup_2.0.0.exe", "TarnwickSWFConverter_Setup_2.0.0.exe"},
      {"TarnwickSWFConverter_Setup_2.0.0.exe", "TarnwickSWFConverter_Setup_2.0.0.exe"},
      {"https://h/products/Kestrel Setup 2.exe", "Kestrel Setup 2.exe"},
      {"https://h/products/setup.exe#notes", "setup.exe#notes"},
      {"https://h/products/%2e%2e", "%2e%2e"},  // escapes are not decoded
      {"https://h/products/.hidden.exe", ".hidden.exe"},
      {"https://h/products/", fallback},
      {"https://h/products/..", fallback},
      {"https://h/products/.", fallback},
      {"https://h/products/...", fallback},
      {"https://h/products/a\\..\\b.exe", fallback},
      {"https://h/products/c:setup.exe", fallback},
      {"https://h/products/setup.exe?x=1", fallback},
      {"https://h/products/set<up>.exe", fallback},
      {"https://h/products/set|up.exe", fallback},
      {"https://h/products/set*up\".exe", fallback},
      {"https://h/products/set\tup.exe", fallback},
      {"https://h/products/setup.exe.", fallback},
      {"https://h/products/setup.exe ", fallback},
      {"https://h/products/CON", fallback},
      {"https://h/products/nul.exe", fallback},
      {"https://h/products/Lpt1.tar.gz", fallback},
      {"https://h/products/COM10.exe", "COM10.exe"},
      {"https://h/products/" + std::string(252, 'a') + ".exe", fallback},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    EXPECT_EQ(installer_file_name(row.url), row.name);
  }
}

}  // namespace
}  // namespace kestrel::app_update
