// The texts of the viewer dialogs, by id, in English and Italian (the
// platform's string tables, module "vexacertview").
#pragma once

#include <QString>

#include "vexa/platform/wintypes.h"

namespace vexa::certview {

// Ids of the string table.
enum TextId : UINT {
  IDS_VALUE = 102,
  IDS_DATA = 103,
  IDS_KEY_USAGE = 104,
  IDS_SERIAL_NUMBER = 105,
  IDS_VERSION = 106,
  IDS_SUBJECT = 107,
  IDS_ISSUER = 108,
  IDS_VALID_FROM = 109,
  IDS_VALID_TO = 110,
  IDS_PUBLIC_KEY_ALGORITHM = 111,
  IDS_PUBLIC_KEY = 112,
  IDS_HASH_ALGORITHM = 113,
  IDS_CERTIFICATE_HASH = 114,
  IDS_ERROR = 115,
  IDS_FILE_EMPTY = 116,
  IDS_BUFFER_EMPTY = 117,
  IDS_INVALID_CERTIFICATE = 118,
  IDS_SELECT_CERTIFICATE = 119,
  IDS_WARNING = 120,
  IDS_CA_EXPIRED = 121,
  IDS_USER_INVALID = 123,
  IDS_CA_NOT_FOUND = 124,
  IDS_SIGNATURE_VALID = 125,
  IDS_VALIDITY = 126,
  IDS_SIGN_DATE = 127,
  IDS_PROGRESSIVE_ORDER = 128,
  IDS_CERTIFICATE = 129,
  IDS_READER = 130,
  // The texts of the dialog windows themselves.
  IDS_VIEWER_TITLE = 1102,
  IDS_DATA_DETAILS = 1103,
  IDS_OK = 1104,
  IDS_SIGNERS_TITLE = 1137,
  IDS_VIEW_CERTIFICATE = 1138,
  IDS_EXIT = 1139,
  IDS_CERTIFICATES_TITLE = 1140,
};

// The text of id in the user's language (registers the table on first use).
QString Text(UINT id);

// The system's message text for an error code, or "Win32 error : 0x%x" when
// there is none.
QString SystemMessage(unsigned long code);

}  // namespace vexa::certview
