// The three built-in message suppliers.
#pragma once

#include "vexa/errmsg/errmngr.h"

namespace vexa::errmsg {

// Codes of the card status and PKCS#11 suppliers: kCodeBase + the status word or
// the CKR value.
inline constexpr unsigned long kCodeBase = 0xC0000000UL;

// errno values (strerror, in the process's locale) and PC/SC result codes
// (pcsc-lite's texts). Everything else, the codes of the other two suppliers
// included, is left to the next supplier.
class SystemMessageSupplier final : public CErrorSupplier {
 public:
  BOOL GetErrorMessage(unsigned long code, CString* text) override;
};

// kCodeBase + SW1 SW2: 61xx (xx from 01 to FE: the count of bytes waiting,
// in decimal, then string 3) and the fixed status words of the table.
class CardStatusSupplier final : public CErrorSupplier {
 public:
  BOOL GetErrorMessage(unsigned long code, CString* text) override;
};

// kCodeBase + a CKR value of the table.
class Pkcs11Supplier final : public CErrorSupplier {
 public:
  BOOL GetErrorMessage(unsigned long code, CString* text) override;
};

}  // namespace vexa::errmsg
