// The .reg text format: parsing into blocks that keep each line as written, and
// formatting of changed values.
#include <cctype>
#include <cstdio>
#include <string>
#include <string_view>

#include "vexa/platform/hex.h"
#include "vexa/platform/registry.h"
#include "vexa/platform/secure.h"

namespace vexa {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Strips spaces, tabs and carriage returns from both ends, but no other whitespace; the result
// views the same characters, so it lives only as long as their storage.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (IsBlank(s.front()) || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (IsBlank(s.back()) || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Folds each byte through tolower, so only single-byte letters compare case-insensitively; strings
// of different length are unequal without a scan.
bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

bool StartsNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualNoCase(s.substr(0, prefix.size()), prefix);
}

int HexDigit(char c) { return HexDigitValue(c); }

// Parses a run of 1..8 hex digits as a 32-bit number; false when there is none
// or it is too long.
bool ParseHex32(std::string_view s, DWORD& out) {
  // Nine or more digits are refused before any shift, so no high bits are lost; e.g. "ff" gives
  // 255 and "100000000" fails.
  if (s.empty() || s.size() > 8) return false;
  DWORD v = 0;
  for (char c : s) {
    int d = HexDigit(c);
    if (d < 0) return false;
    v = (v << 4) | static_cast<DWORD>(d);
  }
  out = v;
  return true;
}

// Reads a quoted string starting at s[pos] == '"'; pos ends after the closing quote.
template <class String>
bool ParseQuoted(std::string_view s, std::size_t& pos, String& out, std::string& why) {
  // Skips the opening quote the caller has already checked; for "x\"y" (a backslash before the
  // inner quote) out becomes x"y and pos ends just past the final quote.
  ++pos;
  out.clear();
  while (pos < s.size()) {
    char c = s[pos++];
    if (c == '"') return true;
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    // A backslash as the last character has nothing to escape, so the loop ends and the
    // missing-quote error follows.
    if (pos >= s.size()) break;
    char e = s[pos++];
    switch (e) {
      case '\\': out.push_back('\\'); break;
      case '"': out.push_back('"'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      default:
        why = std::string("unknown escape \\") + e + " in a quoted string";
        return false;
    }
  }
  why = "quoted string without its closing quote";
  return false;
}

// Only blanks or a ';' comment may follow a complete value.
bool OnlyTrailer(std::string_view rest) {
  rest = Trim(rest);
  return rest.empty() || rest.front() == ';';
}

bool ParseHexBytes(std::string_view list, SecureBytes& out, std::string& why) {
  out.clear();
  // Room for every byte at once: no partial copy of the value is left behind
  // in a block released by growth.
  out.reserve(list.size() / 2 + 1);
  std::size_t i = 0;
  while (true) {
    while (i < list.size() && IsBlank(list[i])) ++i;
    // Empty or all-blank data gives zero bytes and succeeds.
    if (i >= list.size()) return true;
    if (list[i] == ';') return true;  // trailing comment
    std::size_t start = i;
    while (i < list.size() && HexDigit(list[i]) >= 0) ++i;
    std::size_t len = i - start;
    // Runs of one or two hex digits make a byte, so "a" gives 0x0a; three digits, or a non-hex
    // character where a byte should start, are refused.
    if (len == 0 || len > 2) {
      why = "hex data must be bytes of two hex digits separated by commas";
      return false;
    }
    DWORD v = 0;
    // Cannot fail here: len is 1 or 2 and each character is a hex digit, so the result is not
    // checked.
    ParseHex32(list.substr(start, len), v);
    out.push_back(static_cast<BYTE>(v));
    while (i < list.size() && IsBlank(list[i])) ++i;
    // A trailing comma, as in "01,02,", leaves i at the end, and the next pass returns true, so it
    // is accepted.
    if (i >= list.size() || list[i] == ';') return true;
    if (list[i] != ',') {
      why = "hex data must be bytes of two hex digits separated by commas";
      return false;
    }
    ++i;
  }
}

// Escapes exactly the five characters ParseQuoted decodes, so a name or text written here parses
// back to the same bytes.
void AppendQuoted(SecureString& out, std::string_view text) {
  out.push_back('"');
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out.push_back(c);
    }
  }
  out.push_back('"');
}

// REG_SZ data that can be written as a quoted string: one terminating NUL and no other.
bool IsPlainString(std::span<const BYTE> d) {
  // Empty data, data without a final NUL, or data with an inner NUL goes out as hex so it
  // round-trips byte for byte; e.g. {'a',0} is plain, {'a',0,'b',0} is not.
  if (d.empty() || d.back() != 0) return false;
  for (std::size_t i = 0; i + 1 < d.size(); ++i)
    if (d[i] == 0) return false;
  return true;
}

}  // namespace

std::string RegParseError::Text() const {
  // snprintf rather than std::to_string: the latter leaves a GNU unique symbol
  // in the library, and such a library is never unloaded by dlclose.
  if (line > 0) {
    // A positive line gives "file:12: message".
    char num[16];
    std::snprintf(num, sizeof num, "%d", line);
    return file + ":" + num + ": " + message;
  }
  return file + ": " + message;
}

// Builds one value line as Parse reads it: @ for the unnamed value, else the quoted name, then '='
// and the data in the first form that fits.
SecureString FormatRegValue(const RegValue& value) {
  SecureString out;
  if (value.name.empty())
    out = "@";
  else
    AppendQuoted(out, value.name);
  out.push_back('=');
  const auto& d = value.data;
  if (value.type == REG_SZ && IsPlainString(d)) {
    // The terminating NUL is dropped here; Parse appends it again when it reads the quoted form
    // back.
    AppendQuoted(out, std::string_view(reinterpret_cast<const char*>(d.data()), d.size() - 1));
    return out;
  }
  if (value.type == REG_DWORD && d.size() == 4) {
    char buf[16];
    // Little-endian: bytes 2a 00 00 00 print as dword:0000002a, which Parse turns back into the
    // same four bytes.
    DWORD v = static_cast<DWORD>(d[0]) | static_cast<DWORD>(d[1]) << 8 |
              static_cast<DWORD>(d[2]) << 16 | static_cast<DWORD>(d[3]) << 24;
    std::snprintf(buf, sizeof buf, "dword:%08lx", static_cast<unsigned long>(v));
    out += buf;
    return out;
  }
  // Every other case, including REG_SZ that is not plain and REG_DWORD without exactly four bytes,
  // is written as hex(N) with the type number in hex.
  if (value.type == REG_BINARY) {
    out += "hex:";
  } else {
    char buf[24];
    std::snprintf(buf, sizeof buf, "hex(%lx):", static_cast<unsigned long>(value.type));
    out += buf;
  }
  // Lines of at most about 80 columns, continued with '\' as regedit writes them.
  SecureString line = std::move(out);
  // out is emptied after the move and collects finished lines, while line holds the one being
  // filled, starting with the name and prefix.
  out.clear();
  // Written digit by digit into the wiping text (the value may be a key).
  static const char* digits = "0123456789abcdef";
  for (std::size_t i = 0; i < d.size(); ++i) {
    char piece[3] = {digits[d[i] >> 4], digits[d[i] & 15], ','};
    // Each byte takes "xx," except the last, which has no comma.
    std::size_t n = (i + 1 < d.size()) ? 3 : 2;
    // Breaks when the piece would pass column 78; the size check stops a line holding only the
    // two-space indent from breaking again. A broken line keeps its comma before the backslash, so
    // the bytes rejoin correctly when parsed.
    if (line.size() + n > 78 && line.size() > 2) {
      out += line;
      out += "\\\n";
      line = "  ";
    }
    line.append(piece, n);
  }
  out += line;
  return out;
}

// Reads up to four bytes little-endian and ignores the rest; e.g. {0x34, 0x12} gives 0x1234, and
// empty data gives 0.
DWORD RegValueNumber(std::span<const BYTE> data) noexcept {
  DWORD n = 0;
  for (std::size_t i = 0; i < data.size() && i < 4; ++i) n |= static_cast<DWORD>(data[i]) << (8 * i);
  return n;
}

RegDocument::~RegDocument() { Clear(); }

// Wipes each block's raw text and value bytes before the vector drops them, since either may hold
// a secret; key paths are not wiped.
void RegDocument::Clear() noexcept {
  for (Block& b : m_blocks) {
    SecureWipe(b.raw.data(), b.raw.size());
    SecureWipe(b.value.data.data(), b.value.data.size());
  }
  m_blocks.clear();
}

// Makes one block per physical line, or per value with its continuation lines, keeping each raw
// text for Text; any error clears the document and puts the line number in err.
bool RegDocument::Parse(std::string_view text, const std::string& fileName, RegParseError& err) {
  Clear();
  err = RegParseError{fileName, 0, {}};
  auto fail = [&](int line, std::string msg) {
    err.line = line;
    err.message = std::move(msg);
    Clear();
    return false;
  };
  // A UTF-16 byte order mark in either byte order is refused rather than parsed as bytes.
  if (text.size() >= 2 && ((static_cast<unsigned char>(text[0]) == 0xFF &&
                            static_cast<unsigned char>(text[1]) == 0xFE) ||
                           (static_cast<unsigned char>(text[0]) == 0xFE &&
                            static_cast<unsigned char>(text[1]) == 0xFF)))
    return fail(0, "the file is UTF-16 text; save it as UTF-8");
  // A UTF-8 byte order mark is dropped, so it is also absent from the text Text writes back.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  if (text.find('\0') != std::string_view::npos) {
    std::size_t at = text.find('\0');
    int line = 1;
    for (std::size_t i = 0; i < at; ++i)
      if (text[i] == '\n') ++line;
    return fail(line, "NUL byte in the text");
  }

  // Physical lines, without their line ends.
  std::vector<std::string_view> lines;
  // A final newline starts no empty line: "a\nb\n" gives two lines, and Text adds one newline per
  // block, so the ending survives a rewrite.
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t nl = text.find('\n', pos);
    std::string_view l = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    while (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    lines.push_back(l);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }

  // Values are accepted only after the first key line; later key lines keep this true.
  bool inKey = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const int lineNo = static_cast<int>(i) + 1;
    std::string_view t = Trim(lines[i]);
    Block b;
    // The untrimmed line is kept, so comments, indentation and spacing survive a rewrite.
    b.raw.assign(lines[i].begin(), lines[i].end());
    if (t.empty() || t.front() == ';' || t == "Windows Registry Editor Version 5.00" ||
        t == "REGEDIT4") {
      m_blocks.push_back(std::move(b));
      continue;
    }
    if (t.front() == '[') {
      if (t.back() != ']') return fail(lineNo, "key line without its closing ']'");
      // t begins with '[' and ends with ']', so the path is what lies between; "[]" then fails the
      // HKEY_ check.
      std::string_view path = t.substr(1, t.size() - 2);
      if (!path.empty() && path.front() == '-')
        return fail(lineNo, "key deletions ([-KEY]) are not supported");
      if (!StartsNoCase(path, "HKEY_")) return fail(lineNo, "key name must begin with a root key (HKEY_...)");
      if (path.find_first_of("[]") != std::string_view::npos)
        return fail(lineNo, "brackets inside a key name");
      b.kind = Block::kKey;
      b.keyPath = std::string(path);
      m_blocks.push_back(std::move(b));
      inKey = true;
      continue;
    }
    if (t.front() != '"' && t.front() != '@')
      return fail(lineNo, "expected a key [..], a value \"name\"=..., or a ';' comment");
    if (!inKey) return fail(lineNo, "value outside any key");

    RegValue v;
    std::size_t pos = 0;
    std::string why;
    if (t.front() == '@') {
      pos = 1;
    } else if (!ParseQuoted(t, pos, v.name, why)) {
      return fail(lineNo, "value name: " + why);
    }
    while (pos < t.size() && IsBlank(t[pos])) ++pos;
    if (pos >= t.size() || t[pos] != '=') return fail(lineNo, "expected '=' after the value name");
    ++pos;
    while (pos < t.size() && IsBlank(t[pos])) ++pos;
    std::string_view data = t.substr(pos);

    if (!data.empty() && data.front() == '"') {
      SecureString s;  // a text value may be a secret too
      std::size_t p = 0;
      if (!ParseQuoted(data, p, s, why)) return fail(lineNo, why);
      if (!OnlyTrailer(data.substr(p))) return fail(lineNo, "text after the quoted string");
      v.type = REG_SZ;
      // Stored with one terminating NUL, the shape IsPlainString requires to write it back as
      // text.
      v.data.assign(s.begin(), s.end());
      v.data.push_back(0);
    } else if (!data.empty() && data.front() == '-') {
      return fail(lineNo, "value deletions (\"name\"=-) are not supported");
    } else if (StartsNoCase(data, "dword:")) {
      // Digits run to the first non-hex character; more than eight, or anything but blanks and a
      // comment after them, fails. E.g. dword:2a ;x gives the bytes 2a 00 00 00.
      std::string_view digits = data.substr(6);
      std::size_t end = 0;
      while (end < digits.size() && HexDigit(digits[end]) >= 0) ++end;
      DWORD n = 0;
      if (!ParseHex32(digits.substr(0, end), n) || !OnlyTrailer(digits.substr(end)))
        return fail(lineNo, "dword: needs 1 to 8 hex digits");
      v.type = REG_DWORD;
      v.data = {static_cast<BYTE>(n), static_cast<BYTE>(n >> 8), static_cast<BYTE>(n >> 16),
                static_cast<BYTE>(n >> 24)};
    } else if (StartsNoCase(data, "hex")) {
      std::string_view rest = data.substr(3);
      // hex: alone means REG_BINARY; hex(N): replaces the type with N, e.g. hex(7): gives type 7.
      v.type = REG_BINARY;
      if (!rest.empty() && rest.front() == '(') {
        std::size_t close = rest.find(')');
        // close is at least 1 because rest begins with '(', so the digits are those between the
        // parentheses.
        if (close == std::string_view::npos || !ParseHex32(rest.substr(1, close - 1), v.type))
          return fail(lineNo, "hex(N): needs a hex type number");
        rest = rest.substr(close + 1);
      }
      if (rest.empty() || rest.front() != ':') return fail(lineNo, "expected ':' after hex");
      rest.remove_prefix(1);
      // Join the continuation lines: a line whose data ends with '\' goes on.
      SecureString joined;
      std::string_view seg = Trim(rest);
      // Each continuation line is consumed here: i moves past it so the outer loop skips it, and
      // its text joins b.raw after a newline so the block still writes back every physical line.
      while (!seg.empty() && seg.back() == '\\') {
        seg.remove_suffix(1);
        joined.append(seg);
        if (i + 1 >= lines.size()) return fail(lineNo, "line continuation '\\' at the end of the file");
        ++i;
        b.raw += "\n";
        b.raw += lines[i];
        seg = Trim(lines[i]);
      }
      joined.append(seg);
      const bool parsed = ParseHexBytes(joined, v.data, why);
      // The joined digits spell out the value's bytes, so they are wiped before any error return.
      SecureWipe(joined.data(), joined.size());
      // The error names the last physical line read, which for a continued value is its final
      // line.
      if (!parsed) return fail(static_cast<int>(i) + 1, why);
    } else {
      return fail(lineNo, "unknown value type (expected \"text\", dword: or hex:)");
    }
    b.kind = Block::kValue;
    b.value = std::move(v);
    m_blocks.push_back(std::move(b));
  }
  return true;
}

std::string RegDocument::Text() const {
  std::size_t size = 0;
  for (const auto& b : m_blocks) size += b.raw.size() + 1;
  std::string out;
  out.reserve(size);  // one block at its final size: growth leaves no copies
  for (const auto& b : m_blocks) {
    out += b.raw;
    out.push_back('\n');
  }
  return out;
}

// Returns the index of the first matching key line, compared case-insensitively, or npos; a key
// split over several sections is found at its first.
std::size_t RegDocument::FindKey(std::string_view keyPath) const {
  for (std::size_t i = 0; i < m_blocks.size(); ++i)
    if (m_blocks[i].kind == Block::kKey && EqualNoCase(m_blocks[i].keyPath, keyPath)) return i;
  return std::string::npos;
}

bool RegDocument::HasKey(std::string_view keyPath) const {
  return FindKey(keyPath) != std::string::npos;
}

// A key may appear in several sections; as on import, a later value wins.
const RegValue* RegDocument::Find(std::string_view keyPath, std::string_view valueName) const {
  const RegValue* found = nullptr;
  bool in = false;
  // Each key line switches in on or off, so every section of the key is searched and found ends on
  // the last match.
  for (const auto& b : m_blocks) {
    if (b.kind == Block::kKey) in = EqualNoCase(b.keyPath, keyPath);
    else if (in && b.kind == Block::kValue && EqualNoCase(b.value.name, valueName)) found = &b.value;
  }
  return found;
}

// Merges values across all sections of the key in first-seen order, a later duplicate replacing
// the earlier entry in place.
std::vector<RegValue> RegDocument::Values(std::string_view keyPath) const {
  std::vector<RegValue> out;
  bool in = false;
  for (const auto& b : m_blocks) {
    if (b.kind == Block::kKey) {
      in = EqualNoCase(b.keyPath, keyPath);
    } else if (in && b.kind == Block::kValue) {
      bool replaced = false;
      for (auto& v : out)
        if (EqualNoCase(v.name, b.value.name)) {
          v = b.value;
          replaced = true;
        }
      if (!replaced) out.push_back(b.value);
    }
  }
  return out;
}

// Appends the key at the end; nothing changes when it exists. An empty document first gets the
// version header, and a blank line is added unless the last line is already blank.
void RegDocument::AddKey(std::string_view keyPath) {
  if (HasKey(keyPath)) return;
  if (m_blocks.empty()) {
    m_blocks.push_back(Block{Block::kText, "Windows Registry Editor Version 5.00", {}, {}});
  }
  if (!m_blocks.back().raw.empty()) m_blocks.push_back(Block{});
  Block k;
  k.kind = Block::kKey;
  k.keyPath = std::string(keyPath);
  k.raw = "[";
  k.raw.append(k.keyPath);
  k.raw += "]";
  m_blocks.push_back(std::move(k));
}

// Returns false without change when the key has no section, so the key must be added first.
bool RegDocument::Set(std::string_view keyPath, const RegValue& value) {
  if (!HasKey(keyPath)) return false;
  // Rewrite the value where it stands (the last occurrence), dropping older duplicates.
  std::size_t last = std::string::npos, insertAt = std::string::npos;
  bool in = false;
  for (std::size_t i = 0; i < m_blocks.size(); ++i) {
    const auto& b = m_blocks[i];
    if (b.kind == Block::kKey) {
      in = EqualNoCase(b.keyPath, keyPath);
      if (in) insertAt = i + 1;
    } else if (in && b.kind == Block::kValue) {
      // insertAt ends just after the last key or value line of the key's last section, so a new
      // value goes after its values but before any trailing blank or comment lines.
      insertAt = i + 1;
      if (EqualNoCase(b.value.name, value.name)) last = i;
    }
  }
  Block nb;
  nb.kind = Block::kValue;
  nb.value = value;
  // raw is rebuilt from the value, so a comment or layout on the replaced line is lost.
  nb.raw = FormatRegValue(value);
  if (last != std::string::npos) {
    m_blocks[last] = std::move(nb);
  } else {
    m_blocks.insert(m_blocks.begin() + static_cast<std::ptrdiff_t>(insertAt), std::move(nb));
    last = insertAt;
  }
  // Drop older duplicates of the same name in the same key.
  in = false;
  for (std::size_t i = 0; i < m_blocks.size();) {
    const auto& b = m_blocks[i];
    if (b.kind == Block::kKey) in = EqualNoCase(b.keyPath, keyPath);
    if (i != last && in && b.kind == Block::kValue && EqualNoCase(b.value.name, value.name)) {
      m_blocks.erase(m_blocks.begin() + static_cast<std::ptrdiff_t>(i));
      // Erasing before last shifts the kept block down one place; last follows it so it is not
      // erased.
      if (i < last) --last;
      continue;
    }
    ++i;
  }
  return true;
}

bool RegDocument::Remove(std::string_view keyPath, std::string_view valueName) {
  bool in = false, removed = false;
  for (std::size_t i = 0; i < m_blocks.size();) {
    const auto& b = m_blocks[i];
    if (b.kind == Block::kKey) in = EqualNoCase(b.keyPath, keyPath);
    if (in && b.kind == Block::kValue && EqualNoCase(b.value.name, valueName)) {
      // i stays put after erasing, so the block that moved into place i is checked next.
      m_blocks.erase(m_blocks.begin() + static_cast<std::ptrdiff_t>(i));
      removed = true;
      continue;
    }
    ++i;
  }
  return removed;
}

bool RegDocument::HasSubKeys(std::string_view keyPath) const {
  for (const auto& b : m_blocks)
    if (b.kind == Block::kKey && b.keyPath.size() > keyPath.size() + 1 && b.keyPath[keyPath.size()] == '\\' &&
        StartsNoCase(b.keyPath, keyPath))
      return true;
  return false;
}

// Removes every section of the key but not its subkeys' sections, which have their own key lines.
bool RegDocument::RemoveKey(std::string_view keyPath) {
  bool removed = false;
  for (std::size_t i = 0; i < m_blocks.size();) {
    if (m_blocks[i].kind != Block::kKey || !EqualNoCase(m_blocks[i].keyPath, keyPath)) {
      ++i;
      continue;
    }
    // The section runs to the next key line, less the text lines that end it.
    std::size_t end = i + 1;
    while (end < m_blocks.size() && m_blocks[end].kind != Block::kKey) ++end;
    while (end > i + 1 && m_blocks[end - 1].kind == Block::kText) --end;
    // E.g. blocks header, blank, [K], value, blank, [L]: end stops at [L] and backs over the
    // blank, begin moves to the first blank, so header, blank, [L] remain.
    std::size_t begin = i;
    if (begin > 0 && m_blocks[begin - 1].kind == Block::kText &&
        Trim(std::string_view(m_blocks[begin - 1].raw.data(), m_blocks[begin - 1].raw.size())).empty())
      --begin;
    // Erasing moves the later blocks down; the wiping allocator wipes what is released.
    m_blocks.erase(m_blocks.begin() + static_cast<std::ptrdiff_t>(begin),
                   m_blocks.begin() + static_cast<std::ptrdiff_t>(end));
    removed = true;
    // Scanning resumes at the removed section's place, so a later section of the same key is
    // removed too.
    i = begin;
  }
  return removed;
}

}  // namespace vexa
