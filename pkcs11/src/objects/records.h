// The module's object records: one class per kind of PKCS#11 object the
// tokens offer, what each accepts from a template (at creation and in a
// change), what each answers, and how each matches a search template.
//
// A record holds its attributes in their boundary form (flags one byte,
// numbers sizeof(CK_ULONG) bytes); values the card keeps are copied in when a
// token object is loaded. Records are plain data: the kernel side of token
// objects (loading, writing, deleting) is in kernel_io.h. Every record lives in
// the object store (store.h) under the module's global lock.
#pragma once

#include <p11-kit/pkcs11.h>

#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "attributes.h"

namespace vexa::p11::obj {

// What a change (C_SetAttributeValue) may do with an attribute a record
// accepts at creation; kNever: the attribute is answered but never taken.
enum class Change { kYes, kRefused, kIgnored, kNever };

struct Rule {
  CK_ATTRIBUTE_TYPE type;
  Change change;
};

// Which kernel object family a token record is bound to.
enum class KernelKind { kNone, kCertificate, kData, kDes3, kPrivateKey, kPublicKey };

class CCardObject {
 public:
  explicit CCardObject(CK_OBJECT_CLASS cls);
  virtual ~CCardObject();

  virtual std::unique_ptr<CCardObject> Clone() const;
  virtual KernelKind Kernel() const { return KernelKind::kNone; }

  // Applies one template entry (create: the template of a new object; else a
  // change). CKR_ATTRIBUTE_TYPE_INVALID for a type the record does not take,
  // CKR_ATTRIBUTE_READ_ONLY for a refused change, CKR_ATTRIBUTE_VALUE_INVALID
  // (or CKR_ARGUMENTS_BAD) for a value of the wrong shape or range.
  CK_RV WriteValue(const CK_ATTRIBUTE& a, bool create);
  // Answers one template entry as C_GetAttributeValue does: a null pValue gets
  // the length; a short buffer gets CK_UNAVAILABLE_INFORMATION and
  // CKR_BUFFER_TOO_SMALL; a sensitive value CKR_ATTRIBUTE_SENSITIVE and an
  // unknown type CKR_ATTRIBUTE_TYPE_INVALID, both with CK_UNAVAILABLE_INFORMATION.
  CK_RV ReadValue(CK_ATTRIBUTE& a) const;
  // Whether the record has the entry's value (sensitive values never match).
  bool Match(const CK_ATTRIBUTE& a) const;
  // The value the record answers for type: CKR_OK with out filled,
  // CKR_ATTRIBUTE_SENSITIVE or CKR_ATTRIBUTE_TYPE_INVALID.
  virtual CK_RV Answer(CK_ATTRIBUTE_TYPE type, Value& out) const;
  // The checks a complete new record must pass before it is kept (class and
  // type consistency, derived values); the card side comes after.
  virtual CK_RV CheckRecord() { return CKR_OK; }

  // Held values.
  const Value* Get(CK_ATTRIBUTE_TYPE type) const;
  void Set(CK_ATTRIBUTE_TYPE type, Value v) { m_values[type] = std::move(v); }
  void SetFlag(CK_ATTRIBUTE_TYPE type, bool b) { Set(type, FlagValue(b)); }
  void SetUlong(CK_ATTRIBUTE_TYPE type, CK_ULONG v) { Set(type, UlongValue(v)); }
  void Erase(CK_ATTRIBUTE_TYPE type) { m_values.erase(type); }
  bool Flag(CK_ATTRIBUTE_TYPE type) const;
  std::optional<CK_ULONG> Ulong(CK_ATTRIBUTE_TYPE type) const;

  CK_OBJECT_CLASS Class() const { return m_class; }
  bool IsToken() const { return Flag(CKA_TOKEN); }
  bool IsPrivate() const { return Flag(CKA_PRIVATE); }
  bool IsModifiable() const { return Flag(CKA_MODIFIABLE); }

  // Where the record belongs.
  CK_OBJECT_HANDLE handle = 0;
  CK_SESSION_HANDLE owner = 0;  // the creating session (0 for objects loaded from the card)
  std::size_t slotIndex = 0;
  long kernelHandle = -1;       // the bound kernel object, -1 for session objects
  bool version2 = true;         // the card's directory is version 2 (modulus checks)
  // A card private key whose card puts the SHA-1 DigestInfo in front of a
  // bare SHA-1 hash itself (the card's own signing algorithm).
  bool cardDigestInfo = false;

 protected:
  // The rules of the record's class, its own first then its ancestors'.
  virtual std::span<const Rule> Rules() const;
  // A class's own check and transformation of a value it takes.
  virtual CK_RV CheckValue(CK_ATTRIBUTE_TYPE type, Value& v, bool create);
  const Rule* FindRule(CK_ATTRIBUTE_TYPE type) const;

 private:
  CK_OBJECT_CLASS m_class;
  std::map<CK_ATTRIBUTE_TYPE, Value> m_values;
};

class CCardObjectData : public CCardObject {
 public:
  CCardObjectData();
  std::unique_ptr<CCardObject> Clone() const override { return std::make_unique<CCardObjectData>(*this); }
  KernelKind Kernel() const override { return KernelKind::kData; }
 protected:
  std::span<const Rule> Rules() const override;
};

class CCardObjectCertificate : public CCardObject {
 public:
  CCardObjectCertificate();
  std::unique_ptr<CCardObject> Clone() const override { return std::make_unique<CCardObjectCertificate>(*this); }
  KernelKind Kernel() const override { return KernelKind::kCertificate; }
  CK_RV CheckRecord() override;
  // Fills subject, issuer and serial number (each one that is absent) from the
  // certificate value. false when the value does not parse.
  bool DeriveFields();
  // Whether the value is a CA certificate (known once DeriveFields parsed it).
  bool authority = false;
 protected:
  std::span<const Rule> Rules() const override;
  CK_RV CheckValue(CK_ATTRIBUTE_TYPE type, Value& v, bool create) override;
};

class CCardObjectKeyPrivateRSA : public CCardObject {
 public:
  CCardObjectKeyPrivateRSA();
  std::unique_ptr<CCardObject> Clone() const override { return std::make_unique<CCardObjectKeyPrivateRSA>(*this); }
  KernelKind Kernel() const override { return KernelKind::kPrivateKey; }
  CK_RV Answer(CK_ATTRIBUTE_TYPE type, Value& out) const override;
  CK_RV CheckRecord() override;
  bool generatedHere = false;  // made by key generation in this process (CKA_LOCAL)
 protected:
  std::span<const Rule> Rules() const override;
  CK_RV CheckValue(CK_ATTRIBUTE_TYPE type, Value& v, bool create) override;
};

class CCardObjectKeyPublicRSA : public CCardObject {
 public:
  CCardObjectKeyPublicRSA();
  std::unique_ptr<CCardObject> Clone() const override { return std::make_unique<CCardObjectKeyPublicRSA>(*this); }
  KernelKind Kernel() const override { return KernelKind::kPublicKey; }
  CK_RV Answer(CK_ATTRIBUTE_TYPE type, Value& out) const override;
  CK_RV CheckRecord() override;
 protected:
  std::span<const Rule> Rules() const override;
  CK_RV CheckValue(CK_ATTRIBUTE_TYPE type, Value& v, bool create) override;
};

// The generic secret key (session objects only) and, below, the 3DES key.
class CCardObjectKeySecret : public CCardObject {
 public:
  CCardObjectKeySecret();
  std::unique_ptr<CCardObject> Clone() const override { return std::make_unique<CCardObjectKeySecret>(*this); }
  CK_RV Answer(CK_ATTRIBUTE_TYPE type, Value& out) const override;
  CK_RV CheckRecord() override;
 protected:
  std::span<const Rule> Rules() const override;
  CK_RV CheckValue(CK_ATTRIBUTE_TYPE type, Value& v, bool create) override;
};

class CCardObjectKeySecretDes3 : public CCardObjectKeySecret {
 public:
  CCardObjectKeySecretDes3();
  std::unique_ptr<CCardObject> Clone() const override { return std::make_unique<CCardObjectKeySecretDes3>(*this); }
  KernelKind Kernel() const override { return KernelKind::kDes3; }
  CK_RV Answer(CK_ATTRIBUTE_TYPE type, Value& out) const override;
  CK_RV CheckRecord() override;
 protected:
  CK_RV CheckValue(CK_ATTRIBUTE_TYPE type, Value& v, bool create) override;
};

// What a key is used for, as far as the mechanisms it allows go.
enum class KeyUse { kSign, kDecrypt, kUnwrap, kVerify, kVerifyRecover, kEncrypt, kWrap };

// Whether a private key signs only through the card's own PKCS #1 padding:
// guarded by a second PIN, not a decryption key (the card's raw RSA is not
// open to it), or its card adds the SHA-1 DigestInfo itself. Such a key makes
// PKCS #1 v1.5 signatures and nothing else (no raw block, no PSS).
bool SignsThroughCardPaddingOnly(const CCardObject& key);

// Whether the key allows mechanism t for use: the key's use flag (CKA_SIGN,
// CKA_DECRYPT, ...) and the mechanisms the key can run for it. C_SignInit,
// C_DecryptInit, C_VerifyInit, ... refuse the rest with
// CKR_KEY_FUNCTION_NOT_PERMITTED.
bool AllowsMechanism(const CCardObject& key, KeyUse use, CK_MECHANISM_TYPE t);

// The key's CKA_ALLOWED_MECHANISMS: every mechanism it allows for any use, in
// the order of the module's mechanism list, each once.
std::vector<CK_MECHANISM_TYPE> AllowedMechanisms(const CCardObject& key);

// The record for a class and key type, with its class's defaults; null
// (CKR_ATTRIBUTE_VALUE_INVALID to the caller) for anything the module does
// not offer.
std::unique_ptr<CCardObject> CreateCardObject(CK_OBJECT_CLASS cls, std::optional<CK_KEY_TYPE> keyType);

// A new record from a creation template: CKA_CLASS missing →
// CKR_TEMPLATE_INCOMPLETE; no record for class and key type →
// CKR_ATTRIBUTE_VALUE_INVALID; then every entry applied in creation mode (the
// first refusal is the result) and the class's record checks.
CK_RV RecordFromTemplate(const CK_ATTRIBUTE* t, CK_ULONG n, bool version2, std::unique_ptr<CCardObject>& out);

// Applies a change template to a copy of rec; rec is replaced only when every
// entry was taken. The first refusal is the result.
CK_RV ChangeRecord(std::unique_ptr<CCardObject>& rec, const CK_ATTRIBUTE* t, CK_ULONG n);

}  // namespace vexa::p11::obj
