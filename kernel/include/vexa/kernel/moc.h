// CMoc: match-on-card fingerprint verification. A biometric card keeps, per
// enrolled finger n (1 = first finger, 2 = second), a biometric information
// template in record 1 of file F0 0n of its biometric application (AID
// 05 04 02 00) and a fingerprint reference stored as a PIN object with
// reference n. The fingerprint device of the biometric library captures the
// finger; the card compares the capture with its reference.
//
// Results: 0, an engine code (vexa/kernel/status.h: ERR_PIN_WRONG -23 for a
// finger the card refused, ERR_TIMEOUT -24, ERR_CANCELLED -25,
// ERR_VERIFY_FAILED -26, ERR_BUSY -22 while another verification runs in the
// process), a card answer as the engine reports it (a negated status word,
// e.g. -0x6983 for a blocked finger; a PC/SC error such as
// SCARD_W_REMOVED_CARD), or a code of the biometric library (-1 .. -23) where
// an operation says so. No exception leaves a member.
//
// The card object: the owning constructor keeps the card's command object
// alive for as long as the CMoc lives (the verification dialog can last
// minutes); the non-owning ones need the caller to keep it alive. A CMoc holds
// no engine lock; the card commands of each operation run inside one card
// transaction. A CMoc is used by one thread at a time (its own worker aside).
#pragma once

#include <memory>
#include <string>

#include "vexa/card/tavrix_m4.h"
#include "vexa/platform/export.h"
#include "vexa/platform/wintypes.h"

class BiometricInfo;
class ReferenceData;

class VEXA_API CMoc {
 public:
  // The biometric application's name, and the largest template value the
  // record can carry: the record 01, L + 3, 7F 60 L, value is L + 5 bytes and
  // is read back in one short answer (at most 253 data bytes and the status).
  static constexpr BYTE kBioAid[4] = {0x05, 0x04, 0x02, 0x00};
  static constexpr unsigned long kMaxTemplateValue = 248;
  // The verification record the card compares (bytes).
  static constexpr unsigned long kVerificationRecordSize = 720;

  explicit CMoc(CTavrixM4* card);
  // With the biometric application's full path (selected by path instead of
  // by name).
  CMoc(CTavrixM4* card, unsigned char* path, unsigned long len);
  // Keeps card alive for the CMoc's life.
  explicit CMoc(std::shared_ptr<CTavrixM4> card);
  CMoc(const CMoc&) = delete;
  CMoc& operator=(const CMoc&) = delete;
  virtual ~CMoc();

  void SetBioPath(unsigned char* path, unsigned long len);

  // TRUE when the biometric application and file F0 n can be selected.
  BOOL IsBiometricCard(unsigned char n);
  // TRUE when the library can serve a template of version 1, algorithm 0x20
  // and its fingerprint library finds a sensor.
  BOOL IsBioReaderConnect();
  // Opens the BioMatch device for the card (once): 0 or the library's code.
  long ConnectBioReader();
  // The template of finger n (new object, the caller deletes it).
  long ReadBioInfo(BiometricInfo** info, unsigned char n);
  // Creates F0 n and appends the template's record. ERR_INVALID_PARAMETER,
  // nothing sent, for a template value over kMaxTemplateValue bytes.
  long WriteBioInfo(BiometricInfo* info, unsigned char n);
  // Writes the fingerprint reference of finger n in three parts.
  long WriteBioPIN(unsigned char n, ReferenceData* reference);
  // Enrols finger n: the enrolment wizard, then the template and the
  // reference written in one card transaction. timeout is not used (the
  // "Timeout" registry value gives the enrolment's).
  long EnrollFinger(unsigned char n, long timeout);
  // Verifies finger n without the finger choice (status texts in the
  // verification dialog when one can be shown).
  long VerifyFinger(unsigned char n, long timeout);
  // The verification dialog: refs (count 1 or 2) the finger references, the
  // dialog's text "text1 \ text2". The finger chosen last in the process
  // (else "KeyFinger") is tried; the person may switch fingers or cancel.
  long VerifyFingerEx(unsigned long* refs, unsigned long count, char* text1, char* text2, long timeout);

  // Loading the card OS's match-on-card and chaining packages: 0 also when the
  // card is not of the package's version; -1 when the life cycle cannot be
  // set; else the card's answer.
  long LoadMoCPackage401();
  long LoadMoCPackage401a();
  long LoadMoCPackage410();
  long LoadMoCPackage420();
  long LoadChainingPackage401();
  long LoadChainingPackage401a();

  // The finger the next verification tries first (0 first, 1 second), as the
  // process remembers it; -1 before any verification read or chose one.
  static int RememberedFinger() noexcept;
  // Forgets the process's finger choice (the next verification reads "KeyFinger").
  static void ForgetFinger() noexcept;

  struct State;

 private:
  // The verification both VerifyFinger and VerifyFingerEx run: a worker
  // captures and verifies while the calling thread waits for the dialog's
  // events and watches the card. refs holds nRefs (1 or 2) references;
  // choice: VerifyFingerEx's finger choice (else the plain verification with
  // its time-out and no dialog needed).
  long RunVerification(const unsigned char* refs, unsigned long nRefs, const std::string& text, bool choice,
                       long timeout);

  std::unique_ptr<State> m_state;
};
