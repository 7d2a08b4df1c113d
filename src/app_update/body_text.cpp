/*
 * Turns a response body into UTF-8. The charset is cut out of the Content-Type value first. UTF-8,
 * no charset, or one that iconv cannot open goes through utf8_lossy; any other is converted by
 * iconv in pieces of up to 4,096 bytes. Input that iconv rejects is skipped byte by byte, so bad
 * bytes never make the call fail.
 */
#include "app_update/body_text.h"

#include "base/handle.h"
#include "base/utf8.h"

#include <iconv.h>

#include <cctype>
#include <cerrno>

namespace kestrel::app_update {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

void close_iconv(void* cd) { iconv_close(static_cast<iconv_t>(cd)); }
using Converter = Handle<void, close_iconv>;

}  // namespace

std::string charset_of(std::string_view content_type) {
  std::string lower;
  for (char c : content_type) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::size_t at = lower.find("charset=");
  if (at == std::string::npos) return {};
  // "charset=" is eight characters long, so text/html; charset="ISO-8859-1"; x=y ends up as
  // iso-8859-1.
  std::string_view value = std::string_view(lower).substr(at + 8);
  value = value.substr(0, value.find(';'));
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  return std::string(value);
}

std::string body_text(std::string_view body, std::string_view content_type) {
  std::string charset = charset_of(content_type);
  if (charset.empty() || charset == "utf-8" || charset == "utf8") return utf8_lossy(body);
  iconv_t raw = iconv_open("UTF-8", charset.c_str());
  if (raw == reinterpret_cast<iconv_t>(-1)) return utf8_lossy(body);
  Converter cd(raw);

  std::string out;
  out.reserve(body.size());
  char* in = const_cast<char*>(body.data());
  std::size_t in_left = body.size();
  char buffer[4096];
  while (in_left > 0) {
    char* dst = buffer;
    std::size_t dst_left = sizeof buffer;
    std::size_t rc = iconv(raw, &in, &in_left, &dst, &dst_left);
    out.append(buffer, static_cast<std::size_t>(dst - buffer));
    // iconv has already moved `in` and `in_left` past what it converted, so a full buffer (E2BIG)
    // only needs another round.
    if (rc != static_cast<std::size_t>(-1) || errno == E2BIG) continue;
    // An invalid or cut-short sequence: one replacement character, then on past its first byte.
    out += kReplacement;
    ++in;
    --in_left;
  }
  return out;
}

}  // namespace kestrel::app_update
