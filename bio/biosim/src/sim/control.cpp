/*
 * Turns the control file into a Control value. ReadControl picks the path with ControlPath, reads
 * at most kMaxControlFile bytes and hands the text to ParseControl. ParseControl passes each "key
 * = value" line to Apply, which keeps a field's previous value when the new one does not parse, so
 * the last valid line for a key wins. Frame and Failure then read the result.
 */
#include "control.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace vexa::biosim {

namespace {

// The control file is a few lines; anything longer is not read past this.
constexpr std::size_t kMaxControlFile = 64 * 1024;

// Carriage returns are stripped too, so files with CRLF line ends parse the same way.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// A whole decimal number within [lo, hi].
bool Number(std::string_view text, long lo, long hi, long& out) {
  // The length cap bounds the copy; strtol's errno still catches values past the range of long.
  if (text.empty() || text.size() > 20) return false;
  std::string s(text);
  errno = 0;
  char* end = nullptr;
  long v = std::strtol(s.c_str(), &end, 10);
  // Checking *end rejects trailing text, so "12x" is refused and the field keeps its value.
  if (errno != 0 || end == s.c_str() || *end != '\0' || v < lo || v > hi) return false;
  out = v;
  return true;
}

bool Edges(std::string_view text, unsigned& out) {
  if (text == "all") {
    out = kEdgesAll;
    return true;
  }
  if (text == "none") {
    out = 0;
    return true;
  }
  // An empty value skips the loop and gives 0, the same as "none".
  unsigned edges = 0;
  while (!text.empty()) {
    std::size_t comma = text.find(',');
    std::string_view item = Trim(text.substr(0, comma));
    // Any unknown or empty item, as in "top,,left", rejects the whole list.
    if (item == "top") edges |= kEdgeTop;
    else if (item == "bottom") edges |= kEdgeBottom;
    else if (item == "left") edges |= kEdgeLeft;
    else if (item == "right") edges |= kEdgeRight;
    else return false;
    // A trailing comma is accepted: after "top," the remaining text is empty and the loop ends.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  out = edges;
  return true;
}

void Apply(Control& c, std::string_view key, std::string_view value) {
  long n = 0;
  if (key == "finger") {
    if (value == "none") c.finger = -1;
    else if (Number(value, 0, 9, n)) c.finger = static_cast<int>(n);
  } else if (key == "person") {
    if (!value.empty() && value.size() <= 256) c.person = std::string(value);
  } else if (key == "quality") {
    if (Number(value, 0, kMaxQuality, n)) c.quality = n;
  } else if (key == "edges") {
    unsigned e = 0;
    if (Edges(value, e)) c.edges = e;
  } else if (key == "sensors") {
    if (Number(value, 0, 16, n)) c.sensors = n;
  } else if (key == "frame_ms") {
    if (Number(value, 1, 5000, n)) c.frameMs = n;
  } else if (key == "score") {
    if (Number(value, 0, 255, n)) c.score = n;
  } else if (key.substr(0, 5) == "fail." && key.size() > 5 && key.size() <= 64) {
    if (Number(value, -0x7FFFFFFFL, 0x7FFFFFFFL, n)) c.fail[std::string(key.substr(5))] = n;
  }
  // anything else: an unknown key, ignored
}

}  // namespace

std::optional<long> Control::Failure(const char* function) const {
  auto it = fail.find(function);
  if (it == fail.end() || it->second == 0) return std::nullopt;
  return it->second;
}

void Control::Frame(FrameInfo& out) const {
  // A finger of -1 means an empty sensor, so quality, edges and features all read as zero.
  out.present = finger >= 0;
  out.quality = out.present ? quality : 0;
  out.edges = out.present ? edges : 0;
  if (out.present) {
    FingerFeatures(person, finger, out.features);
  } else {
    out.features.b.fill(0);
  }
}

Control ParseControl(const std::string& text) {
  Control c;
  std::string_view rest(text);
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // When there is no newline, the last line takes the rest of the text.
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    std::size_t hash = line.find('#');
    // A '#' anywhere starts a comment, so no value can contain one.
    if (hash != std::string_view::npos) line = line.substr(0, hash);
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;  // blank, comment or not "key = value"
    Apply(c, Trim(line.substr(0, eq)), Trim(line.substr(eq + 1)));
  }
  return c;
}

std::string ControlPath() {
  const char* env = std::getenv("VEXA_BIOSIM_CONTROL");
  if (env != nullptr && *env != '\0') return env;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored, and HOME is tried next.
  if (xdg != nullptr && *xdg == '/') return std::string(xdg) + "/vexa/biosim";
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home == '/') return std::string(home) + "/.config/vexa/biosim";
  return {};
}

Control ReadControl() {
  std::string path = ControlPath();
  Control none;
  if (path.empty()) return none;
  std::FILE* f = std::fopen(path.c_str(), "rbe");
  if (f == nullptr) return none;  // missing file: no finger, defaults
  std::string text;
  char buf[4096];
  std::size_t n = 0;
  while (text.size() < kMaxControlFile && (n = std::fread(buf, 1, sizeof buf, f)) > 0)
    text.append(buf, std::min(n, kMaxControlFile - text.size()));
  std::fclose(f);
  return ParseControl(text);
}

}  // namespace vexa::biosim
