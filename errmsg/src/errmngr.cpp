// Placeholder implementation: knows no code yet.
#include "vexa/errmsg/errmngr.h"

CErrorSupplier::CErrorSupplier() = default;
CErrorSupplier::~CErrorSupplier() = default;

CErrorMngr::CErrorMngr() = default;
CErrorMngr::~CErrorMngr() = default;

BOOL CErrorMngr::AddErrorSupplier(CErrorSupplier* supplier) {
  delete supplier;
  return FALSE;
}

BOOL CErrorMngr::GetErrorMessage(unsigned long, CString*) { return FALSE; }
BOOL CErrorMngr::GetErrorMessage(unsigned long, char*, std::size_t) { return FALSE; }
BOOL CErrorMngr::GetErrorMessage(unsigned long code, char* buffer) {
  return GetErrorMessage(code, buffer, VEXA_ERROR_MESSAGE_MAX);
}
