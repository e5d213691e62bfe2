// PbHandleBir::write_bir_to_card: a slice of a verification record sent to the
// card in a command the caller has framed.
#include <cstring>
#include <mutex>

#include "device/device_common.h"
#include "vexa/bio/biometric.h"
#include "vexa/platform/no_destructor.h"
#include "vexa/platform/shared_library.h"
#include "vexa/platform/trace.h"

namespace vexa::bio {
namespace {

struct Transmit {
  std::mutex lock;  // guards library, loaded, pcsc and test
  vexa::SharedLibrary library;
  bool loaded = false;
  TransmitFn pcsc = nullptr;
  TransmitFn test = nullptr;
};

Transmit& TransmitState() {
  static vexa::NoDestructor<Transmit> state;
  return *state;
}

// The function to call; the PC/SC library is loaded on first need and kept.
TransmitFn CurrentTransmit() {
  Transmit& t = TransmitState();
  std::lock_guard<std::mutex> guard(t.lock);  // the loaded library and the test's function
  if (t.test != nullptr) return t.test;
  if (!t.loaded) {
    t.loaded = true;
    if (t.library.Open("libpcsclite.so.1")) t.pcsc = t.library.Function<TransmitFn>("SCardTransmit");
    if (t.pcsc == nullptr) Trace(2, "PbHandleBir: PC/SC library not available\n");
  }
  return t.pcsc;
}

}  // namespace

void SetTransmitForTest(TransmitFn fn) noexcept {
  Transmit& t = TransmitState();
  std::lock_guard<std::mutex> guard(t.lock);  // the test's function
  t.test = fn;
}

}  // namespace vexa::bio

long PbHandleBir::write_bir_to_card(unsigned long bir_offset, unsigned long sendbuf_offset, unsigned long size,
                                    SCARDHANDLE hCard, const SCARD_IO_REQUEST* pioSendPci, BYTE* sendBuffer,
                                    DWORD sendLength, SCARD_IO_REQUEST* pioRecvPci, BYTE* recvBuffer,
                                    DWORD* recvLength) const noexcept {
  return vexa::BoundaryTraced(vexa::bio::kBioDeviceCodes, "PbHandleBir::write_bir_to_card", [&]() -> long {
    if (sendBuffer == nullptr || recvBuffer == nullptr || recvLength == nullptr || size == 0)
      return BIO_ERR_PARAM;
    vexa::SecureBytes record;
    long rc = ToData(record);
    if (rc != BIO_SUCCESS) return rc;
    // The slice must lie inside the record and inside the send buffer
    // (compared without overflow).
    if (bir_offset > record.size() || size > record.size() - bir_offset) return BIO_ERR_PARAM;
    if (sendbuf_offset > sendLength || size > sendLength - sendbuf_offset) return BIO_ERR_PARAM;
    const vexa::bio::TransmitFn transmit = vexa::bio::CurrentTransmit();
    if (transmit == nullptr) return BIO_ERR_NOT_INIT;
    std::memcpy(sendBuffer + sendbuf_offset, record.data() + bir_offset, size);
    const LONG pcsc = transmit(hCard, pioSendPci, sendBuffer, sendLength, pioRecvPci, recvBuffer, recvLength);
    // The record's bytes do not stay in the caller's buffer.
    vexa::SecureWipe(sendBuffer + sendbuf_offset, size);
    if (pcsc != SCARD_S_SUCCESS) {
      Trace(2, "PbHandleBir::write_bir_to_card: SCardTransmit 0x%08lx\n", static_cast<unsigned long>(pcsc));
      return BIO_ERR_COMM;
    }
    Trace(3, "PbHandleBir::write_bir_to_card: %lu record bytes sent\n", size);
    return BIO_SUCCESS;
  });
}
