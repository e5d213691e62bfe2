/*
 * Turns the argument list after the program name into ProgramOptions. Every option takes exactly
 * one value, so the arguments are consumed as name and value pairs. The first bad pair sets error
 * and returns nothing, and a repeated option keeps its last value. --port and --image are only
 * checked for presence after the loop.
 */
#include <charconv>
#include <cmath>

#include "vexa/vcard/reader/program.h"

namespace vexa::vcard::reader {

std::optional<ProgramOptions> ParseProgramOptions(const std::vector<std::string>& args,
                                                  std::string& error) {
  ProgramOptions options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& name = args[i];
    // A name given as the last argument has no value, so it is an error even when the name itself
    // is unknown.
    if (i + 1 >= args.size()) {
      error = "missing value after " + name;
      return std::nullopt;
    }
    const std::string& value = args[++i];
    if (name == "--port") {
      int port = 0;
      // from_chars must consume the whole value, so "80x" or " 80" fail. Port 0 is refused here,
      // which lets port 0 mean "not given" after the loop.
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
      if (ec != std::errc() || end != value.data() + value.size() || port < 1 || port > 65535) {
        error = "not a TCP port: " + value;
        return std::nullopt;
      }
      options.port = port;
    } else if (name == "--image") {
      options.imagePath = value;
    } else if (name == "--log") {
      options.logPath = value;
    } else if (name == "--connect-timeout") {
      double seconds = 0;
      // Fractions such as 2.5 and a limit of 0 are accepted, while inf, nan and anything above
      // 3600 are refused.
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
      if (ec != std::errc() || end != value.data() + value.size() || !std::isfinite(seconds) ||
          seconds < 0 || seconds > 3600) {
        error = "not a time limit in seconds (0 to 3600): " + value;
        return std::nullopt;
      }
      options.connectTimeoutSeconds = seconds;
    } else if (name == "--pull-on-ins") {
      // XX, or XX:N for the Nth command with that INS (N from 1).
      const std::size_t colon = value.find(':');
      // With no colon, substr(0, npos) is the whole value.
      const std::string insText = value.substr(0, colon);
      unsigned ins = 0;
      // The INS takes one or two hex digits without a prefix. For example, "B0:3" gives INS 0xB0
      // and the pull on its third occurrence, and a plain "B0" gives the first occurrence.
      const auto [end, ec] = std::from_chars(insText.data(), insText.data() + insText.size(), ins, 16);
      if (insText.empty() || insText.size() > 2 || ec != std::errc() || end != insText.data() + insText.size()) {
        error = "not an instruction byte in hex: " + value;
        return std::nullopt;
      }
      unsigned nth = 1;
      if (colon != std::string::npos) {
        const std::string n = value.substr(colon + 1);
        // The occurrence count is decimal, from 1 to 1000000, and an empty count after a colon is
        // refused.
        const auto [nend, nec] = std::from_chars(n.data(), n.data() + n.size(), nth);
        if (n.empty() || nec != std::errc() || nend != n.data() + n.size() || nth < 1 || nth > 1000000) {
          error = "not an occurrence count (1 to 1000000): " + value;
          return std::nullopt;
        }
      }
      options.pullOnIns = static_cast<uint8_t>(ins);
      options.pullOnCount = nth;
    } else {
      error = "unknown option " + name;
      return std::nullopt;
    }
  }
  if (options.port == 0) {
    error = "--port is required";
    return std::nullopt;
  }
  if (options.imagePath.empty()) {
    error = "--image is required";
    return std::nullopt;
  }
  return options;
}

}  // namespace vexa::vcard::reader
