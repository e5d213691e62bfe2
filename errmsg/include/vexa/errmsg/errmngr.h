// Error message manager (libvexaerr): turns numeric error codes into texts the
// end-user programs can show, in English or Italian by the user's language
// (LC_ALL, LC_MESSAGES, LANG). Texts are UTF-8.
//
// A manager asks a chain of message suppliers in order and takes the first text
// offered. Three suppliers are built in, in this order:
//   - system: errno values (strerror texts, in the process's locale) and PC/SC
//     result codes (SCARD_E_*, SCARD_W_*, SCARD_F_*);
//   - card status words: 0xC0000000 + SW1 SW2 (61xx with xx from 01 to FE, and
//     the fixed status words of its table);
//   - PKCS#11: 0xC0000000 + a CKR_* value of its table.
// Every other code answers FALSE and leaves the text untouched; callers then show
// nothing or a message of their own.
//
// The supplier list is one per process. The first manager created builds the
// three built-in suppliers; later managers share them; the list (with every
// supplier added through AddErrorSupplier) is released when the last manager is
// destroyed. Destroying one manager never changes what another one answers.
// Managers may be created, used and destroyed from any thread.
//
// No function throws: every failure (out of memory included) answers FALSE.
#pragma once

#include <cstddef>
#include <string>

#include "vexa/platform/export.h"
#include "vexa/platform/wintypes.h"

// The text form GetErrorMessage fills (UTF-8).
using CString = std::string;

// The capacity, in bytes and terminator included, that the two-argument
// character-buffer form of CErrorMngr::GetErrorMessage writes at most. Every text
// of the built-in suppliers fits.
#define VEXA_ERROR_MESSAGE_MAX 1024

// A message supplier: knows the texts of some codes.
class VEXA_API CErrorSupplier {
 public:
  CErrorSupplier();
  virtual ~CErrorSupplier();
  CErrorSupplier(const CErrorSupplier&) = delete;
  CErrorSupplier& operator=(const CErrorSupplier&) = delete;

  // TRUE and text set when the supplier knows code; FALSE and text untouched
  // otherwise. Called from any thread, and from several at once: a supplier
  // added to a manager must be safe for that.
  virtual BOOL GetErrorMessage(unsigned long code, CString* text) = 0;
};

class VEXA_API CErrorMngr {
 public:
  // Joins the process-wide supplier list (building the built-in suppliers when
  // this is the first live manager).
  CErrorMngr();
  // Leaves the list; the last manager to leave releases every supplier.
  virtual ~CErrorMngr();
  CErrorMngr(const CErrorMngr&) = delete;
  CErrorMngr& operator=(const CErrorMngr&) = delete;

  // Appends supplier at the end of the process-wide list, which owns it from
  // then on (also when FALSE is answered: then it has been deleted). FALSE for a
  // null supplier or when memory runs out.
  BOOL AddErrorSupplier(CErrorSupplier* supplier);

  // Asks the suppliers in list order. TRUE and text set by the first that knows
  // code; FALSE and text untouched when none does (or text is null).
  BOOL GetErrorMessage(unsigned long code, CString* text);

  // As above, into buffer of bufferSize bytes. On TRUE the text is copied and
  // always terminated; a text that does not fit is cut at a UTF-8 character
  // boundary so that it fits with its terminator. FALSE, buffer untouched, when
  // no supplier knows code, buffer is null or bufferSize is 0.
  BOOL GetErrorMessage(unsigned long code, char* buffer, std::size_t bufferSize);

  // As above with bufferSize VEXA_ERROR_MESSAGE_MAX: buffer must hold that many
  // bytes.
  BOOL GetErrorMessage(unsigned long code, char* buffer);
};
