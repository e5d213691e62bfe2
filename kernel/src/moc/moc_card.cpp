// CMoc, the card half: the biometric application, the finger's template
// record, the finger's reference written as a PIN object in three parts, and
// the card OS packages.
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <utility>

#include "kernel_guard.h"
#include "moc/moc_internal.h"
#include "vexa/bio/biometric_info.h"
#include "vexa/bio/raw_data.h"
#include "vexa/card/tavrix_m410.h"
#include "vexa/platform/secure.h"
#include "vexa/platform/trace.h"

using vexa::kernel::Guarded;
using vexa::kernel::moc::CardResult;

namespace vexa::kernel::moc {

long MapVerifyAnswer(LONG rc) noexcept {
  if (rc == 0) return 0;
  if (vexa::card::IsPcscError(rc)) return ToKernelStatus(rc);
  if (rc == 0x6983 || rc == 0x63C0) return ToKernelStatus(0x6983);
  if (rc == 0x6300 || (rc > 0x63C0 && rc <= 0x63CF)) return CObjDefs::ERR_PIN_WRONG;
  return CObjDefs::ERR_VERIFY_FAILED;
}

LONG SelectBioApplication(CMoc::State& s) {
  if (!s.path.empty())
    return s.card->cmdSELECT_FILE(SEL_PATH_MF, s.path.data(), static_cast<DWORD>(s.path.size()));
  return s.card->cmdSELECT_FILE(SEL_DF_NAME, CMoc::kBioAid, sizeof CMoc::kBioAid);
}

long MapDeviceResult(long rc) noexcept {
  if (rc == 0) return 0;
  if (rc == BIO_ERR_USER_BREAK) return CObjDefs::ERR_CANCELLED;
  if (rc == BIO_ERR_TIMEOUT) return CObjDefs::ERR_TIMEOUT;
  return CObjDefs::ERR_VERIFY_FAILED;
}

}  // namespace vexa::kernel::moc

namespace {

// The record file of finger n: F0 0n.
std::array<BYTE, 2> FingerFile(unsigned char n) { return {0xF0, n}; }

LONG SelectApplication(CMoc::State& s) { return vexa::kernel::moc::SelectBioApplication(s); }

// The card OS versions whose object-creating commands take the M4.10 form.
bool UsesM410Forms(CTavrixM4& card) {
  return card.IsM410() == 1 || card.IsM420() == 1 || card.IsM42b() == 1 || card.IsM440() == 1;
}

}  // namespace

CMoc::CMoc(CTavrixM4* card) : m_state(std::make_unique<State>()) { m_state->card = card; }

CMoc::CMoc(CTavrixM4* card, unsigned char* path, unsigned long len) : CMoc(card) { SetBioPath(path, len); }

CMoc::CMoc(std::shared_ptr<CTavrixM4> card) : m_state(std::make_unique<State>()) {
  m_state->card = card.get();
  m_state->keep = std::move(card);
}

CMoc::~CMoc() = default;

void CMoc::SetBioPath(unsigned char* path, unsigned long len) {
  Guarded("CMoc::SetBioPath", [&]() -> long {
    if (path == nullptr || len == 0) {
      m_state->path.clear();
      return 0;
    }
    m_state->path.assign(path, path + len);
    return 0;
  });
}

BOOL CMoc::IsBiometricCard(unsigned char n) {
  return vexa::kernel::GuardedAs<BOOL>("CMoc::IsBiometricCard", FALSE, FALSE, [&]() -> BOOL {
    if (m_state->card == nullptr) return FALSE;
    CCardSession::Transaction tx(*m_state->card);  // card transaction: the two selections
    if (SelectApplication(*m_state) != 0) return FALSE;
    const auto fid = FingerFile(n);
    return m_state->card->cmdSELECT_FILE(SEL_FID, fid.data(), 2) == 0 ? TRUE : FALSE;
  });
}

long CMoc::ReadBioInfo(BiometricInfo** info, unsigned char n) {
  return Guarded("CMoc::ReadBioInfo", [&]() -> long {
    if (info == nullptr) return CObjDefs::ERR_INVALID_PARAMETER;
    *info = nullptr;
    if (m_state->card == nullptr) return CObjDefs::ERR_NO_TOKEN;
    CTavrixM4& card = *m_state->card;
    BYTE rec[255];
    DWORD len = sizeof rec;
    {
      CCardSession::Transaction tx(card);  // card transaction: selections and the read
      if (const LONG rc = SelectApplication(*m_state); rc != 0) return CardResult(rc);
      const auto fid = FingerFile(n);
      if (const LONG rc = card.cmdSELECT_FILE(SEL_FID, fid.data(), 2); rc != 0) return CardResult(rc);
      if (const LONG rc = card.cmdREAD_RECORD(1, rec, &len); rc != 0) return CardResult(rc);
    }
    // 01, L + 3, then the template 7F 60 L value.
    if (len < 5 || len > sizeof rec || static_cast<DWORD>(rec[1]) + 2 != len) {
      Trace(2, "\tCMoc::ReadBioInfo - the record of finger %u is malformed (%u bytes)\n", n,
            static_cast<unsigned>(len));
      return CObjDefs::ERR_SERIALIZE;
    }
    auto t = std::make_unique<BiometricInfo>(static_cast<long>(len - 2), rec + 2);
    if (t->getTag() != 0x7F60) return CObjDefs::ERR_SERIALIZE;
    *info = t.release();
    return 0;
  });
}

long CMoc::WriteBioInfo(BiometricInfo* info, unsigned char n) {
  return Guarded("CMoc::WriteBioInfo", [&]() -> long {
    if (info == nullptr) return CObjDefs::ERR_INVALID_PARAMETER;
    if (m_state->card == nullptr) return CObjDefs::ERR_NO_TOKEN;
    RawData* raw = nullptr;
    const long got = info->getValue(&raw);
    std::unique_ptr<RawData> value(raw);
    if (got != 0 || !value) return CObjDefs::ERR_SERIALIZE;
    const long L = value->getLen();
    // The record (L + 5 bytes) is read back in one short answer of at most
    // 253 data bytes: a longer value could not be read back; refused before
    // anything is sent.
    if (L <= 0 || static_cast<unsigned long>(L) > kMaxTemplateValue) {
      Trace(2, "\tCMoc::WriteBioInfo - a template value of %ld bytes does not fit the record\n", L);
      return CObjDefs::ERR_INVALID_PARAMETER;
    }
    std::vector<BYTE> rec;
    rec.reserve(static_cast<std::size_t>(L) + 5);
    rec.insert(rec.end(), {0x01, static_cast<BYTE>(L + 3), 0x7F, 0x60, static_cast<BYTE>(L)});
    rec.insert(rec.end(), value->getData(), value->getData() + L);
    CTavrixM4& card = *m_state->card;
    CCardSession::Transaction tx(card);  // card transaction: selection, creation and the record
    if (const LONG rc = SelectApplication(*m_state); rc != 0) return CardResult(rc);
    const auto fid = FingerFile(n);
    const WORD size = static_cast<WORD>(rec.size());
    LONG rc = 0;
    auto* m410 = dynamic_cast<CTavrixM410*>(&card);
    if (m410 != nullptr && UsesM410Forms(card))
      rc = m410->Create_EF(size, fid.data(), FILE_RECORD, static_cast<const EFAC410*>(nullptr),
                           static_cast<const EFSM410*>(nullptr));
    else
      rc = card.Create_EF(size, fid.data(), FILE_RECORD);
    if (rc != 0) return CardResult(rc);
    return CardResult(card.cmdAPPEND_RECORD(rec.data(), static_cast<DWORD>(rec.size())));
  });
}

long CMoc::WriteBioPIN(unsigned char n, ReferenceData* reference) {
  return Guarded("CMoc::WriteBioPIN", [&]() -> long {
    if (reference == nullptr || reference->getLen() < 3) return CObjDefs::ERR_INVALID_PARAMETER;
    if (m_state->card == nullptr) return CObjDefs::ERR_NO_TOKEN;
    if (const long rc = ConnectBioReader(); rc != 0) return rc;
    ConfigurationData* cfgRaw = nullptr;
    const long got = m_state->device->getConfigurationData(3, &cfgRaw);
    std::unique_ptr<ConfigurationData> cfg(cfgRaw);
    if (got != 0) return got;
    if (!cfg || cfg->getLen() <= 0) return CObjDefs::ERR_GENERIC;
    // The parts as the card reads them back: Init_PINex with device byte 0x20
    // (the value 32), object class = the part's index (0, 1, 2), the "last"
    // flag on part 2 only. Part 0 carries the configuration data (6 bytes)
    // and then the first third of the reference; parts 1 and 2 the other
    // thirds.
    if (reference->setNumDataParts(3) != 0) return CObjDefs::ERR_INVALID_PARAMETER;
    std::array<vexa::SecureBytes, 3> parts;
    for (long i = 0; i < 3; ++i) {
      unsigned char* p = nullptr;
      const long size = reference->getDataPart(i, &p);
      if (size <= 0 || p == nullptr) return CObjDefs::ERR_INVALID_PARAMETER;
      auto& out = parts[static_cast<std::size_t>(i)];
      const std::size_t head = i == 0 ? static_cast<std::size_t>(cfg->getLen()) : 0;
      out.reserve(head + static_cast<std::size_t>(size));
      if (i == 0) out.insert(out.end(), cfg->getData(), cfg->getData() + cfg->getLen());
      out.insert(out.end(), p, p + size);
      // Each part must fit one command: checked before the first is sent.
      if (out.size() > 200) return CObjDefs::ERR_INVALID_PARAMETER;
    }
    CTavrixM4& card = *m_state->card;
    CCardSession::Transaction tx(card);  // card transaction: selection and the three parts
    if (const LONG rc = SelectApplication(*m_state); rc != 0) return CardResult(rc);
    for (std::size_t i = 0; i < parts.size(); ++i) {
      const LONG rc = card.Init_PINex(n, parts[i].data(), static_cast<DWORD>(parts[i].size()), 0x20,
                                      static_cast<t_OBJCLASS>(i), i + 1 == parts.size() ? TRUE : FALSE);
      if (rc != 0) return CardResult(rc);
    }
    return 0;
  });
}

// ---------------------------------------------------------------- packages
//
// The packages' bytes belong to the card OS maker and are not shipped with
// this system. Each loader carries a placeholder of the package's fixed size:
// the ASCII name of the package ("VEXA MOC 410", ...) followed by zero bytes,
// and a load parameter block of its fixed size holding the file identifier,
// the file size (two bytes each, most significant first) and zero bytes. A
// card that checks its packages refuses them; the card's answer is returned.

namespace {

struct Package {
  const char* name;
  LONG (CCardSM::*isVersion)();
  BYTE fid[2];
  WORD fileSize;
  WORD paramSize;
  bool m410Create;
};

long LoadPackage(CMoc::State& s, const Package& p) {
  if (s.card == nullptr) return CObjDefs::ERR_NO_TOKEN;
  CTavrixM4& card = *s.card;
  CCardSession::Transaction tx(card);  // card transaction: the whole load
  if ((card.*p.isVersion)() != 1) return 0;
  if (card.GetLifeCycle() != 0x20) {
    card.cmdPHASE_CONTROL();
    if (card.GetLifeCycle() != 0x20) return -1;
  }
  static constexpr BYTE kMF[2] = {0x3F, 0x00};
  if (const LONG rc = card.cmdSELECT_FILE(SEL_PATH_MF, kMF, 2); rc != 0) return CardResult(rc);
  static constexpr BYTE kAC[9] = {0xFF, 0x00, 0xFF, 0xFF, 0xFF, 0x00, 0xFF, 0xFF, 0xFF};
  LONG rc = 0;
  auto* m410 = dynamic_cast<CTavrixM410*>(&card);
  if (p.m410Create && m410 != nullptr) {
    EFAC410 ac{};
    std::memcpy(ac.ac, kAC, sizeof kAC);
    rc = m410->Create_EF(p.fileSize, p.fid, FILE_CODE, &ac, static_cast<const EFSM410*>(nullptr));
  } else {
    EFAC ac{};
    std::memcpy(ac.ac, kAC, sizeof kAC);
    rc = card.Create_EF(p.fileSize, p.fid, FILE_CODE, &ac);
  }
  if (rc != 0) return CardResult(rc);
  std::vector<BYTE> body(p.fileSize, 0);
  std::copy_n(p.name, std::min<std::size_t>(std::strlen(p.name), body.size()), body.begin());
  if (rc = card.cmdUPDATE_BINARY(body.data(), static_cast<DWORD>(body.size())); rc != 0) return CardResult(rc);
  std::vector<BYTE> params(p.paramSize, 0);
  const BYTE head[4] = {p.fid[0], p.fid[1], static_cast<BYTE>(p.fileSize >> 8), static_cast<BYTE>(p.fileSize)};
  std::copy_n(head, std::min<std::size_t>(sizeof head, params.size()), params.begin());
  return CardResult(card.cmdLOAD_EXECUTABLE(params.data(), static_cast<DWORD>(params.size()), 0, 0));
}

constexpr Package kMoC401{"VEXA MOC 401", &CCardSM::IsM401, {0xCF, 0x14}, 1319, 43, false};
constexpr Package kMoC401a{"VEXA MOC 401A", &CCardSM::IsM401a, {0xCF, 0x14}, 1319, 43, false};
constexpr Package kMoC410{"VEXA MOC 410", &CCardSM::IsM410, {0xCF, 0x14}, 1210, 38, true};
constexpr Package kChain401{"VEXA CHAIN 401", &CCardSM::IsM401, {0xCF, 0x15}, 295, 22, false};
constexpr Package kChain401a{"VEXA CHAIN 401A", &CCardSM::IsM401a, {0xCF, 0x15}, 295, 22, false};

LONG IsM420or440(CCardSM& c) { return (c.IsM420() == 1 || c.IsM440() == 1) ? 1 : 0; }

}  // namespace

long CMoc::LoadMoCPackage401() {
  return Guarded("CMoc::LoadMoCPackage401", [&]() -> long { return LoadPackage(*m_state, kMoC401); });
}
long CMoc::LoadMoCPackage401a() {
  return Guarded("CMoc::LoadMoCPackage401a", [&]() -> long { return LoadPackage(*m_state, kMoC401a); });
}
long CMoc::LoadMoCPackage410() {
  return Guarded("CMoc::LoadMoCPackage410", [&]() -> long { return LoadPackage(*m_state, kMoC410); });
}
long CMoc::LoadMoCPackage420() {
  return Guarded("CMoc::LoadMoCPackage420", [&]() -> long {
    if (m_state->card == nullptr) return CObjDefs::ERR_NO_TOKEN;
    // M4.20 and M4.40 share the package; the version test is the pair.
    if (IsM420or440(*m_state->card) != 1) return 0;
    static constexpr Package k420{"VEXA MOC 420", &CCardSM::IsM420, {0xCF, 0x14}, 20, 16, true};
    Package p = k420;
    p.isVersion = m_state->card->IsM420() == 1 ? &CCardSM::IsM420 : &CCardSM::IsM440;
    return LoadPackage(*m_state, p);
  });
}
long CMoc::LoadChainingPackage401() {
  return Guarded("CMoc::LoadChainingPackage401", [&]() -> long { return LoadPackage(*m_state, kChain401); });
}
long CMoc::LoadChainingPackage401a() {
  return Guarded("CMoc::LoadChainingPackage401a", [&]() -> long { return LoadPackage(*m_state, kChain401a); });
}
