// Feeds arbitrary text to the description-file parser of vexa-vcard-perso: it
// must refuse it with std::invalid_argument or accept it; an accepted profile's
// PINs and data objects then go through the directory writer, which may only
// refuse with std::invalid_argument (GdoLimitError is a std::length_error).
#include <cstdint>
#include <stdexcept>
#include <string>

#include "perso_gdo.h"
#include "vexa/vcard/perso_profile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vexa::vcard;
  const std::string text(reinterpret_cast<const char*>(data), size);
  CardProfile p;
  try {
    p = ParseProfileText(text);
  } catch (const std::invalid_argument&) {
    return 0;
  }
  GdoSpec s;
  s.aid = p.aid;
  s.label = p.label;
  for (const auto& x : p.extraPins) {
    GdoPinEntry e;
    e.label = x.label;
    e.id = x.ref;
    e.secureAuth = x.secureAuth;
    s.pins.push_back(e);
  }
  for (const auto& d : p.data) {
    GdoFileEntry e;
    e.usage = d.pinProtected ? 6 : 3;
    AddAttribute(e.attributes, attr::kLabel, d.label);
    AddAttribute(e.attributes, attr::kValue, d.value);
    s.data.push_back(e);
  }
  for (int version : {1, 2}) {
    try {
      const Bytes enc = version == 2 ? EncodeGdoV2(s) : EncodeGdoV1(s);
      (void)DirectoryFileContent(enc, p.compressed);
    } catch (const std::invalid_argument&) {
    } catch (const std::length_error&) {
    }
  }
  return 0;
}
