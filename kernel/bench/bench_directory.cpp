// Directory codec costs: decoding and re-encoding version-2 directories of 10,
// 50 and 200 entries (time per entry), and a save with no change (no write).
#include <chrono>
#include <cstdio>
#include <span>
#include <vector>

#include "directory/model.h"
#include "directory/serializer.h"
#include "directory/tlv.h"

using namespace vexa::kernel::directory;
using B = std::vector<BYTE>;
using Clock = std::chrono::steady_clock;

namespace {

// Builds one tagged element: the parts are joined into its content, then written as the tag, the
// length as AppendLength encodes it, and that content.
B E(BYTE tag, const std::vector<B>& parts) {
  B c;
  for (const auto& p : parts) c.insert(c.end(), p.begin(), p.end());
  B out{tag};
  AppendLength(out, c.size());
  out.insert(out.end(), c.begin(), c.end());
  return out;
}

// One fixed attribute set, reused inside every key, certificate and data entry.
const B kAttr = {0x30, 0x0A, 0x06, 0x04, 0x03, 0x00, 0x00, 0x00, 0x04, 0x02, 0x41, 0x42};

// n entries: two PINs, then keys, certificates and data objects in turn.
B Directory(int n) {
  // Index 0 and 1 become PINs and the rest go by i % 3. For n = 10: keys 3, 6 and 9, certificates
  // 4 and 7, data 2, 5 and 8, which makes 10 entries. The id is the index cut to one octet.
  std::vector<B> sec, rsa, cert, data;
  for (int i = 0; i < n; ++i) {
    const BYTE id = static_cast<BYTE>(i);
    if (i < 2) {
      sec.push_back(E(0x30, {E(0x12, {B{'P', 'I', static_cast<BYTE>('N' + i)}}), {0x04, 0x01, static_cast<BYTE>(i + 1)},
                             {0x02, 0x01, 0x04}, {0x02, 0x01, 0x08}}));
    } else if (i % 3 == 0) {
      rsa.push_back(E(0x30, {{0x02, 0x01, 0x01}, {0x04, 0x01, 0x01}, {0x02, 0x01, 0x02}, {0x04, 0x01, id},
                             E(0x31, {kAttr}), {0x04, 0x02, 0x10, id}}));
    } else if (i % 3 == 1) {
      cert.push_back(E(0x30, {{0x02, 0x01, 0x01}, {0x04, 0x02, 0x01, id}, E(0x31, {kAttr})}));
    } else {
      data.push_back(E(0x30, {{0x02, 0x01, 0x02}, {0x04, 0x02, 0x02, id}, E(0x31, {kAttr})}));
    }
  }
  // Each list is a sequence holding a set; the last one is passed empty, so the round trip also
  // covers an empty list.
  auto list = [](const std::vector<B>& es) { return E(0x30, {E(0x31, es)}); };
  return E(0x30, {{0x02, 0x01, 0x02}, {0x13, 0x02, 0xA0, 0x01}, {0x13, 0x03, 'L', 'B', 'L'}, list(sec), list(rsa),
                  list(cert), list(data), list({})});
}

// Lock calls always succeed and the UID is seven octets of 1. Writes are only counted, and a save
// with no change must leave the count at 0.
class Card final : public IDirectoryCard {
 public:
  bool LockToken() override { return true; }
  bool TryLockToken() override { return true; }
  void UnlockToken() override {}
  bool IsTokenPresent() override { return true; }
  int32_t GetUID(std::vector<BYTE>& uid) override {
    uid.assign(7, 1);
    return 0;
  }
  int32_t WriteDirectory(const DirectoryWrite&) override {
    ++writes;
    return 0;
  }
  int32_t RestoreDirectory(const DirectoryWrite&, std::span<const BYTE>) override {
    ++writes;
    return 0;
  }
  std::vector<BYTE> BuildTokenInfoSection() override { return {}; }
  void TakeTokenInfoSection(std::span<const BYTE>) override {}
  int writes = 0;
};

// Hands out object handles from 1 upward as entries load, and gives back exactly what was loaded,
// so the serializer sees nothing changed.
class Objects final : public IDirectoryObjects {
 public:
  uint32_t LoadEntry(ListKind kind, const TypedEntry& e, uint32_t) override {
    objs[static_cast<int>(kind)].push_back({next, false, e});
    return next++;
  }
  uint32_t LoadEntryV1(BYTE, DWORD, std::span<const BYTE>, uint32_t) override { return 0; }
  void Snapshot(ListKind kind, uint32_t, std::vector<SavedObject>& out) override {
    out = objs[static_cast<int>(kind)];
  }
  std::array<std::vector<SavedObject>, kListCount> objs;
  uint32_t next = 1;
};

// Any prompt is answered with Cancel.
class NoPrompt final : public IDirectoryPrompter {
 public:
  vexa::PromptAnswer Show(UINT, vexa::PromptButtons, vexa::PromptIcon, long) override {
    return vexa::PromptAnswer::Cancel;
  }
};

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

}  // namespace

int main() {
  std::printf("%-8s %8s %16s %16s %16s %8s\n", "entries", "octets", "decode us/entry", "encode us/entry",
              "no-change save us", "writes");
  for (const int n : {10, 50, 200}) {
    const B dir = Directory(n);
    // Gives smaller directories more rounds: 220 for 10 entries, 60 for 50 and 30 for 200.
    const int reps = 2000 / n + 20;
    DirectoryV2 d;
    auto t0 = Clock::now();
    for (int i = 0; i < reps; ++i) {
      if (DecodeV2(dir, d) != DecodeResult::Ok) return 1;
      // Certificate entries are decoded as file entries too, so their parsing counts in the decode
      // time.
      for (const auto& e : d.List(ListKind::Cert).entries)
        if (!DecodeFileEntry(ListKind::Cert, e.element)) return 1;
    }
    // Total microseconds divided by rounds, then by entries.
    const double dec = Micros(Clock::now() - t0) / reps / n;
    B out;
    t0 = Clock::now();
    for (int i = 0; i < reps; ++i)
      if (!EncodeV2(d, out)) return 1;
    const double enc = Micros(Clock::now() - t0) / reps / n;
    // Re-encoding must give back the input octet for octet; any difference ends the run with exit
    // 1.
    if (out != dir) {
      std::fprintf(stderr, "re-encoding differs for %d entries\n", n);
      return 1;
    }
    Card card;
    Objects objects;
    NoPrompt prompt;
    CSerializeGDO ser(1, B{0xA0, 0x01}, B{0x00, 0x01}, card, objects, prompt, SerializerOptions{});
    LoadResults res;
    // Loaded once and untimed, so only the saves are measured.
    if (ser.Load(dir, res) != 0) return 1;
    t0 = Clock::now();
    for (int i = 0; i < reps; ++i)
      if (ser.Save() != 0) return 1;
    const double save = Micros(Clock::now() - t0) / reps;
    std::printf("%-8d %8zu %16.3f %16.3f %16.2f %8d\n", n, dir.size(), dec, enc, save, card.writes);
    // A single write from any of the saves fails the run.
    if (card.writes != 0) return 1;
  }
  return 0;
}
