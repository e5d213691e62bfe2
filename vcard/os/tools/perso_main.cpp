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
      "personalised cards (directory, PINs, keys, certificates, data objects, 3DES keys):\n"
      "  --profile NAME     built-in profile (--list-profiles), e.g. m440-v2, m440-v2z, m410-v1, m40-v1z\n"
      "  --profile-file F   description file (format in the README)\n"
      "  --os V             card OS version of the profile\n"
      "  --export-private-keys  also write the private keys and 3DES values next to the image\n"
      "  (--aid, --pin, --puk, --serial apply to profiles too; the profiles' AID is a0000000000010203)\n"
      "  --list-profiles    print the built-in profile names\n",
      stderr);
}

std::string ReadFile(const char* f) {
  std::ifstream in(f, std::ios::binary);
  if (!in) throw std::runtime_error(std::string("cannot read ") + f);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text.size() > 1 << 20) throw std::invalid_argument(std::string(f) + " is too large for a description");
  return text;
}

vexa::vcard::Bytes Hex(const char* s, const char* what) {
  auto b = vexa::vcard::FromHex(s, true);
  if (!b) throw std::invalid_argument(std::string("bad hexadecimal for ") + what);
  return *b;
}

unsigned long Num(const char* s, int base, unsigned long max, const char* what) {
  char* end = nullptr;
  unsigned long v = std::strtoul(s, &end, base);
  if (!*s || *end || v > max) throw std::invalid_argument(std::string("bad value for ") + what);
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    vexa::vcard::PersoOptions o;
    std::string image, profileName, profileFile, os;
    bool exportKeys = false, aidGiven = false, pinGiven = false, pukGiven = false, serialGiven = false;
    for (int i = 1; i < argc; ++i) {
      std::string a = argv[i];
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
        o.userPin.value.assign(std::begin(vexa::kTransportPin), std::end(vexa::kTransportPin));
        o.puk.value.assign(std::begin(vexa::kFactorySoPin), std::end(vexa::kFactorySoPin));
        pinGiven = pukGiven = true;
      } else if (a == "--puk") {
        o.puk.value = vexa::vcard::PinText(next());
        pukGiven = true;
      }
      else if (a == "--pin-tries") {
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
        auto colon = v.find(':');
        if (colon == std::string::npos) throw std::invalid_argument("--package needs ID:VERSION");
        o.packages.push_back({static_cast<uint8_t>(Num(v.substr(0, colon).c_str(), 16, 0xFF, "--package")),
                              static_cast<uint8_t>(Num(v.substr(colon + 1).c_str(), 16, 0xFF, "--package"))});
      } else if (a == "-h" || a == "--help") {
        Usage();
        return 0;
      } else if (!a.empty() && a[0] == '-') {
        throw std::invalid_argument("unknown option " + a);
      } else if (image.empty()) {
        image = a;
      } else {
        throw std::invalid_argument("more than one image path");
      }
    }
    if (image.empty()) {
      Usage();
      return 2;
    }
    if (!profileName.empty() && !profileFile.empty())
      throw std::invalid_argument("--profile and --profile-file exclude each other");
    if (profileName.empty() && profileFile.empty()) {
      if (!os.empty() || exportKeys) throw std::invalid_argument("--os and --export-private-keys need a profile");
      vexa::vcard::CreateCardImage(image, o);
      return 0;
    }
    vexa::vcard::CardProfile p = profileName.empty() ? vexa::vcard::ParseProfileText(ReadFile(profileFile.c_str()))
                                                     : vexa::vcard::BuiltinProfile(profileName);
    if (!os.empty()) p.os = os;
    if (aidGiven) p.aid = o.aid;
    if (pinGiven) p.userPin = o.userPin.value;
    if (pukGiven) p.puk = o.puk.value;
    if (serialGiven) p.serial = o.serial;
    vexa::vcard::PersoOutputOptions out;
    out.exportPrivateKeys = exportKeys;
    const auto r = vexa::vcard::PersonaliseCard(image, p, out);
    std::printf("%s: card OS %s, directory version %d%s (%zu bytes), %zu key pair(s)\n", image.c_str(), p.os.c_str(),
                p.gdoVersion, p.compressed ? " compressed" : "", r.directory.size(), r.keys.size());
    for (const auto& f : r.files) std::printf("  %s\n", f.c_str());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vexa-vcard-perso: %s\n", e.what());
    return 1;
  }
}
