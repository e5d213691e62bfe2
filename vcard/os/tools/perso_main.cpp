// vexa-vcard-perso: writes a fresh virtual card image, empty or personalised
// from a built-in profile or a description file.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "hex.h"
#include "vexa/platform/factory_pins.h"
#include "vexa/vcard/perso.h"
#include "vexa/vcard/perso_profile.h"

namespace {

// Writes the help text to stderr; it is shown for -h and --help with status 0, and when no image
// path is given with status 2.
void Usage() {
  std::fputs(
      "usage: vexa-vcard-perso [options] IMAGE\n"
      "  --version V        card OS: M3 M4.0 M4.01 M4.01a M4.10 M4.20 M4.2b M4.2b-0A M4.40 (default M4.10)\n"
      "  --atr-profile P    Velmoranta (M4.01, M4.01a), VEZ or VEZ2 (M4.20)\n"
      "  --atr HEX          answer to reset\n"
      "  --aid HEX          DF name of the application\n"
      "  --app-fid HEX      file identifier of the application DF (default 5000)\n"
      "  --dir-fid HEX      file identifier of the directory file (default 0001)\n"
      "  --dir-size N       size of the directory file (default 8192)\n"
      "  --dir-content FILE initial directory bytes\n"
      "  --pin TEXT         user PIN (reference 10, default 12345678)\n"
      "  --puk TEXT         PUK (reference 12, default 87654321)\n"
      "  --pin-tries N      tries of the user PIN and the PUK (default 3)\n"
      "  --factory-state    PUK and user PIN as the card leaves the factory (the factory SO PIN\n"
      "                     and the transport PIN the PKCS#11 module's token initialisation expects)\n"
      "  --pin-sm           PIN commands only under secure messaging\n"
      "  --no-pins          no PIN objects\n"
      "  --serial HEX       six bytes of card serial number\n"
      "  --life-cycle HEX   life-cycle byte (default 10)\n"
      "  --memory KB        card memory in kilobytes (default 64)\n"
      "  --package ID:VER   installed code package (hexadecimal), repeatable\n"
      "  --bio-app          the biometric application (DF name 05040200) for match-on-card\n"
      "  --bio-finger REF:PERSON:FINGER[:TRIES]\n"
      "                     an enrolled finger (reference 1 or 2) of the simulated sensor's person\n"
      "                     and finger 0..9 (default 3 tries), repeatable; adds the application\n"
      "personalised cards (directory, PINs, keys, certificates, data objects, 3DES keys):\n"
      "  --profile NAME     built-in profile (--list-profiles), e.g. m440-v2, m440-v2z, m410-v1, m40-v1z\n"
      "  --profile-file F   description file (format in the README)\n"
      "  --os V             card OS version of the profile\n"
      "  --export-private-keys  also write the private keys and 3DES values next to the image\n"
      "  --bio-pin          the directory's user PIN entry says \"bio PIN\"\n"
      "  (--aid, --pin, --puk, --serial, --bio-app, --bio-finger apply to profiles too; the profiles'\n"
      "   AID is a0000000000010203; a profile name ending in b is a match-on-card card)\n"
      "  --list-profiles    print the built-in profile names\n",
      stderr);
}

// Reads the whole description file as raw bytes. An unreadable file throws runtime_error, and
// anything over 1 << 20 bytes (1,048,576) throws invalid_argument before the text reaches the
// profile parser.
std::string ReadFile(const char* f) {
  std::ifstream in(f, std::ios::binary);
  if (!in) throw std::runtime_error(std::string("cannot read ") + f);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text.size() > 1 << 20) throw std::invalid_argument(std::string(f) + " is too large for a description");
  return text;
}

// Throws invalid_argument naming the option when FromHex yields nothing; what is used only in that
// message.
vexa::vcard::Bytes Hex(const char* s, const char* what) {
  auto b = vexa::vcard::FromHex(s, true);
  if (!b) throw std::invalid_argument(std::string("bad hexadecimal for ") + what);
  return *b;
}

// Parses the entire argument as an unsigned number in the given base. An empty string, any
// trailing character or a value above max throws. For example, "16" in base 16 with max 0xFF gives
// 22, while "100" gives 256 and fails.
unsigned long Num(const char* s, int base, unsigned long max, const char* what) {
  char* end = nullptr;
  unsigned long v = std::strtoul(s, &end, base);
  if (!*s || *end || v > max) throw std::invalid_argument(std::string("bad value for ") + what);
  return v;
}

}  // namespace

// Options are collected into one PersoOptions. Without a profile, that struct alone describes the
// card. With a profile, only the AID, PINs, serial and biometric settings are copied onto the
// profile, so the other card options do not reach a personalised card. Any exception ends with its
// message on stderr and status 1.
int main(int argc, char** argv) {
  try {
    vexa::vcard::PersoOptions o;
    std::string image, profileName, profileFile, os;
    // These flags record which options were actually given, because the PersoOptions fields
    // already hold defaults and a profile's own value must only be replaced on request.
    bool exportKeys = false, aidGiven = false, pinGiven = false, pukGiven = false, serialGiven = false,
         bioPin = false;
    for (int i = 1; i < argc; ++i) {
      std::string a = argv[i];
      // next consumes the following argument as this option's value and advances i, so an option
      // given last throws instead of reading past argv.
      auto next = [&]() -> const char* {
        if (i + 1 >= argc) throw std::invalid_argument(a + " needs a value");
        return argv[++i];
      };
      if (a == "--version") o.version = next();
      else if (a == "--atr-profile") o.atrProfile = next();
      else if (a == "--atr") o.atr = Hex(next(), "--atr");
      else if (a == "--aid") {
        o.aid = Hex(next(), "--aid");
        aidGiven = true;
      } else if (a == "--profile") profileName = next();
      else if (a == "--profile-file") profileFile = next();
      else if (a == "--os") os = next();
      else if (a == "--export-private-keys") exportKeys = true;
      else if (a == "--list-profiles") {
        // Prints the names and exits 0 at once, before an image path is required; later arguments
        // are not read.
        for (const auto& n : vexa::vcard::BuiltinProfileNames()) std::printf("%s\n", n.c_str());
        return 0;
      }
      else if (a == "--app-fid") o.appFid = static_cast<uint16_t>(Num(next(), 16, 0xFFFF, "--app-fid"));
      else if (a == "--dir-fid") o.directoryFid = static_cast<uint16_t>(Num(next(), 16, 0xFFFF, "--dir-fid"));
      else if (a == "--dir-size") o.directorySize = static_cast<uint16_t>(Num(next(), 10, 0xFFFF, "--dir-size"));
      else if (a == "--dir-content") {
        const char* f = next();
        std::ifstream in(f, std::ios::binary);
        if (!in) throw std::runtime_error(std::string("cannot read ") + f);
        o.directoryContent.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      } else if (a == "--pin") {
        o.userPin.value = vexa::vcard::PinText(next());
        pinGiven = true;
      } else if (a == "--factory-state") {
        // Both secrets come from the platform's factory constants. Options apply in order, so a
        // later --pin or --puk replaces these values again.
        o.userPin.value.assign(std::begin(vexa::kTransportPin), std::end(vexa::kTransportPin));
        o.puk.value.assign(std::begin(vexa::kFactorySoPin), std::end(vexa::kFactorySoPin));
        pinGiven = pukGiven = true;
      } else if (a == "--puk") {
        o.puk.value = vexa::vcard::PinText(next());
        pukGiven = true;
      }
      else if (a == "--pin-tries") {
        // The range 0..15 is checked before the cast to uint8_t, and the same count goes to the
        // user PIN and the PUK.
        auto n = static_cast<uint8_t>(Num(next(), 10, 15, "--pin-tries"));
        o.userPin.maxTries = o.puk.maxTries = n;
      } else if (a == "--pin-sm") o.userPin.smRequired = o.puk.smRequired = true;
      else if (a == "--no-pins") o.withPins = false;
      else if (a == "--serial") {
        o.serial = Hex(next(), "--serial");
        serialGiven = true;
      }
      else if (a == "--life-cycle") o.lifeCycle = static_cast<uint8_t>(Num(next(), 16, 0xFF, "--life-cycle"));
      else if (a == "--memory") o.memoryKb = static_cast<uint16_t>(Num(next(), 10, 0xFFFF, "--memory"));
      else if (a == "--package") {
        std::string v = next();
        // ID and version are split at the first colon and each is one hexadecimal byte; for
        // example, 1A:02 adds package 0x1A at version 0x02.
        auto colon = v.find(':');
        if (colon == std::string::npos) throw std::invalid_argument("--package needs ID:VERSION");
        o.packages.push_back({static_cast<uint8_t>(Num(v.substr(0, colon).c_str(), 16, 0xFF, "--package")),
                              static_cast<uint8_t>(Num(v.substr(colon + 1).c_str(), 16, 0xFF, "--package"))});
      } else if (a == "--bio-app") {
        o.bio.application = true;
      } else if (a == "--bio-finger") {
        // REF:PERSON:FINGER[:TRIES]
        const std::string v = next();
        // c1 and c2 are the first and last colons. Requiring them to differ means there are at
        // least two colons, so rest always contains one and p1 below is never npos.
        const auto c1 = v.find(':'), c2 = v.rfind(':');
        if (c1 == std::string::npos || c2 == c1) throw std::invalid_argument("--bio-finger needs REF:PERSON:FINGER");
        vexa::vcard::BioFingerSpec f;
        // The reference is read as hexadecimal, up to 0x7F.
        f.ref = static_cast<uint8_t>(Num(v.substr(0, c1).c_str(), 16, 0x7F, "--bio-finger reference"));
        std::string rest = v.substr(c1 + 1);  // PERSON:FINGER[:TRIES]
        std::string person, finger, tries;
        const auto p1 = rest.find(':');
        person = rest.substr(0, p1);
        finger = rest.substr(p1 + 1);
        // With "1:P:3:5", rest is "P:3:5", person becomes "P" and finger "3:5". The split here
        // gives finger "3" and tries "5". Without a fourth field, tries stays empty and maxTries
        // keeps the value BioFingerSpec starts with.
        if (const auto p2 = finger.find(':'); p2 != std::string::npos) {
          tries = finger.substr(p2 + 1);
          finger.erase(p2);
        }
        if (person.empty()) throw std::invalid_argument("--bio-finger needs a person");
        f.person = person;
        f.finger = static_cast<int>(Num(finger.c_str(), 10, 9, "--bio-finger finger"));
        if (!tries.empty()) f.maxTries = static_cast<uint8_t>(Num(tries.c_str(), 10, 15, "--bio-finger tries"));
        o.bio.fingers.push_back(std::move(f));
      } else if (a == "--bio-pin") {
        bioPin = true;
      } else if (a == "-h" || a == "--help") {
        Usage();
        return 0;
      } else if (!a.empty() && a[0] == '-') {
        // Any other argument starting with a dash is refused, including a lone "-".
        throw std::invalid_argument("unknown option " + a);
      } else if (image.empty()) {
        // The first non-option argument is the image path, and a second one throws.
        image = a;
      } else {
        throw std::invalid_argument("more than one image path");
      }
    }
    // Without an image nothing is written, and the program shows usage and returns status 2.
    if (image.empty()) {
      Usage();
      return 2;
    }
    if (!profileName.empty() && !profileFile.empty())
      throw std::invalid_argument("--profile and --profile-file exclude each other");
    // On the empty-card path, options that only mean something with a profile are refused rather
    // than silently ignored.
    if (profileName.empty() && profileFile.empty()) {
      if (!os.empty() || exportKeys || bioPin)
        throw std::invalid_argument("--os, --export-private-keys and --bio-pin need a profile");
      vexa::vcard::CreateCardImage(image, o);
      return 0;
    }
    // The description file is only read when --profile-file was given; otherwise the name is
    // looked up among the built-in profiles.
    vexa::vcard::CardProfile p = profileName.empty() ? vexa::vcard::ParseProfileText(ReadFile(profileFile.c_str()))
                                                     : vexa::vcard::BuiltinProfile(profileName);
    // Each override replaces the profile's value only when the option was given.
    if (!os.empty()) p.os = os;
    if (aidGiven) p.aid = o.aid;
    if (pinGiven) p.userPin = o.userPin.value;
    if (pukGiven) p.puk = o.puk.value;
    if (serialGiven) p.serial = o.serial;
    // --bio-app can only switch the application on, never off.
    if (o.bio.application) p.bio.application = true;
    // Fingers given on the command line replace the profile's whole list instead of being added to
    // it.
    if (!o.bio.fingers.empty()) p.bio.fingers = o.bio.fingers;
    if (bioPin) p.bioPin = true;
    vexa::vcard::PersoOutputOptions out;
    out.exportPrivateKeys = exportKeys;
    const auto r = vexa::vcard::PersonaliseCard(image, p, out);
    // Reports the card OS and directory version from the profile, and the directory size and key
    // count from the result; each written file then follows on its own line.
    std::printf("%s: card OS %s, directory version %d%s (%zu bytes), %zu key pair(s)\n", image.c_str(), p.os.c_str(),
                p.gdoVersion, p.compressed ? " compressed" : "", r.directory.size(), r.keys.size());
    for (const auto& f : r.files) std::printf("  %s\n", f.c_str());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vexa-vcard-perso: %s\n", e.what());
    return 1;
  }
}
