// Personalised virtual cards: a card image holding a real card directory (GDO,
// version 1 or 2, compressed or not), the user PIN and PUK, RSA key pairs
// generated at personalisation with X.509 certificates issued for them by
// OpenSSL, data objects (public and PIN-protected) and 3DES keys.
//
// Card layout (every file inside the application DF, named by its AID):
//   EF 0001            the directory file (readable by all, written after
//                      VERIFY of the directory PIN 11)
//   DF 0002, 0003 ...  one per key pair, in profile order: private key object
//                      with reference = low byte of the DF identifier, public-key
//                      EF with the DF's identifier inside it (transparent
//                      7F 49 template for keys over 1024 bits on M4.10 and
//                      later, else a record file: 10 .. modulus, 11 .. exponent)
//   DF (next ones)     one per 3DES key, key reference = low byte
//   EF 1001 ...        certificates (DER, or 30 L { zlib } when compressed)
//   EF 2001 ...        data objects (PIN-protected ones readable after the user PIN)
// PINs in the application DF: user PIN 10 ("PIN"), PUK 12 ("PUK"), directory
// PIN 11 ("ravelo.90876"), and the profile's extra PINs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vexa/platform/secure.h"
#include "vexa/vcard/card_os.h"
#include "vexa/vcard/perso.h"

namespace vexa::vcard {

// The AID of the README's registry example, the profiles' default application.
inline const Bytes kProfileDefaultAid = {0xA0, 0x00, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03};

struct ProfileKey {
  std::string label;           // CKA_LABEL of the key and its certificate
  unsigned bits = 2048;
  uint8_t usage = 3;           // 1 sign, 2 decipher, 3 both
  std::string subject;         // certificate subject "CN=..,O=..": empty: CN=<label>
  bool certificate = true;
  bool secureAuth = false;     // guarded by the first secure-authentication PIN
  bool attributes = true;      // false: its directory entry carries no attributes
  bool pinLabelInEntry = true; // false: a secure-auth key's entry names no PIN (the token's guards it)
};

struct ProfileData {
  std::string label;
  std::string application;     // CKA_APPLICATION
  Bytes value;
  bool pinProtected = false;   // access class 6 (read after the user PIN), else 3
};

struct ProfileDes3 {
  std::string label;
  SecureBytes value;           // 24 bytes; empty: drawn at random
};

struct ProfilePin {
  std::string label;
  uint8_t ref = 0;
  SecureBytes value;
  uint8_t tries = 3;
  bool secureAuth = false;
};

// An entry written into a version-2 directory list as given: a complete DER
// element (30 L { ... }), e.g. an entry of a kind the engine does not read,
// which it must keep byte for byte. Appended after the list's own entries.
struct ProfileRawEntry {
  enum List { Pins, Keys, Certs, Data, Des3 };
  List list = Certs;
  Bytes element;
};

struct CardProfile {
  std::string name;
  std::string os = "M4.40";    // card OS version (names of PersoOptions::version)
  int gdoVersion = 2;          // 1 or 2
  bool compressed = false;     // directory file as 30 L { zlib }
  bool compressCerts = false;  // certificate files as 30 L { zlib }
  Bytes aid = kProfileDefaultAid;
  std::string label = "Vexa card";
  SecureBytes userPin = SecureBytes{'1', '2', '3', '4', '5', '6', '7', '8'};
  SecureBytes puk = SecureBytes{'8', '7', '6', '5', '4', '3', '2', '1'};
  uint8_t pinTries = 3;
  uint8_t pinMinLength = 4, pinMaxLength = 8;
  bool pinSm = false;          // PIN commands only under secure messaging
  std::string caSubject;       // issuing CA; empty: self-signed certificates
  bool caOnCard = false;       // the CA certificate is also stored (no key)
  std::vector<ProfileKey> keys;
  std::vector<ProfileData> data;
  std::vector<ProfileDes3> des3;
  // PINs besides the user PIN and the PUK (unblocked by the PUK), each with a
  // security entry; the first secure-auth one guards the secure-auth keys.
  std::vector<ProfilePin> extraPins;
  unsigned freeCertEntries = 0;  // version 1: empty certificate entries (state 1)
  std::vector<ProfileRawEntry> rawEntries;  // version 2 only
  uint16_t directorySize = 10240;
  uint16_t memoryKb = 64;
  Bytes serial;                  // 6 bytes; empty: the default
  BioSpec bio;                   // biometric application and enrolled fingers (perso.h)
  bool bioPin = false;           // the user PIN entry says "bio PIN" (version-2 directories; version 1 has no such field)
};

// Built-in profiles: NAME = m<os>-v<1|2>[z][x][b], os one of 3, 40, 401, 401a, 410,
// 420, 42b, 440 (m440-v2, m440-v2z, m410-v1, m40-v1z, m440-v2b, ...); "z"
// compresses the directory, "x" adds the entries the engine keeps
// byte-identical (a secure-authentication PIN and key, a second secure-auth
// entry, a key entry without attributes), "b" makes a match-on-card card: the
// biometric application with finger 1 = person "default" finger 0 and finger
// 2 = person "default" finger 1 enrolled (3 tries, level 3), and the user PIN
// entry marked "bio PIN". Throws std::invalid_argument for unknown names.
CardProfile BuiltinProfile(const std::string& name);
std::vector<std::string> BuiltinProfileNames();

// Parses the description-file text (format in the README and perso_profile.cpp).
// Throws std::invalid_argument naming the line for anything malformed.
CardProfile ParseProfileText(const std::string& text);

struct PersoOutputKey {
  std::string label;
  uint16_t dfFid = 0;          // key DF, also the public-key EF inside it
  uint8_t privateRef = 0;
  unsigned bits = 0;
  Bytes id;                    // CKA_ID
  uint16_t certFid = 0;        // 0: no certificate
  Bytes certificate;           // DER
  Bytes modulus, exponent;
};

struct PersoResult {
  Bytes directory;             // the directory encoding (uncompressed)
  Bytes directoryFile;         // what EF 0001 starts with
  std::vector<PersoOutputKey> keys;
  Bytes caCertificate;         // DER, empty when self-signed
  uint16_t caCertFid = 0;      // 0: not on the card
  std::vector<uint16_t> dataFids;  // in profile order
  std::vector<uint16_t> des3Dfs;   // in profile order; key reference = low byte
  std::vector<std::string> files;  // files written next to the image
};

struct PersoOutputOptions {
  bool exportPrivateKeys = false;  // also write the private keys and 3DES values
  bool writeFiles = true;          // PEM files and the directory next to the image
};

// Writes the card image and, next to it (IMAGE without ".img" as prefix):
// PREFIX-ca-cert.pem, PREFIX-keyN-cert.pem, PREFIX-keyN-pub.pem, PREFIX-gdo.der,
// PREFIX-objects.txt, and with exportPrivateKeys PREFIX-keyN-priv.pem,
// PREFIX-ca-priv.pem, PREFIX-des3-N.hex (mode 0600). Throws
// std::invalid_argument for a profile that cannot be made (GdoLimitError when
// the directory does not fit) and std::runtime_error when writing fails.
PersoResult PersonaliseCard(const std::string& imagePath, const CardProfile& profile,
                            const PersoOutputOptions& out = {});

}  // namespace vexa::vcard
